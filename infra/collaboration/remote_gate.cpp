// The provisional remote-call gate: see remote_gate.h.
#include "infra/collaboration/remote_gate.h"

#include <nlohmann/json.hpp>

#include "infra/platform_client/platform_client.h"
#include "infra/platform_client/platform_transport.h"

namespace lorvex::collaboration {

// Sends authenticated calls to the remote platform on behalf of the stored account session and
// turns each failure into a RemoteErrorCode. A call loads the session from the vault, derives its
// identity binding, sends through the transport's replaceable functions, and may renew the
// credential and send once more. The vault's session row and the credential store are the shared
// state: when a session ends, the row is marked first and the credential deleted after. The
// remaining functions translate platform error words and unwrap the JSON answer.
std::optional<RemoteErrorCode> parse_remote_error_code(std::string_view word) {
  // CoverInvalid is the upper bound of the scan, so an enumerator placed after it would not be
  // found by its word.
  for (int i = 0; i <= static_cast<int>(RemoteErrorCode::CoverInvalid); ++i) {
    const auto c = static_cast<RemoteErrorCode>(i);
    if (chat::remote_error_code_word(c) == word) return c;
  }
  return std::nullopt;
}

// The checks run from specific to general: a word that names a RemoteErrorCode wins, then the
// platform client's own codes, then the HTTP status. PLATFORM_LOGIN_REQUIRED with status 500, for
// example, gives CredentialExpired, because the status is not reached.
RemoteErrorCode remote_code_of_platform_error(std::string_view code,
                                              std::optional<std::uint16_t> status) {
  if (auto named = parse_remote_error_code(code)) return *named;
  if (code == "PLATFORM_LOGIN_REQUIRED") return RemoteErrorCode::CredentialExpired;
  if (code == "PLATFORM_CREDENTIAL_INVALID") return RemoteErrorCode::CredentialStoreUnavailable;
  // Has to come before the status test, otherwise an oversized answer reported without a status
  // would pass for a network failure.
  if (code == "PLATFORM_RESPONSE_TOO_LARGE") return RemoteErrorCode::RemoteFailure;
  if (!status) return RemoteErrorCode::NetworkUnavailable;
  return platform_client::remote_error_from_answer(*status, std::nullopt);
}

// The lambdas capture the shared pointers by value, so the credential store and the wire live as
// long as any copy of the returned transport.
PlatformTransport default_platform_transport(
    std::shared_ptr<const platform_client::CredentialStore> credentials) {
  PlatformTransport t;
  t.send = [credentials](
               const AccountSession& session, std::string_view method, std::string_view path,
               std::string_view body, std::string_view binding,
               std::string_view idempotency_key) -> std::expected<std::string, RemoteErrorCode> {
    auto client = platform_client::make_platform_client(session.endpoint, session.id, credentials);
    if (!client) return std::unexpected(RemoteErrorCode::InvalidInput);
    http::HeaderList extra{{std::string(kIdentityBindingHeader), std::string(binding)}};
    // An empty key means the call carries no Idempotency-Key header at all.
    if (!idempotency_key.empty()) {
      extra.emplace_back("Idempotency-Key", std::string(idempotency_key));
    }
    auto answer = platform_client::platform_json_send(**client, method, path, body, extra);
    if (!answer) {
      return std::unexpected(
          remote_code_of_platform_error(answer.error().code, answer.error().http_status));
    }
    return std::move(answer->body);
  };
  // One transport for the credential-bearing calls outside the gate (connection, sign-in and
  // renewal); it keeps no state, so sharing it between copies of the seam is safe.
  auto wire = std::make_shared<platform_client::PlatformTransport>(
      platform_client::PlatformHttpClient{std::chrono::milliseconds(30000),
                                          std::chrono::milliseconds(60000)},
      platform_client::PlatformHttpClient{std::chrono::milliseconds(30000),
                                          std::chrono::milliseconds(0)});
  // Uses the credential handed in by the caller and does not consult the credential store.
  t.probe = [wire](std::string_view endpoint, const platform_client::PlatformCredential& credential,
                   std::string_view path) -> std::expected<std::string, RemoteErrorCode> {
    platform_client::RemoteRequest request;
    request.method = "GET";
    request.path = std::string(path);
    auto answer = wire->request_json(endpoint, credential, request);
    if (!answer) return std::unexpected(answer.error());
    return answer->dump();
  };
  t.login = [wire](std::string_view endpoint, std::string_view user, std::string_view password) {
    return wire->login_account(endpoint, user, password);
  };
  t.refresh = [wire,
               credentials](const AccountSession& session) -> std::expected<void, RemoteErrorCode> {
    auto stored = credentials->load_credential(session.id);
    if (!stored) return std::unexpected(stored.error());
    // Only a jwt credential with a non-empty refresh token can be renewed; anything else fails
    // here without a network call.
    if (stored->mode != platform_client::CredentialMode::jwt || !stored->refresh_token ||
        stored->refresh_token->empty()) {
      return std::unexpected(RemoteErrorCode::CredentialExpired);
    }
    auto renewed = wire->refresh_account_token(session.endpoint, *stored->refresh_token);
    if (!renewed) return std::unexpected(renewed.error());
    // Saved under the same session id, which is how a later send for that session picks up the
    // renewed credential.
    return credentials->save_credential(session.id, *renewed);
  };
  return t;
}

std::expected<AccountSession, RemoteErrorCode> load_active_session(const RemoteContext& ctx) {
  auto loaded = load_collaboration_session(*ctx.vault);
  if (!loaded) return std::unexpected(loaded.error());
  // Two layers: the outer error is a failed read, the empty inner optional means that no session
  // is stored.
  if (!*loaded) return std::unexpected(RemoteErrorCode::AccountNotConnected);
  AccountSession& s = **loaded;
  if (s.status == "active") {
    auto credential = ctx.credentials->load_credential(s.id);
    if (credential) return std::move(s);
    // Other store errors leave the session row untouched, so a later call can still succeed once
    // the store answers again.
    if (credential.error() != RemoteErrorCode::CredentialExpired) {
      return std::unexpected(credential.error());
    }
    if (auto r = apply_account_session_error(*ctx.vault, s.id, "CREDENTIAL_EXPIRED", true); !r) {
      return std::unexpected(r.error());
    }
    (void)ctx.credentials->delete_credential(s.id);
    return std::unexpected(RemoteErrorCode::CredentialExpired);
  }
  // The deletion is repeated on each load of an expired session, which covers an earlier one that
  // failed, since its result is ignored. The stored error code keeps a changed identity distinct
  // from plain expiry.
  if (s.status == "expired") {
    (void)ctx.credentials->delete_credential(s.id);
    return std::unexpected(s.error_code == "ACCOUNT_IDENTITY_CHANGED"
                               ? RemoteErrorCode::AccountIdentityChanged
                               : RemoteErrorCode::CredentialExpired);
  }
  return std::unexpected(RemoteErrorCode::AccountNotConnected);
}

// Records on the session row what the error means for it and returns the same code, so callers can
// wrap the result directly. PermissionDenied is noted but the credential stays; the other two
// handled codes also drop it.
RemoteErrorCode handle_session_error(const RemoteContext& ctx, const AccountSession& session,
                                     RemoteErrorCode code) {
  const std::string word(chat::remote_error_code_word(code));
  if (code == RemoteErrorCode::PermissionDenied) {
    (void)apply_account_session_error(*ctx.vault, session.id, word, false);
    return code;
  }
  if (code == RemoteErrorCode::CredentialExpired ||
      code == RemoteErrorCode::AccountIdentityChanged) {
    // The credential goes only if the row was updated, so a failed write does not leave an active
    // row without its credential.
    if (apply_account_session_error(*ctx.vault, session.id, word, true)) {
      (void)ctx.credentials->delete_credential(session.id);
    }
  }
  return code;
}

// Sends at most twice, and the second time only after CredentialExpired and a successful refresh.
// Both sends carry the same idempotency key, so they can be recognised as one request.
std::expected<std::string, RemoteErrorCode> remote_call(const RemoteContext& ctx,
                                                        std::string_view method,
                                                        std::string_view path,
                                                        std::string_view body,
                                                        std::string_view idempotency_key) {
  auto session = load_active_session(ctx);
  if (!session) return std::unexpected(session.error());
  auto binding = identity_binding_of(*session);
  if (!binding || !is_identity_binding(*binding)) {
    return std::unexpected(RemoteErrorCode::IntegrityFailure);
  }
  auto first = ctx.transport.send(*session, method, path, body, *binding, idempotency_key);
  if (first) return first;
  if (first.error() == RemoteErrorCode::AccountIdentityChanged ||
      first.error() == RemoteErrorCode::PermissionDenied) {
    return std::unexpected(handle_session_error(ctx, *session, first.error()));
  }
  // A failure such as NetworkUnavailable goes straight back, with no retry and no change to the
  // session.
  if (first.error() != RemoteErrorCode::CredentialExpired) return first;
  if (!ctx.transport.refresh || !ctx.transport.refresh(*session)) {
    return std::unexpected(handle_session_error(ctx, *session, RemoteErrorCode::CredentialExpired));
  }
  // The row is read again because it may have changed during the refresh; if it is gone, the copy
  // loaded at the start is used. The binding is then derived anew to match the session actually
  // sent.
  auto again = load_collaboration_session(*ctx.vault);
  if (!again) return std::unexpected(again.error());
  const AccountSession& renewed = *again ? **again : *session;
  auto binding2 = identity_binding_of(renewed);
  if (!binding2 || !is_identity_binding(*binding2)) {
    return std::unexpected(RemoteErrorCode::IntegrityFailure);
  }
  auto second = ctx.transport.send(renewed, method, path, body, *binding2, idempotency_key);
  if (!second && (second.error() == RemoteErrorCode::CredentialExpired ||
                  second.error() == RemoteErrorCode::AccountIdentityChanged)) {
    return std::unexpected(handle_session_error(ctx, renewed, second.error()));
  }
  return second;
}

// Unwraps the platform envelope: code 1000 with data {"id":7} returns {"id":7}, while another code
// becomes an error and a missing data field is RemoteFailure. JSON without an envelope, such as
// [1,2], is returned whole, serialised again.
std::expected<std::string, RemoteErrorCode> answer_data(std::string_view body) {
  // With exceptions turned off, malformed text yields a discarded value instead of throwing.
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(RemoteErrorCode::RemoteFailure);
  if (parsed.is_object()) {
    if (auto code = platform_client::envelope_code(parsed)) {
      if (*code != 1000) {
        return std::unexpected(platform_client::remote_error_from_answer(200, *code));
      }
      auto data = parsed.find("data");
      if (data == parsed.end()) return std::unexpected(RemoteErrorCode::RemoteFailure);
      return data->dump();
    }
  }
  return parsed.dump();
}

// Error codes found inside the envelope surface after remote_call has finished, so they neither
// trigger a renewal nor mark the session.
std::expected<std::string, RemoteErrorCode> remote_data_call(const RemoteContext& ctx,
                                                             std::string_view method,
                                                             std::string_view path,
                                                             std::string_view body,
                                                             std::string_view idempotency_key) {
  auto answer = remote_call(ctx, method, path, body, idempotency_key);
  if (!answer) return std::unexpected(answer.error());
  return answer_data(*answer);
}

}  // namespace lorvex::collaboration
