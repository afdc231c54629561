// The libcurl exchange behind `send_streaming` and `send`. One easy handle runs inside its own
// multi handle so that the calling thread regains control every 100 ms or sooner and can judge
// the cancel flag and the deadlines itself; curl's callbacks run on the calling thread too, so
// the transfer state needs no locking. Invariants: every handle and list is freed on every
// path (RAII); the request outlives the transfer, so curl may point into its body.
#include "infra/http/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <mutex>

#include "core/helpers/unicode_text.h"

// Test programs define this to send requests for fixed HTTPS hosts to a loopback server that
// presents a certificate of their own test authority (see testing/tls_front.h). Nothing else
// defines it, so in the programs users run the reference is null and never called.
extern "C" __attribute__((weak)) void lorvex_test_route_transfer(void* curl_easy, const char* url);

namespace lorvex::http {
namespace {

using Clock = std::chrono::steady_clock;

// Upper bound of a single wait in the loop of `send_streaming`; a nearer deadline shortens the
// wait, and nothing lengthens it.
constexpr std::chrono::milliseconds kPollSlice{100};

// Called by the pool constructor and by `send_streaming`, since either may be the first to use
// curl. `call_once` also makes a second thread wait until the first has finished the
// initialisation.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderSlist = std::unique_ptr<curl_slist, ListDeleter>;

// Keeps the easy handle attached to the multi handle for as long as the transfer runs.
class Attachment {
 public:
  // `added_` records whether the multi handle took the easy one, so the destructor detaches only
  // what was really attached.
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    added_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
  }
  ~Attachment() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  bool added() const { return added_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool added_ = false;
};

// Adds a copy of the line to the list. curl returns null on failure and leaves the old list
// intact, so `list` still owns it. On success the result is the head of the whole list, usually
// the very pointer already held; it must be released before `reset`, or `reset` would free the
// list it is about to keep.
bool append(HeaderSlist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

// The size test must come first: the three-iterator `std::equal` reads as many characters of `b`
// as `a` has. Only ASCII letters are folded.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return helpers::ascii_lower(x) == helpers::ascii_lower(y);
         });
}

// Returns a view into the caller's text, so the result lives no longer than that text. CR and LF
// are cut at the end only, which is enough to turn the bare "\r\n" that closes a header block into
// an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// State that the curl callbacks write and `send_streaming` reads. A callback can only abort by
// returning a wrong count, which curl reports as one and the same write error; `skip_body`,
// `stopped` and `cancelled` keep the real reason apart. `request` and `callbacks` are borrowed
// from the caller for the length of the exchange.
struct Transfer {
  const HttpRequest* request = nullptr;
  const StreamCallbacks* callbacks = nullptr;
  ResponseHead head;
  bool head_done = false;
  bool skip_body = false;
  bool stopped = false;
  bool cancelled = false;
  // Start of the current silence. It is first set when the head ends, and the idle check runs only
  // after `head_done`, so the default value is not compared with anything.
  Clock::time_point last_body{};
};

// Relaxed order is enough because the flag alone matters; no other data is read on the strength of
// it.
bool cancel_set(const HttpRequest& request) {
  return request.cancel != nullptr && request.cancel->load(std::memory_order_relaxed);
}

// curl calls this once per header line, including the status line and the blank line that ends a
// block. The text is not null-terminated, hence the view with an explicit length. Returning
// anything other than `n` aborts the transfer, so lines that are ignored still return `n`.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (t.head_done) return n;  // trailers of a chunked body
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim 1xx answer is replaced by the next one.
    t.head.headers.clear();
    // Reset first, so that a code that cannot be read leaves 0 rather than the status of an
    // earlier block. In "HTTP/1.1 404 Not Found" the space is at index 8 and the three characters
    // from index 9 give 404. "HTTP/2 200" works the same way from index 7. A status of 0 is below
    // 200, so the blank line after it does not complete the head.
    t.head.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      int status = 0;
      auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
      if (ec == std::errc() && p == code.data() + code.size()) t.head.status = status;
    }
    return n;
  }
  std::string_view content = trim(line);
  if (content.empty()) {
    // 101 is below 200 but is a final answer: the connection changes protocol and no further head
    // follows. For the others, such as 100 or 103, the next status line starts a fresh block.
    if (t.head.status < 200 && t.head.status != 101) return n;  // an interim answer ended
    t.head_done = true;
    // The idle limit counts from the end of the head, so a server that sends a head and then
    // nothing is caught as well.
    t.last_body = Clock::now();
    if (t.callbacks->on_head && !t.callbacks->on_head(t.head)) {
      t.skip_body = true;
      return 0;  // ends the transfer
    }
    return n;
  }
  // Tests `line`, because `content` has already lost the leading blank that marks a continuation.
  // "X-A: one" followed by "\ttwo" is stored as "one two".
  if ((line.front() == ' ' || line.front() == '\t') && !t.head.headers.empty()) {
    // An obsolete folded continuation of the previous header.
    t.head.headers.back().second += " ";
    t.head.headers.back().second += std::string(content);
    return n;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return n;
  // Repeated names stay separate entries in order of arrival; nothing is merged here.
  t.head.headers.emplace_back(std::string(trim(content.substr(0, colon))),
                              std::string(trim(content.substr(colon + 1))));
  return n;
}

// Passes body bytes straight to the caller's `on_body`. The view is valid only during that call,
// since the buffer belongs to curl. Without an `on_body` the bytes are read and discarded.
size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.last_body = Clock::now();
  // Checked here as well as in the loop, because one `curl_multi_perform` call may deliver many
  // pieces before the loop gets control back.
  if (cancel_set(*t.request)) {
    t.cancelled = true;
    return 0;
  }
  // curl may call with no bytes for an empty body. Here 0 equals the count offered, so it means
  // success, and `on_body` does not see an empty piece.
  if (n == 0) return 0;
  if (t.callbacks->on_body && !t.callbacks->on_body(std::string_view(data, n))) {
    t.stopped = true;
    return 0;
  }
  return n;
}

// Opens the socket only when the request's peer filter admits the address.
curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* address) {
  const auto& filter = *static_cast<const std::function<bool(const helpers::IpAddress&)>*>(user);
  // Stays empty for an address that is neither IPv4 nor IPv6 or is too short for its family; the
  // test below refuses an empty value just like a filtered address.
  std::optional<helpers::IpAddress> ip;
  if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    ip = helpers::IpAddress::from_v4(ntohl(in->sin_addr.s_addr));
  } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    std::array<std::uint16_t, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) {
      // Joins two bytes in network order into one 16-bit group: 0x20 and 0x01 give 0x2001.
      pieces[i] = static_cast<std::uint16_t>(in6->sin6_addr.s6_addr[2 * i] << 8 |
                                             in6->sin6_addr.s6_addr[2 * i + 1]);
    }
    ip = helpers::IpAddress::from_v6(pieces);
  }
  if (!ip || !filter(*ip)) return CURL_SOCKET_BAD;
  // `SOCK_CLOEXEC` keeps the socket from leaking into programs this process starts. A failed
  // `socket` returns -1, which is also the value of `CURL_SOCKET_BAD` here, so curl sees both
  // cases as a socket that could not be opened.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Copies `head_done` at the moment of failure, which is how the caller learns whether the head had
// arrived.
HttpError make_error(HttpErrorKind kind, std::string message, const Transfer& t) {
  return HttpError{kind, std::move(message), t.head_done};
}

// Reached only when no callback flag explains the failure. An address refused by the peer filter
// arrives here as a failed connection. Codes not listed, such as a receive error, count as a
// broken exchange.
HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
      return HttpErrorKind::invalid_request;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_PROXY:
      return HttpErrorKind::connect_failed;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timed_out;
    default:
      return HttpErrorKind::transfer_failed;
  }
}

// Checks the request and sets up the easy handle without sending anything. curl does not copy the
// two lists, the body, the error buffer or the callback data; it keeps pointers to them. That is
// why the caller passes in `headers`, `pins`, `errbuf` and `t`, and must keep them alive until the
// transfer ends.
std::expected<void, HttpError> configure(CURL* easy, const HttpRequest& request, Transfer& t,
                                         HeaderSlist& headers, HeaderSlist& pins, char* errbuf) {
  auto fail = [&](std::string_view what) {
    return std::unexpected(make_error(HttpErrorKind::invalid_request, std::string(what), t));
  };
  if (request.method.empty()) return fail("empty request method");
  // Only http and https leave the machine; curl's own protocol refusal also covers answers
  // it cannot read (HTTP/0.9), so the scheme is judged here.
  std::string_view url = request.url;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || !(iequals(url.substr(0, scheme_end), "http") ||
                                                iequals(url.substr(0, scheme_end), "https"))) {
    return fail("only http and https URLs are sent");
  }
  for (const auto& [name, value] : request.headers) {
    // A CR or LF would end the line early and turn the rest into a header of its own, and a colon
    // in the name would move the point where the value begins.
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return fail("header name or value not allowed: " + name);
    }
    // "Name;" is curl's way to send a header with an empty value.
    if (!append(headers, value.empty() ? name + ";" : name + ": " + value)) {
      return fail("out of memory");
    }
  }
  // A large body must not wait for a "100 Continue" the server may never send.
  if (request.body && !append(headers, "Expect:")) return fail("out of memory");
  // curl labels every POST as a form unless told otherwise; only the caller's type is sent.
  const bool typed = std::any_of(request.headers.begin(), request.headers.end(),
                                 [](const auto& h) { return iequals(h.first, "Content-Type"); });
  // A name with a colon and nothing after it removes curl's own header of that name, unlike the
  // "Name;" form above. A POST without a body is included because curl labels that one as well.
  if ((request.body || request.method == "POST") && !typed && !append(headers, "Content-Type:")) {
    return fail("out of memory");
  }
  for (const auto& pin : request.resolve) {
    if (!append(pins, pin)) return fail("out of memory");
  }

  bool ok = true;
  // After the first refused option the remaining calls are skipped and `ok` stays false, so one
  // test at the end covers them all. `curl_easy_setopt` is variadic and does not convert its
  // argument: numeric options must be passed as `long` or `curl_off_t`, hence the `1L` literals
  // and the casts.
  auto set = [&](CURLoption opt, auto value) {
    ok = ok && curl_easy_setopt(easy, opt, value) == CURLE_OK;
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy text disables every proxy, the environment's included.
  set(CURLOPT_PROXY, request.proxy ? request.proxy->c_str() : "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  // When unset, curl's default of no limit stays. When set, curl and the loop in `send_streaming`
  // both watch the limit, and whichever notices first yields `timed_out`.
  if (request.total_timeout.count() > 0) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  long version = CURL_HTTP_VERSION_2TLS;
  if (request.version == HttpVersion::http1_1) version = CURL_HTTP_VERSION_1_1;
  set(CURLOPT_HTTP_VERSION, version);
  if (headers) set(CURLOPT_HTTPHEADER, headers.get());
  if (pins) set(CURLOPT_RESOLVE, pins.get());
  if (request.pool && request.pool->share_handle() != nullptr) {
    set(CURLOPT_SHARE, request.pool->share_handle());
  }
  // curl gets the address of the request's own filter, not a copy. The `const_cast` only satisfies
  // the untyped option; `open_checked_socket` casts back to the same const type.
  if (request.peer_filter) {
    set(CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
    set(CURLOPT_OPENSOCKETDATA, const_cast<void*>(static_cast<const void*>(&request.peer_filter)));
  }
  set(CURLOPT_HEADERFUNCTION, &on_header_line);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &on_body_bytes);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));

  // HEAD needs `CURLOPT_NOBODY`, or curl would wait for a body that does not come.
  // `CURLOPT_CUSTOMREQUEST` replaces just the method word. A GET with a body takes that path too,
  // because setting post fields would otherwise turn it into a POST.
  if (request.method == "GET" && !request.body) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD" && !request.body) {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      set(CURLOPT_POST, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // The explicit size lets the body contain null bytes; without it curl would measure the text
    // with `strlen`. A POST without a body gets size 0 and an empty text, so that curl does not
    // try to read the body from its read callback.
    if (request.body || request.method == "POST") {
      const std::string* body = request.body ? &*request.body : nullptr;
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
      set(CURLOPT_POSTFIELDS, body != nullptr ? body->data() : "");
    }
  }
  if (!ok) return fail("the HTTP client refused an option");
  // Comes last so that the hook receives a fully configured handle and its own settings are not
  // overwritten.
  if (&lorvex_test_route_transfer != nullptr) lorvex_test_route_transfer(easy, request.url.c_str());
  return {};
}

}  // namespace

// The share handle keeps the connection cache and the TLS sessions; curl asks for the lock of
// one kind of data at a time, so one mutex per kind is enough.
struct ConnectionPool::Impl {
  // Null until the constructor has set every option; `configure` then leaves sharing out.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The access kind, shared or exclusive, is ignored: a plain mutex treats both as exclusive,
  // which is stricter but correct.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// The share is published in `impl_` only after all options succeeded, so a half-configured one is
// not handed to requests. curl keeps the address of the `Impl`, which stays the same because it
// lives on the heap.
ConnectionPool::ConnectionPool() : impl_(std::make_unique<Impl>()) {
  global_init_once();
  CURLSH* share = curl_share_init();
  if (share == nullptr) return;
  bool ok = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock) == CURLSHE_OK;
  ok = ok && curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock) == CURLSHE_OK;
  ok = ok && curl_share_setopt(share, CURLSHOPT_USERDATA, impl_.get()) == CURLSHE_OK;
  ok = ok && curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK;
  ok = ok && curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) {
    curl_share_cleanup(share);
    return;
  }
  impl_->share = share;
}

// The cleanup has to happen in the body, before `impl_` is destroyed, because curl still locks
// through the mutexes in it while it frees the share.
ConnectionPool::~ConnectionPool() {
  // No request uses the pool any more (each holds it while it runs), so the share is free.
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

void* ConnectionPool::share_handle() const { return impl_->share; }

// Returns a copy that does not depend on the head. A header that is present but empty gives an
// empty string, and an absent one gives no value.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return std::string(trim(v));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
  auto text = header("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  // The whole text must be consumed: "1024" passes, while "12abc" stops at the "a" and "12, 12" at
  // the comma. A number too large for 64 bits sets `ec`. All of these count as no length, and
  // `send` then relies on counting the bytes.
  if (ec != std::errc() || p != text->data() + text->size()) return std::nullopt;
  return n;
}

std::string_view http_error_kind_name(HttpErrorKind kind) {
  // There is no `default`, so a compiler that checks enum switches can point out a new kind
  // without a name. The return after the switch serves values outside the enum.
  switch (kind) {
    case HttpErrorKind::invalid_request:
      return "invalid request";
    case HttpErrorKind::connect_failed:
      return "connection failed";
    case HttpErrorKind::timed_out:
      return "timed out";
    case HttpErrorKind::head_timeout:
      return "no response head in time";
    case HttpErrorKind::idle_timeout:
      return "body stalled";
    case HttpErrorKind::cancelled:
      return "cancelled";
    case HttpErrorKind::stopped:
      return "stopped";
    case HttpErrorKind::body_too_large:
      return "body too large";
    case HttpErrorKind::transfer_failed:
      return "transfer failed";
  }
  return "unknown";
}

std::string http_status_text(int status) {
  // The registered phrases of RFC 9110 and its companions.
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
  };
  // A status that is not in the table, such as 599, comes back as just "599".
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return std::to_string(status) + " " + std::string(phrase);
  }
  return std::to_string(status);
}

std::expected<ResponseHead, HttpError> send_streaming(const HttpRequest& request,
                                                      const StreamCallbacks& callbacks) {
  global_init_once();
  Transfer t;
  t.request = &request;
  t.callbacks = &callbacks;
  // A request cancelled beforehand ends here, before any handle is made.
  if (cancel_set(request))
    return std::unexpected(make_error(HttpErrorKind::cancelled, "cancelled", t));

  // Destruction runs in reverse: `attached` detaches the transfer first, then the lists go, then
  // the multi and the easy handle. curl wants an easy handle removed from its multi before either
  // is cleaned up, so keep this order of declarations.
  EasyHandle easy(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  if (!easy || !multi) {
    return std::unexpected(
        make_error(HttpErrorKind::invalid_request, "cannot create a curl handle", t));
  }
  // Starts empty, so that an empty text after a failure means curl wrote no detail and the generic
  // text for the code is used instead.
  char errbuf[CURL_ERROR_SIZE] = {0};
  HeaderSlist headers;
  HeaderSlist pins;
  if (auto ok = configure(easy.get(), request, t, headers, pins, errbuf); !ok) {
    return std::unexpected(ok.error());
  }
  Attachment attached(multi.get(), easy.get());
  if (!attached.added()) {
    return std::unexpected(
        make_error(HttpErrorKind::invalid_request, "cannot start the transfer", t));
  }

  const auto start = Clock::now();
  // A limit of zero gives no deadline. Both deadlines count from the same `start`.
  const auto deadline_of = [&](std::chrono::milliseconds limit) {
    return limit.count() > 0 ? std::optional(start + limit) : std::nullopt;
  };
  const auto total_deadline = deadline_of(request.total_timeout);
  const auto head_deadline = deadline_of(request.head_timeout);

  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      return std::unexpected(make_error(HttpErrorKind::transfer_failed, "curl multi failure", t));
    }
    // Zero means the transfer has ended, well or badly; the result is fetched after the loop.
    // Leaving before the checks below means that an answer completed in this pass is not discarded
    // for a deadline that has just gone by.
    if (running == 0) break;
    if (cancel_set(request)) {
      return std::unexpected(make_error(HttpErrorKind::cancelled, "cancelled", t));
    }
    const auto now = Clock::now();
    if (total_deadline && now >= *total_deadline) {
      return std::unexpected(make_error(HttpErrorKind::timed_out, "total time limit passed", t));
    }
    // Collects the nearest deadline in force. The head deadline applies until the head is complete
    // and the idle deadline from then on, so at most one of them joins the total deadline.
    std::optional<Clock::time_point> next = total_deadline;
    if (!t.head_done && head_deadline) {
      if (now >= *head_deadline) {
        return std::unexpected(
            make_error(HttpErrorKind::head_timeout, "no response head in time", t));
      }
      next = next ? std::min(*next, *head_deadline) : *head_deadline;
    }
    if (t.head_done && request.idle_timeout.count() > 0) {
      // Moves on with each body piece: with the last bytes at 5 s and a limit of 2 s, the body
      // counts as stalled from 7 s.
      const auto idle_deadline = t.last_body + request.idle_timeout;
      if (now >= idle_deadline) {
        return std::unexpected(make_error(HttpErrorKind::idle_timeout, "body stalled", t));
      }
      next = next ? std::min(*next, idle_deadline) : idle_deadline;
    }
    auto wait = kPollSlice;
    if (next) {
      // The cast drops fractions, so 0.4 ms left would become 0 and the loop would spin until the
      // deadline; the added millisecond makes the wait end just after it. With 40.7 ms left the
      // wait is 41 ms, and with 250 ms left it is the 100 ms slice.
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*next - now) +
                                std::chrono::milliseconds(1));
    }
    // Returns early when a socket becomes ready or curl has a timer due. Unlike `curl_multi_wait`,
    // it also sleeps when there is no socket to watch yet.
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }

  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) code = msg->data.result;
  }
  // The flags are judged before `code`, because a callback that aborts leaves a write error there.
  // A skipped body is a success and returns the head.
  if (t.skip_body) return t.head;
  if (t.cancelled) return std::unexpected(make_error(HttpErrorKind::cancelled, "cancelled", t));
  if (t.stopped)
    return std::unexpected(make_error(HttpErrorKind::stopped, "stopped by the reader", t));
  if (code != CURLE_OK) {
    std::string message = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
    return std::unexpected(make_error(kind_of(code), std::move(message), t));
  }
  // curl can report success although no final head was recognised, for instance when the status
  // could not be read.
  if (!t.head_done) {
    return std::unexpected(make_error(HttpErrorKind::transfer_failed, "no response head", t));
  }
  return t.head;
}

// Collects the body through the two callbacks. When one of them refuses, `send_streaming` reports
// either success (from `on_head`) or `stopped` (from `on_body`), so `too_large` is tested before
// its result and replaces both.
std::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                            std::uint64_t max_body_bytes) {
  HttpResponse response;
  bool too_large = false;
  StreamCallbacks callbacks;
  callbacks.on_head = [&](const ResponseHead& head) {
    if (auto length = head.content_length(); length && *length > max_body_bytes) {
      too_large = true;
      return false;
    }
    return true;
  };
  callbacks.on_body = [&](std::string_view piece) {
    // The collected size does not exceed the limit, so the subtraction cannot wrap, whereas adding
    // the sizes could overflow with a very large limit. With a limit of 10 and 8 bytes held, a
    // piece of 2 still fits and a piece of 3 is refused whole.
    if (piece.size() > max_body_bytes - response.body.size()) {
      too_large = true;
      return false;
    }
    response.body.append(piece);
    return true;
  };
  auto head = send_streaming(request, callbacks);
  if (too_large) {
    return std::unexpected(
        HttpError{HttpErrorKind::body_too_large,
                  "response body exceeds " + std::to_string(max_body_bytes) + " bytes", true});
  }
  if (!head) return std::unexpected(head.error());
  response.head = std::move(*head);
  return response;
}

}  // namespace lorvex::http
