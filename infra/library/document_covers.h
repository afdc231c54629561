// A document's cover image: one `document_cover` row per document naming a blob. The cover
// commands set and clear covers in their own transactions; they use this file to find the blob
// a cover points at and to decide whether an old cover blob was superseded.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

struct DocumentCover {
  std::string name;
  std::string mime;
  std::vector<std::uint8_t> bytes;
};

// The cover with its verified bytes, or nothing. A cover whose blob is missing or damaged fails
// with the blob store's error.
std::expected<std::optional<DocumentCover>, vault::VaultError> load_document_cover(
    vault::Vault& vault, std::string_view document_id);

// The cover's blob id on a connection the caller holds.
std::expected<std::optional<std::string>, vault::VaultError> document_cover_blob(
    sqlite::Connection& conn, std::string_view document_id);

// The previous blob id when there is one and it differs (bytewise) from the new one.
std::optional<std::string> superseded_cover_blob(const std::optional<std::string>& previous,
                                                 std::string_view new_blob);

}  // namespace lorvex::library
