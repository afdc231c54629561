// The vault lifecycle commands: vault_init, vault_open, vault_close, vault_check and
// vault_get_status. Each runs in the vault command frame: its arguments are read first (a
// missing or mistyped one is the shell's text, before any gate or work), then its work runs on
// the task that the dispatcher started for it, taking its side of the vault access gate inside
// the work; a work that ends abnormally answers IPC_WORKER_FAILED with the command's own key.
#include <nlohmann/json.hpp>

#include "gui/command_family.h"
#include "gui/commands/vault_open.h"
#include "gui/commands/vault_status.h"
#include "gui/vault_runtime.h"
#include "infra/i18n/message_keys.h"
#include "infra/maintenance/open_vault.h"

namespace lorvex::gui {
namespace {

CommandResult status_result(std::expected<VaultStatus, CommandError> status) {
  if (!status) return std::unexpected(std::move(status.error()));
  return vault_status_json(*status);
}

CommandResult vault_init(CommandContext& ctx, const args::vault_init& args) {
  return status_result(open_vault_at(ctx.state, args.path));
}

CommandResult vault_open(CommandContext& ctx, const args::vault_open& args) {
  return status_result(activate_vault(ctx.state, args.path));
}

CommandResult vault_close(CommandContext& ctx, const args::vault_close&) {
  auto guard = ctx.state.gate->enter_exclusive();
  if (!guard) return std::unexpected(std::move(guard.error()));
  close_mobile_sync_window(*ctx.state.mobile_sync);
  stop_vault_runtime(ctx.state);
  return vault_status_json(read_vault_status(ctx.state));
}

CommandResult vault_check(CommandContext& ctx, const args::vault_check& args) {
  auto guard = ctx.state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  std::filesystem::path path;
  if (args.path) {
    path = *args.path;  // trimmed
  } else if (auto current = ctx.state.vault_path->get().path) {
    path = *current;
  } else {
    return std::unexpected(command_error(
        "VAULT_NOT_INITIALIZED", i18n::keys::backend::error::vault_not_initialized_323a497786,
        i18n::keys::backend::next::vault_not_initialized_1b686d498b, false));
  }
  // Opened exactly as an open does (a vault this process holds is counted again, not refused),
  // and released at once.
  auto v = maintenance::open_vault_database(path);
  if (!v) return std::unexpected(map_vault_error(v.error()));
  const bool has_id = !(*v)->vault_id().empty();
  v->reset();
  return nlohmann::json(has_id);
}

CommandResult vault_get_status(CommandContext& ctx, const args::vault_get_status&) {
  return vault_status_json(read_vault_status(ctx.state));
}

}  // namespace

const CommandHandler vault_init_handler =
    command_handler<vault_init>(i18n::keys::backend::error::ipc_worker_failed_04c688f057);
const CommandHandler vault_open_handler =
    command_handler<vault_open>(i18n::keys::backend::error::ipc_worker_failed_cc2c8c570c);
const CommandHandler vault_close_handler =
    command_handler<vault_close>(i18n::keys::backend::error::ipc_worker_failed_f331437928);
const CommandHandler vault_check_handler =
    command_handler<vault_check>(i18n::keys::backend::error::ipc_worker_failed_11ff7e1d6d);
// The status answers a failed worker with IO_ERROR.
const CommandHandler vault_get_status_handler = command_handler<vault_get_status>();

}  // namespace lorvex::gui
