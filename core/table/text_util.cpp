// Unicode white-space trimming and ASCII case folding for the table engine, on top of the shared
// character classes of the text module (so every part of the system agrees on White_Space).
#include "core/table/text_util.h"

#include "core/text/char_class.h"

namespace lorvex::table {

std::string_view trim_unicode_white_space(std::string_view text) {
  return text::trim_white_space(text);
}

std::string remove_unicode_white_space(std::string_view text) {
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
