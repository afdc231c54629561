/*
 * Runs the desktop side of the phone sync protocol: bind_listener opens a window with a TCP and a
 * UDP socket, each served by its own counted, detached thread. The accept loop gives each
 * connection a thread, which reads one request, routes it to a pairing, code, sync or unpair
 * handler, and writes one answer. session_lock_ guards the window, the limiter and the replay
 * memory, devices_lock_ the registry, and each PairingSession has its own lock; none of them is
 * taken while another is held. In pairing, handle_pair waits on the session until confirm_pairing
 * or reject_pairing decides, whereas sync, unpair and LXMD2 discovery rest on a proof made with
 * the device's stored secret.
 */
#include "infra/mobile_sync/host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/base/utf8.h"
#include "core/helpers/ip_address.h"
#include "infra/common/atomic_file.h"
#include "infra/common/file_io.h"

namespace lorvex::mobile_sync {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A view, not a copy: the text behind it has to outlive each use of the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The random version-4 UUID of a temporary file name; nothing when no random bytes come.
std::optional<std::string> random_uuid_text() {
  std::array<std::uint8_t, 16> b{};
  if (!random_bytes(b)) return std::nullopt;
  // Bytes 6 and 8 carry the version and variant bits of the UUID format, so only their remaining
  // bits stay random: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

// Keeps the address without its port, so connections and datagrams from one machine compare equal
// as a peer. An IPv4 address fills only the first four bytes and leaves the rest as PeerAddress
// set them; other families give nothing.
std::optional<PeerAddress> peer_of(const sockaddr_storage& ss) {
  PeerAddress p;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    std::memcpy(p.bytes.data(), &in.sin_addr, 4);
    return p;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    p.v6 = true;
    std::memcpy(p.bytes.data(), &in6.sin6_addr, 16);
    return p;
  }
  return std::nullopt;
}

bool is_private_peer(const PeerAddress& p) {
  helpers::IpAddress ip;
  if (!p.v6) {
    ip = helpers::IpAddress::from_v4((std::uint32_t{p.bytes[0]} << 24) |
                                     (std::uint32_t{p.bytes[1]} << 16) |
                                     (std::uint32_t{p.bytes[2]} << 8) | p.bytes[3]);
  } else {
    std::array<std::uint16_t, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) {
      pieces[i] = static_cast<std::uint16_t>((p.bytes[2 * i] << 8) | p.bytes[2 * i + 1]);
    }
    ip = helpers::IpAddress::from_v6(pieces);
  }
  return helpers::is_private_or_local_address(ip);
}

// Splits the time for the socket option: 1500 ms becomes 1 s and 500000 µs. Zero would mean no
// timeout at all to the kernel, so callers have to pass at least 1 ms.
void set_timeout(int fd, int option, std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool set_blocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// send may take only part of the data, so the loop goes on from `done`. MSG_NOSIGNAL turns a
// connection closed by the peer into an error return instead of a SIGPIPE that would end the
// process. A send timeout also ends in false, perhaps with part of the data already sent.
bool write_all_fd(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads through one buffer, each read bounded by what is left of a deadline.
class DeadlineReader {
 public:
  explicit DeadlineReader(int fd) : fd_(fd) {}
  // Has to be set before the first read. A later call starts a new period for the same buffer, as
  // serve_connection does between reading the request and draining the rest.
  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
  // One byte; nothing at end of input, on error or at the deadline.
  std::optional<std::uint8_t> byte() {
    if (pos_ == len_ && !fill()) return std::nullopt;
    return buffer_[pos_++];
  }
  // Up to `want` bytes appended to `out`; false once no more can be read.
  bool read(std::string& out, std::size_t want) {
    // Uses up buffered bytes before asking the socket again. When it fails, `out` keeps what had
    // arrived, so the caller has to check the length.
    while (want > 0) {
      if (pos_ == len_ && !fill()) return false;
      const std::size_t take = std::min(want, len_ - pos_);
      out.append(reinterpret_cast<const char*>(buffer_.data() + pos_), take);
      pos_ += take;
      want -= take;
    }
    return true;
  }
  // Throws away input, counting what is already buffered, until `limit` is reached, the peer stops
  // sending or the deadline passes. Closing a TCP socket with unread input can reset the
  // connection and lose an answer still on its way, so this runs between the answer and the close.
  void discard(std::size_t limit) {
    std::size_t dropped = len_ - pos_;
    pos_ = len_;
    while (dropped < limit && fill()) {
      dropped += len_;
      pos_ = len_;
    }
  }

 private:
  // Call it only when the buffer is used up, since it overwrites the contents. The time left is
  // worked out afresh for each recv, so a peer that sends one byte at a time cannot stretch the
  // deadline.
  bool fill() {
    while (true) {
      const auto left = deadline_ - Clock::now();
      if (left <= 0ms) return false;
      // Rounding up matters: 0.4 ms cut down to 0 would switch the receive timeout off, and recv
      // could then block past the deadline.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
      set_timeout(fd_, SO_RCVTIMEO, std::max(ms, 1ms));
      const ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return true;
    }
  }
  int fd_;
  Clock::time_point deadline_;
  std::array<std::uint8_t, 8192> buffer_{};
  // The unread bytes are those from pos_ up to len_; when the two are equal the buffer is empty.
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Gives a listening descriptor that the caller owns, or -1 with nothing left open. Port 0 lets the
// kernel choose one, which bound_port then reads back.
int bind_tcp(const std::string& ipv4, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  // Lets a new window take the saved port again while connections of an earlier one still linger
  // in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Answers 0 on failure, which cannot be mistaken for a real port because a bound socket never has
// port 0.
std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

int bind_udp(const std::string& address, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  // The 150 ms receive timeout is what lets run_discovery look at the closed flag and the deadline
  // between datagrams. A socket that cannot have it is given up, since its thread could block in
  // recvfrom for good.
  timeval tv{0, 150000};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Ends the session whatever its state was and wakes a handle_pair that waits on it. It takes the
// session's lock itself, so the caller must not hold it. A null session is ignored, which suits
// sync windows that have none.
void close_session(const std::shared_ptr<PairingSession>& session) {
  if (!session) return;
  {
    std::lock_guard lock(session->lock);
    session->state = PairingState::Closed;
  }
  session->decision.notify_all();
}

// Gives nothing for a missing value or for any length other than 32, so a short value is never
// padded into a key.
std::optional<Key32> to_key(const std::optional<Bytes>& b) {
  if (!b || b->size() != 32) return std::nullopt;
  Key32 k{};
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

}  // namespace

PairingSession::~PairingSession() {
  wipe(private_key);
  if (pairing_key) wipe(*pairing_key);
  if (code_session) {
    wipe(code_session->mac_key);
    wipe(code_session->encryption_key);
  }
}

// Makes the key pair, the token and the code before anyone else can see the session. Those four
// stay unchanged afterwards, which is why other methods read them without the session's lock.
std::expected<std::shared_ptr<PairingSession>, HostError> create_pairing_session() {
  auto s = std::make_shared<PairingSession>();
  if (!random_bytes(s->private_key))
    return std::unexpected(HostError{AnswerCode::bad_request, "random_unavailable"});
  // The X25519 clamping: the low three bits and the top bit are cleared and the second highest is
  // set. A first byte of 0xFF becomes 0xF8, and a last byte of 0x00 becomes 0x40.
  s->private_key[0] &= 248;
  s->private_key[31] &= 127;
  s->private_key[31] |= 64;
  auto pub = x25519_public(s->private_key);
  if (!pub) return std::unexpected(HostError{AnswerCode::bad_request, "pair_key"});
  s->public_key = *pub;
  if (!random_bytes(s->token))
    return std::unexpected(HostError{AnswerCode::bad_request, "random_unavailable"});
  // A draw that pairing_code_from_draw turns down is replaced by four fresh random bytes. The
  // bytes are read with the highest first, so 00 00 01 02 is 258.
  while (true) {
    std::array<std::uint8_t, 4> draw{};
    if (!random_bytes(draw))
      return std::unexpected(HostError{AnswerCode::bad_request, "random_unavailable"});
    const std::uint32_t n = (std::uint32_t{draw[0]} << 24) | (std::uint32_t{draw[1]} << 16) |
                            (std::uint32_t{draw[2]} << 8) | draw[3];
    if (auto code = pairing_code_from_draw(n)) {
      s->code = *code;
      break;
    }
  }
  return s;
}

// The label keeps this key apart from the encryption key that build_sync_answer derives from the
// same secret. It checks the proofs of requests and signs discovery replies.
std::optional<Key32> derive_auth_key(const Key32& device_secret) {
  return hkdf_sha256({}, device_secret, label::auth);
}

// The message is label, device id, nonce, address, then the port with its high byte first: 8080 is
// sent as 1F 90. No lengths are written between the fields, so the parts must keep fixed sizes and
// this order; discovery_reply passes 36 bytes of id and a 16-byte nonce.
std::optional<Key32> discovery_reply_mac(const Key32& request_key,
                                         std::span<const std::uint8_t> device_id,
                                         std::span<const std::uint8_t> cnonce,
                                         std::span<const std::uint8_t> address,
                                         std::uint16_t port) {
  Bytes msg(label::discovery_reply.begin(), label::discovery_reply.end());
  msg.insert(msg.end(), device_id.begin(), device_id.end());
  msg.insert(msg.end(), cnonce.begin(), cnonce.end());
  msg.insert(msg.end(), address.begin(), address.end());
  msg.push_back(static_cast<std::uint8_t>(port >> 8));
  msg.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return hmac_sha256(request_key, msg);
}

std::vector<std::string> list_private_ipv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<std::array<std::uint8_t, 4>> found;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may list interfaces that have no address, so the pointer is checked before its
    // family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    std::array<std::uint8_t, 4> o{};
    std::memcpy(o.data(), &in->sin_addr, 4);
    found.push_back(o);
  }
  freeifaddrs(list);
  return rank_private_ipv4(found);
}

// ---- host object ----

struct MobileSyncHost::ThreadToken {
  // Keeps the host alive until the thread's count is given back. Members are destroyed after the
  // destructor body, so the lock and the condition variable used there still exist.
  std::shared_ptr<MobileSyncHost> host;
  ~ThreadToken() {
    {
      std::lock_guard lock(host->threads_lock_);
      host->running_threads_ -= 1;
    }
    host->threads_done_.notify_all();
  }
};

// Takes a registry that load() has already read and checked; it does no I/O and starts no thread.
MobileSyncHost::MobileSyncHost(std::filesystem::path path, DevicesFile file,
                               std::shared_ptr<common::SecretStorage> secrets,
                               std::shared_ptr<SyncPayloadProvider> provider, HostOptions options)
    : path_(std::move(path)),
      secrets_(std::move(secrets)),
      provider_(std::move(provider)),
      options_(std::move(options)),
      file_(std::move(file)) {}

MobileSyncHost::~MobileSyncHost() = default;

// A file that does not exist means an empty registry. One that cannot be examined, read or parsed
// is an error instead, because starting empty would let the next save replace the paired devices
// on disk.
std::expected<std::shared_ptr<MobileSyncHost>, HostError> MobileSyncHost::load(
    std::filesystem::path devices_file, std::shared_ptr<common::SecretStorage> secrets,
    std::shared_ptr<SyncPayloadProvider> provider, HostOptions options) {
  DevicesFile file;
  std::error_code ec;
  if (std::filesystem::exists(devices_file, ec)) {
    auto text = common::read_file(devices_file);
    if (!text) return std::unexpected(HostError{AnswerCode::bad_request, "device_store"});
    auto parsed = parse_devices_file(*text);
    if (!parsed) return std::unexpected(HostError{AnswerCode::bad_request, "device_store"});
    file = std::move(*parsed);
  } else if (ec) {
    return std::unexpected(HostError{AnswerCode::bad_request, "device_store"});
  }
  // The host has to live in a shared_ptr, since start_thread and bind_listener call
  // shared_from_this().
  return std::shared_ptr<MobileSyncHost>(
      new MobileSyncHost(std::move(devices_file), std::move(file), std::move(secrets),
                         std::move(provider), std::move(options)));
}

// Windows, code sessions and the limiter go by this clock, which the options can replace.
// DeadlineReader uses the real steady clock, so socket timeouts don't follow a replaced one.
Clock::time_point MobileSyncHost::steady_now() const {
  return options_.steady_now ? options_.steady_now() : Clock::now();
}

std::int64_t MobileSyncHost::unix_now() const {
  if (options_.unix_now) return options_.unix_now();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A system clock set before 1970 counts as 0, so no negative time gets into revisions or
  // timestamps.
  return s > 0 ? s : 0;
}

void MobileSyncHost::set_unpaired_callback(
    std::function<void(const std::string&, const std::string&)> cb) {
  std::lock_guard lock(callback_lock_);
  unpaired_ = std::move(cb);
}

// The caller holds devices_lock_, so file_ cannot change while it is written. The temporary name
// has a random part: for a path ending in devices.json it is devices.json.tmp- and a UUID. Without
// random bytes nothing is written and the result is false.
bool MobileSyncHost::save_locked() {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return false;
  auto uuid = random_uuid_text();
  if (!uuid) return false;
  const std::string temp = path_.stem().string() + ".json.tmp-" + *uuid;
  return common::write_file_atomic(path_, write_devices_file(file_), temp).has_value();
}

void MobileSyncHost::start_thread(std::function<void()> body) {
  {
    // Counted before the thread exists; otherwise wait_idle could see zero between the decision to
    // start and the start itself.
    std::lock_guard lock(threads_lock_);
    running_threads_ += 1;
  }
  // The token gives the count back when its last holder lets go, which also covers a std::thread
  // that fails to start.
  auto token = std::make_shared<ThreadToken>();
  token->host = shared_from_this();
  std::thread([token, body = std::move(body)]() mutable {
    body();
    body = nullptr;  // drop what the body holds before the token says we are done
  }).detach();
}

// True once no thread is left, false at the timeout. It closes nothing itself: while a window is
// open with a bound socket, that socket's thread keeps the count above zero, so close the window
// first.
bool MobileSyncHost::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(threads_lock_);
  return threads_done_.wait_for(lock, timeout, [&] { return running_threads_ == 0; });
}

// ---- windows ----

std::shared_ptr<PairingSession> MobileSyncHost::take_window_locked(
    std::shared_ptr<SyncWindow>& window) {
  // The caller holds session_lock_. Window and session leave the host together, and the closed
  // flag tells both socket loops to end. The session is returned rather than closed, so the caller
  // can choose whether a waiting phone is told that the window is gone, and can do so after
  // releasing session_lock_.
  window = std::move(window_);
  window_.reset();
  auto session = std::move(pairing_);
  pairing_.reset();
  if (window) window->closed.exchange(true);
  return session;
}

// For a window given up without a decision: a phone waiting in handle_pair gets window_closed.
void MobileSyncHost::close_window() {
  std::shared_ptr<SyncWindow> window;
  std::shared_ptr<PairingSession> session;
  {
    std::lock_guard lock(session_lock_);
    session = take_window_locked(window);
  }
  close_session(session);
}

// For a window whose pairing has been decided. The session is left alone, because marking it
// Closed here could overwrite Confirmed or Rejected before handle_pair has read it.
void MobileSyncHost::end_window() {
  std::shared_ptr<SyncWindow> window;
  std::lock_guard lock(session_lock_);
  take_window_locked(window);
}

// The way the request handlers get their window: it returns one only while it is open and before
// its deadline. An expired window is taken down on the spot, without waiting for the accept loop
// to notice.
std::shared_ptr<SyncWindow> MobileSyncHost::current_window() {
  std::shared_ptr<SyncWindow> stale;
  std::shared_ptr<PairingSession> session;
  {
    std::lock_guard lock(session_lock_);
    if (!window_) return nullptr;
    if (!window_->closed.load() && steady_now() < window_->deadline) return window_;
    session = take_window_locked(stale);
  }
  close_session(session);
  return nullptr;
}

std::shared_ptr<SyncWindow> MobileSyncHost::bind_listener(bool sync_window, const std::string& ipv4,
                                                          std::uint64_t seconds,
                                                          std::shared_ptr<PairingSession> pairing) {
  // The old window goes first, since its threads hold the ports that are bound below.
  close_window();
  std::optional<std::uint16_t> saved;
  {
    std::lock_guard lock(devices_lock_);
    saved = file_.lan_port;
  }
  int listener = -1;
  if (saved && *saved != 0) {
    // The old accept loop may sleep up to 150 ms before it sees the closed flag and releases the
    // port. Twenty attempts with 25 ms between them allow 475 ms for that.
    for (int attempt = 0; attempt < 20 && listener < 0; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(25ms);
      listener = bind_tcp(ipv4, *saved);
    }
  }
  // When the saved port stays taken, any free port will do; the pairing URI and the discovery
  // replies carry the port really in use.
  if (listener < 0) listener = bind_tcp(ipv4, 0);
  std::uint16_t port = listener >= 0 ? bound_port(listener) : 0;
  if (listener >= 0 && port == 0) {
    close(listener);
    listener = -1;
  }
  // A port that differs from the saved one is stored, so the next window tries it first and a
  // phone can find the host where it was before.
  if (listener >= 0 && (!saved || *saved != port)) {
    std::lock_guard lock(devices_lock_);
    file_.lan_port = port;
    (void)save_locked();  // the port still serves this window
  }
  int udp = -1;
  // Retried for the same reason as the listener: the previous discovery loop may still be inside
  // its 150 ms receive.
  for (int attempt = 0; attempt < 20 && udp < 0; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(25ms);
    udp = bind_udp(options_.discovery_address, options_.discovery_port);
  }
  if (udp >= 0) discovery_port_.store(bound_port(udp));

  auto window = std::make_shared<SyncWindow>();
  window->host_address = ipv4;
  window->deadline = steady_now() + std::chrono::seconds(seconds);
  window->pairing = pairing;
  window->port = port;
  window->sync_window = sync_window;
  // A window is returned even when a socket could not be bound, so the caller has to look at these
  // two flags to learn what works.
  window->listener_bound = listener >= 0;
  window->discovery_bound = udp >= 0;
  {
    // Published before the threads start. Handlers look the window up through current_window, and
    // a request served any earlier would be answered with window_closed.
    std::lock_guard lock(session_lock_);
    window_ = window;
    pairing_ = pairing;
  }
  // The descriptor now belongs to the thread: run_accept_loop closes the listener and
  // run_discovery the UDP socket.
  if (listener >= 0) {
    start_thread(
        [self = shared_from_this(), window, listener] { self->run_accept_loop(window, listener); });
  }
  if (udp >= 0) {
    start_thread([self = shared_from_this(), window, udp] { self->run_discovery(window, udp); });
  }
  return window;
}

// ---- listener ----

void MobileSyncHost::run_accept_loop(std::shared_ptr<SyncWindow> window, int listener) {
  // A blocking accept would not return until somebody connects, and neither the closed flag nor
  // the deadline would be seen. If the mode cannot be set, the loop is skipped and the window is
  // taken down at once.
  if (set_blocking(listener, false)) {
    while (!window->closed.load() && steady_now() < window->deadline) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      // Usually this just means that nobody is waiting. The pause keeps the loop from spinning and
      // is also the longest that an idle loop takes to notice a closed window.
      if (fd < 0) {
        std::this_thread::sleep_for(150ms);
        continue;
      }
      if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
        close(fd);
        std::this_thread::sleep_for(150ms);
        continue;
      }
      // fetch_add returns the count before this connection, so four are served at once and a fifth
      // is turned away. For an accepted one, serve_connection gives the slot back.
      if (window->active_connections.fetch_add(1) > 3) {
        window->active_connections.fetch_sub(1);
        if (set_blocking(fd, true)) {
          // The refusal is written on the accept thread itself, so new connections wait meanwhile;
          // the short send timeout and the one-second drain keep that wait small.
          set_timeout(fd, SO_SNDTIMEO, 1000ms);
          (void)write_all_fd(fd, host_response(200, code_answer_json(AnswerCode::rate_limited)));
          DeadlineReader reader(fd);
          reader.set_deadline(Clock::now() + 1s);
          reader.discard(65536);
        }
        close(fd);
        continue;
      }
      start_thread([self = shared_from_this(), window, fd] { self->serve_connection(window, fd); });
    }
  }
  std::shared_ptr<PairingSession> session;
  {
    window->closed.exchange(true);
    std::lock_guard lock(session_lock_);
    // Only this loop's own window is taken. By now bind_listener may have put a newer one in
    // place, or end_window may have emptied the slot after a decision, and then the session must
    // keep its state for handle_pair.
    if (window_ == window) {
      std::shared_ptr<SyncWindow> taken;
      session = take_window_locked(taken);
    }
  }
  close_session(session);
  close(listener);
}

// Serves one request on its own thread. The checks run from cheap to costly: framing (400),
// private address (403), the limiter, and only then the route. Nearly all protocol results,
// failures too, travel as HTTP 200 with a JSON answer.
void MobileSyncHost::serve_connection(std::shared_ptr<SyncWindow> window, int fd) {
  // Runs on each way out, so the descriptor is closed and the slot in active_connections given
  // back even after an early return.
  struct Done {
    SyncWindow& w;
    int fd;
    ~Done() {
      close(fd);
      w.active_connections.fetch_sub(1);
    }
  } done{*window, fd};

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
  auto peer = peer_of(ss);
  if (!peer) return;
  // The receive and send timeouts only have an effect on a blocking socket; in non-blocking mode
  // recv would fail at once instead of waiting.
  if (!set_blocking(fd, true)) return;
  timeval send_timeout{5, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0) return;

  DeadlineReader reader(fd);
  // One deadline of five seconds covers head and body together.
  reader.set_deadline(Clock::now() + 5s);
  std::string head;
  bool framed = false;
  while (true) {
    // Reading byte by byte stops right behind the blank line, and the start of the body stays in
    // the reader's buffer for the read below. The buffer keeps this from costing a system call per
    // byte.
    auto b = reader.byte();
    if (!b) break;
    head.push_back(static_cast<char>(*b));
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) {
      framed = true;
      break;
    }
    // Tested after the search for the blank line, so a head of kMaxHeadBytes + 1 bytes still
    // passes if that last byte completes it.
    if (head.size() > kMaxHeadBytes) break;
  }
  std::optional<RequestHead> request;
  // The four bytes of the closing blank line are cut off before parsing.
  if (framed) request = parse_request_head(std::string_view(head).substr(0, head.size() - 4));
  std::string body;
  bool ok = request.has_value();
  if (ok && request->content_length) {
    // A client that sent Expect: 100-continue may hold its body back until this line arrives, so
    // it has to go out before the read.
    if (request->expect_continue && *request->content_length != 0) {
      ok = write_all_fd(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (ok) {
      // One byte over the limit is enough to recognise an oversized body later, without reading
      // all that was announced. The minimum is taken in 64 bits, before the value is narrowed to
      // size_t.
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(*request->content_length, kMaxBodyBytes + 1));
      if (!reader.read(body, want)) {
        // A body cut short is dropped whole, so no handler gets to parse a truncated one.
        if (body.size() < want) body.clear();
      }
    }
  }

  std::string response;
  if (!ok) {
    response = host_response(400, "");
  } else if (!is_private_peer(*peer)) {
    response = host_response(403, "");
  } else {
    bool blocked = false;
    {
      // The limiter is shared with discovery and with the other connection threads, hence the
      // lock. It is held only for the lookup, as a route may wait for minutes.
      std::lock_guard lock(session_lock_);
      blocked = limiter_.is_blocked(*peer, steady_now());
    }
    if (blocked) {
      response = host_response(200, code_answer_json(AnswerCode::rate_limited));
    } else {
      // Starts as a failure, so an oversized body that skips the route still ends in bad_request
      // and a strike.
      std::expected<Bytes, AnswerCode> result = std::unexpected(AnswerCode::bad_request);
      if (body.size() <= kMaxBodyBytes) {
        if (request->method == "GET" && request->path == "/lxm/v1/ping") {
          response = host_response(200, R"({"v":1})");
        } else {
          result = route(request->method, request->path, *peer, body);
        }
      }
      // An empty response means that ping did not answer, so the result decides. Each error code
      // counts as a strike against the peer here, including window_closed and denied.
      if (response.empty()) {
        if (result) {
          response = host_response(200, data_answer_json(*result));
        } else {
          std::lock_guard lock(session_lock_);
          limiter_.record_strike(*peer, steady_now());
          response = host_response(200, code_answer_json(result.error()));
        }
      }
    }
  }
  (void)write_all_fd(fd, response);
  // Draining gets its own five seconds, because a long wait in handle_pair has used up the first
  // deadline.
  reader.set_deadline(Clock::now() + 5s);
  reader.discard(65536);
}

// Ping is handled by the caller, so only POST is left. The code handlers also get the peer,
// because a code session belongs to the address that opened it.
std::expected<Bytes, AnswerCode> MobileSyncHost::route(std::string_view method,
                                                       std::string_view path,
                                                       const PeerAddress& peer,
                                                       std::string_view body) {
  if (method != "POST") return std::unexpected(AnswerCode::bad_request);
  if (path == "/lxm/v1/pair") return handle_pair(body);
  if (path == "/lxm/v1/code/hello") return handle_code_hello(peer, body);
  if (path == "/lxm/v1/code/confirm") return handle_code_confirm(peer, body);
  if (path == "/lxm/v1/sync") return handle_sync(unix_now(), body);
  if (path == "/lxm/v1/unpair") return handle_unpair(unix_now(), body);
  return std::unexpected(AnswerCode::bad_request);
}

// ---- pairing ----

std::expected<PairPreview, AnswerCode> MobileSyncHost::register_pair_request(
    const SyncWindow& window, const PairRequest& request) {
  // Checks the request, then derives the keys while holding the session's lock from the test for
  // `pending` to its assignment. Two phones asking at once therefore cannot both register: the
  // second is denied.
  CheckedPairRequest checked;
  if (auto code = check_pair_request(request, checked)) return std::unexpected(*code);
  if (window.sync_window || !window.pairing) return std::unexpected(AnswerCode::window_closed);
  PairingSession& s = *window.pairing;
  std::lock_guard lock(s.lock);
  if (s.pending || s.state != PairingState::Waiting) return std::unexpected(AnswerCode::denied);
  auto shared = x25519_shared(s.private_key, checked.phone_key);
  if (!shared) return std::unexpected(AnswerCode::denied);
  // X25519 gives all zeros for certain low-order public keys whatever the private key is, so such
  // a result holds nothing secret and is refused.
  if (std::all_of(shared->begin(), shared->end(), [](std::uint8_t b) { return b == 0; })) {
    return std::unexpected(AnswerCode::bad_request);
  }
  // The token goes in as the salt, so a phone needs both the key agreement and the token from the
  // pairing URI to reach the same key.
  auto pairing_key = hkdf_sha256(s.token, *shared, label::pairing_key);
  wipe(*shared);
  if (!pairing_key) return std::unexpected(AnswerCode::denied);
  // Derived from the pairing key under its own label, so two sides get the same text only if they
  // also hold the same key.
  auto sas_bytes = hkdf_sha256({}, *pairing_key, label::sas);
  if (!sas_bytes) return std::unexpected(AnswerCode::denied);
  // Written only after each derivation has worked; a failure above leaves the session free for
  // another request.
  s.pending =
      PendingPairRequest{checked.device_id, checked.name, checked.platform, checked.phone_key};
  s.pairing_key = *pairing_key;
  s.sas = sas_from_bytes(*sas_bytes);
  return PairPreview{checked.device_id, checked.name, checked.platform, *s.sas};
}

// Reads without the session's lock, since none of these values change once the window is
// published.
std::optional<std::string> MobileSyncHost::build_pairing_uri(const SyncWindow& window) {
  if (!window.pairing) return std::nullopt;
  return mobile_sync::build_pairing_uri(window.host_address, window.port,
                                        window.pairing->public_key, window.pairing->token,
                                        provider_->desktop_name());
}

// Nothing until a phone has registered. The last field stays true while confirm_pairing is still
// working, because the state moves on only at its end.
std::optional<PairingStatus> MobileSyncHost::pairing_status(const SyncWindow& window) {
  if (!window.pairing) return std::nullopt;
  std::lock_guard lock(window.pairing->lock);
  if (!window.pairing->pending) return std::nullopt;
  return PairingStatus{window.pairing->pending->name, window.pairing->pending->platform,
                       window.pairing->sas.value_or(""),
                       window.pairing->state == PairingState::Waiting};
}

// Registers the phone, then keeps its connection open until the user decides, so the answer to
// this one request carries the sealed confirmation. The connection occupies one of the four slots
// all that time.
std::expected<Bytes, AnswerCode> MobileSyncHost::handle_pair(std::string_view body) {
  auto window = current_window();
  if (!window || window->sync_window) return std::unexpected(AnswerCode::window_closed);
  auto request = parse_pair_request(body);
  if (!request) return std::unexpected(AnswerCode::bad_request);
  if (auto r = register_pair_request(*window, *request); !r) return std::unexpected(r.error());
  auto session = window->pairing;
  if (!session) return std::unexpected(AnswerCode::window_closed);
  // At most 130 seconds, and never past the end of the window: with 40 seconds left in the window,
  // the wait is 40.
  const auto deadline = std::min(steady_now() + 130s, window->deadline);
  std::unique_lock lock(session->lock);
  while (true) {
    switch (session->state) {
      case PairingState::Waiting:
        if (steady_now() >= deadline) {
          // Closing the session makes later calls of confirm_pairing and reject_pairing fail
          // instead of deciding for a phone that has stopped waiting.
          session->state = PairingState::Closed;
          return std::unexpected(AnswerCode::window_closed);
        }
        // The wait releases the lock so that a decision can be written. The state is read again
        // after each wake-up, so a spurious one does no harm, and the 250 ms slices let the
        // deadline be checked on steady_now().
        session->decision.wait_for(lock, 250ms);
        break;
      case PairingState::Confirmed:
        if (!session->confirmation) return std::unexpected(AnswerCode::denied);
        // The confirmation is handed out once; anyone who looks at the session afterwards finds it
        // Closed.
        session->state = PairingState::Closed;
        return *session->confirmation;
      case PairingState::Rejected:
        session->state = PairingState::Closed;
        return std::unexpected(AnswerCode::denied);
      case PairingState::Closed:
        return std::unexpected(AnswerCode::window_closed);
    }
  }
}

// First half of the code exchange. Label, sid and the code are mapped to a group element g; the
// host answers y·g and computes k = y·ya. A phone that formed ya as x·g from the same code gets
// the same k as x·(y·g), while a different code leads to different keys and shows up only in the
// confirm step.
std::expected<Bytes, AnswerCode> MobileSyncHost::handle_code_hello(const PeerAddress& peer,
                                                                   std::string_view body) {
  auto window = current_window();
  if (!window || window->sync_window || !window->pairing) {
    return std::unexpected(AnswerCode::window_closed);
  }
  auto hello = parse_code_hello(body);
  if (!hello) return std::unexpected(AnswerCode::bad_request);
  if (hello->v != 1) return std::unexpected(AnswerCode::unsupported_version);
  auto sid = b64url_decode_exact(hello->sid, 16);
  auto ya = b64url_decode_exact(hello->ya, 32);
  if (!sid || !ya) return std::unexpected(AnswerCode::bad_request);
  auto y = ristretto_random_scalar();
  if (!y) return std::unexpected(AnswerCode::bad_request);
  auto ya_key = to_key(ya);
  // The identity must not get through: multiplied by any scalar it stays the identity, so k would
  // no longer depend on the code or on y.
  if (!ristretto_is_valid_non_identity(*ya)) return std::unexpected(AnswerCode::bad_request);
  PairingSession& s = *window->pairing;
  const std::span<const std::uint8_t> parts[] = {bytes_of(label::code_map), *sid, bytes_of(s.code)};
  const Key32 g = ristretto_hash_to_element(parts);
  auto yb = ristretto_mul(*y, g);
  auto k = ristretto_mul(*y, *ya_key);
  wipe(*y);
  if (!yb || !k) return std::unexpected(AnswerCode::bad_request);
  // sid, ya and yb, 16 + 32 + 32 = 80 bytes, salt the extraction, so the keys hold only for
  // exactly these messages. The phone has to join them in the same order.
  Bytes transcript = *sid;
  transcript.insert(transcript.end(), ya->begin(), ya->end());
  transcript.insert(transcript.end(), yb->begin(), yb->end());
  auto prk = hkdf_extract(transcript, *k);
  wipe(*k);
  if (!prk) return std::unexpected(AnswerCode::bad_request);
  // Separate labels give one key for the phone's proof and another for sealing the answer.
  auto mac_key = hkdf_expand(*prk, label::code_mac);
  auto enc_key = hkdf_expand(*prk, label::code_encryption);
  wipe(*prk);
  if (!mac_key || !enc_key) return std::unexpected(AnswerCode::bad_request);
  const auto now = steady_now();
  // Taken only after the group arithmetic, to keep the lock short. The state is therefore judged
  // as it is now, not as it was when the request came in.
  std::lock_guard lock(s.lock);
  if (s.pending || s.state != PairingState::Waiting) return std::unexpected(AnswerCode::denied);
  // A running exchange blocks other peers but may be restarted by its own. If A says hello at
  // second 100, B is denied at 110 and accepted at 130, because the expiry itself no longer counts
  // as running.
  if (s.code_session && s.code_session->peer != peer && now < s.code_session->expires) {
    return std::unexpected(AnswerCode::denied);
  }
  s.code_session = CodeSession{now + 30s, *mac_key, *enc_key, peer};
  return Bytes(yb->begin(), yb->end());
}

// Second half of the code exchange: the phone proves that it reached the same keys and receives
// the pairing URI sealed under them. This does not pair it yet; it still has to send a pair
// request built from that URI.
std::expected<Bytes, AnswerCode> MobileSyncHost::handle_code_confirm(const PeerAddress& peer,
                                                                     std::string_view body) {
  auto window = current_window();
  if (!window || window->sync_window || !window->pairing) {
    return std::unexpected(AnswerCode::window_closed);
  }
  auto confirm = parse_code_confirm(body);
  if (!confirm) return std::unexpected(AnswerCode::bad_request);
  if (confirm->v != 1) return std::unexpected(AnswerCode::unsupported_version);
  auto mac = b64url_decode_exact(confirm->mac, 32);
  if (!mac) return std::unexpected(AnswerCode::bad_request);
  PairingSession& s = *window->pairing;
  CodeSession code;
  {
    std::lock_guard lock(s.lock);
    if (!s.code_session) return std::unexpected(AnswerCode::bad_request);
    if (s.code_session->peer != peer) return std::unexpected(AnswerCode::denied);
    // Taken out before the proof is checked, so each hello allows a single attempt. A request from
    // another peer is refused earlier and leaves the exchange in place.
    code = *s.code_session;
    s.code_session.reset();
  }
  if (steady_now() >= code.expires) return std::unexpected(AnswerCode::bad_request);
  auto expected = hmac_sha256(code.mac_key, bytes_of(label::phone_proof));
  if (!expected || !constant_time_equal(*expected, *mac)) {
    bool close_now = false;
    {
      std::lock_guard lock(s.lock);
      s.failed_code_confirmations += 1;
      // The fifth wrong proof in a session closes the window; the count runs across all peers. The
      // decision is carried out of the block because close_window takes the session's lock again.
      close_now = s.failed_code_confirmations > 4;
    }
    if (close_now) close_window();
    return std::unexpected(AnswerCode::code_mismatch);
  }
  auto uri = build_pairing_uri(*window);
  if (!uri) return std::unexpected(AnswerCode::window_closed);
  auto sealed = seal_message(code.encryption_key, bytes_of(label::code_answer), bytes_of(*uri));
  wipe(code.mac_key);
  wipe(code.encryption_key);
  if (!sealed) return std::unexpected(AnswerCode::bad_request);
  return *sealed;
}

// Carries out the user's consent: stores a new revision, seals a fresh device secret with the
// first payload, records the device, stores its secret and only then releases the answer to the
// waiting phone. The phone thus learns a secret only after the host has stored it.
std::expected<PairingConfirmation, HostError> MobileSyncHost::confirm_pairing(
    std::vector<SelectionEntry> selection) {
  std::shared_ptr<PairingSession> session;
  {
    std::lock_guard lock(session_lock_);
    session = pairing_;
  }
  if (!session) return std::unexpected(HostError{AnswerCode::window_closed, "no_window"});
  PendingPairRequest phone;
  Key32 pairing_key{};
  {
    std::lock_guard lock(session->lock);
    if (session->state != PairingState::Waiting || session->deciding) {
      return std::unexpected(HostError{AnswerCode::denied, "pairing_already_decided"});
    }
    if (!session->pending) {
      return std::unexpected(HostError{AnswerCode::window_closed, "no_phone_key"});
    }
    if (!session->pairing_key) {
      return std::unexpected(HostError{AnswerCode::window_closed, "no_pair_key"});
    }
    phone = *session->pending;
    pairing_key = *session->pairing_key;
    // Marks the session as taken while its lock is released for the slow work below, so a second
    // confirm or a reject is refused meanwhile.
    session->deciding = true;
  }
  // Clears the mark on each failing return, so the user can try again; success sets `keep` and
  // clears the mark itself.
  struct Undecide {
    PairingSession& s;
    bool keep = false;
    ~Undecide() {
      if (keep) return;
      std::lock_guard lock(s.lock);
      s.deciding = false;
    }
  } undecide{*session};
  // Declared after the array it covers, so it is destroyed first and wipes memory that still
  // exists. This covers each way out of the function.
  struct Wiper {
    std::span<std::uint8_t> bytes;
    ~Wiper() { wipe(bytes); }
  };
  Key32 secret{};
  Wiper wipe_secret{secret};
  Wiper wipe_key{pairing_key};
  if (!random_bytes(secret)) {
    return std::unexpected(HostError{AnswerCode::bad_request, "random_unavailable"});
  }
  const std::int64_t now = unix_now();
  std::uint64_t revision = 0;
  {
    // The revision is on disk before a payload carries it. The lock is released again before the
    // provider is called.
    std::lock_guard lock(devices_lock_);
    file_.revision = next_revision(file_.revision, now);
    revision = file_.revision;
    if (!save_locked()) return std::unexpected(HostError{AnswerCode::bad_request, "device_store"});
  }
  auto payload = provider_->build_sync_payload(selection, revision, format_sync_timestamp(now));
  if (!payload) {
    return std::unexpected(HostError{AnswerCode::bad_request, "payload_unavailable"});
  }
  std::string secret_text = b64url(secret);
  std::string plaintext = "{\"deviceSecret\":\"" + secret_text + "\",\"payload\":" + *payload +
                          ",\"revision\":" + std::to_string(revision) + "}";
  // Both public keys and the label are authenticated with the message, so it opens only for this
  // pair of keys and only as a pairing answer.
  Bytes associated(session->public_key.begin(), session->public_key.end());
  associated.insert(associated.end(), phone.phone_key.begin(), phone.phone_key.end());
  associated.insert(associated.end(), label::pair_answer.begin(), label::pair_answer.end());
  auto sealed = seal_message(pairing_key, associated, bytes_of(plaintext));
  wipe(std::span(reinterpret_cast<std::uint8_t*>(plaintext.data()), plaintext.size()));
  if (!sealed) return std::unexpected(HostError{AnswerCode::bad_request, "pair_seal"});

  // The record first, then its secret; a secret that cannot be stored takes the record back.
  MobileDevice device{phone.device_id, phone.name, phone.platform, now, now, selection};
  // A phone that pairs again replaces its record; the old one is kept here to be put back if a
  // later step fails.
  std::optional<MobileDevice> previous;
  {
    std::lock_guard lock(devices_lock_);
    auto it = std::find_if(file_.devices.begin(), file_.devices.end(),
                           [&](const MobileDevice& d) { return d.device_id == device.device_id; });
    if (it != file_.devices.end()) {
      previous = *it;
      *it = device;
    } else {
      file_.devices.push_back(device);
    }
    if (!save_locked()) {
      // Still under the same lock, so the record that was just written is certain to be found.
      auto again =
          std::find_if(file_.devices.begin(), file_.devices.end(),
                       [&](const MobileDevice& d) { return d.device_id == device.device_id; });
      if (previous) {
        *again = *previous;
      } else {
        file_.devices.erase(again);
      }
      return std::unexpected(HostError{AnswerCode::bad_request, "device_store"});
    }
  }
  auto stored =
      secrets_->write_secret(common::kProviderSecretService,
                             std::string(kDeviceSecretPrefix) + phone.device_id, secret_text);
  wipe(std::span(reinterpret_cast<std::uint8_t*>(secret_text.data()), secret_text.size()));
  if (!stored) {
    // The lock was free while the secret was being stored, so the record is searched for again and
    // may be gone by now.
    std::lock_guard lock(devices_lock_);
    auto it = std::find_if(file_.devices.begin(), file_.devices.end(),
                           [&](const MobileDevice& d) { return d.device_id == device.device_id; });
    if (it != file_.devices.end()) {
      if (previous) {
        *it = *previous;
      } else {
        file_.devices.erase(it);
      }
      (void)save_locked();
    }
    return std::unexpected(HostError{AnswerCode::bad_request, "device_secret"});
  }
  {
    // Confirmation and state change together under the lock, so handle_pair cannot see Confirmed
    // without the bytes to send.
    std::lock_guard lock(session->lock);
    session->confirmation = *sealed;
    session->state = PairingState::Confirmed;
    session->deciding = false;
    undecide.keep = true;
  }
  session->decision.notify_all();
  // Reads the record back from the registry; it fails if the device was revoked in the meantime.
  auto recorded = find_device(device.device_id);
  if (!recorded) return std::unexpected(HostError{AnswerCode::bad_request, "device_store"});
  end_window();
  return PairingConfirmation{std::move(*recorded), std::move(*sealed)};
}

std::expected<void, HostError> MobileSyncHost::reject_pairing() {
  std::shared_ptr<PairingSession> session;
  {
    std::lock_guard lock(session_lock_);
    session = pairing_;
  }
  if (!session) return std::unexpected(HostError{AnswerCode::window_closed, "no_window"});
  {
    std::lock_guard lock(session->lock);
    // No phone needs to have registered: an empty session can be rejected too. One that
    // confirm_pairing is working on cannot.
    if (session->state != PairingState::Waiting || session->deciding) {
      return std::unexpected(HostError{AnswerCode::denied, "pairing_already_decided"});
    }
    session->state = PairingState::Rejected;
  }
  session->decision.notify_all();
  end_window();
  return {};
}

// ---- signed requests ----

std::optional<Key32> MobileSyncHost::fetch_device_secret(const std::string& device_id) {
  // A failed read, a missing entry and a text that does not decode to 32 bytes all give nothing.
  // The stored text and the decoded bytes are wiped, so only the returned key is left, and the
  // caller has to wipe that.
  auto stored = secrets_->read_secret(common::kProviderSecretService,
                                      std::string(kDeviceSecretPrefix) + device_id);
  if (!stored || !*stored) return std::nullopt;
  auto bytes = b64url_decode_exact(**stored, 32);
  wipe(std::span(reinterpret_cast<std::uint8_t*>((*stored)->data()), (*stored)->size()));
  auto key = to_key(bytes);
  if (bytes) wipe(*bytes);
  return key;
}

// The common check behind sync, unpair and LXMD2 discovery: known device, fresh time, unused
// nonce, valid tag. On success the caller gets the device secret and must wipe it. A wrong tag and
// a missing secret answer device_unknown, just like an unregistered id.
std::expected<MobileSyncHost::Authenticated, AnswerCode> MobileSyncHost::check_device_proof(
    const std::string& device_id, std::int64_t ts, const std::optional<Bytes>& nonce,
    const std::optional<Bytes>& tag, std::string_view proof_label, std::int64_t now) {
  auto device = find_device(device_id);
  if (!device) return std::unexpected(AnswerCode::device_unknown);
  if (!is_fresh(now, ts)) return std::unexpected(AnswerCode::stale);
  if (!nonce || nonce->size() != 16 || !tag || tag->size() != 32) {
    return std::unexpected(AnswerCode::bad_request);
  }
  ReplayMemory::Nonce n{};
  std::copy(nonce->begin(), nonce->end(), n.begin());
  {
    // An early look that spares reading the secret for a nonce already seen. It doesn't reserve
    // the nonce; that happens below.
    std::lock_guard lock(session_lock_);
    if (replay_.contains(device_id, n)) return std::unexpected(AnswerCode::replay);
  }
  auto secret = fetch_device_secret(device_id);
  if (!secret) return std::unexpected(AnswerCode::device_unknown);
  auto auth_key = derive_auth_key(*secret);
  if (!auth_key) return std::unexpected(AnswerCode::bad_request);
  // The label is part of the signed message, so a proof made for sync cannot be used to unpair.
  auto expected = hmac_sha256(*auth_key, request_proof_message(proof_label, device_id, ts, n));
  wipe(*auth_key);
  if (!expected || !constant_time_equal(*expected, *tag)) {
    wipe(*secret);
    return std::unexpected(AnswerCode::device_unknown);
  }
  {
    std::lock_guard lock(session_lock_);
    // Remembered only after the tag has verified, so requests without a valid proof leave no
    // entry. If the same request arrives twice at once, both may pass the early look, but only one
    // is remembered and the other is a replay.
    if (!replay_.remember(device_id, n)) {
      wipe(*secret);
      return std::unexpected(AnswerCode::replay);
    }
  }
  return Authenticated{std::move(*device), *secret, n};
}

// The caller holds devices_lock_ and saves the file if the result is true. A null only_device
// means each device; otherwise the search ends at the first match.
bool MobileSyncHost::refresh_selections(std::span<const std::string> keys,
                                        const std::string* only_device) {
  bool appended = false;
  for (auto& d : file_.devices) {
    if (only_device != nullptr && d.device_id != *only_device) continue;
    if (top_up_selection(d.selection, keys)) appended = true;
    if (only_device != nullptr) break;
  }
  return appended;
}

// Verifies the proof, raises the revision, tops up the device's selection and seals the payload
// for this one request. The registry lock is taken in short stretches and never held while the
// provider runs, so the record is looked up again each time.
std::expected<Bytes, AnswerCode> MobileSyncHost::build_sync_answer(const SyncRequest& request,
                                                                   std::int64_t now) {
  if (request.v != 1) return std::unexpected(AnswerCode::unsupported_version);
  auto nonce = b64url_decode_exact(request.cnonce, 16);
  auto tag = b64url_decode_exact(request.mac, 32);
  auto auth = check_device_proof(request.device_id, request.ts, nonce, tag, label::sync, now);
  if (!auth) return std::unexpected(auth.error());
  struct Wiper {
    Key32& k;
    ~Wiper() { wipe(k); }
  } wipe_secret{auth->secret};
  std::uint64_t revision = 0;
  {
    std::lock_guard lock(devices_lock_);
    file_.revision = next_revision(file_.revision, now);
    revision = file_.revision;
    if (!save_locked()) return std::unexpected(AnswerCode::bad_request);
  }
  std::vector<std::string> keys;
  for (auto& item : provider_->list_shareable_items()) keys.push_back(std::move(item.key));
  // The copy from the proof check serves if the provider lists no items or the device has been
  // removed since.
  std::vector<SelectionEntry> selection = auth->device.selection;
  if (!keys.empty()) {
    std::lock_guard lock(devices_lock_);
    auto it = std::find_if(file_.devices.begin(), file_.devices.end(),
                           [&](const MobileDevice& d) { return d.device_id == request.device_id; });
    if (it != file_.devices.end()) {
      if (top_up_selection(it->selection, keys) && !save_locked()) {
        return std::unexpected(AnswerCode::bad_request);
      }
      // Takes the registry's current selection, which set_selection may have changed after the
      // proof check.
      selection = it->selection;
    }
  }
  auto payload = provider_->build_sync_payload(selection, revision, format_sync_timestamp(now));
  if (!payload) return std::unexpected(AnswerCode::bad_request);
  std::string plaintext =
      "{\"payload\":" + *payload + ",\"revision\":" + std::to_string(revision) + "}";
  auto enc_key = hkdf_sha256({}, auth->secret, label::encryption);
  if (!enc_key) return std::unexpected(AnswerCode::bad_request);
  // The request's nonce is the salt, so each request gets its own response key; the replay memory
  // keeps a nonce from being accepted twice.
  auto response_key = hkdf_sha256(auth->nonce, *enc_key, label::response);
  wipe(*enc_key);
  if (!response_key) return std::unexpected(AnswerCode::bad_request);
  auto sealed =
      seal_message(*response_key, sync_associated_data(request.device_id, request.ts, auth->nonce),
                   bytes_of(plaintext));
  wipe(*response_key);
  wipe(std::span(reinterpret_cast<std::uint8_t*>(plaintext.data()), plaintext.size()));
  if (!sealed) return std::unexpected(AnswerCode::bad_request);
  // The unpadded base64 length, rounded up: 100 bytes give 402 / 3 = 134 characters. The largest
  // sealed answer that passes is 196584 bytes, exactly 262112 characters; one byte more gives
  // 262114 and is refused.
  if ((sealed->size() * 4 + 2) / 3 > 262112) return std::unexpected(AnswerCode::bad_request);
  {
    std::lock_guard lock(devices_lock_);
    auto it = std::find_if(file_.devices.begin(), file_.devices.end(),
                           [&](const MobileDevice& d) { return d.device_id == request.device_id; });
    if (it != file_.devices.end()) {
      // Set only when the answer is ready, so a failed attempt does not count as a sync.
      it->last_sync_at = now;
      if (!save_locked()) return std::unexpected(AnswerCode::bad_request);
    }
  }
  return *sealed;
}

std::expected<Bytes, AnswerCode> MobileSyncHost::handle_sync(std::int64_t now,
                                                             std::string_view body) {
  auto window = current_window();
  // Signed requests need a sync window; a pairing window turns them away, just as handle_pair
  // refuses a sync window.
  if (!window || !window->sync_window) return std::unexpected(AnswerCode::window_closed);
  auto request = parse_sync_request(body);
  if (!request) return std::unexpected(AnswerCode::bad_request);
  return build_sync_answer(*request, now);
}

std::expected<Bytes, AnswerCode> MobileSyncHost::handle_unpair(std::int64_t now,
                                                               std::string_view body) {
  auto window = current_window();
  if (!window || !window->sync_window) return std::unexpected(AnswerCode::window_closed);
  // An unpair request has the same fields as a sync request; only the label inside its proof tells
  // them apart.
  auto request = parse_sync_request(body);
  if (!request) return std::unexpected(AnswerCode::bad_request);
  if (request->v != 1) return std::unexpected(AnswerCode::unsupported_version);
  auto auth =
      check_device_proof(request->device_id, request->ts, b64url_decode_exact(request->cnonce, 16),
                         b64url_decode_exact(request->mac, 32), label::unpair, now);
  if (!auth) return std::unexpected(auth.error());
  wipe(auth->secret);
  if (!revoke_device(request->device_id)) return std::unexpected(AnswerCode::bad_request);
  std::function<void(const std::string&, const std::string&)> callback;
  {
    std::lock_guard lock(callback_lock_);
    // Copied so that it runs without the lock and may itself call set_unpaired_callback.
    callback = unpaired_;
  }
  // The device comes from the copy made by the proof check, because its record has just been
  // deleted.
  if (callback) callback(auth->device.device_id, auth->device.name);
  return Bytes{};
}

// ---- registry ----

std::vector<MobileDevice> MobileSyncHost::list_devices() {
  std::lock_guard lock(devices_lock_);
  return file_.devices;
}

// Returns a copy, as a reference into the list could dangle once the lock is released.
std::optional<MobileDevice> MobileSyncHost::find_device(std::string_view device_id) {
  std::lock_guard lock(devices_lock_);
  for (const auto& d : file_.devices) {
    if (d.device_id == device_id) return d;
  }
  return std::nullopt;
}

std::uint64_t MobileSyncHost::revision() {
  std::lock_guard lock(devices_lock_);
  return file_.revision;
}

// Adds newly shareable items to each device's selection before listing. A failed save is ignored;
// the list returned still shows the additions held in memory.
std::vector<MobileDevice> MobileSyncHost::list_devices_with_new_items() {
  std::vector<std::string> keys;
  for (auto& item : provider_->list_shareable_items()) keys.push_back(std::move(item.key));
  if (!keys.empty()) {
    std::lock_guard lock(devices_lock_);
    if (refresh_selections(keys, nullptr)) (void)save_locked();
  }
  return list_devices();
}

// The record goes before the secret: without it check_device_proof already refuses the device,
// even if deleting the secret fails. An id with no record skips the save but still tries the
// deletion, so the call can be repeated after such a failure.
std::expected<void, HostError> MobileSyncHost::revoke_device(const std::string& device_id) {
  {
    std::lock_guard lock(devices_lock_);
    const auto before = file_.devices.size();
    std::erase_if(file_.devices, [&](const MobileDevice& d) { return d.device_id == device_id; });
    if (file_.devices.size() != before && !save_locked()) {
      return std::unexpected(HostError{AnswerCode::bad_request, "device_store"});
    }
  }
  if (!secrets_->delete_secret(common::kProviderSecretService,
                               std::string(kDeviceSecretPrefix) + device_id)) {
    return std::unexpected(HostError{AnswerCode::bad_request, "device_secret"});
  }
  return {};
}

std::expected<void, AnswerCode> MobileSyncHost::set_selection(const std::string& device_id,
                                                              std::vector<SelectionEntry> entries) {
  std::lock_guard lock(devices_lock_);
  auto it = std::find_if(file_.devices.begin(), file_.devices.end(),
                         [&](const MobileDevice& d) { return d.device_id == device_id; });
  if (it == file_.devices.end()) return std::unexpected(AnswerCode::device_unknown);
  // Replaces the whole selection; nothing is merged with the earlier entries.
  it->selection = std::move(entries);
  if (!save_locked()) return std::unexpected(AnswerCode::bad_request);
  return {};
}

// ---- discovery ----

std::optional<Bytes> MobileSyncHost::discovery_reply(const SyncWindow& window,
                                                     std::span<const std::uint8_t> d,
                                                     const PeerAddress& sender) {
  // The caller has made sure of at least five bytes, which this view reads without a check.
  const std::string_view kind(reinterpret_cast<const char*>(d.data()), 5);
  auto address = parse_bind_ipv4(window.host_address);
  if (kind == "LXMD1") {
    // The open form, for pairing windows only: 5 bytes of kind and 16 that are echoed, so the
    // phone can match the reply to its question. It carries no proof, and a wrong length is
    // ignored without a strike.
    if (d.size() != 21 || window.sync_window || !address) return std::nullopt;
    Bytes reply{'L', 'X', 'M', 'R', '1'};
    reply.insert(reply.end(), d.begin() + 5, d.begin() + 21);
    reply.insert(reply.end(), address->begin(), address->end());
    reply.push_back(static_cast<std::uint8_t>(window.port >> 8));
    reply.push_back(static_cast<std::uint8_t>(window.port & 0xFF));
    return reply;
  }
  if (kind != "LXMD2") return std::nullopt;
  {
    std::lock_guard lock(session_lock_);
    // A blocked sender gets silence rather than an error, and its proof is not even checked.
    if (limiter_.is_blocked(sender, steady_now())) return std::nullopt;
  }
  // Wrapped in a lambda so that each failure ends at the one place below that records a strike.
  auto answer = [&]() -> std::optional<Bytes> {
    // The layout is 5 bytes of kind, 36 of device id, 8 of time, 16 of nonce and 32 of tag, 97 in
    // all; the offsets 5, 41, 49 and 65 follow from it.
    if (d.size() != 97) return std::nullopt;
    const std::string device_id(reinterpret_cast<const char*>(d.data() + 5), 36);
    if (!base::is_valid_utf8(device_id)) return std::nullopt;
    std::uint64_t ts = 0;
    for (int i = 0; i < 8; ++i) ts = (ts << 8) | d[41 + static_cast<std::size_t>(i)];
    // A time with the top bit set would turn negative in the signed type used from here on.
    if (ts >> 63) return std::nullopt;
    Bytes nonce(d.begin() + 49, d.begin() + 65);
    Bytes tag(d.begin() + 65, d.begin() + 97);
    auto auth = check_device_proof(device_id, static_cast<std::int64_t>(ts), nonce, tag,
                                   label::discovery, unix_now());
    if (!auth || !address) return std::nullopt;
    auto key = derive_auth_key(auth->secret);
    wipe(auth->secret);
    if (!key) return std::nullopt;
    // Signed with the key from the device secret, so the phone can tell that address and port come
    // from the host it paired with and belong to its own nonce.
    auto mac = discovery_reply_mac(*key, std::span(d.data() + 5, 36), nonce, *address, window.port);
    wipe(*key);
    if (!mac) return std::nullopt;
    Bytes reply{'L', 'X', 'M', 'R', '2'};
    reply.insert(reply.end(), nonce.begin(), nonce.end());
    reply.insert(reply.end(), address->begin(), address->end());
    reply.push_back(static_cast<std::uint8_t>(window.port >> 8));
    reply.push_back(static_cast<std::uint8_t>(window.port & 0xFF));
    reply.insert(reply.end(), mac->begin(), mac->end());
    return reply;
  }();
  if (!answer) {
    std::lock_guard lock(session_lock_);
    limiter_.record_strike(sender, steady_now());
  }
  return answer;
}

void MobileSyncHost::run_discovery(std::shared_ptr<SyncWindow> window, int socket) {
  // One byte more than the longest datagram accepted. With MSG_TRUNC recvfrom returns the real
  // length even when the buffer is shorter, so the span passed on below never reaches past the
  // data received.
  std::array<std::uint8_t, 129> buffer{};
  while (!window->closed.load() && steady_now() < window->deadline) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t n = recvfrom(socket, buffer.data(), buffer.size(), MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&ss), &len);
    // A negative result is mostly the 150 ms timeout, which brings the loop back to its
    // conditions.
    if (n < 0 || n > 128) continue;
    auto sender = peer_of(ss);
    // Senders outside the private ranges and datagrams shorter than the five bytes of kind are
    // dropped without a reply or a strike.
    if (!sender || !is_private_peer(*sender) || n < 5) continue;
    auto reply =
        discovery_reply(*window, std::span(buffer.data(), static_cast<std::size_t>(n)), *sender);
    if (reply) {
      (void)sendto(socket, reply->data(), reply->size(), MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr*>(&ss), len);
    }
  }
  // Releases the port that the next window's bind_udp may already be retrying.
  close(socket);
}

}  // namespace lorvex::mobile_sync
