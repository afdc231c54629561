// The attachment reading tools of a chat turn, for models that cannot see the message's
// attachments themselves: pdf_read renders chosen pages of an attached PDF and ocr_recognize
// takes attached images, and each page or image goes through the OCR call of the vision
// provider that reads for the turn, with the interface language's OCR prompt. Pages and images
// are read one after the other; a failed one leaves a marked block and does not stop the rest.
#pragma once

#include <memory>

#include "infra/chat/tools/tool.h"
#include "infra/chat/turn/chat_service_context.h"

namespace lorvex::chat_turn {

// The two tools on the context's model-call services, prompt set and attachment limit.
std::vector<tools::ToolHandle> make_reading_tools(const ChatServiceContext& context);

}  // namespace lorvex::chat_turn
