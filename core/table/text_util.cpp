// Unicode white-space trimming and ASCII case folding for the table engine. The White_Space set
// is fixed by the Unicode standard and small, so it is written out rather than looked up.
#include "core/table/text_util.h"

#include "core/base/utf8.h"

namespace lorvex::table {

bool is_unicode_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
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

namespace {

// Length in bytes of the white-space character ending at `end` (exclusive), or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  std::size_t start = end;
  do {
    --start;
  } while (start > 0 && base::is_utf8_continuation(static_cast<unsigned char>(text[start])));
  std::size_t pos = start;
  auto c = base::utf8_next(text, pos);
  if (c && pos == end && is_unicode_white_space(*c)) return end - start;
  return 0;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    auto c = base::utf8_next(text, pos);
    if (!c || !is_unicode_white_space(*c)) break;
    begin = pos;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string remove_unicode_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto c = base::utf8_next(text, pos);
    if (c && is_unicode_white_space(*c)) continue;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace lorvex::table
