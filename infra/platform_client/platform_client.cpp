// The platform request layer. Invariants: the credential lives only inside `platform_request`
// (loaded, turned into headers, wiped); an answer body held in memory never exceeds 4 MiB; a
// failure before the answer's head is a send failure, one after it a read failure.
#include "infra/platform_client/platform_client.h"

#include <nlohmann/json.hpp>

#include "core/helpers/shared_helpers.h"
#include "infra/common/ids.h"
#include "infra/http/provider_agent.h"
#include "infra/platform_client/platform_signature.h"

namespace lorvex::platform_client {
namespace {

// The code is copied into the error, so a caller may pass a temporary. With no HTTP status, an
// error made here cannot match the 401 test in `platform_json_call` or the status tests in
// `classify_platform_outcome`.
PlatformCallError local_error(std::string_view code, bool retryable = false) {
  return PlatformCallError{std::string(code), std::nullopt, retryable};
}

// The header value of a secret, wiped when it is dropped (the header list copies it).
struct SensitiveValue {
  std::string text;
  // Declaring a destructor also suppresses the implicit move, so handing a value on copies the
  // text, and each copy is wiped by its own destructor.
  ~SensitiveValue() { helpers::wipe_string_capacity(text); }
};

// Shared by the JSON, binary and streaming sends. The headers are taken by value and moved in, so
// the request ends up holding the list that the sender wipes after the exchange.
http::HttpRequest platform_http_request(const PlatformClient& client, std::string_view method,
                                        std::string_view path, http::HeaderList headers,
                                        std::string_view body) {
  http::HttpRequest request;
  request.method = std::string(method);
  // Plain concatenation: no separator is added, so the path has to bring its leading "/".
  request.url = client.base_endpoint + std::string(path);
  request.headers = std::move(headers);
  // The comparison is exact: any method other than "POST", including "post", leaves without its
  // body.
  if (method == "POST") request.body = std::string(body);
  request.connect_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(http::configured_connect_timeout());
  request.total_timeout = client.timeout;
  return request;
}

// A client built by hand (not through make_platform_client) may carry any address; every request
// checks it again, so nothing is ever sent to an address the endpoint rule refuses.
bool endpoint_usable(const PlatformClient& client) {
  return normalize_platform_endpoint(client.base_endpoint).has_value();
}

// Clears the values in place and leaves the names. It needs the list the request really holds,
// because wiping a copy would leave the original readable in memory.
void wipe_headers(http::HeaderList& headers) {
  for (auto& [name, value] : headers) helpers::wipe_string_capacity(value);
}

}  // namespace

// The tests run from most to least specific, so a known code outranks the status: a 402 carrying
// "request.in_progress" is in_progress, while a 402 with an unlisted code falls through to
// credit_exhausted.
PlatformOutcome classify_platform_outcome(const PlatformCallError& error) {
  const std::string& code = error.code;
  if (code == "request.in_progress") return PlatformOutcome::in_progress;
  if (code == "request.already_completed") return PlatformOutcome::already_completed;
  if (code == "upstream.unknown_outcome" || code == "usage_unknown" || code == "usage_missing") {
    return PlatformOutcome::unknown_outcome;
  }
  if (code == "result.expired" || code == "result.unavailable") {
    return PlatformOutcome::result_expired;
  }
  // A prefix test, so a new code under "credit." needs no change here; the relay's budget code
  // lies outside that prefix and has its own line.
  if (code.starts_with("credit.")) return PlatformOutcome::credit_exhausted;
  if (code == "request.unsupported_operation") return PlatformOutcome::unsupported_operation;
  if (code == "relay.platform_budget_unavailable") return PlatformOutcome::credit_exhausted;
  if (error.http_status == 402) return PlatformOutcome::credit_exhausted;
  if (error.http_status == 410) return PlatformOutcome::result_expired;
  return PlatformOutcome::other;
}

// A 503 with an HTML body gives "PLATFORM_HTTP_503", retryable; a 404 with
// {"code":"result.expired"} keeps that code, is not retryable, and is later classed as
// result_expired.
PlatformCallError response_error_code(int status, std::string_view body) {
  PlatformCallError error;
  error.http_status = static_cast<std::uint16_t>(status);
  error.retryable = status == 429 || status >= 500;
  // The `false` turns exceptions off: a body that is empty or not JSON yields a discarded value,
  // which the next test sends to the fallback code.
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

// There is no default case, so a compiler with switch warnings can point out a state added later.
// A number outside the enum reaches the last return and also reads "unknown".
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
  return "unknown";
}

// The result has no refresher and no journal; whoever wants them sets them before sharing the
// client. Until then a 401 is returned as it is and state changes are not recorded.
std::expected<SharedPlatformClient, PlatformCallError> make_platform_client(
    std::string_view server_address, std::string account_id,
    std::shared_ptr<const CredentialStore> credentials) {
  auto endpoint = normalize_platform_endpoint(server_address);
  if (!endpoint) return std::unexpected(local_error("PLATFORM_ENDPOINT_INVALID"));
  auto client = std::make_shared<PlatformClient>();
  client->base_endpoint = std::move(*endpoint);
  client->account_id = std::move(account_id);
  // A null store is accepted here and shows up only at the first request, as
  // "PLATFORM_LOGIN_REQUIRED".
  client->credentials = std::move(credentials);
  return client;
}

// Called anew for every send, so a renewed credential takes effect at once and each signed attempt
// gets its own timestamp and nonce.
std::expected<http::HeaderList, PlatformCallError> platform_request(const PlatformClient& client,
                                                                    std::string_view method,
                                                                    std::string_view path,
                                                                    std::string_view body) {
  if (!client.credentials) return std::unexpected(local_error("PLATFORM_LOGIN_REQUIRED"));
  auto credential = client.credentials->load_credential(client.account_id);
  if (!credential) return std::unexpected(local_error("PLATFORM_LOGIN_REQUIRED"));
  http::HeaderList headers;
  if (credential->mode == CredentialMode::jwt) {
    if (!is_visible_header_value(credential->token)) {
      return std::unexpected(local_error("PLATFORM_CREDENTIAL_INVALID"));
    }
    // The joined text is a second copy of the token; the holder wipes it at the end of this block,
    // after the header list has taken its own copy.
    SensitiveValue value{"Bearer " + credential->token};
    headers.emplace_back("Authorization", value.text);
  } else {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Tested before the cast to seconds, which truncates toward zero: a clock half a second before
    // the epoch would otherwise pass as timestamp 0.
    if (since_epoch.count() < 0) return std::unexpected(local_error("PLATFORM_CLOCK_INVALID"));
    if (!is_visible_header_value(credential->api_key)) {
      return std::unexpected(local_error("PLATFORM_CREDENTIAL_INVALID"));
    }
    const std::string timestamp =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    const std::string nonce = common::new_uuid_v4();
    // The signature covers the very strings placed in the headers below, so timestamp and nonce
    // are made once and reused. A path such as "/items?page=2" is signed as "/items" but sent
    // whole.
    const std::string signature = sign_platform_request(method, path_without_query(path), timestamp,
                                                        nonce, body, credential->secret);
    headers.emplace_back("X-Api-Key", credential->api_key);
    headers.emplace_back("X-Timestamp", timestamp);
    headers.emplace_back("X-Nonce", nonce);
    headers.emplace_back("X-Signature", signature);
  }
  if (method == "POST") headers.emplace_back("Content-Type", "application/json");
  return headers;
}

// The endpoint is checked before the credential is loaded, so a refused address never causes a
// secret to be read.
std::expected<PlatformAnswer, PlatformCallError> platform_json_send(
    const PlatformClient& client, std::string_view method, std::string_view path,
    std::string_view body, const http::HeaderList& extra_headers) {
  if (!endpoint_usable(client)) return std::unexpected(local_error("PLATFORM_ENDPOINT_INVALID"));
  auto headers = platform_request(client, method, path, body);
  if (!headers) return std::unexpected(std::move(headers.error()));
  // Appended without looking for duplicates: an extra header with a name already present becomes a
  // second entry.
  headers->insert(headers->end(), extra_headers.begin(), extra_headers.end());
  http::HttpRequest request =
      platform_http_request(client, method, path, std::move(*headers), body);
  auto response = http::send(request, kPlatformMaxAnswerBytes);
  // Done before the response is examined, so every return below leaves with the values already
  // cleared, including the request's copies of the extra headers.
  wipe_headers(request.headers);
  if (!response) {
    // Tested ahead of `head_received`, so an oversized answer gets its own code and is not marked
    // retryable.
    if (response.error().kind == http::HttpErrorKind::body_too_large) {
      return std::unexpected(local_error("PLATFORM_RESPONSE_TOO_LARGE"));
    }
    return std::unexpected(local_error(
        response.error().head_received ? "PLATFORM_READ_FAILED" : "PLATFORM_NETWORK_FAILED", true));
  }
  const int status = response->head.status;
  // Everything outside 200 to 299 becomes an error, redirects included: a 304 without a code gives
  // "PLATFORM_HTTP_304", not retryable.
  if (status >= 200 && status <= 299) return PlatformAnswer{status, std::move(response->body)};
  return std::unexpected(response_error_code(status, response->body));
}

std::expected<PlatformAnswer, PlatformCallError> platform_binary_post(
    const PlatformClient& client, std::string_view path, std::string_view content_type,
    std::string_view body, const http::HeaderList& extra_headers) {
  for (const auto& [name, value] : extra_headers) {
    // Read as unsigned: where char is signed, byte 0xC3 would be -61, fall below 0x20 and be
    // refused, although bytes from 0x80 up are allowed here.
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        return std::unexpected(local_error("PLATFORM_CREDENTIAL_INVALID"));
      }
    }
  }
  http::HeaderList headers_with_type;
  headers_with_type.emplace_back("Content-Type", std::string(content_type));
  headers_with_type.insert(headers_with_type.end(), extra_headers.begin(), extra_headers.end());
  if (!endpoint_usable(client)) return std::unexpected(local_error("PLATFORM_ENDPOINT_INVALID"));
  auto headers = platform_request(client, "POST", path, body);
  if (!headers) return std::unexpected(std::move(headers.error()));
  // `platform_request` adds the JSON type to every POST, so it is removed before the caller's type
  // goes in. Done after the insert, the erase would take the new type away too.
  std::erase_if(*headers, [](const auto& h) { return h.first == "Content-Type"; });
  headers->insert(headers->end(), headers_with_type.begin(), headers_with_type.end());
  http::HttpRequest request =
      platform_http_request(client, "POST", path, std::move(*headers), body);
  auto response = http::send(request, kPlatformMaxAnswerBytes);
  wipe_headers(request.headers);
  if (!response) {
    if (response.error().kind == http::HttpErrorKind::body_too_large) {
      return std::unexpected(local_error("PLATFORM_READ_FAILED", true));
    }
    return std::unexpected(local_error(
        response.error().head_received ? "PLATFORM_READ_FAILED" : "PLATFORM_NETWORK_FAILED", true));
  }
  const int status = response->head.status;
  if (status >= 200 && status <= 299) return PlatformAnswer{status, std::move(response->body)};
  return std::unexpected(response_error_code(status, response->body));
}

// Sends at most twice. Failures without a status, such as a network error, return from the first
// test without a renewal. `body` is only a view and must stay valid through both sends, which can
// together take twice the client's timeout plus the renewal.
std::expected<PlatformAnswer, PlatformCallError> platform_json_call(const PlatformClient& client,
                                                                    std::string_view method,
                                                                    std::string_view path,
                                                                    std::string_view body) {
  auto first = platform_json_send(client, method, path, body);
  if (first || first.error().http_status != 401 || !client.refresh_credential) return first;
  if (auto renewed = client.refresh_credential(); !renewed) {
    return std::unexpected(std::move(renewed.error()));
  }
  // The credential store is read again inside this call, which is how the renewed credential gets
  // used; a second 401 goes back to the caller.
  return platform_json_send(client, method, path, body);
}

// The status is not inspected, so a 401 or 500 arrives as a successful open: the caller must check
// it before treating the stream as an answer, and no renewal happens here.
std::expected<http::StreamingResponse, PlatformCallError> platform_stream_post(
    const PlatformClient& client, std::string_view path, std::string_view body,
    std::chrono::milliseconds timeout, const std::atomic<bool>* cancel,
    const http::HeaderList& extra_headers) {
  if (!endpoint_usable(client)) return std::unexpected(local_error("PLATFORM_ENDPOINT_INVALID"));
  auto headers = platform_request(client, "POST", path, body);
  if (!headers) return std::unexpected(std::move(headers.error()));
  headers->insert(headers->end(), extra_headers.begin(), extra_headers.end());
  http::HttpRequest request =
      platform_http_request(client, "POST", path, std::move(*headers), body);
  // Replaces the client's general limit, which the request builder has just set.
  request.total_timeout = timeout;
  auto opened = http::open_streaming(request, http::send_streaming, cancel);
  wipe_headers(request.headers);
  // The cause held in `opened` is dropped, so the error alone does not tell the caller why the
  // open failed.
  if (!opened) return std::unexpected(local_error("PLATFORM_NETWORK_FAILED", true));
  return std::move(*opened);
}

// Callers cannot learn from this whether the row changed, so nothing may depend on the state
// having been stored.
void journal_set_state(const PlatformClient& client, std::string_view id,
                       PlatformRequestState state) {
  if (client.journal) (void)client.journal->set_platform_request_state(id, state);
}

}  // namespace lorvex::platform_client
