// Small text helpers of the table engine: Unicode white-space trimming and removal, and ASCII
// case folding. They work on UTF-8 bytes and never split a character.
#pragma once

#include <string>
#include <string_view>

namespace lorvex::table {

// `text` without Unicode White_Space at either end.
std::string_view trim_unicode_white_space(std::string_view text);

// `text` with every Unicode White_Space character removed, wherever it stands.
std::string remove_unicode_white_space(std::string_view text);

// `text` with ASCII letters A-Z lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace lorvex::table
