// PROVISIONAL: connecting a vault to a platform account and keeping that connection current.
//
// A connection reads the platform's session document (GET /api/v1/lorvex/wiki/session) with the
// new credential and builds the account session from it; storing it saves the credential under
// the new session id first, then the session (a failed save deletes the new credential again),
// then deletes the previous session's credential. A refresh reads the session document again
// under the gate and keeps the session only while the platform names the same principal.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "infra/collaboration/remote_gate.h"
#include "infra/platform_client/platform_credential.h"

namespace lorvex::collaboration {

// The session of a session document: `tenant`, `sysUser` and `subUser` are texts or objects
// whose `id` names them; `identityBinding` must be 64 lower-case hexadecimal digits
// (INTEGRITY_FAILURE otherwise); `permissionExpiresAt` a text when present. The document itself
// is the permission snapshot.
std::expected<AccountSession, RemoteErrorCode> session_from_document(std::string_view session_id,
                                                                     std::string_view endpoint,
                                                                     std::string_view auth_mode,
                                                                     std::string_view document);

// Checks the credential (a bearer token of three dot-separated parts without white space; a key
// and secret that are not blank: INVALID_INPUT otherwise) and reads the session document.
std::expected<AccountSession, RemoteErrorCode> connect_account_session(
    const PlatformTransport& transport, std::string_view session_id, std::string_view endpoint,
    const platform_client::PlatformCredential& credential);

std::expected<void, RemoteErrorCode> store_connected_session(
    const RemoteContext& ctx, const AccountSession& session,
    const platform_client::PlatformCredential& credential);

// The refreshed session; ACCOUNT_IDENTITY_CHANGED (recorded, credential deleted) when the
// platform names another principal.
std::expected<AccountSession, RemoteErrorCode> refresh_account_session(const RemoteContext& ctx);

// The account session as the page reads it: id, endpoint, auth_mode, principal {tenant,
// sys_user, sub_user}, snapshot, status, expires_at, error_code.
nlohmann::json account_session_json(const AccountSession& session);

// Ends the vault's current account: ACCOUNT_DISCONNECTED is recorded on the session (status
// "disconnected", permission snapshot cleared, its running work paused), then the session's
// stored credential is deleted. Nothing to do without a current account.
std::expected<void, RemoteErrorCode> disconnect_account_session(const RemoteContext& ctx);

// The names a session's permission snapshot gives, trimmed, each only when not blank: the
// tenant's, and the sub-user's else the system user's.
struct AccountDisplayNames {
  std::optional<std::string> tenant_name;
  std::optional<std::string> user_name;
};
AccountDisplayNames account_display_names(const AccountSession& session);

}  // namespace lorvex::collaboration
