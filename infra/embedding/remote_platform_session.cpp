// Platform calls. Invariants: the session slot is read and replaced under its own mutex and
// released before any request; a call never retries on its own except the single renewal after
// a 401; the bearer token is loaded per request and never logged.
#include "infra/embedding/remote_platform_session.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/provider/url_policy.h"
#include "infra/http/provider_agent.h"
#include "infra/http/provider_request.h"

namespace lorvex::embedding {
namespace {

// 4194304 bytes is 4 * 1024 * 1024, or 4 MiB. It goes into each request as max_response_bytes, and
// a reply the request layer reports as too large is not retryable.
constexpr std::uint64_t kMaxAnswerBytes = 4194304;

// The mutex guards the session handle alone. It is held for a copy or a replacement, not while the
// session is being used.
struct SessionSlot {
  std::mutex mutex;
  SharedPlatformSession session;
};

// A function-local static is built once, on first use, and the language makes that safe when
// several threads arrive together.
SessionSlot& slot() {
  static SessionSlot s;
  return s;
}

// Errors raised on this side carry no HTTP status, so platform_json_post cannot mistake one for a
// 401 and renew the credential.
PlatformError client_error(std::string_view code, bool retryable) {
  return PlatformError{std::string(code), retryable, std::nullopt};
}

bool endpoint_allowed(std::string_view url) {
  if (http::is_private_host(url)) return url.starts_with("http://") || url.starts_with("https://");
  return provider::validate_provider_url(url).has_value();
}

// Accepts printable ASCII and tab, which keeps CR and LF out of the header line. Empty text passes
// because all_of is true on an empty range, so the caller tests for emptiness itself.
bool header_value_ok(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b <= 0x7E) || b == '\t';
  });
}

// A refusal of the address by the request layer, as opposed to a failed exchange.
bool address_refused(std::string_view text) {
  // The names come from two layers, the request code and the URL policy. A refusal missing from
  // this list would end as PLATFORM_NETWORK_FAILED, which is marked retryable, so a new refusal
  // name has to be added here.
  return text == http::kProviderUrlInvalid || text == http::kProviderHostMissing ||
         text == http::kProviderDnsAddressBlocked || text == http::kLocalProviderInvalidScheme ||
         text == http::kProviderRedirectBlocked || text == http::kProviderRedirectOriginChanged ||
         text == http::kProviderRedirectInvalid || text == provider::kInvalidProviderUrl ||
         text == provider::kProviderRequiresHttps443 ||
         text == provider::kProviderHostnameMissing ||
         text == provider::kLocalProviderHostnameBlocked ||
         text == provider::kNonPublicProviderIpBlocked;
}

std::expected<std::string, PlatformError> platform_json_send(const PlatformSession& session,
                                                             std::string_view path,
                                                             std::string_view body) {
  // Base and path are joined without a separator, so the slash must come from one of them. The
  // policy check below sees the joined URL, the same string that is then requested.
  std::string url = session.base_endpoint;
  url += path;
  if (!endpoint_allowed(url))
    return std::unexpected(client_error("PLATFORM_ENDPOINT_INVALID", false));
  if (!session.load_token) return std::unexpected(client_error("PLATFORM_LOGIN_REQUIRED", false));
  auto token = session.load_token();
  if (!token) return std::unexpected(client_error("PLATFORM_LOGIN_REQUIRED", false));
  // An unusable token stops the call before a request exists.
  if (token->empty() || !header_value_ok(*token)) {
    return std::unexpected(client_error("PLATFORM_CREDENTIAL_INVALID", false));
  }
  http::ProviderHttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.credential = std::move(*token);
  request.body = std::string(body);
  request.content_type = "application/json";
  request.timeout = session.timeout;
  request.max_response_bytes = kMaxAnswerBytes;
  auto response = http::provider_request(request);
  // This runs before the response is examined, so the request's token is overwritten on the
  // success path and on the error paths alike.
  std::fill(request.credential.begin(), request.credential.end(), '\0');
  if (!response) {
    const std::string& text = response.error();
    if (text == http::kProviderResponseTooLarge) {
      return std::unexpected(client_error("PLATFORM_RESPONSE_TOO_LARGE", false));
    }
    if (text == http::kProviderReadFailed) {
      return std::unexpected(client_error("PLATFORM_READ_FAILED", true));
    }
    if (address_refused(text)) {
      return std::unexpected(client_error("PLATFORM_ENDPOINT_INVALID", false));
    }
    return std::unexpected(client_error("PLATFORM_NETWORK_FAILED", true));
  }
  // Anything outside 200 to 299, a 3xx included, becomes an error built from the status and the
  // body.
  if (response->status >= 200 && response->status <= 299) return std::move(response->body);
  return std::unexpected(response_error_code(response->status, response->body));
}

}  // namespace

std::string_view platform_request_state_name(PlatformRequestState state) {
  switch (state) {
    case PlatformRequestState::pending:
      return "pending";
    case PlatformRequestState::in_flight:
      return "in_flight";
    case PlatformRequestState::succeeded:
      return "succeeded";
    case PlatformRequestState::failed:
      return "failed";
    case PlatformRequestState::unknown:
      return "unknown";
    case PlatformRequestState::released:
      return "released";
  }
  // Reached only for a value outside the enumerators. With no default label, compilers can warn
  // when a new state lacks a case.
  return "unknown";
}

// The code string is tested before the status, so a 402 carrying "request.in_progress" is
// in_progress and not credit_exhausted. The status decides only when no code matched.
PlatformOutcome classify_platform_outcome(const PlatformError& error) {
  const std::string& code = error.code;
  if (code == "request.in_progress") return PlatformOutcome::in_progress;
  if (code == "request.already_completed") return PlatformOutcome::already_completed;
  if (code == "upstream.unknown_outcome" || code == "usage_unknown" || code == "usage_missing") {
    return PlatformOutcome::unknown_outcome;
  }
  if (code == "result.expired" || code == "result.unavailable")
    return PlatformOutcome::result_expired;
  if (code.starts_with("credit.")) return PlatformOutcome::credit_exhausted;
  if (code == "request.unsupported_operation") return PlatformOutcome::unsupported_operation;
  if (code == "relay.platform_budget_unavailable") return PlatformOutcome::credit_exhausted;
  if (error.http_status == 402) return PlatformOutcome::credit_exhausted;
  if (error.http_status == 410) return PlatformOutcome::result_expired;
  return PlatformOutcome::other;
}

PlatformError response_error_code(int status, std::string_view body) {
  PlatformError error;
  error.http_status = static_cast<std::uint16_t>(status);
  // 429 and everything from 500 up may be retried; a 404 may not.
  error.retryable = status == 429 || status >= 500;
  // With exceptions turned off, a malformed body gives a discarded value. Status 503 with the body
  // "down" therefore yields PLATFORM_HTTP_503, still retryable.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    auto code = doc.find("code");
    if (code != doc.end() && code->is_string()) {
      error.code = code->get<std::string>();
      return error;
    }
  }
  error.code = "PLATFORM_HTTP_" + std::to_string(status);
  return error;
}

// The handle is copied under the lock and returned by value, so a later replacement of the slot
// does not change what this caller holds.
SharedPlatformSession current_platform_session() {
  std::lock_guard lock(slot().mutex);
  return slot().session;
}

void set_current_platform_session(SharedPlatformSession session) {
  std::lock_guard lock(slot().mutex);
  slot().session = std::move(session);
}

std::expected<std::string, PlatformError> platform_json_post(const PlatformSession& session,
                                                             std::string_view path,
                                                             std::string_view body) {
  auto first = platform_json_send(session, path, body);
  // A success, any status but 401 and a session without a refresh hook end here. A local error has
  // no status, which also compares unequal to 401.
  if (first || first.error().http_status != 401 || !session.refresh_credential) return first;
  if (auto renewed = session.refresh_credential(); !renewed)
    return std::unexpected(renewed.error());
  // The second send calls load_token again, which lets it pick up the renewed token. Another 401
  // goes straight to the caller, so one call makes at most two requests.
  return platform_json_send(session, path, body);
}

}  // namespace lorvex::embedding
