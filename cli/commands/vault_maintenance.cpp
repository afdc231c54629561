// Vault compaction, original release and version pruning: see vault_maintenance.h.
#include "cli/commands/vault_maintenance.h"

#include <algorithm>
#include <vector>

#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/output/terminal.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/maintenance/compaction.h"
#include "infra/maintenance/original_release.h"
#include "infra/maintenance/storage.h"
#include "infra/maintenance/version_prune.h"

namespace lorvex::cli::commands {
namespace {

using output::print_error_line;
using vault::VaultError;

using i18n::text;

// Needs at least one argument, because begin() + 1 on an empty span is out of range; the callers
// return on empty arguments first. The vault path is skipped, so a vault named --apply does not
// switch the mode on.
bool has_apply(std::span<const std::string> arguments) {
  return std::find(arguments.begin() + 1, arguments.end(), "--apply") != arguments.end();
}

// The key names a catalog text with an error placeholder; the result is always kExitFailure, so
// commands can return the call directly.
int report_failure(std::string_view key, const VaultError& error) {
  print_error_line(i18n::format_message(key, {{"error", vault_error_message(error)}}));
  return kExitFailure;
}

}  // namespace

// Acts at once, with no --apply step, unlike the two commands below. Words after the vault path
// are not looked at.
int vault_compact(std::span<const std::string> arguments) {
  if (arguments.empty()) {
    print_error_line(text("cli.commands.vault.vault_compact_usage"));
    return kExitUsage;
  }
  auto opened = open_command_vault(arguments[0]);
  // The error is already an exit code, not a VaultError, so it is passed on as it is.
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
  // The reference stays valid as long as opened holds the handle, here until the function returns.
  auto& vault = **opened;
  constexpr std::string_view kFailed = "cli.commands.vault.release_originals_failed";
  // Without --apply only the plan is made and printed. With it, release_originals is called
  // directly and no plan is made here, so the success figures come from what was done, not from an
  // estimate.
  if (!apply) {
    auto plan = maintenance::plan_original_release(vault);
    if (!plan) return report_failure(kFailed, plan.error());
    std::string out;
    // With nothing to release, this line is added and the two figures still follow, so the report
    // has the same keys in both cases; only the hint to use --apply is left out.
    if (plan->source_count == 0) out += text("cli.commands.vault.release_originals_nothing") + "\n";
    out += "sources: " + std::to_string(plan->source_count) + "\n";
    out += "reclaimable_bytes: " + std::to_string(plan->reclaimable_bytes) + "\n";
    if (plan->source_count != 0) {
      out += text("cli.commands.vault.release_originals_apply_hint") + "\n";
    }
    output::write_and_flush(out);
    return kExitOk;
  }
  auto released = maintenance::release_originals(vault);
  if (!released) return report_failure(kFailed, released.error());
  std::string out = i18n::format_message("cli.commands.vault.release_originals_success",
                                         {{"count", std::to_string(released->sources_released)}});
  out += "\nbytes_before: " + std::to_string(released->compact.bytes_before);
  out += "\nbytes_after: " + std::to_string(released->compact.bytes_after) + "\n";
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
  // Both modes need the plan: the report prints its figures and --apply takes the version ids from
  // it.
  auto plan = maintenance::plan_version_prune(vault);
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
  std::vector<std::string> ids;
  for (const auto& item : plan->items) {
    // Flattens the ids of all items into one list in plan order: items with a, b and with c give
    // a, b, c. An empty plan gives an empty list, and the call below is still made.
    ids.insert(ids.end(), item.version_ids.begin(), item.version_ids.end());
  }
  auto pruned = maintenance::apply_version_prune(vault, ids);
  if (!pruned) return report_failure(kFailed, pruned.error());
  // The count is what the service says it removed, not the size of ids.
  std::string out = i18n::format_message("cli.commands.vault.prune_versions_success",
                                         {{"count", std::to_string(pruned->versions_removed)}});
  out += "\nbytes_before: " + std::to_string(pruned->compact.bytes_before);
  out += "\nbytes_after: " + std::to_string(pruned->compact.bytes_after) + "\n";
  output::write_and_flush(out);
  return kExitOk;
}

}  // namespace lorvex::cli::commands
