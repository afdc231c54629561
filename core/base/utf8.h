// UTF-8 helpers. Lengths that users or models see are counted in Unicode scalar values; offsets
// are byte offsets that always fall on character boundaries. Invalid sequences are never
// produced by these functions; decoding reports them instead of guessing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::base {

inline bool is_utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the scalar starting at `pos`; advances `pos` past it. On an invalid or truncated
// sequence returns nothing and advances `pos` by one byte.
std::optional<char32_t> utf8_next(std::string_view s, std::size_t& pos);

bool is_valid_utf8(std::string_view s);
std::size_t utf8_char_count(std::string_view s);
// Appends the UTF-8 encoding of `cp` (a surrogate or value above U+10FFFF becomes U+FFFD).
void append_utf8(std::string& out, char32_t cp);
std::string to_utf8(char32_t cp);
// Largest boundary <= pos (pos clamped to the size).
std::size_t utf8_floor_boundary(std::string_view s, std::size_t pos);
// Byte offset after the first `n` characters (the size when there are fewer).
std::size_t utf8_byte_offset_of_char(std::string_view s, std::size_t n);
// The first `n` characters.
std::string_view utf8_prefix_chars(std::string_view s, std::size_t n);
// Replaces invalid sequences by U+FFFD the way standard lossy decoders do: one U+FFFD per maximal
// subpart (a lead byte with the continuation bytes that could still have completed it), so a
// truncated three-byte character becomes one replacement, a stray continuation byte another.
std::string utf8_lossy(std::string_view s);

}  // namespace lorvex::base
