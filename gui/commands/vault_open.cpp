// Opening and creating the current vault: see vault_open.h.
#include "gui/commands/vault_open.h"

#include <sys/stat.h>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "gui/vault_runtime.h"
#include "infra/config/config_load.h"
#include "infra/config/config_lookups.h"
#include "infra/config/vault_paths.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/collaboration_session.h"
#include "infra/maintenance/create_vault.h"
#include "infra/maintenance/open_vault.h"
#include "infra/providers/provider_store.h"
#include "infra/vault/vault_lock.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using vault::VaultError;

// Gives the text form used in the vault entry and in error details; opening and creating go
// through the path itself, so nothing is read back from this text.
std::string path_text(const fs::path& p) { return base::utf8_lossy(p.native()); }

CommandError vault_state_save_error() {
  return command_error("VAULT_STATE_SAVE_FAILED", "error.config_save_failed",
                       i18n::keys::backend::next::config_save_failed_a322912a16, true);
}

}  // namespace

std::expected<void, CommandError> save_vault_state(std::string_view path) {
  // The cause reported by the config layer is dropped here; callers get the one fixed record
  // whatever went wrong.
  if (auto r = config::remember_last_vault(base::utf8_lossy(path)); !r) {
    return std::unexpected(vault_state_save_error());
  }
  return {};
}

// Needs the vault already in the slot, so both callers run it after `start_vault_runtime`. An
// unreadable config or an empty slot ends it silently, and the result of the disconnect is
// discarded, so a vault that has just opened is still reported as opened.
void disconnect_account_if_server_changed(const AppState& state) {
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return;
  auto v = current_vault(*state.vault_slot);
  if (!v) return;
  // With no origin configured, the session is compared with the built-in one, so leaving the
  // setting out counts as choosing the built-in server.
  const std::string origin =
      config->server.origin.value_or(std::string(config::builtin_platform_origin()));
  (void)library::disconnect_session_of_other_server(*v, origin);
}

std::expected<VaultStatus, CommandError> open_vault_at(const AppState& state,
                                                       std::string_view path_arg) {
  // Declared before the vault handle and therefore destroyed after it: on an early return the
  // handle goes first and the gate opens last. The returned status is also built while the gate is
  // still held.
  auto guard = state.gate->enter_exclusive();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const std::string trimmed(helpers::trim_white_space(path_arg));
  // A path of blanks only, such as "   ", trims to "" and is rejected before any file is created.
  if (trimmed.empty()) {
    return std::unexpected(
        invalid_input_error(i18n::keys::backend::error::invalid_input_1817b4f9d2));
  }
  const fs::path path(trimmed);
  // An existing empty file (as a save dialog may leave) is taken over.
  auto v = maintenance::create_vault(path, /*take_over_empty_file=*/true);
  if (!v) return std::unexpected(map_vault_error(v.error()));
  if (auto saved = save_vault_state(trimmed); !saved) return std::unexpected(saved.error());
  // Set before the runtime starts, because `read_vault_status` falls back on this path whenever
  // the slot is empty.
  state.vault_path->set(VaultPathState{path, false});
  // Braced initialisers are evaluated left to right, so the id is read before the handle is moved
  // out. Reordering the fields so that the move came first would dereference an emptied handle.
  OpenVaultEntry entry{(*v)->vault_id(), path_text(path), std::move(*v)};
  if (auto started = start_vault_runtime(state, std::move(entry)); !started) {
    return std::unexpected(started.error());
  }
  disconnect_account_if_server_changed(state);
  return read_vault_status(state);
}

std::expected<VaultStatus, CommandError> activate_vault(const AppState& state,
                                                        std::string_view path_arg) {
  auto guard = state.gate->enter_exclusive();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const std::string trimmed(helpers::trim_white_space(path_arg));
  const fs::path path(trimmed);
  // Emptiness is tested first, so "" never reaches the file check. A directory, a symbolic link
  // and a missing file all give the same not-found answer.
  if (trimmed.empty() || !is_plain_file(path)) {
    return std::unexpected(command_error(
        "VAULT_NOT_FOUND", i18n::keys::backend::error::vault_not_found_7ef0f95d8f,
        i18n::keys::backend::next::vault_not_found_7bf10cec91, false, {{"path", path_text(path)}}));
  }
  auto v = maintenance::open_vault_database(path);
  if (!v) return std::unexpected(map_vault_error(v.error()));
  {
    // Config and providers are settled before anything is published: a failure in this block
    // leaves the current path, the slot and the remembered vault as they were.
    auto config = load_config_for_command(state.config_file_in_use);
    if (!config) return std::unexpected(std::move(config.error()));
    if (auto r = providers::follow_configured_providers(**v, config->provider.default_,
                                                        config->decision.model);
        !r) {
      return std::unexpected(map_vault_error(r.error()));
    }
  }
  state.vault_path->set(VaultPathState{path, false});
  OpenVaultEntry entry{(*v)->vault_id(), path_text(path), std::move(*v)};
  if (auto started = start_vault_runtime(state, std::move(entry)); !started) {
    return std::unexpected(started.error());
  }
  // Remembered only once the runtime has started, so a vault that fails to start does not replace
  // the one remembered earlier.
  if (auto saved = save_vault_state(trimmed); !saved) return std::unexpected(saved.error());
  disconnect_account_if_server_changed(state);
  return read_vault_status(state);
}

}  // namespace lorvex::gui
