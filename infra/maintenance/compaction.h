// Giving space back: removing every blob file that no row references any more, then
// checkpointing and vacuuming the database.
//
// A blob is referenced by any asset, any retained source original, any document cover, any chat
// attachment whose bytes moved to the blob store, and any chat document PDF. Compaction holds the
// vault's `blob_lock` exclusively while it reads that set, lists the blob files and removes the
// others, so a writer that stored a blob but has not yet committed the row naming it (it holds
// the lock shared until then) never loses it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::maintenance {

struct CompactionReport {
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  std::uint64_t blobs_removed = 0;
  std::uint64_t blob_bytes_freed = 0;
};

// The one statement that lists the referenced blob ids (each once).
const std::string& referenced_blob_sql();

// The referenced blob ids, on a connection the caller holds. A non-text value fails the query.
std::expected<std::vector<std::string>, vault::VaultError> referenced_blob_query(
    sqlite::Connection& conn);

std::expected<CompactionReport, vault::VaultError> compact_vault(vault::Vault& vault);

}  // namespace lorvex::maintenance
