// Unicode white-space trimming and ASCII case folding for the table engine, on top of the shared
// character classes of the text module (so every part of the system agrees on White_Space).
#include "core/table/text_util.h"

#include <algorithm>

#include "core/helpers/unicode_text.h"
#include "core/text/char_class.h"

namespace lorvex::table {

std::string_view trim_unicode_white_space(std::string_view text) {
  return helpers::trim_white_space(text);
}

std::string remove_unicode_white_space(std::string_view text) {
  return helpers::remove_white_space(text);
}

std::string ascii_lower(std::string_view text) { return helpers::ascii_lower(text); }

}  // namespace lorvex::table
