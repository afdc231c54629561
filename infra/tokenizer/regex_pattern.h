// Patterns of the "Split" pre-tokenizer and the "Replace" normaliser: a literal text or a
// regular expression, answering the non-overlapping leftmost matches in a text.
//
// The GPT-2, Llama-3 and Qwen pre-tokenizer expressions use a negative look-ahead that RE2 does
// not offer; they are recognised by their exact text and matched by hand-written scanners that
// follow the backtracking semantics of the reference engine. Other expressions run on RE2 with
// `\s` widened to Unicode white space, as the reference engine reads it.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace lorvex::tokenizer {

using Range = std::pair<std::size_t, std::size_t>;  // byte offsets [first, second)

enum class GptScanner { None, Gpt2, Llama3 };

class Pattern {
 public:
  static Pattern literal(std::string text);
  static std::expected<Pattern, std::string> regex(std::string_view expression);

  // Non-overlapping matches, left to right; empty matches are not reported.
  std::vector<Range> find_all(std::string_view text) const;

 private:
  std::string literal_;
  std::shared_ptr<const re2::RE2> re_;
  GptScanner scanner_ = GptScanner::None;
  std::size_t max_digits_ = 0;  // 0: unbounded digit runs
  bool marks_are_letters_ = false;
};

// Reads {"String": "..."} or {"Regex": "..."}.
std::expected<Pattern, std::string> make_pattern(const nlohmann::json& j);

// The GPT-2 expression the byte-level pre-tokenizer uses.
const Pattern& gpt2_pattern();

}  // namespace lorvex::tokenizer
