// Shared text rules of the Office parsers. The numeric readings are written out by hand instead
// of going through strtoull/strtod, which accept leading blanks and signs and depend on the
// locale; each one accepts exactly its grammar.
#include "infra/parser/office/office_text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "core/base/utf8.h"
#include "core/text/char_class.h"

namespace lorvex::parser::office {

std::string file_stem_text(std::string_view name) {
  const std::size_t sep = name.find_last_of("/\\");
  const std::string_view component = sep == std::string_view::npos ? name : name.substr(sep + 1);
  // Nothing follows the last separator, as in "dir/", so the name comes back whole instead of as
  // an empty title.
  if (component.empty()) return std::string(name);
  // Must precede the dot search: in ".." the last dot is at index 1, and the cut below would leave
  // ".".
  if (component == "..") return std::string(component);
  const std::size_t dot = component.rfind('.');
  // A leading dot is not taken for the start of an extension, or ".docx" would give an empty stem.
  if (dot == std::string_view::npos || dot == 0) return std::string(component);
  return std::string(component.substr(0, dot));
}

std::uint64_t count_visible_chars(std::string_view text) {
  std::uint64_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // next_char moves `pos` past the character it returns, which is what ends the loop; the count
    // is therefore in characters and not bytes, so two three-byte characters give 2.
    if (!text::is_white_space(text::next_char(text, pos))) ++n;
  }
  return n;
}

std::string_view trim_leading_line_breaks(std::string_view text) {
  const std::size_t first = text.find_first_not_of("\r\n");
  // The npos case is handled apart because substr(npos) would throw for a text made of line breaks
  // only, or for an empty one.
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::string_view trim_unicode(std::string_view text) { return text::trim_white_space(text); }
std::string_view trim_unicode_end(std::string_view text) {
  return text::trim_end_white_space(text);
}

std::string_view trim_xml_space(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  // Once a first non-blank exists a last one does too, so the length is at least 1: in "\t x \r\n"
  // both are at index 2 and one character remains.
  return text.substr(first, last - first + 1);
}

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  // Pure ASCII text skips the round trip through UTF-16; shifting A to Z gives the same result as
  // the root-locale mapping there.
  if (ascii) {
    out.assign(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the process default out of the result; under Turkish rules, for example,
  // "I" would become a dotless i and word comparisons would miss.
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

std::optional<std::uint64_t> parse_unsigned_u64(std::string_view text) {
  // Only one plus is dropped: a lone "+" is then empty and refused, and a second sign fails the
  // digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `value` never wraps. With 1844674407370955161 read so far, a
    // final digit 5 still fits and gives the largest value, while for 6 the bound drops to
    // 1844674407370955160 and the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint32_t> parse_unsigned_u32(std::string_view text) {
  auto v = parse_unsigned_u64(text);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<double> parse_float_text(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  // The sign is taken off here because std::from_chars accepts no leading plus; it is put back at
  // the very end, so "-0" gives negative zero.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // The words are looked for only in a text that could lower-case to one of them: a digit or a
  // point cannot start one.
  if (!body.empty() && !(body.front() >= '0' && body.front() <= '9') && body.front() != '.') {
    const std::string lowered = unicode_lower(body);
    if (lowered == "inf" || lowered == "infinity") {
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    }
    // A sign in front of nan is accepted and has no effect.
    if (lowered == "nan") return std::numeric_limits<double>::quiet_NaN();
  }

  // digits [. digits] [e [sign] digits], at least one mantissa digit.
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // Either side of the point may be empty, as in "5." and ".5", but not both: this refuses ".",
  // "e5" and the empty text.
  if (int_digits + frac_digits == 0) return std::nullopt;
  // Marks where the exponent letter would stand, so that the range handling below can split the
  // text again.
  const std::size_t mantissa_end = i;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    // Without this check from_chars would read the "1" of "1e" and stop before the letter.
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over refuses the whole text, such as the second point of "1.2.3" or the "x" of
  // "0x10".
  if (i != body.size()) return std::nullopt;

  double value = 0;
  auto res =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // from_chars leaves `value` unchanged for both overflow and underflow, so the result has to be
  // worked out from the text.
  if (res.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal magnitude of the text.
    std::int64_t magnitude = 0;  // position of the first significant digit relative to the point
    bool found = false;
    // Starts at the count of integer digits and drops by one for each leading zero. "1e400" gives
    // 1, and 1 + 400 is above zero, hence infinity; "0.001e-400" gives -2, and -2 - 400 is below
    // zero, hence 0.
    std::int64_t pos = static_cast<std::int64_t>(int_digits);
    for (std::size_t k = 0; k < mantissa_end; ++k) {
      const char c = body[k];
      if (c == '.') continue;
      if (c != '0') {
        found = true;
        break;
      }
      --pos;
    }
    magnitude = pos;
    std::int64_t exponent = 0;
    if (mantissa_end < body.size()) {
      std::string_view e = body.substr(mantissa_end + 1);
      bool neg = false;
      if (!e.empty() && (e.front() == '+' || e.front() == '-')) {
        neg = e.front() == '-';
        e.remove_prefix(1);
      }
      for (char c : e) {
        // The cap keeps a long row of exponent digits from overflowing the 64-bit integer, and is
        // applied after each digit.
        exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
      }
      if (neg) exponent = -exponent;
    }
    value = (found && magnitude + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc{} || res.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  // The sign also applies to the infinity or zero chosen above, so "-1e400" gives negative
  // infinity.
  return negative ? -value : value;
}

std::uint64_t column_index(std::string_view reference) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  bool any = false;
  for (char c : reference) {
    char upper = c;
    if (upper >= 'a' && upper <= 'z') upper = static_cast<char>(upper - 'a' + 'A');
    if (upper < 'A' || upper > 'Z') break;
    any = true;
    // Letters count from 1 to 26 with no zero digit, and the final step subtracts one. "AA" is 1 *
    // 26 + 1 = 27, so index 26; "XFD" is 24 * 676 + 6 * 26 + 4 = 16384, so index 16383.
    const std::uint64_t digit = static_cast<std::uint64_t>(upper - 'A' + 1);
    // Multiplication and addition are clamped separately; once `value` reaches the maximum it
    // stays there for all later letters.
    value = value > kMax / 26 ? kMax : value * 26;
    value = value > kMax - digit ? kMax : value + digit;
  }
  // `any` also guards the subtraction, which would wrap from zero. A text without letters gives
  // the same 0 as column A; parse_cell_reference tells the two apart.
  return any ? value - 1 : 0;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_cell_reference(std::string_view text) {
  std::size_t letters = 0;
  while (letters < text.size() && ((text[letters] >= 'A' && text[letters] <= 'Z') ||
                                   (text[letters] >= 'a' && text[letters] <= 'z'))) {
    ++letters;
  }
  if (letters == 0) return std::nullopt;
  // The row follows the rules of parse_unsigned_u64, so "B+7" reads as row 7 and "B1C" is refused.
  // It is returned as written, unlike the zero-based column, and "B0" gives row 0.
  auto row = parse_unsigned_u64(text.substr(letters));
  if (!row) return std::nullopt;
  return std::pair{column_index(text.substr(0, letters)), *row};
}

std::uint64_t slide_number_key(std::string_view name) {
  // Both ends are stripped as often as they repeat, so "slide3.xml.xml" still gives 3, and neither
  // is required: "7.xml" reads as 7.
  constexpr std::string_view kPrefix = "ppt/slides/slide";
  constexpr std::string_view kSuffix = ".xml";
  while (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  while (name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
  // A name without a readable number gets the largest key and so sorts after the numbered slides.
  return parse_unsigned_u64(name).value_or(std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::string> attribute_text(std::string_view value) {
  if (!base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace lorvex::parser::office
