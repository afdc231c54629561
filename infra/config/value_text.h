// Small text rules shared by the configuration code: Unicode white-space trimming, ASCII case
// folding, and the integer and number texts the single-key setter accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::config {

// Removes characters with the Unicode White_Space property from both ends. Bytes that are not
// valid UTF-8 are never white space, so an invalid text is trimmed only up to them.
std::string_view trim_unicode_whitespace(std::string_view text);

std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// One or more decimal digits, optionally preceded by one '+', whose value fits in 64 bits.
// Anything else (a sign '-', inner spaces, a lone '+', the empty text, an overflow) is nothing.
std::optional<std::uint64_t> parse_unsigned_text(std::string_view text);

// A decimal floating-point text read as a 32-bit float: an optional sign, then either digits
// with an optional fraction and exponent (at least one digit before or after the point), or
// "inf", "infinity" or "nan" in any ASCII case. Values too large become infinities, values
// too small round to zero. Anything else is nothing.
std::optional<float> parse_float_text(std::string_view text);

}  // namespace lorvex::config
