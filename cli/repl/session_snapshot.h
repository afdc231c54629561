// What a REPL session reads of its vault for the start screen and the status bar: the account
// session of the collaboration account, the document count, the number of pending processing
// tasks (queued or running) and the active model provider. Every read is a plain query; a
// failed read is reported to the caller, which decides what to show instead.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::cli::repl {

struct CollaborationSession {
  std::string status;               // "active", "expired", ...
  std::string permission_snapshot;  // JSON text
  std::string user_id;
  std::string tenant_id;
};

// None when no account is connected.
std::expected<std::optional<CollaborationSession>, vault::VaultError> load_collaboration_session(
    vault::Vault& vault);

// The `name` of `subUser`, else of `sysUser` (each when a text not blank after trimming), else
// the user id; and the `name` of `tenant` under the same test, else the tenant id.
std::string session_user_label(const CollaborationSession& session);
std::string session_tenant_label(const CollaborationSession& session);

std::expected<std::uint64_t, vault::VaultError> count_pending_tasks(vault::Vault& vault);
// The name of the first active provider configuration (by creation time, then name).
std::expected<std::optional<std::string>, vault::VaultError> active_provider_name(
    vault::Vault& vault);

}  // namespace lorvex::cli::repl
