// Unicode character classes shared by the chunker and the term extractor, and UTF-8 walking that
// never fails.
//
// The classes follow the Unicode properties the retrieval rules name (White_Space, Alphabetic,
// the numeric general categories) plus the "dense" CJK ranges that both the chunk-size estimate
// and the term extractor treat specially. Lookups for the Basic Multilingual Plane go through a
// table built once on first use and shared read-only; other planes ask ICU directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lorvex::text {

// CJK ideographs (U+4E00-9FFF, U+3400-4DBF, U+20000-2A6DF, U+F900-FAFF), Hiragana and Katakana
// (U+3040-30FF) and Hangul syllables (U+AC00-D7AF).
inline bool is_dense_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

namespace detail {
inline constexpr std::uint8_t kWhiteSpace = 1;
inline constexpr std::uint8_t kAlphabetic = 2;
inline constexpr std::uint8_t kNumeric = 4;
// Flags of every BMP code point (built on first use).
const std::uint8_t* bmp_flags();
std::uint8_t supplementary_flags(char32_t c);
inline std::uint8_t char_flags(char32_t c) {
  return c < 0x10000 ? bmp_flags()[c] : supplementary_flags(c);
}
}  // namespace detail

// Unicode White_Space.
inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return (detail::char_flags(c) & detail::kWhiteSpace) != 0;
}

// Unicode Alphabetic.
inline bool is_alphabetic(char32_t c) {
  if (c < 0x80) return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return (detail::char_flags(c) & detail::kAlphabetic) != 0;
}

// Alphabetic, or of the general categories Nd, Nl or No.
inline bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9');
  return (detail::char_flags(c) & (detail::kAlphabetic | detail::kNumeric)) != 0;
}

// Decodes the scalar value at `pos` and moves `pos` past it. A byte that does not start a valid
// sequence reads as U+FFFD and moves `pos` by one, so a walk over any bytes always ends.
char32_t next_char(std::string_view s, std::size_t& pos);

// The text without leading / trailing / both kinds of Unicode White_Space.
std::string_view trim_start_white_space(std::string_view s);
std::string_view trim_end_white_space(std::string_view s);
std::string_view trim_white_space(std::string_view s);

}  // namespace lorvex::text
