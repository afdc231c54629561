// The backup commands: the backup settings (read, and written under the configuration lock),
// and the vault backups to a chosen file, to a storage profile and at exit. The work is
// infra/storage's; every backup holds the shared side of the vault gate until it has ended, so
// no vault is opened, replaced or closed in the middle of one, and the exit backup takes the
// gate even when the settings ask for no backup.
#include <mutex>
#include <nlohmann/json.hpp>

#include "gui/command_family.h"
#include "gui/commands/storage_services.h"
#include "gui/vault_access.h"
#include "infra/config/config_save.h"
#include "infra/i18n/message_keys.h"
#include "infra/storage/backup_settings.h"
#include "infra/storage/vault_backups.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

json settings_json(const storage::BackupSettings& s) {
  return json{{"autoOnExit", s.auto_on_exit},
              {"storageProfile", s.storage_profile},
              {"keepLocal", s.keep_local},
              {"maxUploadMb", s.max_upload_mb}};
}

json backup_result_json(const storage::BackupResult& r) {
  return json{{"target", r.target == storage::BackupResult::Target::Storage ? "storage" : "local"},
              {"location", r.location},
              {"bytes", r.bytes},
              {"oversized", r.oversized}};
}

// The open vault and its database file as the slot records them.
std::optional<storage::OpenVault> open_vault_of(const AppState& state) {
  auto entry = state.vault_slot->entry();
  if (!entry || !entry->vault) return std::nullopt;
  return storage::OpenVault{entry->vault, std::filesystem::path(entry->vault_path)};
}

CommandResult backup_settings_get(CommandContext& ctx, const args::backup_settings_get&) {
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  return settings_json(storage::backup_settings_of(*config));
}

CommandResult backup_settings_set(CommandContext& ctx, const args::backup_settings_set& args) {
  auto settings = storage::decode_backup_settings(args.settings);
  if (!settings) {
    return std::unexpected(Rejection::text(
        invalid_args_text(args::backup_settings_set::command, "settings", settings.error())));
  }
  std::lock_guard lock(config::config_lock());
  const auto services = storage_services(ctx.state);
  auto config = services.load_config();
  if (!config) return std::unexpected(storage_failure_error(config.error()));
  auto stored = storage::apply_backup_settings(*config, std::move(*settings));
  if (!stored) return std::unexpected(storage_failure_error(stored.error()));
  if (auto saved = services.save_config(*config); !saved) {
    return std::unexpected(storage_failure_error(saved.error()));
  }
  return settings_json(*stored);
}

CommandResult vault_backup(CommandContext& ctx, const args::vault_backup& args) {
  auto guard = ctx.state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto bytes = storage::backup_vault_to_file(**vault, args.outputPath);
  if (!bytes) return std::unexpected(storage_failure_error(bytes.error()));
  return json(*bytes);
}

CommandResult vault_backup_storage(CommandContext& ctx, const args::vault_backup_storage& args) {
  auto guard = ctx.state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const auto open = open_vault_of(ctx.state);
  if (!open) return std::unexpected(vault_not_open_error());
  auto result =
      storage::upload_backup(storage_services(ctx.state), *open->vault, open->path, args.profileId);
  if (!result) return std::unexpected(storage_failure_error(result.error()));
  return backup_result_json(*result);
}

CommandResult vault_backup_on_exit(CommandContext& ctx, const args::vault_backup_on_exit&) {
  auto guard = ctx.state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto result = storage::exit_backup(storage_services(ctx.state),
                                     [&ctx] { return open_vault_of(ctx.state); });
  if (!result) return std::unexpected(storage_failure_error(result.error()));
  if (!*result) return json(nullptr);
  return backup_result_json(**result);
}

}  // namespace

const CommandHandler backup_settings_get_handler = command_handler<backup_settings_get>();
const CommandHandler backup_settings_set_handler = command_handler<backup_settings_set>();
const CommandHandler vault_backup_handler =
    command_handler<vault_backup>(i18n::keys::backend::error::ipc_worker_failed_d68c95817c);
const CommandHandler vault_backup_storage_handler = command_handler<vault_backup_storage>();
const CommandHandler vault_backup_on_exit_handler = command_handler<vault_backup_on_exit>();

}  // namespace lorvex::gui
