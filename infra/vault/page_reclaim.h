// Giving free database pages back to the file system after large deletions.
//
// A vault is created with incremental auto-vacuum, so pages freed by deletions stay in the file
// until an incremental vacuum releases them. That vacuum is only worth its cost once at least a
// fifth of the pages and at least 64 MiB are free; below that, the pages are simply reused by
// later writes.
#pragma once

#include <expected>
#include <string_view>

#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::vault {

// True exactly when the main database uses incremental auto-vacuum, freelist_count * 5 >=
// page_count and page_size * freelist_count > 67,108,863.
std::expected<bool, VaultError> read_sidecar_page_stats(sqlite::Connection& conn);

// "PRAGMA <schema>.incremental_vacuum" stepped to its end, then
// "PRAGMA <schema>.wal_checkpoint(TRUNCATE);". The schema name is one of the connection's own
// ("main", "rag"); anything but ASCII letters, digits and "_" is refused.
std::expected<void, VaultError> incremental_vacuum_schema(sqlite::Connection& conn,
                                                          std::string_view schema);

// Under the connection mutex: the statistics, and the incremental vacuum of "main" when it is
// worthwhile. True when pages were given back. The caller must not hold the mutex.
std::expected<bool, VaultError> reclaim_free_pages(Vault& vault);

}  // namespace lorvex::vault
