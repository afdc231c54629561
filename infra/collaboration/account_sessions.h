// The platform account a vault is connected to: its `account_session` rows and the one-row
// `collaboration_account` that names the current one. Loading enforces the session's expiry;
// saving makes a session current (displacing another one); recording a failure code may end the
// session. Every recorded failure and every displacement pauses the session's queued, running
// and verification-pending processing tasks with the code and clears their leases.
//
// Failures are single remote error codes: LOCAL_STORAGE_FAILURE for the database,
// INTEGRITY_FAILURE for a damaged row. The connection mutex is held for one step at a time,
// never while another of these operations runs.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/chat/enumeration_words.h"
#include "infra/vault/vault.h"

namespace lorvex::collaboration {

using chat::RemoteErrorCode;

struct AccountSession {
  std::string id;
  std::string auth_mode;  // "hmac" or "jwt"
  std::string sys_user_id;
  std::optional<std::string> sub_user_id;
  std::string tenant_id;
  std::string permission_snapshot = "null";  // compact JSON text
  std::optional<std::string> expires_at;
  std::string status;  // "active", "expired", "disconnected"
  std::string endpoint;
  std::optional<std::string> error_code;
};

// The snapshot's "identityBinding" when it is a string.
std::optional<std::string> identity_binding_of(const AccountSession& session);
// Exactly 64 characters of 0-9 and a-f.
bool is_identity_binding(std::string_view text);

std::expected<std::optional<AccountSession>, RemoteErrorCode> load_collaboration_session(
    vault::Vault& vault);
std::expected<void, RemoteErrorCode> save_account_session(vault::Vault& vault,
                                                          const AccountSession& session);
std::expected<void, RemoteErrorCode> apply_account_session_error(vault::Vault& vault,
                                                                 std::string_view session_id,
                                                                 std::string_view code,
                                                                 bool deactivate);

}  // namespace lorvex::collaboration
