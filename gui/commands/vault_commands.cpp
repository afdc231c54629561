// The vault lifecycle commands: vault_init, vault_open, vault_close, vault_check and
// vault_get_status. Each runs in the vault command frame: its arguments are read first (a
// missing or mistyped one is the shell's text, before any gate or work), then its work runs on
// the task that the dispatcher started for it, taking its side of the vault access gate inside
// the work; a work that ends abnormally answers IPC_WORKER_FAILED with the command's own key.
#include "gui/commands/vault_commands.h"

#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "gui/commands/vault_open.h"
#include "gui/commands/vault_status.h"
#include "gui/vault_runtime.h"
#include "infra/maintenance/open_vault.h"

namespace lorvex::gui {
namespace {

CommandResult status_result(std::expected<VaultStatus, CommandError> status) {
  if (!status) return std::unexpected(std::move(status.error()));
  return vault_status_json(*status);
}

CommandResult vault_init(CommandContext& ctx, const CommandArgs& args) {
  auto path = args.string("path");
  if (!path) return std::unexpected(std::move(path.error()));
  return status_result(open_vault_at(ctx.state, *path));
}

CommandResult vault_open(CommandContext& ctx, const CommandArgs& args) {
  auto path = args.string("path");
  if (!path) return std::unexpected(std::move(path.error()));
  return status_result(activate_vault(ctx.state, *path));
}

CommandResult vault_close(CommandContext& ctx, const CommandArgs&) {
  auto guard = ctx.state.gate->enter_exclusive();
  if (!guard) return std::unexpected(std::move(guard.error()));
  close_mobile_sync_window(*ctx.state.mobile_sync);
  stop_vault_runtime(ctx.state);
  return vault_status_json(read_vault_status(ctx.state));
}

CommandResult vault_check(CommandContext& ctx, const CommandArgs& args) {
  auto path_arg = args.optional_string("path");
  if (!path_arg) return std::unexpected(std::move(path_arg.error()));
  auto guard = ctx.state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  std::filesystem::path path;
  if (*path_arg) {
    path = std::string(helpers::trim_white_space(**path_arg));
  } else if (auto current = ctx.state.vault_path->get().path) {
    path = *current;
  } else {
    return std::unexpected(command_error("VAULT_NOT_INITIALIZED",
                                         "backend.error.vault_not_initialized.323a497786",
                                         "backend.next.vault_not_initialized.1b686d498b", false));
  }
  // Opened exactly as an open does (a vault this process holds is counted again, not refused),
  // and released at once.
  auto v = maintenance::open_vault_database(path);
  if (!v) return std::unexpected(map_vault_error(v.error()));
  const bool has_id = !(*v)->vault_id().empty();
  v->reset();
  return nlohmann::json(has_id);
}

CommandResult vault_get_status(CommandContext& ctx, const CommandArgs&) {
  return vault_status_json(read_vault_status(ctx.state));
}

WorkerFailure worker_key(const char* key) {
  return [key] { return worker_failed_error(key); };
}

}  // namespace

void register_vault_commands(Dispatcher& d) {
  d.register_command("vault_init", vault_init,
                     worker_key("backend.error.ipc_worker_failed.04c688f057"));
  d.register_command("vault_open", vault_open,
                     worker_key("backend.error.ipc_worker_failed.cc2c8c570c"));
  d.register_command("vault_close", vault_close,
                     worker_key("backend.error.ipc_worker_failed.f331437928"));
  d.register_command("vault_check", vault_check,
                     worker_key("backend.error.ipc_worker_failed.11ff7e1d6d"));
  // The status answers a failed worker with IO_ERROR.
  d.register_command("vault_get_status", vault_get_status, [] { return io_error_record(); });
}

}  // namespace lorvex::gui
