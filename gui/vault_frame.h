// The vault command frame that command families share: enter the access gate on the shared
// side (VAULT_BUSY while a vault is being opened, replaced or closed), copy the open vault's
// handle from the slot (VAULT_NOT_OPEN without one), run the work with the handle, and leave the
// gate when the work ends, on every way out. Arguments are read before the frame is entered.
//
//   CommandResult docs_list(CommandContext& ctx, const args::docs_list&) {
//     return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult { ... });
//   }
#pragma once

#include <memory>
#include <utility>

#include "gui/app_state.h"
#include "gui/command_args.h"

namespace lorvex::gui {

template <typename Work>
CommandResult with_open_vault(const AppState& state, Work&& work) {
  auto guard = state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto v = require_open_vault(*state.vault_slot);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::forward<Work>(work)(**v);
}

// The same for commands that only copy the handle and take no side of the gate.
template <typename Work>
CommandResult with_vault_handle(const AppState& state, Work&& work) {
  auto v = require_open_vault(*state.vault_slot);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::forward<Work>(work)(**v);
}

}  // namespace lorvex::gui
