// Opening the vault a command names, with its failures worded in fixed sentences, and the exit
// codes every command of the program shares.
//
// After a successful open the vault's active provider is brought in line with the
// `provider.default` setting: a command that only reads still makes the configured default the
// active provider of its model type. Every failure of that alignment is ignored.
#pragma once

#include <expected>
#include <string_view>

#include "cli/commands/vault_access.h"

namespace lorvex::cli::commands {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitIntegrity = 3;
inline constexpr int kExitExists = 5;

// The vault at `path` exactly as typed. On failure the message is already on standard error and
// the error holds the exit code: 2 when the path names no regular file, 1 otherwise.
std::expected<VaultHandle, int> open_command_vault(std::string_view path);

}  // namespace lorvex::cli::commands
