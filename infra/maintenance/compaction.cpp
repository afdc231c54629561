// Compaction. Lock order: `blob_lock` (exclusive) before the connection mutex; the mutex is held
// only while the referenced set is read and while the PRAGMA batches run, never while files are
// deleted.
#include "infra/maintenance/compaction.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "infra/blob/blob_store.h"
#include "infra/maintenance/leftovers.h"
#include "infra/maintenance/storage.h"

namespace lorvex::maintenance {
namespace {

using vault::VaultError;

using vault::db_error;

}  // namespace

const std::string& referenced_blob_sql() {
  static const std::string sql = [] {
    struct Ref {
      const char* table;
      const char* column;
      const char* condition;
    };
    static constexpr Ref kRefs[] = {
        {"asset", "blob_hash", "1"},
        {"source", "blob_hash", "original_retained = 1"},
        {"document_cover", "blob_hash", "1"},
        {"chat_attachment", "content_hash", "length(data) = 0"},
        {"chat_document_attachment", "pdf_hash", "pdf_hash IS NOT NULL"},
    };
    std::string s;
    for (const Ref& r : kRefs) {
      if (!s.empty()) s += " UNION ";
      s += std::string("SELECT ") + r.column + " FROM " + r.table + " WHERE " + r.condition;
    }
    return s;
  }();
  return sql;
}

std::expected<std::vector<std::string>, VaultError> referenced_blob_query(
    sqlite::Connection& conn) {
  auto st = conn.prepare(referenced_blob_sql());
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  std::vector<std::string> ids;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    if (!*step) return ids;
    auto id = st->get_text(0);
    if (!id) return std::unexpected(db_error(id.error()));
    ids.push_back(std::move(*id));
  }
}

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
