// Character classes and case mappings shared by the text helpers of the core.
//
// "White space" everywhere in these helpers is the Unicode White_Space property (the set that
// trimming users and models expect: ASCII blanks, NEL, NBSP, the U+2000 block, the ideographic
// space ...). Trimming returns views into the argument and never allocates. Invalid UTF-8 is
// never treated as white space, so trimming cannot cut inside a character.
#pragma once

#include <string>
#include <string_view>

namespace lorvex::helpers {

bool is_white_space(char32_t c);
// Invisible format characters that carry no content (soft hyphen, zero-width space and joiners,
// word joiner, byte-order mark).
bool is_invisible_char(char32_t c);

std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_start(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);
// The text with every white-space character removed.
std::string remove_white_space(std::string_view s);

// ASCII letters only; every other byte unchanged.
std::string ascii_lower(std::string_view s);
constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view s, std::string_view prefix);
// Full Unicode lower-case mapping (one character may become several); invalid UTF-8 is
// replaced by U+FFFD first.
std::string unicode_lower(std::string_view s);

}  // namespace lorvex::helpers
