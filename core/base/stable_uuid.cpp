// Stable ids. Pure: no state, no failure.
#include "core/base/stable_uuid.h"

#include <array>
#include <cstdint>

#include "core/base/blake3.h"
#include "core/base/hex.h"

namespace lorvex::base {

std::string derive_stable_uuid(std::string_view a, std::string_view b, std::string_view c) {
  std::string joined;
  // The 2 is for the zero bytes between the three texts.
  joined.reserve(a.size() + b.size() + c.size() + 2);
  joined.append(a).push_back('\0');
  joined.append(b).push_back('\0');
  joined.append(c);
  const Blake3Digest digest = blake3(std::string_view(joined));
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = digest[i];
  // Keeps the low nibble and sets the high one to 4: 0xAB becomes 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // Keeps the low six bits and sets the top two to binary 10, so 0xFF becomes 0xBF and this group
  // starts with 8, 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = to_hex(bytes);
  std::string out;
  // 32 hex digits and 4 hyphens.
  out.reserve(36);
  out.append(hex, 0, 8).push_back('-');
  out.append(hex, 8, 4).push_back('-');
  out.append(hex, 12, 4).push_back('-');
  out.append(hex, 16, 4).push_back('-');
  out.append(hex, 20, 12);
  return out;
}

}  // namespace lorvex::base
