// What a REPL session reads of its vault for the start screen and the status bar besides the
// collaboration session (infra/library/collaboration_session.h) and the document count: the
// number of pending processing tasks (queued or running) and the active model provider. Every
// read is a plain query; a failed read is reported to the caller, which decides what to show
// instead.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::cli::repl {

std::expected<std::uint64_t, vault::VaultError> count_pending_tasks(vault::Vault& vault);
// The name of the first active provider configuration (by creation time, then name).
std::expected<std::optional<std::string>, vault::VaultError> active_provider_name(
    vault::Vault& vault);

}  // namespace lorvex::cli::repl
