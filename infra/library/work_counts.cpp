// Work counts: see work_counts.h.
#include "infra/library/work_counts.h"

namespace lorvex::library {

using vault::db_error;
using vault::VaultError;

// Reads all three counts in one statement, so they describe the same moment. The column order must
// follow the field order of VaultWorkCounts, since the result is filled by position.
std::expected<VaultWorkCounts, VaultError> count_vault_work(vault::Vault& vault) {
  auto db = vault.lock_db();
  auto st = db->query_row(
      "SELECT (SELECT COUNT(*) FROM local_document), (SELECT COUNT(*) FROM processing_task "
      "WHERE status IN ('queued','running')) + (SELECT COUNT(*) FROM push_task WHERE status "
      "IN ('queued','syncing')), (SELECT COUNT(*) FROM processing_task WHERE status = "
      "'failed') + (SELECT COUNT(*) FROM push_task WHERE status = 'failed')");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  return VaultWorkCounts{st->column_int64(0), st->column_int64(1), st->column_int64(2)};
}

// Leaves push tasks out, so the number can be lower than pending_tasks from count_vault_work. The
// cast to unsigned loses nothing because COUNT is never negative.
std::expected<std::uint64_t, VaultError> count_pending_processing_tasks(vault::Vault& vault) {
  auto db = vault.lock_db();
  auto n =
      db->query_int64("SELECT COUNT(*) FROM processing_task WHERE status IN ('running', 'queued')");
  if (!n) return std::unexpected(db_error(std::move(n.error())));
  return static_cast<std::uint64_t>(*n);
}

}  // namespace lorvex::library
