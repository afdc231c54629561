// A stand-in for a running desktop instance whose event loop is busy: it holds the
// single-instance lock and listens on the hand-over socket, but never accepts a connection nor
// answers one. Used by the guard's own tests and by the desktop program's start-up tests.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "infra/platform/single_instance.h"

namespace lorvex::test {

class SilentInstance {
 public:
  // Takes the lock and binds the socket of `where`; nothing when either fails.
  static std::unique_ptr<SilentInstance> hold(const platform::SingleInstancePaths& where) {
    auto held = std::unique_ptr<SilentInstance>(new SilentInstance());
    held->lock_ = ::open(where.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (held->lock_ < 0 || ::flock(held->lock_, LOCK_EX | LOCK_NB) != 0) return nullptr;
    held->listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (held->listener_ < 0) return nullptr;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, where.socket.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(held->listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(held->listener_, 8) != 0) {
      return nullptr;
    }
    return held;
  }

  SilentInstance(const SilentInstance&) = delete;
  SilentInstance& operator=(const SilentInstance&) = delete;
  ~SilentInstance() {
    stop_listening();
    if (lock_ >= 0) ::close(lock_);
  }

  // Closes the socket (the socket file stays) and keeps the lock: an instance still starting.
  void stop_listening() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

 private:
  SilentInstance() = default;
  int lock_ = -1;
  int listener_ = -1;
};

}  // namespace lorvex::test
