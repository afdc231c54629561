// The stored form of long texts in BLOB columns (a version's Markdown, chunk contents): a tag
// byte, then the UTF-8 text as it is (tag 0) or a zlib stream of it (tag 1). Writers compress
// only texts longer than 255 bytes and only when that saves at least one byte; readers accept
// either tag for any length and refuse everything else as damage.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/vault/vault_error.h"

namespace lorvex::library {

std::vector<std::uint8_t> encode_stored_text(std::string_view text);
// The integrity error "stored text is corrupted" for every damaged value.
std::expected<std::string, vault::VaultError> decode_stored_text(
    std::span<const std::uint8_t> bytes);

}  // namespace lorvex::library
