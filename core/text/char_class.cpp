// The BMP flag table behind the character classes; see char_class.h.
#include "core/text/char_class.h"

#include <unicode/uchar.h>

#include <array>
#include <memory>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::text {
namespace detail {

namespace {
// The flags are independent bits and can combine: U+2160, a Roman numeral, is both alphabetic and
// a letter number, giving 2 | 4 = 6.
std::uint8_t icu_flags(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  std::uint8_t f = 0;
  if (u_hasBinaryProperty(cp, UCHAR_WHITE_SPACE)) f |= kWhiteSpace;
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) f |= kAlphabetic;
  switch (u_charType(cp)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      f |= kNumeric;
      break;
    default:
      break;
  }
  return f;
}
}  // namespace

// The local static is filled once, even when threads race on the first call. The table has 65536
// entries and no bounds check, so callers must keep the index below 0x10000, as char_flags does.
const std::uint8_t* bmp_flags() {
  static const std::unique_ptr<std::array<std::uint8_t, 0x10000>> table = [] {
    auto t = std::make_unique<std::array<std::uint8_t, 0x10000>>();
    for (char32_t c = 0; c < 0x10000; ++c) (*t)[c] = icu_flags(c);
    return t;
  }();
  return table->data();
}

std::uint8_t supplementary_flags(char32_t c) { return icu_flags(c); }

}  // namespace detail

// `pos` must be below s.size(), since the first byte is read unchecked. ASCII bytes return
// directly, without the decoder.
char32_t next_char(std::string_view s, std::size_t& pos) {
  auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  if (auto cp = base::utf8_next(s, pos)) return *cp;
  // A genuine U+FFFD in the text returns the same value, so callers cannot tell it from a bad
  // byte.
  return 0xFFFD;  // utf8_next already stepped over the bad byte
}

std::string_view trim_start_white_space(std::string_view s) {
  return helpers::trim_white_space_start(s);
}

std::string_view trim_end_white_space(std::string_view s) {
  return helpers::trim_white_space_end(s);
}

std::string_view trim_white_space(std::string_view s) { return helpers::trim_white_space(s); }

}  // namespace lorvex::text
