// Fuzz entry point of the reading of a vision model's OCR answer: the chat-completion body, the
// code fence around the page text and the refusal test. A body is either refused or gives a
// non-blank text that is part of the body's content; stripping a fence never adds text and is
// idempotent on a text without fences.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/helpers/unicode_text.h"
#include "core/provider/vision_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (int status : {200, 299, 404}) {
    auto text = lorvex::provider::extract_chat_completion_text(status, body);
    if (!text) continue;
    if (status != 200 && status != 299) std::abort();
    if (lorvex::helpers::trim_white_space(*text).empty()) std::abort();
    const std::string page = lorvex::provider::strip_code_fence(*text);
    if (page.size() > text->size()) std::abort();
    lorvex::provider::looks_like_refusal(page);
  }
  // The raw bytes as an answer's content.
  const std::string stripped = lorvex::provider::strip_code_fence(body);
  if (stripped.size() > body.size()) std::abort();
  if (stripped.find("```") == std::string::npos &&
      lorvex::provider::strip_code_fence(stripped) != stripped)
    std::abort();
  auto refusal = lorvex::provider::looks_like_refusal(body);
  if (lorvex::helpers::trim_white_space(body).empty() && refusal != "empty_transcription")
    std::abort();
  return 0;
}
