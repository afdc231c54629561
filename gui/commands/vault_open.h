// Making a vault the current vault of the desktop program: `open_vault_at` creates a new vault
// file and opens it, `activate_vault` opens an existing one. Both hold the exclusive side of the
// vault access gate from their first step to their last, hand the opened vault to the per-vault
// runtime (which publishes it in the vault slot), remember the path and answer the fresh status.
//
// Every failure releases the gate and the handle opened so far (connection closed, lock file
// released). A new vault is remembered before its runtime starts; an existing one after; only
// opening an existing vault reconciles the active chat and decision providers with config.toml.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "gui/commands/vault_status.h"

namespace lorvex::gui {

std::expected<VaultStatus, CommandError> open_vault_at(const AppState& state,
                                                       std::string_view path);
std::expected<VaultStatus, CommandError> activate_vault(const AppState& state,
                                                        std::string_view path);

// Remembers the path as the last vault; VAULT_STATE_SAVE_FAILED when it cannot be written.
std::expected<void, CommandError> save_vault_state(std::string_view path);

// Marks the account session disconnected when it is active and belongs to another server than
// the configured (or built-in) platform origin. Never fails.
void disconnect_account_if_server_changed(const AppState& state);

}  // namespace lorvex::gui
