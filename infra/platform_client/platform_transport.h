// The way the remote wiki, editor, template and collaboration code talks to the maker's platform:
// one checked and signed request routine (`send_wiki_request`) and the transport built on it
// (JSON requests with the platform's answer envelope, event streams, password login and token
// refresh), every failure a `RemoteErrorCode`.
//
// One transport is built at start-up and shared by every remote call; it keeps no mutable state.
// It has two HTTP clients: the request client (used for JSON, login and refresh, with an overall
// time limit) and the stream client (event streams, no overall limit). Credential header values
// are checked before anything is sent; nothing here logs or retries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "infra/http/body_stream.h"
#include "infra/platform_client/platform_credential.h"
#include "infra/platform_client/remote_error.h"

namespace lorvex::platform_client {

inline constexpr std::string_view kWikiPathPrefix = "/api/v1/lorvex/wiki/";
inline constexpr std::uint64_t kWikiMaxRequestBytes = 50331648;    // 48 MiB
inline constexpr std::uint64_t kTransportMaxBodyBytes = 67108864;  // 64 MiB
inline constexpr std::size_t kErrorBodyMaxBytes = 65536;
inline constexpr std::chrono::seconds kEventStreamIdle{45};

struct RemoteRequest {
  std::string method;  // sent exactly as written
  std::string path;    // begins with "/", query included
  std::optional<std::string> body;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> identity_binding;  // 64 hex digits naming the account identity
};

// The connection settings of one of the transport's HTTP clients.
struct PlatformHttpClient {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds total_timeout{0};  // 0: none
  http::SendFunction send = http::send_streaming;
};

// Checks the endpoint (`normalize_platform_endpoint`), the path (under "/api/v1/lorvex/wiki/"),
// the body size (48 MiB) and the method token, then sends with Accept, X-Lang and
// Accept-Language, the per-path time-outs (ai/clean and ai/editor/image 180 s, url-import 90 s),
// Content-Type and the body, Idempotency-Key and X-Lorvex-Identity-Binding, and the credential
// (a bearer token, or the API key with its signature). Any answer is returned with its body
// still to be read. INVALID_INPUT for a refused request, INTEGRITY_FAILURE for a clock before
// 1970, NETWORK_UNAVAILABLE when sending failed.
std::expected<http::StreamingResponse, RemoteErrorCode> send_wiki_request(
    const PlatformHttpClient& client, std::string_view endpoint,
    const PlatformCredential& credential, const RemoteRequest& request, std::string_view accept);

// A read of the byte reader of an event stream.
struct StreamReadError {
  enum class Kind : std::uint8_t {
    timed_out,       // "stream idle": no chunk within the idle time; a later read waits again
    unexpected_end,  // "stream reader stopped": the reading thread ended without an end mark
    failed,          // the body's own read failure
  };
  Kind kind = Kind::failed;
  std::string message;
};

// The consumer's side of a platform event stream: bytes of the body in order, 0 at its end.
// Used from one thread at a time; releasing it stops the stream's reading thread.
class ChannelByteReader {
 public:
  ChannelByteReader(http::BodyStream body, std::chrono::milliseconds idle_timeout)
      : body_(std::move(body)), idle_timeout_(idle_timeout) {}
  std::expected<std::size_t, StreamReadError> read(std::span<char> buffer);

 private:
  http::BodyStream body_;
  std::chrono::milliseconds idle_timeout_;
  std::string chunk_;
  std::size_t position_ = 0;
  bool finished_ = false;
};

struct EventStream {
  ChannelByteReader reader;
  int status = 0;
};

// The chunk sink of an error body: appends while the total stays within 65,536 bytes; a chunk
// that would pass it is dropped and stops the reading.
bool collect_error_body(std::string& collected, std::string_view chunk);

class PlatformTransport {
 public:
  PlatformTransport(PlatformHttpClient request_client, PlatformHttpClient stream_client,
                    std::chrono::milliseconds event_stream_idle = kEventStreamIdle)
      : request_client_(std::move(request_client)),
        stream_client_(std::move(stream_client)),
        event_stream_idle_(event_stream_idle) {}

  // The answer's JSON: with the envelope {code: 1000, data} on a 2xx answer its `data`; other
  // JSON on a 2xx answer whole; every failure mapped by business code, then by status.
  std::expected<nlohmann::json, RemoteErrorCode> request_json(std::string_view endpoint,
                                                              const PlatformCredential& credential,
                                                              const RemoteRequest& request) const;
  // A 2xx answer as an event stream (idle time 45 s per read); any other status is read as an
  // error body and mapped.
  std::expected<EventStream, RemoteErrorCode> request_event_stream(
      std::string_view endpoint, const PlatformCredential& credential,
      const RemoteRequest& request) const;
  // POST <endpoint>/auth/login: a jwt credential from the answer's data.token (and
  // data.refreshToken when there is one).
  std::expected<PlatformCredential, RemoteErrorCode> login_account(std::string_view endpoint,
                                                                   std::string_view account,
                                                                   std::string_view password) const;
  // POST <endpoint>/auth/refresh with X-Refresh-Token: the new jwt credential.
  std::expected<PlatformCredential, RemoteErrorCode> refresh_account_token(
      std::string_view endpoint, std::string_view refresh_token) const;

 private:
  PlatformHttpClient request_client_;
  PlatformHttpClient stream_client_;
  std::chrono::milliseconds event_stream_idle_;
};

// An answer body read whole: REQUEST_TOO_LARGE above 64 MiB (an announced larger length is
// refused unread), NETWORK_UNAVAILABLE when reading fails.
std::expected<std::string, RemoteErrorCode> read_transport_body(http::StreamingResponse& response);

}  // namespace lorvex::platform_client
