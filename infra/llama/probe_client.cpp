// The probe client: see probe_client.h.
//
// The child is started with posix_spawn: standard input and output are pipes, standard error the
// null device, environment and working folder inherited. Pipe ends are close-on-exec so no other
// child inherits them. The reply is read after the child has ended (replies are a few hundred
// bytes, far below a pipe's capacity); termination is SIGKILL followed by a blocking wait.
#include "infra/llama/probe_client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "core/base/utf8.h"
#include "infra/common/file_io.h"
#include "infra/common/unique_fd.h"

// Runs one request in a child process and turns its exit status and output into a single outcome.
// run_llama_probe creates two pipes, spawns the child, writes the request, polls until the child
// ends or has to be killed, and only then reads and parses the reply. run_llama_bench wraps it and
// adds the check for the three measurements. The order matters: the parent's copies of the child's
// pipe ends are closed before the write, and the child is reaped before its output is read.
extern char** environ;

namespace lorvex::llama {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollInterval{50};
constexpr const char* kProbeSwitch = "--llama-probe";

// Leaves both descriptors untouched on failure. The close-on-exec flag does not reach the child's
// standard streams, because dup2 clears it on the duplicate.
bool make_pipe(common::UniqueFd& read_end, common::UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

void terminate(pid_t pid) {
  (void)::kill(pid, SIGKILL);
  int status = 0;
  // Retried on EINTR so a signal handler cannot cut the wait short and leave a zombie. SIGKILL
  // cannot be caught, so the wait ends.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

ProbeOutcome outcome(ProbeOutcomeKind kind) { return ProbeOutcome{kind, {}}; }

}  // namespace

fs::path current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // An empty path stands for failure; no exception is thrown for a link that cannot be read.
  return ec ? fs::path() : exe;
}

ProbeOutcome run_llama_probe(const fs::path& executable, const Request& request,
                             std::uint64_t deadline_seconds, const StopTest& is_cancelled,
                             const StopTest& is_paused) {
  common::UniqueFd in_read, in_write, out_read, out_write;
  if (!make_pipe(in_read, in_write) || !make_pipe(out_read, out_write)) {
    return outcome(ProbeOutcomeKind::failed);
  }
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return outcome(ProbeOutcomeKind::failed);
  ::posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Must outlive the spawn call, since argv points into this string.
  const std::string program = executable.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(kProbeSwitch), nullptr};
  pid_t pid = -1;
  // The result is an error number, not -1 with errno. Where a failed exec shows up as exit code
  // 127 instead, the status check below still gives `failed`.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // Were out_write kept open here, the final read would never reach end of file; were in_read
  // kept, writing to a dead child would not fail.
  in_read.reset();
  out_write.reset();
  if (spawned != 0) return outcome(ProbeOutcomeKind::failed);

  // A child that ends before reading must not kill this process with SIGPIPE.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // The mask belongs to the calling thread only, so other threads and the process's SIGPIPE
  // handler stay as they are.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const bool written = common::write_all(in_write.get(), write_request(request) + "\n").has_value();
  struct timespec none {};
  // Takes a pending SIGPIPE off the queue with a zero timeout; left there, it would be delivered
  // as soon as the old mask returns.
  while (sigtimedwait(&pipe_set, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // Closing gives the child end of file after the request line.
  in_write.reset();
  if (!written) {
    terminate(pid);
    return outcome(ProbeOutcomeKind::failed);
  }

  // The deadline counts from here, after the request has been handed over.
  const auto start = Clock::now();
  for (;;) {
    int status = 0;
    // Asked before the stop tests, so a child that has already ended is judged by its exit status
    // even if a cancel arrives in the same round.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      terminate(pid);
      return outcome(ProbeOutcomeKind::failed);
    }
    if (done == pid) {
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return outcome(ProbeOutcomeKind::failed);
      break;
    }
    if (is_cancelled && is_cancelled()) {
      terminate(pid);
      return outcome(ProbeOutcomeKind::cancelled);
    }
    if (is_paused && is_paused()) {
      terminate(pid);
      return outcome(ProbeOutcomeKind::paused);
    }
    const auto elapsed = Clock::now() - start;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    // Whole seconds, rounded down: with a deadline of 1, 999 ms counts as 0 and the child lives
    // on, 1000 ms ends it. A deadline of 0 ends a child still running at the first poll.
    if (seconds >= 0 && static_cast<std::uint64_t>(seconds) >= deadline_seconds) {
      terminate(pid);
      return outcome(ProbeOutcomeKind::timed_out);
    }
    std::this_thread::sleep_for(kPollInterval);
  }

  const auto text = common::read_fd(out_read.get());
  if (!text || !base::is_valid_utf8(*text)) return outcome(ProbeOutcomeKind::failed);
  auto reply = read_response(*text);
  if (!reply) return outcome(ProbeOutcomeKind::failed);
  if (!reply->ok) {
    const std::string line =
        "Lorvex: llama.cpp probe failed: " + reply->code.value_or("unknown") + "\n";
    std::fputs(line.c_str(), stderr);
    return outcome(ProbeOutcomeKind::failed);
  }
  return ProbeOutcome{ProbeOutcomeKind::reply, std::move(*reply)};
}

std::expected<BenchTiming, ProbeOutcomeKind> run_llama_bench(const fs::path& executable,
                                                             const BenchRequest& bench,
                                                             std::uint64_t deadline_seconds,
                                                             const StopTest& is_cancelled,
                                                             const StopTest& is_paused) {
  Request request{ProbeOp::bench, bench};
  ProbeOutcome result =
      run_llama_probe(executable, request, deadline_seconds, is_cancelled, is_paused);
  if (result.kind != ProbeOutcomeKind::reply) return std::unexpected(result.kind);
  Response& r = result.reply;
  // `r` refers into the local result, so the steps can be moved out below.
  if (!r.greedy || !r.prefill_ms || !r.decode_ms_per_token) {
    return std::unexpected(ProbeOutcomeKind::failed);
  }
  return BenchTiming{std::move(*r.greedy), *r.prefill_ms, *r.decode_ms_per_token};
}

}  // namespace lorvex::llama
