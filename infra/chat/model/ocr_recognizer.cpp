/*
 * Adapts a page request of the document OCR run to `recognize_page_text` and translates the result
 * back, keeping no state between pages.
 */
#include "infra/chat/model/ocr_recognizer.h"

#include "infra/chat/model/ocr_call.h"

namespace lorvex::chat {

ocr::PageRecognizer vision_page_recognizer() {
  return [](const ocr::PageRequest& p) -> ocr::PageOutcome {
    OcrPageRequest request;
    request.endpoint = std::string(p.endpoint);
    request.api_key = std::string(p.api_key);
    request.model = std::string(p.model);
    request.attempt_key = p.attempt_key;
    request.thinking_effort = p.effort;
    request.use_platform = p.use_platform;
    // A view, not a copy: the page's bytes must stay alive until the recognition returns.
    const std::string_view bytes(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
    const OcrPageResult r = recognize_page_text(request, p.prompt, p.mime, bytes, p.cancel);
    ocr::PageOutcome out;
    out.text = r.text;
    // There is no default case: a kind added to the call's result needs its own case here, or
    // `out.kind` keeps its initial value.
    switch (r.kind) {
      case OcrPageResult::Kind::text:
        out.kind = ocr::PageOutcomeKind::text;
        break;
      case OcrPageResult::Kind::request_not_built:
        out.kind = ocr::PageOutcomeKind::protocol;
        // Converted by number, so both enums must keep their enumerators in the same order. The
        // other kinds leave `protocol` untouched.
        out.protocol = static_cast<ocr::OcrProtocolKind>(r.protocol);
        break;
      case OcrPageResult::Kind::endpoint_blocked:
        out.kind = ocr::PageOutcomeKind::endpoint_blocked;
        break;
      case OcrPageResult::Kind::cancelled:
        out.kind = ocr::PageOutcomeKind::cancelled;
        break;
      case OcrPageResult::Kind::failed:
        out.kind = ocr::PageOutcomeKind::failed;
        break;
    }
    return out;
  };
}

}  // namespace lorvex::chat
