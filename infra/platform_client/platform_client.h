// The client of the maker's platform relay (chat, OCR, embeddings, reranking, decisions, media,
// results): the connected account's base endpoint and credential, the request layer every direct
// platform call shares, the outcome classes of its failures, and the request journal through
// which a repeated call carries the same attempt id.
//
// The client is shared by reference count and read-only, except for its catalogue cache, which
// only the catalogue code touches under its own mutex. The credential is loaded from the
// credential store for every request and wiped right after its headers are made; nothing here
// logs. Nothing is retried except the single credential renewal after an HTTP 401.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "infra/http/body_stream.h"
#include "infra/http/http_client.h"
#include "infra/platform_client/catalog_records.h"
#include "infra/platform_client/platform_credential.h"

namespace lorvex::platform_client {

inline constexpr std::uint64_t kPlatformMaxAnswerBytes = 4194304;  // 4 MiB

struct PlatformCallError {
  std::string code;  // an upper-case code of the client, or the code the platform sent
  std::optional<std::uint16_t> http_status;
  bool retryable = false;
  bool operator==(const PlatformCallError&) const = default;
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
// credit, 410 expired); byte-exact comparisons.
PlatformOutcome classify_platform_outcome(const PlatformCallError& error);

// The error of a non-2xx answer: the top-level string "code" of a JSON object body, else
// "PLATFORM_HTTP_" and the status; retryable for 429 and 500 and above.
PlatformCallError response_error_code(int status, std::string_view body);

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

// The journal of relayed requests (the vault table "platform_requests"). Kinds are "chat",
// "embedding" and "rerank"; (kind, batch key) names one logical request.
class PlatformRequestJournal {
 public:
  virtual ~PlatformRequestJournal() = default;
  // The id of the row of that kind and key, else of a new "pending" one.
  virtual std::expected<std::string, PlatformCallError> find_or_create_platform_request(
      std::string_view kind, std::string_view batch_key) = 0;
  // A new id for that kind and key, state "pending" (the old row is replaced).
  virtual std::expected<std::string, PlatformCallError> reset_platform_request(
      std::string_view kind, std::string_view batch_key) = 0;
  virtual std::expected<void, PlatformCallError> set_platform_request_state(
      std::string_view id, PlatformRequestState state) = 0;
};

// The connected account's client. Built once per connection (`make_platform_client`); fields are
// set before it is shared and never changed afterwards.
struct PlatformClient {
  std::string base_endpoint;  // normalised, never ends with "/"
  std::string account_id;     // the account's entry in the credential store
  std::chrono::milliseconds timeout{60000};
  std::shared_ptr<const CredentialStore> credentials;
  // Renews the stored credential once; absent when the account cannot renew.
  std::function<std::expected<void, PlatformCallError>()> refresh_credential;
  std::shared_ptr<PlatformRequestJournal> journal;  // present when a vault is open
  // The monotonic clock the catalogue cache reads (tests step it).
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };

  // The catalogue cache (platform_catalog.h); absent until the first successful fetch.
  mutable std::mutex catalog_mutex;
  mutable std::optional<CatalogCache> catalog;
};

using SharedPlatformClient = std::shared_ptr<PlatformClient>;

// A client for the server address, or "PLATFORM_ENDPOINT_INVALID" when the address is refused
// (`normalize_platform_endpoint`).
std::expected<SharedPlatformClient, PlatformCallError> make_platform_client(
    std::string_view server_address, std::string account_id,
    std::shared_ptr<const CredentialStore> credentials);

// The authentication headers of one request: "Authorization: Bearer <token>" for a jwt
// credential; X-Api-Key, X-Timestamp, X-Nonce and X-Signature (signed over the path without its
// query) for an API key; then Content-Type "application/json" for POST. Errors (no status, not
// retryable): "PLATFORM_LOGIN_REQUIRED" (no usable stored credential),
// "PLATFORM_CREDENTIAL_INVALID" (not usable as a header value), "PLATFORM_CLOCK_INVALID".
std::expected<http::HeaderList, PlatformCallError> platform_request(const PlatformClient& client,
                                                                    std::string_view method,
                                                                    std::string_view path,
                                                                    std::string_view body);

struct PlatformAnswer {
  int status = 0;
  std::string body;
};

// One call: base endpoint + path, the headers above, the body only for POST, the client's time
// limit. A 2xx answer with its body (at most 4 MiB), or "PLATFORM_ENDPOINT_INVALID" (the base
// endpoint breaks the endpoint rule), "PLATFORM_NETWORK_FAILED" and
// "PLATFORM_READ_FAILED" (retryable), "PLATFORM_RESPONSE_TOO_LARGE", or the answer's own error.
// `extra_headers` follow the authentication headers (the remote wiki's identity binding).
std::expected<PlatformAnswer, PlatformCallError> platform_json_send(
    const PlatformClient& client, std::string_view method, std::string_view path,
    std::string_view body, const http::HeaderList& extra_headers = {});

// `platform_json_send`, and after an HTTP 401 with a refresher: one renewal (its failure is
// returned) and one more send, whatever that gives.
std::expected<PlatformAnswer, PlatformCallError> platform_json_call(const PlatformClient& client,
                                                                    std::string_view method,
                                                                    std::string_view path,
                                                                    std::string_view body);

// A POST of raw bytes (an uploaded artifact): the authentication headers with `content_type` in
// place of JSON's, then `extra_headers`; no renewal. Errors as `platform_json_send`, and
// "PLATFORM_CREDENTIAL_INVALID" for an extra header value holding a control character other
// than tab.
std::expected<PlatformAnswer, PlatformCallError> platform_binary_post(
    const PlatformClient& client, std::string_view path, std::string_view content_type,
    std::string_view body, const http::HeaderList& extra_headers);

// A POST whose answer is read as a stream: the open answer (any status) once its head arrived,
// or the header error, or "PLATFORM_NETWORK_FAILED" (retryable). `timeout` bounds the whole
// exchange; `cancel` (may be null) abandons the wait for the head.
std::expected<http::StreamingResponse, PlatformCallError> platform_stream_post(
    const PlatformClient& client, std::string_view path, std::string_view body,
    std::chrono::milliseconds timeout, const std::atomic<bool>* cancel,
    const http::HeaderList& extra_headers = {});

// Records a state in the client's journal, when it has one; the journal's failures are ignored.
void journal_set_state(const PlatformClient& client, std::string_view id,
                       PlatformRequestState state);

}  // namespace lorvex::platform_client
