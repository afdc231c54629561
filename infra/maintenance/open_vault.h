// Opening a vault file: the checks that make a database acceptable as a vault, and the two
// repairs of stored data that run on every open.
//
// Order: the path must name an existing file; a file that is no vault (empty, not SQLite, or a
// database without `vault_meta`) is refused with nothing written (check_vault_file); the vault
// lock is taken; the connection settings are applied; the integrity check runs on the database as
// found (a damaged database is never migrated); a database without `vault_meta` is refused; the
// pending migrations run; the vault id is read; the handle is built holding the lock; the
// temporary blob files of killed runs are removed; then chat attachment bytes still stored
// inline move to the blob store, and titles that still end in a document file extension are
// repaired. A failure before the handle exists
// closes the connection and releases the lock; a failing repair never stops the open.
//
// (This lives above the document library rather than beside the vault handle because the
// repairs write blobs and use the library's title rule.)
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::maintenance {

inline constexpr std::size_t kAttachmentMoveBatch = 16;

struct OpenVaultOptions {
  // Temporary blob files of a killed run (leftovers.h) are removed once the lock is held: none
  // of them can belong to a live writer then, and each may be as large as the file it was
  // copying. The vault check keeps them, to report them.
  bool remove_blob_temp_files = true;
};

std::expected<std::shared_ptr<vault::Vault>, vault::VaultError> open_vault_database(
    const std::filesystem::path& path, const OpenVaultOptions& options = {});

// "SELECT vault_id FROM vault_meta LIMIT 1"; any failure is the integrity error
// "vault_meta is missing".
std::expected<std::string, vault::VaultError> read_vault_id(sqlite::Connection& conn);

// Moves inline chat attachment bytes into the blob store, 16 attachments at a time by id. An
// attachment whose bytes do not hash to its recorded digest keeps them inline. Returns how many
// moved.
std::expected<std::uint64_t, vault::VaultError> migrate_chat_attachment_data(vault::Vault& vault);

// Rewrites titles that end in a document file extension into their stem; returns how many.
std::expected<std::uint64_t, vault::VaultError> repair_document_titles(vault::Vault& vault);

}  // namespace lorvex::maintenance
