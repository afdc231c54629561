// Unicode white-space trimming and ASCII case folding for the table engine, on top of the shared
// character classes of the text module (so every part of the system agrees on White_Space).
#include "core/table/text_util.h"

#include <algorithm>

#include "core/text/char_class.h"

namespace lorvex::table {

namespace {

// ASCII bytes that are not white space cannot be part of a white-space character.
bool is_plain_ascii(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x80 && u != ' ' && (u < 0x09 || u > 0x0D);
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  // Most cells need no trimming; only look at characters when an end might be white space.
  if (text.empty() || (is_plain_ascii(text.front()) && is_plain_ascii(text.back()))) return text;
  return text::trim_white_space(text);
}

std::string remove_unicode_white_space(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), is_plain_ascii)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = text::next_char(text, pos);
    if (!text::is_white_space(c)) out.append(text.substr(start, pos - start));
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
