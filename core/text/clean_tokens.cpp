// Clean token estimate: see clean_tokens.h.
#include "core/text/clean_tokens.h"

#include <unicode/uchar.h>

#include <cmath>

#include "core/base/utf8.h"

namespace lorvex::text {
namespace {

// The last range is CJK punctuation. Kana and Hangul lie outside all five, so they count as
// symbols.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x3000 && c <= 0x303F);
}

bool is_word_char(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::uint64_t round_half_away(double v) { return static_cast<std::uint64_t>(std::round(v)); }

}  // namespace

CleanTokenEstimate estimate_clean_tokens(std::string_view text) {
  std::uint64_t cjk = 0, words = 0, symbols = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = base::utf8_next(text, pos);
    // A failed decode becomes U+FFFD, which is neither CJK nor white space and so counts as one
    // symbol.
    const char32_t c = cp ? *cp : 0xFFFD;
    if (is_word_char(c)) {
      if (!in_word) ++words;
      in_word = true;
      continue;
    }
    in_word = false;
    // Tested before white space, because U+3000 is both and must count as CJK.
    if (is_cjk(c)) {
      ++cjk;
    } else if (!u_isUWhiteSpace(static_cast<UChar32>(c))) {
      ++symbols;
    }
  }
  const std::uint64_t base =
      text.empty() ? 0 : round_half_away(1.1 * cjk + 1.3 * words + 0.5 * symbols);
  // Outputs use the rounded base: 6.5 becomes 7 and gives a maximum of 8, where 1.1 x 6.5 = 7.15
  // would give 7.
  return {base + 250, round_half_away(0.8 * base), round_half_away(1.1 * base)};
}

}  // namespace lorvex::text
