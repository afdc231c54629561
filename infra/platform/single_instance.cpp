// The single-instance guard: see single_instance.h.
#include "infra/platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/sha256.h"

namespace lorvex::platform {
namespace {

namespace fs = std::filesystem;

// The listener compares the total after adding each chunk, so a message of exactly 1,048,576 bytes
// is still taken and one byte more ends the read without an answer.
constexpr std::size_t kMaxMessage = 1024 * 1024;

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The path must leave room for its final zero byte, hence `>=`: with Linux's 108-byte
  // `sun_path`, 107 characters fit and 108 are refused rather than cut short to some other path.
  if (text.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// `send` may take only part of the bytes, so the loop drops what went out and goes on.
// MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would end the
// process.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// `acquire` turns the first value into the standalone role and both others into `handed_over`;
// they differ only in the acknowledged flag.
enum class HandOverResult : unsigned char { nobody_listening, acknowledged, unanswered };

// Connects to a running instance and hands `ours` over. Nobody listening means the lock holder
// has no socket yet; once connected, the running instance has the start, answered or not.
HandOverResult hand_over_to_running(const fs::path& socket_path, const HandOver& ours,
                                    std::chrono::milliseconds timeout) {
  auto addr = socket_address(socket_path);
  if (!addr) return HandOverResult::nobody_listening;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HandOverResult::nobody_listening;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    ::close(fd);
    return HandOverResult::nobody_listening;
  }
  // Sending and the answer share one deadline.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto set_remaining = [&](int option) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    // A zero timeval would mean no timeout at all, so a deadline already passed becomes 1
    // microsecond. With 300 ms left the result is 0 s and 300,000 us.
    const auto us = std::max<std::int64_t>(left.count(), 1);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
  };
  set_remaining(SO_SNDTIMEO);
  const std::string message = encode_hand_over(ours);
  // Closing the write side is what marks the end of the message: the listener counts it as
  // complete only when `recv` returns 0. The read side stays open for the answer byte.
  bool ok = write_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0;
  if (ok) {
    set_remaining(SO_RCVTIMEO);
    char ack = 0;
    ok = ::recv(fd, &ack, 1, 0) == 1 && ack == 1;
  }
  ::close(fd);
  return ok ? HandOverResult::acknowledged : HandOverResult::unanswered;
}

// A short digest of the app home, the same for every spelling of the same folder.
std::string scope_tag(const fs::path& scope) {
  std::error_code ec;
  fs::path absolute = fs::absolute(scope, ec);
  if (ec) absolute = scope;
  // `weakly_canonical` also accepts a folder that does not exist yet. It resolves links and dots,
  // so `homes/b/../a` and `homes/a` give one text; the loop below then drops trailing slashes but
  // keeps a lone `/`.
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  if (ec) canonical = absolute.lexically_normal();
  std::string text = canonical.string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return base::sha256_hex(text).substr(0, 16);
}

// Creates the runtime folder private to this user if it is missing, then checks what is there
// without following a link: it must be a folder of ours that nobody else may enter or write.
// Returns why it is refused, or nothing when it is sound.
std::string make_private_runtime_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  // An existing folder is no error here, but it gets no trust either: the checks below run on it
  // just as on a new one. A failure to create the parents shows up as this call's error.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::string("cannot create the folder: ") + std::strerror(errno);
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::string("cannot inspect the folder: ") + std::strerror(errno);
  }
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != ::getuid()) return "it belongs to user " + std::to_string(st.st_uid);
  // Any group or other bit refuses the folder: 0750 & 0077 leaves 0050, while 0700 leaves 0.
  if ((st.st_mode & 0077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("others may use it (mode ") + mode + ")";
  }
  return {};
}

}  // namespace

// Pieces are separated, not terminated, so `/` with arguments `a` and an empty one becomes `/`, 0,
// `a`, 0. No piece may itself contain a zero byte, or decoding would split it in two.
std::string encode_hand_over(const HandOver& h) {
  std::string out = h.working_directory;
  for (const auto& a : h.arguments) {
    out.push_back('\0');
    out += a;
  }
  return out;
}

HandOver decode_hand_over(std::string_view bytes) {
  HandOver h;
  std::size_t start = 0;
  bool first = true;
  // The exit test comes after the piece is stored, so a message ending in a zero byte still yields
  // its last, empty argument.
  for (;;) {
    const auto zero = bytes.find('\0', start);
    const std::string_view piece =
        bytes.substr(start, zero == std::string_view::npos ? std::string_view::npos : zero - start);
    if (first) {
      h.working_directory = std::string(piece);
      first = false;
    } else {
      h.arguments.emplace_back(piece);
    }
    if (zero == std::string_view::npos) break;
    start = zero + 1;
  }
  return h;
}

fs::path SingleInstanceGuard::runtime_dir(const SingleInstanceOptions& options) {
  if (options.runtime_dir) return *options.runtime_dir;
  // An empty variable counts as unset; otherwise the lock and socket would land relative to the
  // current directory.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
    return fs::path(xdg);
  }
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / ("lorvex-" + std::to_string(::getuid()));
}

SingleInstancePaths SingleInstanceGuard::paths(const SingleInstanceOptions& options) {
  const fs::path dir = runtime_dir(options);
  const std::string stem =
      options.scope ? options.identifier + "-" + scope_tag(*options.scope) : options.identifier;
  return {dir / (stem + "-sim.lock"), dir / (stem + "-sic.sock")};
}

std::unique_ptr<SingleInstanceGuard> SingleInstanceGuard::acquire(
    const SingleInstanceOptions& options, const HandOver& ours,
    std::function<void(HandOver)> on_hand_over) {
  std::unique_ptr<SingleInstanceGuard> guard(new SingleInstanceGuard());
  const fs::path dir = runtime_dir(options);
  if (auto refused = make_private_runtime_dir(dir); !refused.empty()) {
    // Never hand over through a folder someone else could have prepared: run on our own.
    guard->refusal_ = dir.string() + ": " + refused;
    return guard;
  }
  const SingleInstancePaths where = paths(options);
  guard->socket_path_ = where.socket;
  // O_CLOEXEC keeps the lock out of programs started from here: an inherited descriptor would hold
  // the flock after this instance has ended.
  guard->lock_fd_ = ::open(where.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (guard->lock_fd_ < 0) return guard;  // standalone: nothing to guard with
  // The flock, not the file's existence, decides who is first, so a lock file left by a crash
  // blocks nobody. It belongs to this one `open`, so a second guard in the same process is turned
  // away too.
  if (::flock(guard->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(guard->lock_fd_);
    guard->lock_fd_ = -1;
    switch (hand_over_to_running(guard->socket_path_, ours, options.hand_over_timeout)) {
      case HandOverResult::nobody_listening:
        guard->role_ = Role::standalone;
        break;
      case HandOverResult::acknowledged:
        guard->role_ = Role::handed_over;
        guard->acknowledged_ = true;
        break;
      case HandOverResult::unanswered:
        guard->role_ = Role::handed_over;
        break;
    }
    return guard;
  }
  // The first instance: a socket left by a crashed one is replaced.
  guard->role_ = Role::first;
  guard->on_hand_over_ = std::move(on_hand_over);
  ::unlink(guard->socket_path_.c_str());
  auto addr = socket_address(guard->socket_path_);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!addr || fd < 0) {
    if (fd >= 0) ::close(fd);
    return guard;  // holds the lock, cannot receive hand-overs
  }
  // The mask makes `bind` create the socket file closed to other users. It applies to the whole
  // process, so it is put back right after.
  const mode_t old_mask = ::umask(0077);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0;
  ::umask(old_mask);
  if (!bound || ::listen(fd, 8) != 0) {
    ::close(fd);
    return guard;
  }
  // Set only once listening works, because `shutdown` removes the socket path only when this
  // descriptor is set.
  guard->listen_fd_ = fd;
  guard->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // The thread keeps a plain pointer to the guard, so all fields it reads are set before it
  // starts, and `shutdown` joins it before the guard goes away.
  guard->listener_ = std::thread([g = guard.get()] { g->listen_loop(); });
  return guard;
}

void SingleInstanceGuard::listen_loop() {
  (void)pthread_setname_np(pthread_self(), "lorvex-instance");
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, wake_fd_ >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake descriptor is checked before accepting, so a connection still waiting at shutdown
    // is not served.
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Only this user's processes may hand over.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
      ::close(client);
      continue;
    }
    // Clients are served one at a time, so a silent one must not hold the loop: a `recv` that
    // waits 2 seconds fails and the message is dropped unanswered.
    timeval tv{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string message;
    char buffer[4096];
    bool complete = false;
    for (;;) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n == 0) {
        complete = true;
        break;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      message.append(buffer, static_cast<std::size_t>(n));
      if (message.size() > kMaxMessage) break;
    }
    if (complete) {
      const char ack = 1;
      (void)::send(client, &ack, 1, MSG_NOSIGNAL);
    }
    ::close(client);
    // The answer has already gone out, so it confirms receipt, not that the callback ran. The
    // callback runs on this thread, and the next client waits until it returns.
    if (complete && on_hand_over_) on_hand_over_(decode_hand_over(message));
  }
}

// Must not be called from `on_hand_over`, since the listener thread cannot join itself. The
// listener ends before its descriptors close, and the socket is removed before the lock is
// released, so a new first instance cannot lose its fresh socket.
void SingleInstanceGuard::shutdown() {
  if (listener_.joinable()) {
    const std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
    listener_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // releases the flock; the file stays for the next start
    lock_fd_ = -1;
  }
}

SingleInstanceGuard::~SingleInstanceGuard() { shutdown(); }

}  // namespace lorvex::platform
