// Base64 in the two alphabets of RFC 4648 (standard, section 4; URL-safe, section 5), with or
// without padding.
//
// Decoding is strict: a character outside the chosen alphabet, padding where the mode forbids
// it (or missing where it requires it), an impossible length or non-zero leftover bits in the
// last character are failures, never silently skipped. White space is not accepted; callers
// that allow it remove it first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::helpers {

enum class Base64Alphabet { Standard, UrlSafe };

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, bool pad);
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, bool pad);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                       Base64Alphabet alphabet, bool padded);

}  // namespace lorvex::helpers
