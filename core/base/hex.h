// Lower-case hexadecimal text of byte strings, and its inverse.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::base {

std::string to_hex(std::span<const std::uint8_t> bytes);
// Accepts upper- and lower-case digits; nothing for an odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);
bool is_lower_hex(std::string_view text, std::size_t length);

}  // namespace lorvex::base
