// Deleting superseded versions: see version_prune.h.
#include "infra/maintenance/version_prune.h"

#include <vector>

#include "infra/library/document_reads.h"
#include "infra/maintenance/storage.h"
#include "infra/vault/schema_triggers.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::maintenance {
namespace {

using vault::VaultError;

using vault::db_error;

// The plan's version ids, in item order and within an item in version order.
std::vector<std::string> plan_version_ids(const VersionPrunePlan& plan) {
  std::vector<std::string> ids;
  for (const auto& item : plan.items)
    ids.insert(ids.end(), item.version_ids.begin(), item.version_ids.end());
  return ids;
}

// Must run inside a transaction, since a failure halfway leaves triggers dropped and links changed
// until the caller rolls back. The order is fixed: drop the triggers, re-link the survivors,
// unlink the doomed, delete, then restore the triggers.
std::expected<std::uint64_t, VaultError> delete_versions(
    sqlite::Connection& conn, const std::unordered_set<std::string>& doomed) {
  if (auto r = conn.exec("DROP TRIGGER IF EXISTS document_version_no_update; DROP TRIGGER IF "
                         "EXISTS document_version_no_delete;");
      !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  auto st = conn.prepare("SELECT id, parent_version_id FROM document_version");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  // All rows are read into memory before the first update, so the table isn't changed under a
  // running read.
  auto rows = list_version_parents(*st);
  if (!rows) return std::unexpected(rows.error());
  const auto parents = version_parent_map(std::move(*rows));
  // Done before the deletes so that no survivor is left naming a removed row.
  for (const auto& [id, parent] : relinked_parents(parents, doomed)) {
    if (auto r = conn.execute("UPDATE document_version SET parent_version_id = ?1 WHERE id = ?2",
                              parent, id);
        !r) {
      return std::unexpected(db_error(std::move(r.error())));
    }
  }
  // The set has no useful order, so a doomed parent may be deleted before its doomed child.
  // Clearing these links first makes any order work.
  for (const auto& id : doomed) {
    if (auto r =
            conn.execute("UPDATE document_version SET parent_version_id = NULL WHERE id = ?1", id);
        !r) {
      return std::unexpected(db_error(std::move(r.error())));
    }
  }
  std::uint64_t count = 0;
  for (const auto& id : doomed) {
    // Chunks and assets go before the version they name. The version delete must also stay last,
    // because the change count read after this loop belongs to the last statement.
    for (std::string_view sql : {"DELETE FROM index_chunk WHERE version_id = ?1",
                                 "DELETE FROM asset WHERE version_id = ?1",
                                 "DELETE FROM document_version WHERE id = ?1"}) {
      if (auto r = conn.execute(sql, id); !r)
        return std::unexpected(db_error(std::move(r.error())));
    }
    // Counts versions only: one with 12 chunks and 3 assets adds 1.
    count += static_cast<std::uint64_t>(conn.changes());
  }
  std::string recreate = vault::kDocumentVersionNoUpdateTrigger;
  recreate += vault::kDocumentVersionNoDeleteTrigger;
  if (auto r = conn.exec(recreate); !r) return std::unexpected(db_error(std::move(r.error())));
  return count;
}

}  // namespace

// For a chain 1 <- 2 <- 3 <- 4 with 2 and 3 doomed, the walk for 4 goes from 3 to 2 to 1 and the
// result is the single entry 4 -> 1. Version 1 has no parent and needs no change.
std::unordered_map<std::string, std::optional<std::string>> relinked_parents(
    const std::unordered_map<std::string, std::optional<std::string>>& parents,
    const std::unordered_set<std::string>& doomed) {
  std::unordered_map<std::string, std::optional<std::string>> changes;
  for (const auto& [id, stored] : parents) {
    if (doomed.contains(id)) continue;
    std::optional<std::string> parent = stored;
    std::size_t steps = 0;
    while (parent && doomed.contains(*parent)) {
      auto it = parents.find(*parent);
      // A walk longer than the map has entries must be repeating itself. With three entries, c ->
      // a, a -> b and b -> a, and both a and b doomed, the fourth step ends the walk for c with no
      // parent.
      if (it == parents.end() || ++steps > parents.size()) {
        parent.reset();
        break;
      }
      parent = it->second;
    }
    // A parent that isn't doomed never enters the loop, so its link stays as stored even if the
    // map has no entry for it.
    if (parent != stored) changes.emplace(id, parent);
  }
  return changes;
}

// The request only narrows the plan: ids that aren't candidates are ignored without an error, and
// repeated ids collapse in the set.
std::expected<VersionPruneResult, VaultError> apply_version_prune(
    vault::Vault& vault, std::span<const std::string> requested_version_ids) {
  const std::unordered_set<std::string> requested(requested_version_ids.begin(),
                                                  requested_version_ids.end());
  // Declared outside the block so that the lock ends with the block and the file measurement below
  // runs without it.
  std::expected<VersionPrunePlan, VaultError> first;
  {
    auto db = vault.lock_db();
    first = plan_version_prune(db.conn());
  }
  if (!first) return std::unexpected(first.error());
  std::vector<std::string> kept;
  for (const auto& id : plan_version_ids(*first)) {
    if (requested.contains(id)) kept.push_back(id);
  }
  const std::uint64_t bytes_before = measure_vault_storage(vault);
  VersionPruneResult result;
  result.compact.bytes_before = result.compact.bytes_after = bytes_before;
  {
    // Held through the second plan and the transaction, so no other holder of this lock can change
    // a version in between.
    auto db = vault.lock_db();
    auto fresh = plan_version_prune(db.conn());
    if (!fresh) return std::unexpected(fresh.error());
    const auto fresh_ids = plan_version_ids(*fresh);
    const std::unordered_set<std::string> still(fresh_ids.begin(), fresh_ids.end());
    std::unordered_set<std::string> doomed;
    for (const auto& id : kept) {
      // If a and b were kept from the first plan but a has since become referenced, only b is
      // deleted.
      if (still.contains(id)) doomed.insert(id);
    }
    if (doomed.empty()) return result;
    auto removed = vault::immediate_transaction(
        db.conn(), [&](sqlite::Connection& conn) { return delete_versions(conn, doomed); });
    if (!removed) return std::unexpected(removed.error());
    result.versions_removed = *removed;
  }
  // Runs after the block has released the connection, and only once the deletion has succeeded.
  library::invalidate_all_document_caches(vault);
  auto report = compact_vault(vault);
  if (!report) return std::unexpected(report.error());
  result.compact = *report;
  // Replaces the compaction's own starting figure with the one taken before the deletion, so the
  // report covers both steps.
  result.compact.bytes_before = bytes_before;
  return result;
}

}  // namespace lorvex::maintenance
