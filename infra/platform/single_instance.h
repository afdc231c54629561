// One desktop program per app home and user session: a lock file held with flock and a Unix
// socket through which a second start hands its request to the first.
//
// In the runtime folder ($XDG_RUNTIME_DIR, else a folder of the temporary folder named by uid),
// which is created 0700 and must be a real folder (not a link) owned by this user and closed to
// others; any other folder is refused and the start runs standalone, never handing over:
// "<identifier>-<scope>-sim.lock" is the lock the first instance holds for its lifetime, and
// "<identifier>-<scope>-sic.sock" the socket it listens on, where <scope> is a short digest of the
// app home, so programs started with different app homes never meet. A second start finds the
// lock held and connects to the socket: once connected it sends its working directory and
// arguments, waits at most 10 seconds for the first to take them, and ends whether or not the
// answer came in time (a busy first instance must not gain a twin). Only when nobody listens on
// the socket (the first instance is still starting) does it carry on as an instance of its own,
// without the guard.
//
// Hand-over message: the working directory as UTF-8, then for every argument (the program path
// first) one byte 0 and the argument. The listener accepts only connections from the same user
// (SO_PEERCRED) and at most 1 MiB per message; it runs on a thread of its own and hands each
// message to the callback there (the window code moves it to its event loop).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lorvex::platform {

struct HandOver {
  std::string working_directory;
  std::vector<std::string> arguments;
  bool operator==(const HandOver&) const = default;
};

std::string encode_hand_over(const HandOver& hand_over);
// A text without byte 0 is all working directory, with no arguments; empty pieces are kept.
HandOver decode_hand_over(std::string_view bytes);

struct SingleInstanceOptions {
  std::string identifier = "com.corvane.lorvex";
  // The app home the instance serves; the lock and socket names carry a digest of it. None: the
  // names carry none.
  std::optional<std::filesystem::path> scope;
  std::optional<std::filesystem::path> runtime_dir;  // none: $XDG_RUNTIME_DIR or a temp folder
  std::chrono::milliseconds hand_over_timeout{10'000};
};

// Where the guard of these options keeps its lock and its socket.
struct SingleInstancePaths {
  std::filesystem::path lock;
  std::filesystem::path socket;
};

class SingleInstanceGuard {
 public:
  enum class Role : unsigned char {
    first,        // holds the lock and listens for hand-overs
    handed_over,  // another instance runs and was handed this start: end with exit code 0
    standalone,   // another instance holds the lock but did not answer: run without the guard
  };

  // `ours` is what this start hands over when another instance runs. `on_hand_over` runs on the
  // listener thread for every message a later start sends.
  static std::unique_ptr<SingleInstanceGuard> acquire(const SingleInstanceOptions& options,
                                                      const HandOver& ours,
                                                      std::function<void(HandOver)> on_hand_over);
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  Role role() const { return role_; }
  // For a start that was handed over: whether the running instance confirmed it in time.
  bool hand_over_acknowledged() const { return acknowledged_; }
  // Why the runtime folder was refused (a link, another owner, or open to others): the start then
  // runs standalone without handing over or listening. Empty when the folder was sound.
  const std::string& runtime_dir_refusal() const { return refusal_; }
  // The exit step: stops listening, removes the socket and releases the lock. Idempotent.
  void shutdown();

  // The folder the lock and socket live in.
  static std::filesystem::path runtime_dir(const SingleInstanceOptions& options);
  static SingleInstancePaths paths(const SingleInstanceOptions& options);

 private:
  SingleInstanceGuard() = default;
  void listen_loop();

  Role role_ = Role::standalone;
  bool acknowledged_ = false;
  std::string refusal_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that ends the listener
  std::filesystem::path socket_path_;
  std::function<void(HandOver)> on_hand_over_;
  std::thread listener_;
};

}  // namespace lorvex::platform
