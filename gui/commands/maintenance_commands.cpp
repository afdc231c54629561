// The maintenance commands: vault_release_originals_plan / _apply, vault_prune_versions_plan /
// _apply, vault_compact, vault_storage_status and vault_restore. The work is the vault library's
// (infra_maintenance, infra_backup); these bodies run it in the vault command frame (shared side
// of the gate; VAULT_NOT_OPEN without a vault, except the restore) and word its figures.
//
// The restore never overwrites anything: the destination is a new name in the `restored` folder
// of the app home. Name choice and restore run under one process-wide lock, so two restores of
// packages with the same stem cannot pick the same name.
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "gui/command_family.h"
#include "gui/vault_frame.h"
#include "infra/backup/backup_package.h"
#include "infra/common/app_home.h"
#include "infra/i18n/message_keys.h"
#include "infra/maintenance/original_release.h"
#include "infra/maintenance/storage.h"
#include "infra/maintenance/version_prune.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The six commands that need an open vault share this key; vault_restore passes its own.
constexpr std::string_view kMaintenanceWorkerKey = "backend.error.vault_maintenance_worker_failed";

// The same four figures appear at the top level for vault_compact and under "compact" for the two
// apply commands, so a changed key here changes three replies.
json maintenance_result_json(const maintenance::CompactionReport& r) {
  return json{{"bytes_before", r.bytes_before},
              {"bytes_after", r.bytes_after},
              {"blobs_removed", r.blobs_removed},
              {"blob_bytes_freed", r.blob_bytes_freed}};
}

// The figures describe the vault at this moment and reserve nothing. The apply command takes no
// plan from the client and works out again what can be released.
CommandResult release_plan(CommandContext& ctx, const args::vault_release_originals_plan&) {
  return with_open_vault(ctx.state, [](vault::Vault& v) -> CommandResult {
    auto plan = maintenance::plan_original_release(v);
    if (!plan) return std::unexpected(map_vault_error(plan.error()));
    return json{{"source_count", plan->source_count},
                {"reclaimable_bytes", plan->reclaimable_bytes}};
  });
}

// Repeating the call does no harm: once the originals are gone, sources_released is 0. The reply
// also carries the figures of the compaction that belongs to the release.
CommandResult release_apply(CommandContext& ctx, const args::vault_release_originals_apply&) {
  return with_open_vault(ctx.state, [](vault::Vault& v) -> CommandResult {
    auto done = maintenance::release_originals(v);
    if (!done) return std::unexpected(map_vault_error(done.error()));
    return json{{"sources_released", done->sources_released},
                {"compact", maintenance_result_json(done->compact)}};
  });
}

// Candidates are grouped by document, while the apply command expects one flat list of version
// ids, so the client has to join the groups. In the test a document with versions 1, 2 and 3
// yields only version 2.
CommandResult prune_plan(CommandContext& ctx, const args::vault_prune_versions_plan&) {
  return with_open_vault(ctx.state, [](vault::Vault& v) -> CommandResult {
    auto plan = maintenance::plan_version_prune(v);
    if (!plan) return std::unexpected(map_vault_error(plan.error()));
    json items = json::array();
    for (const auto& item : plan->items) {
      items.push_back(json{{"document_id", item.document_id}, {"version_ids", item.version_ids}});
    }
    return json{{"items", std::move(items)},
                {"version_count", plan->version_count},
                {"reclaimable_bytes", plan->reclaimable_bytes}};
  });
}

// The ids come from the client and needn't match an earlier plan. Unknown ids, repeats and
// versions that aren't candidates are passed over by the library without an error, so
// versions_removed can be smaller than the list.
CommandResult prune_apply(CommandContext& ctx, const args::vault_prune_versions_apply& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto done = maintenance::apply_version_prune(v, args.versionIds);
    if (!done) return std::unexpected(map_vault_error(done.error()));
    return json{{"versions_removed", done->versions_removed},
                {"compact", maintenance_result_json(done->compact)}};
  });
}

CommandResult compact(CommandContext& ctx, const args::vault_compact&) {
  return with_open_vault(ctx.state, [](vault::Vault& v) -> CommandResult {
    auto report = maintenance::compact_vault(v);
    if (!report) return std::unexpected(map_vault_error(report.error()));
    return maintenance_result_json(*report);
  });
}

// The measurement yields a plain number with no error to map, so a refusal can come only from the
// frame around it.
CommandResult storage_status(CommandContext& ctx, const args::vault_storage_status&) {
  return with_open_vault(ctx.state, [](vault::Vault& v) -> CommandResult {
    return json{{"stored_bytes", maintenance::measure_vault_storage(v)}};
  });
}

// A local static is created once, on first use, even with several threads arriving together. Being
// one per process, it also covers several application states in the same process.
std::mutex& restore_name_mutex() {
  static std::mutex m;
  return m;
}

// The file stem of the package as text ("restored" without a usable one).
std::string restore_stem(const fs::path& package) {
  // The stem is worked out before the package is known to exist, so odd paths must give a usable
  // name too. A path ending in a slash has no file name, and ".." would otherwise turn into
  // "...vault".
  if (!package.has_filename()) return "restored";
  const std::string name = package.filename().string();
  if (name == "." || name == "..") return "restored";
  std::string stem = base::utf8_lossy(package.stem().native());
  return stem.empty() ? "restored" : stem;
}

// The numbers start at 1 after the plain name: notes.vault, notes-1.vault, notes-2.vault. The
// caller must hold restore_name_mutex from here until the restore has ended, since the name isn't
// reserved on disk.
fs::path choose_restore_destination(const fs::path& folder, const std::string& stem) {
  std::error_code ec;
  fs::path candidate = folder / (stem + ".vault");
  // symlink_status looks at the link itself, so a dangling link also counts as a taken name. Only
  // the vault name is probed; a leftover "notes-2.vault.blobs" folder is met later, by the restore
  // itself.
  for (std::uint64_t n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
    candidate = folder / (stem + "-" + std::to_string(n) + ".vault");
  }
  return candidate;
}

// The gate is entered directly instead of through with_open_vault, because a restore must also
// work with no vault open. The guard lives until the function returns, so exclusive work can't
// start in the middle of a restore.
CommandResult vault_restore(CommandContext& ctx, const args::vault_restore& args) {
  auto guard = ctx.state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const std::string& package_text = args.packagePath;  // trimmed
  const fs::path package(package_text);
  const std::string stem = restore_stem(package);
  auto home = common::app_home_dir();
  if (!home) return std::unexpected(io_error_record());
  const fs::path folder = *home / "restored";
  std::error_code ec;
  // A folder that already exists isn't an error here, so the first restore and later ones take the
  // same path.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error_record());
  // The lock is held to the end of the function, as the chosen name becomes visible to others only
  // once the restore has created it. Restores therefore run one after another.
  std::lock_guard name_lock(restore_name_mutex());
  const fs::path destination = choose_restore_destination(folder, stem);
  // The overload with an error code doesn't throw for a missing or unreadable path; such a status
  // simply isn't a regular file. Links are followed, so a link to a package is accepted, while
  // folders are refused.
  const auto package_status = fs::status(package, ec);
  if (!package.has_filename() || !fs::is_regular_file(package_status)) {
    return std::unexpected(command_error(
        "PACKAGE_NOT_FOUND", i18n::keys::backend::error::package_not_found_e711c30887,
        i18n::keys::backend::next::package_not_found_7701691c38, false, {{"path", package_text}}));
  }
  // A package that fails its checks leaves nothing at the destination, so its name stays free for
  // the next attempt.
  auto vault_id = backup::restore_backup(package, destination);
  if (!vault_id) return std::unexpected(map_vault_error(vault_id.error()));
  // The id is the one stored in the package, so a restored vault shares it with the vault it was
  // backed up from. The path tells the copies apart.
  return json{{"vaultId", *vault_id}, {"path", base::utf8_lossy(destination.native())}};
}

}  // namespace

const CommandHandler vault_release_originals_plan_handler =
    command_handler<release_plan>(kMaintenanceWorkerKey);
const CommandHandler vault_release_originals_apply_handler =
    command_handler<release_apply>(kMaintenanceWorkerKey);
const CommandHandler vault_prune_versions_plan_handler =
    command_handler<prune_plan>(kMaintenanceWorkerKey);
const CommandHandler vault_prune_versions_apply_handler =
    command_handler<prune_apply>(kMaintenanceWorkerKey);
const CommandHandler vault_compact_handler = command_handler<compact>(kMaintenanceWorkerKey);
const CommandHandler vault_storage_status_handler =
    command_handler<storage_status>(kMaintenanceWorkerKey);
const CommandHandler vault_restore_handler =
    command_handler<vault_restore>(i18n::keys::backend::error::ipc_worker_failed_3bfed22033);

}  // namespace lorvex::gui
