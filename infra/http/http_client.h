// A small blocking HTTP client over libcurl: one request, one response, on the calling thread.
//
// The client knows nothing about providers or policies: callers decide which address may be
// reached (see provider_agent.h) and hand the client a complete request. What it guarantees:
// - no request follows a redirect, reads a proxy from the environment, or speaks anything but
//   http and https;
// - the cancel flag, the head deadline, the idle limit and the total deadline are checked at
//   least every 100 milliseconds while the exchange runs, also while nothing arrives;
// - a streamed body is handed over piece by piece as it arrives, so memory does not grow with
//   the body unless the caller collects it;
// - failures are values that say in which phase they happened (before or after the head).
// libcurl is initialised once per process on first use; every curl handle is owned by RAII.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/helpers/ip_address.h"

namespace lorvex::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class HttpVersion : std::uint8_t {
  automatic,  // HTTP/2 when TLS negotiates it, else HTTP/1.1
  http1_1,    // HTTP/1.1 only
};

// Connections that requests may share. A request that names a pool takes up an idle connection
// of the pool to the same scheme, host, port and proxy instead of connecting anew, and leaves its
// connection there when the exchange ends cleanly; TLS sessions are kept for resumption too.
// Name resolution is not shared, so each request's own pins and resolution hold. A reused
// connection is not checked again by a request's `peer_filter`: every request that shares a
// pool must be under the same address rule. Safe to use from several threads at once; it lives
// as long as its last holder (a request in flight holds it).
class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The library's share handle, for the client itself; null when it could not be made (the
  // requests then connect on their own).
  void* share_handle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;               // sent in list order
  std::optional<std::string> body;  // absent: no request body
  // The proxy of this request ("http://host:port", "socks5h://host:port", ...). Absent: a direct
  // connection; environment and system proxy settings are never used either way.
  std::optional<std::string> proxy;
  // Names pinned to addresses, as "host:port:address[,address...]"; such names are not resolved.
  std::vector<std::string> resolve;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds total_timeout{0};  // the whole exchange; 0: no limit
  std::chrono::milliseconds head_timeout{0};   // from the start until the response head; 0: none
  std::chrono::milliseconds idle_timeout{0};   // longest silence while the body is read; 0: none
  const std::atomic<bool>* cancel = nullptr;   // the exchange ends once it reads true
  // When set, every socket the exchange opens (to the host, or to the proxy when one is used)
  // must lead to an address this admits; a refused address fails the connection
  // (`connect_failed`) before any byte is sent. Checked at connect time, so it also holds for
  // names pinned or resolved by the client itself.
  std::function<bool(const helpers::IpAddress&)> peer_filter;
  HttpVersion version = HttpVersion::automatic;
  // The pool whose connections this request may reuse and return to; absent: a connection of
  // its own, closed when the exchange ends.
  std::shared_ptr<ConnectionPool> pool;
};

struct ResponseHead {
  int status = 0;
  HeaderList headers;  // of the final response, names as sent

  // The first header of that name (ASCII case-insensitive), its value trimmed.
  std::optional<std::string> header(std::string_view name) const;
  // "Content-Length" when it is a plain decimal number.
  std::optional<std::uint64_t> content_length() const;
};

enum class HttpErrorKind : std::uint8_t {
  invalid_request,  // refused before sending: bad URL, scheme or option
  connect_failed,   // name resolution, connection, proxy or TLS set-up failed
  timed_out,        // the connect limit or the total deadline passed
  head_timeout,     // no response head within the head deadline
  idle_timeout,     // the body stalled longer than the idle limit
  cancelled,        // the cancel flag was seen
  stopped,          // the body callback asked to stop
  body_too_large,   // a collected body passed its limit
  transfer_failed,  // the exchange broke off: connection closed early, protocol error
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::transfer_failed;
  std::string message;         // English detail from the client library
  bool head_received = false;  // the failure happened while the body was read
};

struct StreamCallbacks {
  // Called once with the final response head. Answering false skips the body: the exchange
  // ends at once and successfully. Absent: the body is read.
  std::function<bool(const ResponseHead&)> on_head;
  // Called for every non-empty piece of the body; false stops with `stopped`.
  std::function<bool(std::string_view)> on_body;
};

// Runs the exchange and returns the response head once the body has been handed over whole
// (or skipped through `on_head`).
std::expected<ResponseHead, HttpError> send_streaming(const HttpRequest& request,
                                                      const StreamCallbacks& callbacks);

struct HttpResponse {
  ResponseHead head;
  std::string body;
};

// Runs the exchange and collects the body; more than `max_body_bytes` fails with
// `body_too_large` (an announced larger length fails before any body byte is read).
std::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                            std::uint64_t max_body_bytes);

// A short English name of the kind, for messages.
std::string_view http_error_kind_name(HttpErrorKind kind);

// "<status> <standard reason phrase>" ("404 Not Found"); the number alone for a status without
// a registered phrase.
std::string http_status_text(int status);

}  // namespace lorvex::http
