// PROVISIONAL: the remote-call gate of the remote wiki, built from what the collaboration and
// processing commands need of it until its own specification exists. Every call first loads the
// vault's active account session (ending sessions whose credential is gone), checks the
// session's identity binding (64 lower-case hexadecimal characters), sends the request with the
// session's credential and binding, renews an expired credential once and sends again, and
// records session failures on the session (which pauses its processing tasks).
//
// The transport is a seam: the default one signs requests with the credential stored under the
// session id and sends them to the session's endpoint through the platform client; tests may
// replace it. Answers travel as JSON text.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "infra/collaboration/account_sessions.h"
#include "infra/platform_client/platform_credential.h"

namespace lorvex::collaboration {

// The header that carries the session's identity binding on every remote wiki request.
inline constexpr std::string_view kIdentityBindingHeader = "X-Lorvex-Identity-Binding";

struct PlatformTransport {
  // One authenticated request; the answer body (JSON text) of a 2xx answer, or its code.
  std::function<std::expected<std::string, RemoteErrorCode>(
      const AccountSession& session, std::string_view method, std::string_view path,
      std::string_view body, std::string_view identity_binding)>
      send;
  // Renews the stored credential of the session; absent when credentials cannot be renewed.
  std::function<std::expected<void, RemoteErrorCode>(const AccountSession& session)> refresh;
};

PlatformTransport default_platform_transport(
    std::shared_ptr<const platform_client::CredentialStore> credentials);

struct RemoteContext {
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<const platform_client::CredentialStore> credentials;
  PlatformTransport transport;
};

// The code of a failed platform answer or transport failure.
RemoteErrorCode remote_code_of_platform_error(std::string_view code,
                                              std::optional<std::uint16_t> status);
// The code whose text is `word`.
std::optional<RemoteErrorCode> parse_remote_error_code(std::string_view word);

std::expected<AccountSession, RemoteErrorCode> load_active_session(const RemoteContext& ctx);

// Records a session failure (CREDENTIAL_EXPIRED and ACCOUNT_IDENTITY_CHANGED end the session
// and delete its credential; PERMISSION_DENIED is recorded only) and returns the code.
RemoteErrorCode handle_session_error(const RemoteContext& ctx, const AccountSession& session,
                                     RemoteErrorCode code);

// One remote wiki call through the gate.
std::expected<std::string, RemoteErrorCode> remote_call(const RemoteContext& ctx,
                                                        std::string_view method,
                                                        std::string_view path,
                                                        std::string_view body);

}  // namespace lorvex::collaboration
