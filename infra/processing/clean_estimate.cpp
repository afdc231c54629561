// Cleaning estimates: see clean_estimate.h.
#include "infra/processing/clean_estimate.h"

#include <cmath>
#include <limits>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::processing {
namespace {

// Estimates tokens by sorting a text's code points into three classes in one pass, weighting the
// totals and rounding only at the end. The CJK test comes first, so the ideographic space U+3000
// counts as CJK and not as white space.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x3000 && c <= 0x303F);
}

bool is_ascii_word_char(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::uint64_t round_tokens(double value) {
  // Written as a negation so that NaN also gives 0 and never reaches the cast.
  if (!(value > 0)) return 0;
  const double r = std::round(value);
  // As a double the maximum becomes 2^64, so any r below it fits the cast.
  if (r >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(r);
}

std::uint64_t estimate_text_tokens(std::string_view text) {
  std::uint64_t cjk = 0;
  std::uint64_t words = 0;
  std::uint64_t other = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = base::utf8_next(text, pos).value_or(U'\uFFFD');
    if (is_cjk(c)) {
      if (in_word) ++words;
      in_word = false;
      ++cjk;
    } else if (is_ascii_word_char(c)) {
      in_word = true;
    } else {
      if (in_word) ++words;
      in_word = false;
      if (!helpers::is_white_space(c)) ++other;
    }
  }
  // Words are counted when they end; one that reaches the end of the text is still open here.
  if (in_word) ++words;
  double tokens = static_cast<double>(cjk) * 1.1;
  tokens += static_cast<double>(words) * 1.3;
  tokens += static_cast<double>(other) * 0.5;
  return round_tokens(tokens);
}

bool is_sendable_image_type(std::string_view mime) {
  return mime == "image/jpeg" || mime == "image/png" || mime == "image/webp";
}

}  // namespace lorvex::processing
