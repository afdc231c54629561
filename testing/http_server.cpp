// The loopback test server. Each connection thread owns its socket: only it reads, writes and
// closes it; the destructor merely shuts the sockets down so that blocked reads and writes
// return, then joins. Waits use short poll slices so a stop is noticed within 50 ms.
#include "testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace lorvex::testing {
namespace {

// Bounds both the bytes buffered while a line has no end yet and the summed length of the request
// line and headers.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// Folds ASCII letters only, independent of the locale. Serves header names as well as values such
// as "chunked" and "close".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result is a view into the argument's storage, so it must be used or copied while that string
// lives.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      // Keeps the status line well formed for codes not listed: 418 becomes "HTTP/1.1 418 Status".
      return "Status";
  }
}

// `send` may accept part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has gone
// into an error return; a SIGPIPE would by default end the whole test program. On false, some of
// the bytes may already have left.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Buffered reading of one connection with stop-aware waits.
class Reader {
 public:
  // Owns neither argument: the descriptor is closed by serve_connection, and the flag belongs to
  // the server, whose destructor joins the thread using this reader.
  Reader(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}

  // More bytes into the buffer; false at end of stream, error or stop.
  bool fill() {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) continue;
      char tmp[16384];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(tmp, static_cast<std::size_t>(n));
      // Returns after one successful read, however short, so `line` and `take` call it in a loop.
      return true;
    }
    return false;
  }

  // A line ending in CRLF (returned without it), or nothing.
  std::optional<std::string> line() {
    for (;;) {
      auto at = buffer_.find("\r\n");
      if (at != std::string::npos) {
        // Bytes after the line end stay in the buffer; they may be the start of the body or of the
        // next request.
        std::string out = buffer_.substr(0, at);
        buffer_.erase(0, at + 2);
        return out;
      }
      if (buffer_.size() > kMaxHeadBytes || !fill()) return std::nullopt;
    }
  }

  // Nothing when the stream ends before `n` bytes have come. For 0 it returns an empty string
  // without reading.
  std::optional<std::string> take(std::size_t n) {
    while (buffer_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  bool empty() const { return buffer_.empty(); }

 private:
  int fd_;
  const std::atomic<bool>& stop_;
  std::string buffer_;
};

// `closed` means no request line arrived and the connection ends without an answer; `malformed`
// earns a 400 first.
enum class ReadResult { ok, closed, malformed };

// Expects a fresh `out`, as headers and chunks are appended to it. On `malformed` it may be partly
// filled.
ReadResult read_request(Reader& reader, int fd, RecordedRequest& out) {
  std::optional<std::string> first = reader.line();
  // Tolerate blank lines between requests.
  while (first && first->empty()) first = reader.line();
  if (!first) return ReadResult::closed;
  std::string_view line = *first;
  // The target is what lies between the first and the last space, so "GET /a b HTTP/1.1" yields
  // "/a b". With a single space both positions coincide and the line is rejected.
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return ReadResult::malformed;
  out.method = std::string(line.substr(0, sp1));
  out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t head_bytes = line.size();
  for (;;) {
    auto header = reader.line();
    if (!header) return ReadResult::malformed;
    if (header->empty()) break;
    // `line` limits what is buffered, not the sum of lines already taken, so many short headers
    // have to be counted here.
    head_bytes += header->size();
    if (head_bytes > kMaxHeadBytes) return ReadResult::malformed;
    auto colon = header->find(':');
    if (colon == std::string::npos) return ReadResult::malformed;
    out.headers.emplace_back(std::string(trim(std::string_view(*header).substr(0, colon))),
                             std::string(trim(std::string_view(*header).substr(colon + 1))));
  }
  // Such a client may hold its body back until it sees this interim reply, so it has to go out
  // before the body is read.
  if (auto expect = out.header("Expect"); expect && iequals(*expect, "100-continue")) {
    send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  auto te = out.header("Transfer-Encoding");
  // Checked before Content-Length, so chunked framing wins when both are present. With neither,
  // the body stays empty.
  if (te && iequals(*te, "chunked")) {
    for (;;) {
      auto size_line = reader.line();
      if (!size_line) return ReadResult::malformed;
      std::string_view hex = *size_line;
      // Drops a chunk extension: "1a;x=1" leaves "1a", which is 26 bytes.
      if (auto semi = hex.find(';'); semi != std::string_view::npos) hex = hex.substr(0, semi);
      hex = trim(hex);
      std::size_t size = 0;
      auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
      if (ec != std::errc() || p != hex.data() + hex.size()) return ReadResult::malformed;
      if (size == 0) {
        // Trailers up to the blank line.
        for (;;) {
          // Trailers are read but not recorded; left in the buffer, they would be taken for the
          // next request.
          auto trailer = reader.line();
          if (!trailer) return ReadResult::malformed;
          if (trailer->empty()) break;
        }
        break;
      }
      // The two extra bytes are the CRLF behind the chunk's data; they are consumed but not
      // appended to the body.
      auto data = reader.take(size + 2);
      if (!data) return ReadResult::malformed;
      out.body.append(*data, 0, size);
    }
  } else if (auto length = out.header("Content-Length")) {
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    // The whole value must be a number: "12x" stops early, and "" or "-1" do not parse at all.
    if (ec != std::errc() || p != length->data() + length->size()) return ReadResult::malformed;
    auto data = reader.take(n);
    if (!data) return ReadResult::malformed;
    out.body = std::move(*data);
  }
  return ReadResult::ok;
}

// Leaves out the closing blank line, so callers can still add the header that frames the body.
std::string head_text(int status, const HeaderList& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out;
}

}  // namespace

// The first match wins when a name is repeated. An absent header gives nothing, a header without a
// value gives an empty string.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Adds Content-Length itself, so one passed in `headers` would appear twice.
bool HttpResponseWriter::reply(int status, std::string_view body, const HeaderList& headers) {
  if (closed_ || head_sent_) return false;
  std::string text = head_text(status, headers);
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text.append(body);
  // Set before sending, so that even a failed send keeps serve_connection from adding its 500
  // reply.
  head_sent_ = true;
  delimited_ = true;
  complete_ = send_all(fd_, text);
  return complete_;
}

// A given length takes precedence over `chunked`. With neither, `delimited_` stays false and the
// body ends when serve_connection closes the connection.
bool HttpResponseWriter::send_head(int status, const HeaderList& headers,
                                   std::optional<std::size_t> content_length, bool chunked) {
  if (closed_ || head_sent_) return false;
  std::string text = head_text(status, headers);
  if (content_length) {
    text += "Content-Length: " + std::to_string(*content_length) + "\r\n";
    delimited_ = true;
    remaining_ = *content_length;
  } else if (chunked) {
    text += "Transfer-Encoding: chunked\r\n";
    chunked_ = true;
    delimited_ = true;
  } else {
    text += "Connection: close\r\n";
  }
  text += "\r\n";
  head_sent_ = true;
  // An empty body needs no `write`, which would otherwise be what marks the response complete.
  if (content_length && *content_length == 0) complete_ = true;
  return send_all(fd_, text);
}

bool HttpResponseWriter::write(std::string_view bytes) {
  if (closed_ || !head_sent_) return false;
  if (chunked_) {
    if (bytes.empty()) return true;  // an empty chunk would end the body
    char size[32];
    // The size goes out in hexadecimal: "hello" is framed as "5\r\nhello\r\n", and 26 bytes start
    // with "1a".
    auto [p, ec] = std::to_chars(size, size + sizeof size, bytes.size(), 16);
    std::string frame(size, p);
    frame += "\r\n";
    frame.append(bytes);
    frame += "\r\n";
    return send_all(fd_, frame);
  }
  if (!send_all(fd_, bytes)) return false;
  if (delimited_) {
    // The minimum keeps the unsigned count from wrapping when a handler writes more than it
    // announced: 3 remaining and 5 written gives 0. Writing less leaves the response incomplete,
    // and the connection is closed after the handler.
    remaining_ -= std::min(remaining_, bytes.size());
    if (remaining_ == 0) complete_ = true;
  }
  return true;
}

// Sends the zero-size chunk that ends a chunked body. A handler that leaves this out gets its
// connection closed, so the client sees a truncated body.
bool HttpResponseWriter::finish() {
  if (closed_ || !chunked_) return false;
  complete_ = send_all(fd_, "0\r\n\r\n");
  return complete_;
}

// Changes no framing flags, so a response made purely of raw bytes ends with the connection being
// closed.
bool HttpResponseWriter::write_raw(std::string_view bytes) {
  if (closed_) return false;
  head_sent_ = true;
  return send_all(fd_, bytes);
}

// True after the full duration, false as soon as the server is stopping, which tells a handler to
// give up.
bool HttpResponseWriter::pause(std::chrono::milliseconds duration) {
  return server_.wait_stop(duration);
}

// Shuts down but does not close: the descriptor is still listed in `open_fds_`, and its number
// must not be reused before serve_connection has removed it.
void HttpResponseWriter::close_connection() {
  if (closed_) return;
  ::shutdown(fd_, SHUT_RDWR);
  closed_ = true;
}

HttpServer::HttpServer(HttpHandler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("test server: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system pick a free one; `getsockname` below finds out which.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    // A constructor that throws gets no destructor call, hence the explicit close before this.
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket already listens and the port is known.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  {
    // Flag and shutdowns share one locked section with the check in accept_loop: a new connection
    // is either listed and shut down here, or its acceptor sees the stop and closes it.
    std::lock_guard lock(mutex_);
    stop_.store(true);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  // Joined before the threads are collected, so none can be added afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Moved out so that joining happens without the lock; connection threads need it to leave
    // `open_fds_`, and holding it would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
}

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Counts requests read in full, including one whose handler is still running; malformed ones are
// left out.
std::size_t HttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t HttpServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// A request already being handled keeps its own copy of the old handler; the next one, even on an
// open connection, gets the new.
void HttpServer::set_handler(HttpHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

HttpHandler HttpServer::fixed(int status, std::string body, HeaderList headers) {
  return [status, body = std::move(body), headers = std::move(headers)](
             const RecordedRequest&, HttpResponseWriter& w) { w.reply(status, body, headers); };
}

bool HttpServer::wait_stop(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wake-ups and a stop set before the wait began. The lock is
  // released while waiting, so other connections go on.
  return !stop_cv_.wait_for(lock, duration, [this] { return stop_.load(); });
}

void HttpServer::accept_loop() {
  while (!stopping()) {
    pollfd p{listen_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Without TCP_NODELAY, small separate writes such as a head and its chunks could be held back
    // and merged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    if (stopping()) {
      ::close(fd);
      break;
    }
    std::size_t number = ++connections_;
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd, number] { serve_connection(fd, number); });
  }
}

void HttpServer::serve_connection(int fd, std::size_t number) {
  // One reader for the whole connection, because its buffer may already hold the beginning of the
  // next request.
  Reader reader(fd, stop_);
  while (!stopping()) {
    RecordedRequest request;
    ReadResult read = read_request(reader, fd, request);
    if (read == ReadResult::closed) break;
    if (read == ReadResult::malformed) {
      send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    request.connection = number;
    HttpHandler handler;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so a test can see the request while its handler is still
      // blocked.
      requests_.push_back(request);
      // Copied so the handler runs unlocked; `pause` takes the same mutex and would deadlock
      // otherwise.
      handler = handler_;
    }
    HttpResponseWriter writer(*this, fd);
    if (handler) handler(request, writer);
    if (writer.closed_) break;
    if (!writer.head_sent_) writer.reply(500, "no reply from the test handler");
    // The connection can carry another response only if the client can tell where this one ended.
    if (!writer.delimited_ || !writer.complete_) break;
    if (auto c = request.header("Connection"); c && iequals(*c, "close")) break;
  }
  {
    std::lock_guard lock(mutex_);
    // Delisted before closing: afterwards the system may give the number to another socket, which
    // the destructor would then shut down.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }
  ::close(fd);
}

}  // namespace lorvex::testing
