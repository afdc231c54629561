// The connected account of the maker's platform, as the platform embedding and rerank clients
// use it: one process-wide session slot, the JSON call that relays a request with the account's
// credential, the outcome classes of platform errors, and the request journal through which a
// repeated call can carry the same attempt id.
//
// The session is an immutable shared value: the slot is replaced as a whole when the account
// connects or disconnects, and a caller keeps the session it took for the whole call. Every
// platform address passes the same gate as any provider endpoint: a local or private server
// directly over http or https, anything else only under the provider URL policy.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::embedding {

inline constexpr std::string_view kPlatformEmbeddingsPath = "/api/v1/lorvex/platform/embeddings";

// The journal's row states, in their stored order.
enum class PlatformRequestState : std::uint8_t {
  pending = 0,
  in_flight = 1,
  succeeded = 2,
  failed = 3,
  unknown = 4,
  released = 5,
};
std::string_view platform_request_state_name(PlatformRequestState state);

// The journal of relayed requests (the vault table "platform_requests"), implemented over the
// open vault by the desktop program. Kinds are "chat", "embedding" and "rerank". Errors are
// short texts returned to the caller.
class PlatformRequestJournal {
 public:
  virtual ~PlatformRequestJournal() = default;
  // The id of the request of that kind and key, else of a new "pending" one.
  virtual std::expected<std::string, std::string> find_or_create_platform_request(
      std::string_view kind, std::string_view batch_key) = 0;
  // A new id for that kind and key, state "pending".
  virtual std::expected<std::string, std::string> reset_platform_request(
      std::string_view kind, std::string_view batch_key) = 0;
  virtual std::expected<void, std::string> set_platform_request_state(
      std::string_view id, PlatformRequestState state) = 0;
};

struct PlatformError {
  std::string code;  // an upper-case code of the client, or the code the platform sent
  bool retryable = false;
  std::optional<std::uint16_t> http_status;  // present when the platform answered

  bool operator==(const PlatformError&) const = default;
};

enum class PlatformOutcome : std::uint8_t {
  in_progress = 0,
  already_completed = 1,
  unknown_outcome = 2,
  credit_exhausted = 3,
  result_expired = 4,
  unsupported_operation = 5,
  other = 6,
};

// By code first ("request.in_progress", "request.already_completed", "upstream.unknown_outcome",
// "usage_unknown", "usage_missing", "result.expired", "result.unavailable", "credit.*",
// "request.unsupported_operation", "relay.platform_budget_unavailable"), then by status (402
// credit, 410 expired); codes compare byte for byte.
PlatformOutcome classify_platform_outcome(const PlatformError& error);

// The error of a non-2xx answer: the top-level string "code" of a JSON object body, else
// "PLATFORM_HTTP_" and the status; retryable for 429 and 500 and above.
PlatformError response_error_code(int status, std::string_view body);

struct PlatformSession {
  // The server address without a trailing "/"; paths are appended to it.
  std::string base_endpoint;
  // The account's bearer token, loaded afresh for every request; an error (or no loader) means
  // the account must log in again.
  std::function<std::expected<std::string, PlatformError>()> load_token;
  // Renews the stored credential after a 401; absent when the account cannot renew.
  std::function<std::expected<void, PlatformError>()> refresh_credential;
  // Present when the session was started over an open vault.
  std::shared_ptr<PlatformRequestJournal> journal;
  std::chrono::seconds timeout{60};
};

using SharedPlatformSession = std::shared_ptr<const PlatformSession>;

// The connected account's session, or none.
SharedPlatformSession current_platform_session();
// Replaces the slot (none: disconnected).
void set_current_platform_session(SharedPlatformSession session);

// POSTs a JSON body to the base endpoint + path with the account's credential and returns the
// body of a 2xx answer (at most 4 MiB). A 401 is followed by one credential renewal and one more
// attempt when the session can renew. Errors: "PLATFORM_ENDPOINT_INVALID" (address refused),
// "PLATFORM_LOGIN_REQUIRED", "PLATFORM_CREDENTIAL_INVALID", "PLATFORM_NETWORK_FAILED" and
// "PLATFORM_READ_FAILED" (retryable), "PLATFORM_RESPONSE_TOO_LARGE", or the answer's own error.
std::expected<std::string, PlatformError> platform_json_post(const PlatformSession& session,
                                                             std::string_view path,
                                                             std::string_view body);

}  // namespace lorvex::embedding
