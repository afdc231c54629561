// Fuzz entry for the calculator and the tool-only test: every input must end in a value or a
// failure, a value must be finite, and the normalised expression must evaluate to the same value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/chat/calculator.h"
#include "core/chat/tool_only_question.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = lorvex::chat::evaluate_expression(text);
  if (r) {
    if (!std::isfinite(r->value) || r->result_text.empty()) std::abort();
    auto again = lorvex::chat::evaluate_expression(r->expression);
    if (!again || again->value != r->value) std::abort();
  } else if (lorvex::chat::calc_error_text(r.error()).empty()) {
    std::abort();
  }
  lorvex::chat::try_tool_only_answer(text);
  lorvex::chat::strip_question_tail(text);
  return 0;
}
