// Small text helpers shared by the table engine: Unicode white-space trimming and ASCII case
// folding. They work on UTF-8 bytes and never split a character; invalid sequences are kept
// as they are (they are never white space).
#pragma once

#include <string>
#include <string_view>

namespace lorvex::table {

// True for the characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` without Unicode white space at either end.
std::string_view trim_unicode_white_space(std::string_view text);

// `text` with every Unicode white-space character removed, wherever it stands.
std::string remove_unicode_white_space(std::string_view text);

// `text` with ASCII letters A-Z lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace lorvex::table
