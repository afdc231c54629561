// Compaction. Lock order: `blob_lock` (exclusive) before the connection mutex; the mutex is held
// only while the referenced set is read and while the PRAGMA batches run, never while files are
// deleted.
#include "infra/maintenance/compaction.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "infra/blob/blob_store.h"
#include "infra/maintenance/leftovers.h"
#include "infra/maintenance/referenced_blobs.h"
#include "infra/maintenance/storage.h"

namespace lorvex::maintenance {
namespace {

using vault::VaultError;

using vault::db_error;

}  // namespace

std::expected<CompactionReport, VaultError> compact_vault(vault::Vault& vault) {
  CompactionReport report;
  report.bytes_before = measure_vault_storage(vault);
  {
    std::unique_lock blob_guard(vault.blob_lock());
    std::unordered_set<std::string> referenced;
    {
      auto db = vault.lock_db();
      auto ids = referenced_blob_query(db.conn());
      if (!ids) return std::unexpected(std::move(ids.error()));
      referenced.insert(std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
    }
    // What killed imports, inits and restores left behind goes too: with the vault's lock held
    // by this process and the blob lock held exclusively, none of it belongs to a live run.
    (void)remove_vault_leftovers(vault.path());
    const auto store = blob::blob_store_dir(vault.path());
    auto listed = blob::list_blob_ids(store);
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (const std::string& id : *listed) {
      if (referenced.contains(id)) continue;
      auto freed = blob::remove_blob_file(store, id);
      if (!freed) continue;
      ++report.blobs_removed;
      report.blob_bytes_freed += *freed;
    }
  }
  {
    auto db = vault.lock_db();
    for (std::string_view batch :
         {"PRAGMA wal_checkpoint(TRUNCATE);", "PRAGMA auto_vacuum=INCREMENTAL; VACUUM;",
          "PRAGMA wal_checkpoint(TRUNCATE);"}) {
      if (auto r = db->exec(batch); !r) return std::unexpected(db_error(std::move(r.error())));
    }
  }
  report.bytes_after = measure_vault_storage(vault);
  return report;
}

}  // namespace lorvex::maintenance
