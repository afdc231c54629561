// Releasing retained originals: see original_release.h.
#include "infra/maintenance/original_release.h"

#include <string>
#include <utility>
#include <vector>

#include "infra/library/blob_sweep.h"
#include "infra/library/document_reads.h"
#include "infra/maintenance/storage.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::maintenance {

using vault::VaultError;

namespace {
using vault::db_error;
}  // namespace

// Counts the sources whose originals can go, and lets them go. Both functions filter on the same
// condition, so the plan's count matches a release with no write in between. The release passes
// the hashes gathered in its transaction to blob removal, then drops the caches and compacts.
std::expected<OriginalsReleasePlan, VaultError> plan_original_release(vault::Vault& vault) {
  auto db = vault.lock_db();
  auto row = db->query_row("SELECT COUNT(*), COALESCE(SUM(s.size), 0) FROM source s WHERE " +
                           std::string(kReleasableSourceCondition));
  if (!row) return std::unexpected(db_error(std::move(row.error())));
  return OriginalsReleasePlan{static_cast<std::uint64_t>(row->column_int64(0)),
                              static_cast<std::uint64_t>(row->column_int64(1))};
}

std::expected<OriginalsReleaseResult, VaultError> release_originals(vault::Vault& vault) {
  // Taken first because the blob files are gone before compaction starts; it replaces the report's
  // own figure below.
  const std::uint64_t bytes_before = measure_vault_storage(vault);
  std::vector<std::string> candidates;
  auto released = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<std::uint64_t, VaultError> {
        auto st = conn.prepare("SELECT s.id, s.blob_hash FROM source s WHERE " +
                               std::string(kReleasableSourceCondition));
        if (!st) return std::unexpected(db_error(std::move(st.error())));
        // The rows are read to the end before any update, since the update changes a column the
        // running query filters on.
        std::vector<std::pair<std::string, std::string>> rows;
        for (;;) {
          auto r = st->step();
          if (!r) return std::unexpected(db_error(std::move(r.error())));
          if (!*r) break;
          rows.emplace_back(st->column_text(0), st->column_text(1));
        }
        for (const auto& [id, blob] : rows) {
          if (auto r = conn.execute("UPDATE source SET original_retained = 0 WHERE id = ?1", id);
              !r) {
            return std::unexpected(db_error(std::move(r.error())));
          }
          // Two sources with the same blob list its hash twice.
          candidates.push_back(blob);
        }
        return rows.size();
      });
  if (!released) {
    candidates.clear();
    return std::unexpected(released.error());
  }
  // Waits for the commit because a deleted file cannot be rolled back. A candidate may still be in
  // use, for example by an asset with the same hash.
  library::release_unreferenced_blobs(vault, candidates);
  library::invalidate_all_document_caches(vault);
  auto report = compact_vault(vault);
  if (!report) return std::unexpected(report.error());
  report->bytes_before = bytes_before;
  return OriginalsReleaseResult{*released, *report};
}

}  // namespace lorvex::maintenance
