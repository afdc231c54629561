// The account session the vault's collaboration account is bound to (`collaboration_account`
// row 1 and its `account_session`), as both programs show it: the desktop's status record and
// the command line's start screen and status bar. Also the rule that drops a session of another
// server when the configured platform origin changed.
//
// The reads take the connection mutex for their one statement; the names are pure functions of
// a session read before.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/provider/url_origin.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

struct CollaborationSession {
  std::string status;  // "active", "expired", "disconnected"
  std::optional<std::string> endpoint;
  std::string sys_user_id;
  std::optional<std::string> sub_user_id;
  std::string tenant_id;
  std::string permission_snapshot;  // JSON text
  std::string id;                   // the session id, which names its stored credential
};

// None when no account is bound.
std::expected<std::optional<CollaborationSession>, vault::VaultError> load_collaboration_session(
    vault::Vault& vault);

// Whether the bound session can be used: its status and stored error code. A session still
// "active" whose expiry time has passed is first recorded as "expired" with the error code
// "CREDENTIAL_EXPIRED" (one transaction) and answered so. None when no account is bound.
struct CollaborationAccountStatus {
  std::string status;
  std::optional<std::string> error_code;
};
std::expected<std::optional<CollaborationAccountStatus>, vault::VaultError>
load_collaboration_account_status(vault::Vault& vault);

// The desktop's account name: the snapshot's subUser, sysUser or tenant name, else the system
// user id, whichever is first a non-blank string (trimmed); none when all are blank.
std::optional<std::string> account_display_name(const CollaborationSession& session);

// The command line's user: the `name` of `subUser`, else of `sysUser` (each when a text that is
// not blank after trimming, shown as stored), else the sub-user id, else the system user id.
std::string session_user_label(const CollaborationSession& session);
// The command line's tenant: the `name` of `tenant` under the same test, else the tenant id.
std::string session_tenant_label(const CollaborationSession& session);

// Whether two URLs name the same server (scheme, host and port, loopback spellings folded);
// false when either has no origin.
using provider::same_origin;

// Records a remote call's session failure on the bound session: status 'expired' and the code's
// word as its error code (CREDENTIAL_EXPIRED, ACCOUNT_IDENTITY_CHANGED). Nothing without a
// bound session.
std::expected<void, vault::VaultError> record_account_session_error(vault::Vault& vault,
                                                                    std::string_view code_word);

// Marks the bound session 'disconnected' when it is active and its endpoint is not on the same
// origin as `platform_origin` (signing in again binds it to the new server). Whether it did.
std::expected<bool, vault::VaultError> disconnect_session_of_other_server(
    vault::Vault& vault, std::string_view platform_origin);

}  // namespace lorvex::library
