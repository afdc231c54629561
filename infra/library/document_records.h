// Small reads and writes of single facts of documents and versions, shared by the document,
// editor, original-file, task and collaboration code. Each is one statement (or one short
// transaction) under the connection mutex; none keeps state. Text columns are read as non-NULL
// text: a NULL there is a database failure, never an empty text.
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

struct SourceBlobInfo {
  std::string source_hash;
  std::string media_type;
  std::int64_t size = 0;
  std::string blob_hash;
};

struct AssetName {
  std::string id;
  std::string name;
  std::string mime;
};

struct VersionFingerprints {
  std::string stored;   // the version's recorded BLAKE3 fingerprint
  std::string current;  // SHA-256 of the version's normalised Markdown, computed now
};

// The highest version number of the document plus 1 (1 without versions), on a connection the
// caller has locked. Reserves nothing.
std::expected<std::int64_t, vault::VaultError> next_version_no(sqlite::Connection& conn,
                                                               std::string_view document_id);

// Total asset bytes of a version (0 without assets).
std::expected<std::uint64_t, vault::VaultError> version_asset_bytes(vault::Vault& vault,
                                                                    std::string_view version_id);

// "SYNC_DOCUMENT_MISSING" / "document does not exist".
vault::VaultError sync_document_missing_error();

// The retained original of the document's primary source, if any.
std::expected<std::optional<SourceBlobInfo>, vault::VaultError> load_source_blob_info(
    vault::Vault& vault, std::string_view document_id);
std::expected<std::optional<std::vector<std::uint8_t>>, vault::VaultError> read_retained_original(
    vault::Vault& vault, std::string_view document_id);

std::expected<std::string, vault::VaultError> version_wiki_content_hash(
    vault::Vault& vault, std::string_view version_id);
std::expected<bool, vault::VaultError> has_ai_cleaned_version(vault::Vault& vault,
                                                              std::string_view document_id);

// Writes the status (unchecked) in its own immediate transaction, then invalidates the
// document's cache entry. An unknown document changes nothing and is no failure.
std::expected<void, vault::VaultError> set_content_status(vault::Vault& vault,
                                                          std::string_view document_id,
                                                          std::string_view status);

// Ordered by asset id.
std::expected<std::vector<AssetName>, vault::VaultError> list_asset_names(
    vault::Vault& vault, std::string_view version_id);

std::expected<VersionFingerprints, vault::VaultError> version_fingerprint(
    vault::Vault& vault, std::string_view version_id);

}  // namespace lorvex::library
