// The vision call of the document OCR run: each page goes through the model-call layer's page
// recognition (`recognize_page_text`), whose outcome kinds map one to one onto the run's.
#pragma once

#include "infra/ocr/document_ocr.h"

namespace lorvex::chat {

ocr::PageRecognizer vision_page_recognizer();

}  // namespace lorvex::chat
