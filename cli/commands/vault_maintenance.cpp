// Vault compaction, original release and version pruning: see vault_maintenance.h.
#include "cli/commands/vault_maintenance.h"

#include <algorithm>
#include <vector>

#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/output/terminal.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/blob_sweep.h"
#include "infra/library/document_reads.h"
#include "infra/maintenance/compaction.h"
#include "infra/maintenance/storage.h"
#include "infra/vault/schema_triggers.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::cli::commands {
namespace {

using output::print_error_line;
using vault::VaultError;

using i18n::text;

bool has_apply(std::span<const std::string> arguments) {
  return std::find(arguments.begin() + 1, arguments.end(), "--apply") != arguments.end();
}

int report_failure(std::string_view key, const VaultError& error) {
  print_error_line(i18n::format_message(key, {{"error", vault_error_message(error)}}));
  return kExitFailure;
}

using vault::db_error;

// The sources whose retained original is no longer needed: parsed, not an image, and with no
// document that still waits for OCR, failed or was never parsed.
constexpr std::string_view kReleasable =
    "s.original_retained = 1 AND s.media_type NOT LIKE 'image/%' AND EXISTS(SELECT 1 FROM "
    "parsed_source p WHERE p.source_id = s.id) AND NOT EXISTS(SELECT 1 FROM local_document_source "
    "l JOIN local_document d ON d.id = l.document_id WHERE l.source_id = s.id AND "
    "d.content_status IN ('discovered','pending_ocr','failed'))";

std::vector<std::string> plan_version_ids(const maintenance::VersionPrunePlan& plan) {
  std::vector<std::string> ids;
  for (const auto& item : plan.items)
    ids.insert(ids.end(), item.version_ids.begin(), item.version_ids.end());
  return ids;
}

std::expected<std::int64_t, VaultError> delete_versions(
    sqlite::Connection& conn, const std::unordered_set<std::string>& doomed) {
  if (auto r = conn.exec("DROP TRIGGER IF EXISTS document_version_no_update; DROP TRIGGER IF "
                         "EXISTS document_version_no_delete;");
      !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  auto st = conn.prepare("SELECT id, parent_version_id FROM document_version");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  auto rows = maintenance::list_version_parents(*st);
  if (!rows) return std::unexpected(rows.error());
  const auto parents = maintenance::version_parent_map(std::move(*rows));
  for (const auto& [id, parent] : relinked_parents(parents, doomed)) {
    if (auto r = conn.execute("UPDATE document_version SET parent_version_id = ?1 WHERE id = ?2",
                              parent, id);
        !r) {
      return std::unexpected(db_error(std::move(r.error())));
    }
  }
  for (const auto& id : doomed) {
    if (auto r =
            conn.execute("UPDATE document_version SET parent_version_id = NULL WHERE id = ?1", id);
        !r) {
      return std::unexpected(db_error(std::move(r.error())));
    }
  }
  std::int64_t count = 0;
  for (const auto& id : doomed) {
    for (std::string_view sql : {"DELETE FROM index_chunk WHERE version_id = ?1",
                                 "DELETE FROM asset WHERE version_id = ?1",
                                 "DELETE FROM document_version WHERE id = ?1"}) {
      if (auto r = conn.execute(sql, id); !r)
        return std::unexpected(db_error(std::move(r.error())));
    }
    count += conn.changes();
  }
  std::string recreate = vault::kDocumentVersionNoUpdateTrigger;
  recreate += vault::kDocumentVersionNoDeleteTrigger;
  if (auto r = conn.exec(recreate); !r) return std::unexpected(db_error(std::move(r.error())));
  return count;
}

}  // namespace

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
      if (it == parents.end() || ++steps > parents.size()) {
        parent.reset();
        break;
      }
      parent = it->second;
    }
    if (parent != stored) changes.emplace(id, parent);
  }
  return changes;
}

int vault_compact(std::span<const std::string> arguments) {
  if (arguments.empty()) {
    print_error_line(text("cli.commands.vault.vault_compact_usage"));
    return kExitUsage;
  }
  auto opened = open_command_vault(arguments[0]);
  if (!opened) return opened.error();
  auto report = maintenance::compact_vault(**opened);
  if (!report) return report_failure("cli.commands.vault.compact_failed", report.error());
  std::string out = text("cli.commands.vault.compact_success");
  out += "\nbytes_before: " + std::to_string(report->bytes_before);
  out += "\nbytes_after: " + std::to_string(report->bytes_after);
  out += "\nblobs_removed: " + std::to_string(report->blobs_removed);
  out += "\nblob_bytes_freed: " + std::to_string(report->blob_bytes_freed) + "\n";
  output::write_and_flush(out);
  return kExitOk;
}

int vault_release_originals(std::span<const std::string> arguments) {
  if (arguments.empty()) {
    print_error_line(text("cli.commands.vault.vault_release_originals_usage"));
    return kExitUsage;
  }
  const bool apply = has_apply(arguments);
  auto opened = open_command_vault(arguments[0]);
  if (!opened) return opened.error();
  auto& vault = **opened;
  constexpr std::string_view kFailed = "cli.commands.vault.release_originals_failed";
  if (!apply) {
    std::int64_t count = 0, bytes = 0;
    {
      auto db = vault.lock_db();
      auto row = db->query_row("SELECT COUNT(*), COALESCE(SUM(s.size), 0) FROM source s WHERE " +
                               std::string(kReleasable));
      if (!row) return report_failure(kFailed, db_error(std::move(row.error())));
      count = row->column_int64(0);
      bytes = row->column_int64(1);
    }
    std::string out;
    if (count == 0) out += text("cli.commands.vault.release_originals_nothing") + "\n";
    out += "sources: " + std::to_string(count) + "\n";
    out += "reclaimable_bytes: " + std::to_string(bytes) + "\n";
    if (count != 0) out += text("cli.commands.vault.release_originals_apply_hint") + "\n";
    output::write_and_flush(out);
    return kExitOk;
  }
  const std::uint64_t bytes_before = maintenance::measure_vault_storage(vault);
  std::vector<std::string> candidates;
  auto released = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<std::int64_t, VaultError> {
        auto st = conn.prepare("SELECT s.id, s.blob_hash FROM source s WHERE " +
                               std::string(kReleasable));
        if (!st) return std::unexpected(db_error(std::move(st.error())));
        std::vector<std::pair<std::string, std::string>> rows;
        for (;;) {
          auto r = st->step();
          if (!r) return std::unexpected(db_error(std::move(r.error())));
          if (!*r) break;
          rows.emplace_back(st->column_text(0), st->column_text(1));
        }
        std::int64_t count = 0;
        for (const auto& [id, blob] : rows) {
          if (auto r = conn.execute("UPDATE source SET original_retained = 0 WHERE id = ?1", id);
              !r) {
            return std::unexpected(db_error(std::move(r.error())));
          }
          count += conn.changes();
          candidates.push_back(blob);
        }
        return count;
      });
  if (!released) return report_failure(kFailed, released.error());
  library::release_unreferenced_blobs(vault, candidates);
  library::invalidate_all_document_caches(vault);
  auto report = maintenance::compact_vault(vault);
  if (!report) return report_failure(kFailed, report.error());
  std::string out = i18n::format_message("cli.commands.vault.release_originals_success",
                                         {{"count", std::to_string(*released)}});
  out += "\nbytes_before: " + std::to_string(bytes_before);
  out += "\nbytes_after: " + std::to_string(report->bytes_after) + "\n";
  output::write_and_flush(out);
  return kExitOk;
}

int vault_prune_versions(std::span<const std::string> arguments) {
  if (arguments.empty()) {
    print_error_line(text("cli.commands.vault.vault_prune_versions_usage"));
    return kExitUsage;
  }
  const bool apply = has_apply(arguments);
  auto opened = open_command_vault(arguments[0]);
  if (!opened) return opened.error();
  auto& vault = **opened;
  constexpr std::string_view kFailed = "cli.commands.vault.prune_versions_failed";
  std::expected<maintenance::VersionPrunePlan, VaultError> plan;
  {
    auto db = vault.lock_db();
    plan = maintenance::plan_version_prune(db.conn());
  }
  if (!plan) return report_failure(kFailed, plan.error());
  if (!apply) {
    std::string out;
    if (plan->version_count == 0) out += text("cli.commands.vault.prune_versions_nothing") + "\n";
    out += "documents: " + std::to_string(plan->items.size()) + "\n";
    out += "versions: " + std::to_string(plan->version_count) + "\n";
    out += "reclaimable_bytes: " + std::to_string(plan->reclaimable_bytes) + "\n";
    if (plan->version_count != 0) {
      out += text("cli.commands.vault.prune_versions_apply_hint") + "\n";
    }
    output::write_and_flush(out);
    return kExitOk;
  }
  const std::uint64_t bytes_before = maintenance::measure_vault_storage(vault);
  const auto first_ids = plan_version_ids(*plan);
  std::expected<std::int64_t, VaultError> removed = 0;
  bool changed = false;
  {
    auto db = vault.lock_db();
    auto fresh = maintenance::plan_version_prune(db.conn());
    if (!fresh) return report_failure(kFailed, fresh.error());
    const auto fresh_ids = plan_version_ids(*fresh);
    const std::unordered_set<std::string> still(fresh_ids.begin(), fresh_ids.end());
    std::unordered_set<std::string> doomed;
    for (const auto& id : first_ids) {
      if (still.contains(id)) doomed.insert(id);
    }
    if (!doomed.empty()) {
      changed = true;
      removed = vault::immediate_transaction(
          db.conn(), [&](sqlite::Connection& conn) { return delete_versions(conn, doomed); });
    }
  }
  if (!removed) return report_failure(kFailed, removed.error());
  std::uint64_t bytes_after = bytes_before;
  if (changed) {
    library::invalidate_all_document_caches(vault);
    auto report = maintenance::compact_vault(vault);
    if (!report) return report_failure(kFailed, report.error());
    bytes_after = report->bytes_after;
  }
  std::string out = i18n::format_message("cli.commands.vault.prune_versions_success",
                                         {{"count", std::to_string(*removed)}});
  out += "\nbytes_before: " + std::to_string(bytes_before);
  out += "\nbytes_after: " + std::to_string(bytes_after) + "\n";
  output::write_and_flush(out);
  return kExitOk;
}

}  // namespace lorvex::cli::commands
