// A small HTTP/1.1 server for tests of the network clients.
//
// It listens on 127.0.0.1 on an ephemeral port and serves each connection on a thread of its
// own with the handler the test gives. A handler sees the parsed request (method, target,
// headers, body) and answers through a `HttpResponseWriter`: a whole reply at once, or a head
// followed by body pieces (chunked or raw), with pauses in between, and it may drop the
// connection in the middle of a body. Every request is recorded before its handler runs, so a
// test can count requests and read their headers and bodies afterwards.
//
// Invariants: the server only ever binds the loopback address; the destructor stops accepting,
// wakes every paused handler and joins every thread before it returns; the handler may be
// called from several connection threads at once (it must synchronise what it shares).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace lorvex::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;          // as sent: path and query
  HeaderList headers;          // in arrival order, names as sent
  std::string body;            // de-chunked when the client sent it chunked
  std::size_t connection = 0;  // 1-based number of the connection it arrived on

  // The first header of that name (ASCII case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpServer;

// One reply in progress on one connection.
class HttpResponseWriter {
 public:
  // A whole reply: status line, the headers, "Content-Length" and the body.
  bool reply(int status, std::string_view body, const HeaderList& headers = {});
  // The head of a reply whose body follows through `write`. With `content_length` the header
  // is sent and the body must be written raw; with `chunked` the body is sent in chunked
  // transfer encoding (each `write` is one chunk, `finish` sends the last chunk); with neither
  // the body ends when the connection closes.
  bool send_head(int status, const HeaderList& headers = {},
                 std::optional<std::size_t> content_length = std::nullopt, bool chunked = false);
  // Body bytes (one chunk when the reply is chunked); false once the peer has gone.
  bool write(std::string_view bytes);
  // The terminating chunk of a chunked reply.
  bool finish();
  // Raw bytes on the socket, for malformed replies.
  bool write_raw(std::string_view bytes);
  // Pauses; returns early (false) when the server is stopping.
  bool pause(std::chrono::milliseconds duration);
  // Closes the connection at once (for example in the middle of a body).
  void close_connection();

 private:
  friend class HttpServer;
  HttpResponseWriter(HttpServer& server, int fd) : server_(server), fd_(fd) {}
  HttpServer& server_;
  int fd_;
  bool chunked_ = false;
  bool head_sent_ = false;
  bool closed_ = false;
  bool delimited_ = false;     // the reply's end is known to the client without closing
  bool complete_ = false;      // a delimited reply was written whole
  std::size_t remaining_ = 0;  // body bytes still owed under a Content-Length
};

using HttpHandler = std::function<void(const RecordedRequest&, HttpResponseWriter&)>;

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;

  std::size_t request_count() const;
  std::size_t connection_count() const;
  std::vector<RecordedRequest> requests() const;
  // Replaces the handler for the requests that arrive from now on.
  void set_handler(HttpHandler handler);

  // A handler that answers every request with the same status, body and headers.
  static HttpHandler fixed(int status, std::string body, HeaderList headers = {});

 private:
  friend class HttpResponseWriter;
  void accept_loop();
  void serve_connection(int fd, std::size_t number);
  bool stopping() const { return stop_.load(); }
  bool wait_stop(std::chrono::milliseconds duration);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;  // guards handler_, requests_, connections_, threads_
  std::condition_variable stop_cv_;
  HttpHandler handler_;
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;
  std::vector<std::thread> threads_;
  std::vector<int> open_fds_;
  std::thread acceptor_;
};

}  // namespace lorvex::testing
