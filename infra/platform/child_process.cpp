// Running a helper program: see child_process.h.
//
// The child is started with posix_spawnp (glibc reports a failed exec, such as a missing
// program, as the spawn's own result). The parent polls both pipes and, once the child is
// started, a pidfd for its exit, so waiting costs no busy loop; where pidfd_open is not offered
// the exit is polled every 10 ms instead.
#include "infra/platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "infra/common/unique_fd.h"

// Starts helper programs with posix_spawnp, either waiting for the result or letting them run on.
// Both functions build the argument array and reset the child's signals in the same way, then map
// a failed spawn to not_found or start_failed. run_child then loops over three steps: check for
// the exit, sleep in poll, and let drain empty the pipes. It ends once the child is reaped and
// both streams are closed, or when the deadline passes. start_detached has no pipes or deadline
// and hands the process id to a thread that reaps it.
extern char** environ;

namespace lorvex::platform {
namespace {

std::string errno_text(int e) { return std::system_category().message(e); }

// Reads what is available; false at end of stream or on an error.
bool drain(int fd, std::string& into, std::size_t limit) {
  std::array<char, 65536> buffer{};
  // Reads until the pipe is empty, so the descriptor must be non-blocking; otherwise the last read
  // would wait for the child and the deadline would go unchecked.
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      // Past the limit, data is still read but dropped, so the child never blocks on a full pipe.
      // With a limit of 10 and 8 bytes held, a read of 5 keeps 2 and discards 3.
      const std::size_t room = into.size() < limit ? limit - into.size() : 0;
      into.append(buffer.data(), std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // An empty pipe is not the end of the stream, so the caller keeps polling it. Other errors
    // count as closed.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// An exit with status 3 gives 3, and a child ended by SIGKILL (9) gives 137. The 255 is a fallback
// for a status that is neither.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

}  // namespace

std::expected<ChildOutput, ChildError> run_child(const std::filesystem::path& program,
                                                 const std::vector<std::string>& arguments,
                                                 const ChildLimits& limits) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile; an inherited
  // write end would hold back the end of the stream. The copies that dup2 puts on 1 and 2 do not
  // carry the flag, so the child keeps those.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(ChildError{ChildError::Kind::io_failed, errno_text(errno)});
  }
  common::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(ChildError{ChildError::Kind::io_failed, errno_text(errno)});
  }
  common::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal dispositions and an empty mask, whatever this process
  // has installed (the crash handler, a blocked SIGPIPE).
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Its own process group, so a time-out also ends whatever it started.
  posix_spawnattr_setpgroup(&attributes, 0);
  // The attributes set above take effect only through these flags; a new attribute needs its flag
  // here too.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  // The strings must be complete before pointers to them are taken, since growing the vector would
  // move them. They also have to live until the spawn call returns.
  std::vector<std::string> argv_text;
  argv_text.reserve(arguments.size() + 1);
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child's environment: this process's, with the extra variables replacing or added.
  std::vector<std::string> env_text;
  std::vector<char*> env;
  char** child_env = environ;
  if (!limits.extra_environment.empty()) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      // "PATH=/bin" gives "PATH"; an entry without '=' is compared as a whole.
      const std::string_view name = entry.substr(0, entry.find('='));
      const bool replaced = std::any_of(limits.extra_environment.begin(),
                                        limits.extra_environment.end(),
                                        [&](const auto& extra) { return extra.first == name; });
      if (!replaced) env_text.emplace_back(entry);
    }
    // The old entry was skipped above, so the child sees one value per replaced name: ("LANG",
    // "C") leaves just "LANG=C". The pointers are collected in a second loop, after the last
    // string has been added.
    for (const auto& [name, value] : limits.extra_environment) env_text.push_back(name + "=" + value);
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    child_env = env.data();
  }

  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, argv_text[0].c_str(), &actions, &attributes, argv.data(), child_env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    // posix_spawnp returns the error number itself, so errno is not consulted. A missing program
    // or path component is not_found; anything else, such as a file without execute permission, is
    // start_failed.
    const auto kind = spawned == ENOENT || spawned == ENOTDIR ? ChildError::Kind::not_found
                                                              : ChildError::Kind::start_failed;
    return std::unexpected(ChildError{kind, errno_text(spawned)});
  }
  // The parent has to give up its write ends. While it held them, the reads would never reach end
  // of stream and a run could finish only by time-out.
  out_write.reset();
  err_write.reset();
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
  // The descriptor becomes readable when the child exits. A failed call gives -1, which the loop
  // tests for.
  common::UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  ChildOutput result;
  const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
  bool out_open = true, err_open = true;
  std::optional<int> status;
  for (;;) {
    // Once reaped, the process id may be reused, so it is not waited for again.
    if (!status) {
      int raw = 0;
      const pid_t done = ::waitpid(pid, &raw, WNOHANG);
      if (done == pid) status = raw;
    }
    // Exit and end of output can come in either order: output may still sit in the pipes after the
    // exit, and a descendant that inherited a pipe keeps it open. The loop therefore waits for
    // both, up to the deadline.
    if (status && !out_open && !err_open) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::kill(-pid, SIGKILL);
      // The negative id in the kill addresses the whole group, whose id equals the child's because
      // of setpgroup above. The blocking wait then reaps the child, unless an earlier pass already
      // did.
      if (!status) {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
      }
      return std::unexpected(ChildError{ChildError::Kind::timed_out, "time limit reached"});
    }
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    // Closed pipes are left out because poll would report their hang-up at once each time and turn
    // the wait into a busy loop.
    if (out_open) fds[count++] = {out_read.get(), POLLIN, 0};
    if (err_open) fds[count++] = {err_read.get(), POLLIN, 0};
    if (!status && exit_fd.get() >= 0) fds[count++] = {exit_fd.get(), POLLIN, 0};
    // The cast rounds down, so 0.4 ms left would become 0 and poll would spin; adding 1 makes it
    // wait 1 ms.
    auto wait_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    // Without a pidfd, an exited child whose pipes are closed is noticed by the next pass.
    if (!status && exit_fd.get() < 0) wait_ms = std::min<long long>(wait_ms, 10);
    // The cap of one minute keeps the value within int. Waking early is harmless, as the next pass
    // computes the remaining time again.
    const int ready =
        ::poll(fds.data(), count, static_cast<int>(std::min<long long>(wait_ms, 60'000)));
    if (ready < 0 && errno != EINTR) {
      ::kill(-pid, SIGKILL);
      int raw = 0;
      if (!status) ::waitpid(pid, &raw, 0);
      return std::unexpected(ChildError{ChildError::Kind::io_failed, errno_text(errno)});
    }
    // Both streams are tried whichever descriptor woke the poll; on a non-blocking pipe without
    // data this returns at once.
    if (out_open) out_open = drain(out_read.get(), result.out, limits.max_output_bytes);
    if (err_open) err_open = drain(err_read.get(), result.err, limits.max_output_bytes);
  }
  result.exit_code = exit_code_of(*status);
  return result;
}

std::expected<void, ChildError> start_detached(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // No process group is set here, so the child stays in this process's group, unlike one started
  // by run_child.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, argv_text[0].c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    const auto kind = spawned == ENOENT || spawned == ENOTDIR ? ChildError::Kind::not_found
                                                              : ChildError::Kind::start_failed;
    return std::unexpected(ChildError{kind, errno_text(spawned)});
  }
  // The id is captured by value because the thread outlives this call. The exit status is
  // discarded.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace lorvex::platform
