// Unicode white space, invisible characters and case mapping (ICU for the full lower-case map).
#include "core/helpers/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/base/utf8.h"

namespace lorvex::helpers {

// U+200B is just outside the final range: it belongs to is_invisible_char. The two sets do not
// overlap, so trimming stops at a zero-width space or byte-order mark.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_invisible_char(char32_t c) {
  return c == 0xAD || c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF;
}

namespace {

// An ASCII byte that is not White_Space. A byte of 0x80 or above may start a white-space
// character and is not decided here.
bool ascii_solid(char c) {
  // char may be signed; without the cast, bytes of 0x80 and above could be negative and pass the b
  // < 0x80 test.
  const auto b = static_cast<unsigned char>(c);
  return b < 0x80 && b != ' ' && (b < 0x09 || b > 0x0D);
}

}  // namespace

// Most texts start and end with a visible ASCII character: those are returned without decoding.
std::string_view trim_white_space_start(std::string_view s) {
  if (!s.empty() && ascii_solid(s.front())) return s;
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Decoding moves a copy of the position, so a visible or invalid character leaves `pos` at its
    // first byte and stays in the result.
    std::size_t next = pos;
    auto cp = base::utf8_next(s, next);
    if (!cp || !is_white_space(*cp)) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_white_space_end(std::string_view s) {
  if (!s.empty() && ascii_solid(s.back())) return s;
  std::size_t end = s.size();
  while (end > 0) {
    // Walks back over continuation bytes to where the last character should begin, then decodes
    // forward from there.
    std::size_t start = end - 1;
    while (start > 0 && base::is_utf8_continuation(static_cast<unsigned char>(s[start]))) --start;
    std::size_t next = start;
    auto cp = base::utf8_next(s, next);
    // The decoded character must end exactly at `end`. For the bytes 20 80 the blank decodes but
    // stops one byte short, so the stray 80 and the blank before it are both kept.
    if (!cp || next != end || !is_white_space(*cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) {
  return trim_white_space_end(trim_white_space_start(s));
}

// All-ASCII text without blanks is copied at once. Otherwise each character is decoded, and
// invalid bytes are copied unchanged; the loop relies on utf8_next advancing `pos` even when it
// fails.
std::string remove_white_space(std::string_view s) {
  bool solid = true;
  for (char c : s) solid = solid && ascii_solid(c);
  if (solid) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    auto cp = base::utf8_next(s, pos);
    if (cp && is_white_space(*cp)) continue;
    out.append(s.substr(start, pos - start));
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

static char lower_byte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Bytes outside A-Z and a-z must match exactly, so "Ä" and "ä" differ here.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_byte(a[i]) != lower_byte(b[i])) return false;
  return true;
}

// An empty prefix matches every string.
bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// Pure ASCII skips ICU, as the root-locale mapping gives the same result for it.
std::string unicode_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return ascii_lower(s);
  // Invalid bytes are replaced before the conversion to UTF-16, so ICU is given well-formed input.
  std::string valid = base::utf8_lossy(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(valid);
  // The root locale keeps the result independent of the process language; under Turkish rules "I"
  // would become a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace lorvex::helpers
