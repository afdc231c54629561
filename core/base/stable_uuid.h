// Ids that must stay the same across retries and runs of one logical request (platform attempt
// ids, the OCR of chat images, evidence items, media generation): a UUID-formatted text derived
// from three texts. Equal inputs always give the same id; the zero bytes between the texts
// keep ("x", "yz") and ("xy", "z") apart.
#pragma once

#include <string>
#include <string_view>

namespace lorvex::base {

// The BLAKE3 digest of a, 0x00, b, 0x00, c; its first 16 bytes with the version nibble 4 and the
// RFC 4122 variant bits, written 8-4-4-4-12 in lower-case hexadecimal.
std::string derive_stable_uuid(std::string_view a, std::string_view b, std::string_view c);

}  // namespace lorvex::base
