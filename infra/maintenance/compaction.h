// Giving space back: removing every blob file that no row references any more, then
// checkpointing and vacuuming the database.
//
// Compaction holds the vault's `blob_lock` exclusively while it reads the referenced set
// (referenced_blobs.h), lists the blob files and removes the others, so a writer that stored a
// blob but has not yet committed the row naming it (it holds the lock shared until then) never
// loses it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::maintenance {

struct CompactionReport {
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  std::uint64_t blobs_removed = 0;
  std::uint64_t blob_bytes_freed = 0;
};

std::expected<CompactionReport, vault::VaultError> compact_vault(vault::Vault& vault);

}  // namespace lorvex::maintenance
