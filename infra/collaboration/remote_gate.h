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
  // One authenticated request; the answer body (JSON text) of a 2xx answer, or its code. An
  // empty idempotency key sends none.
  std::function<std::expected<std::string, RemoteErrorCode>(
      const AccountSession& session, std::string_view method, std::string_view path,
      std::string_view body, std::string_view identity_binding, std::string_view idempotency_key)>
      send;
  // Renews the stored credential of the session; absent when credentials cannot be renewed.
  std::function<std::expected<void, RemoteErrorCode>(const AccountSession& session)> refresh;
  // A GET with a credential that is not stored yet (the session read of a new connection): the
  // answer's data as JSON text.
  std::function<std::expected<std::string, RemoteErrorCode>(
      std::string_view endpoint, const platform_client::PlatformCredential& credential,
      std::string_view path)>
      probe;
  // The password sign-in: a bearer-token credential for the user at the server.
  std::function<std::expected<platform_client::PlatformCredential, RemoteErrorCode>(
      std::string_view endpoint, std::string_view user, std::string_view password)>
      login;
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
                                                        std::string_view body,
                                                        std::string_view idempotency_key = {});

// The data of a platform answer: `data` of the envelope {"code": 1000, "data": ...}; another
// envelope code is its mapped failure (REMOTE_FAILURE for a 1000 without data); any other JSON
// whole; text that is not JSON is REMOTE_FAILURE. Compact JSON text.
std::expected<std::string, RemoteErrorCode> answer_data(std::string_view body);

// `remote_call` and then `answer_data`.
std::expected<std::string, RemoteErrorCode> remote_data_call(const RemoteContext& ctx,
                                                             std::string_view method,
                                                             std::string_view path,
                                                             std::string_view body,
                                                             std::string_view idempotency_key = {});

}  // namespace lorvex::collaboration
