// Memory-limited child runs for tests; see memory_limit.h.
#include "testing/memory_limit.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string_view>

namespace lorvex::testing {
namespace {

// A "Vm...:" line of /proc/self/status, in bytes; 0 when missing.
std::uint64_t status_bytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon test keeps a key from matching a longer field name that merely begins with it.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      // The kernel gives these values in kB, and `strtoull` skips the blanks and stops at the
      // unit: "VmRSS:   2048 kB" becomes 2048 * 1024 = 2097152 bytes.
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
    }
  }
  return 0;
}

void write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

// Reads like "exit code 86 (std::bad_alloc), peak growth 12 MiB"; the division drops any part of a
// MiB.
std::string LimitedRun::describe() const {
  std::string out = exited ? "exit code " + std::to_string(exit_code)
                           : "killed by signal " + std::to_string(signal);
  if (bad_alloc) out += " (std::bad_alloc)";
  out += ", peak growth " + std::to_string(peak_growth_bytes / (1024 * 1024)) + " MiB";
  return out;
}

LimitedRun run_with_memory_limit(std::uint64_t address_space_budget_bytes,
                                 const std::function<int()>& body) {
  // When the pipe or the fork fails, this default result goes back unchanged: `exited` is false,
  // so `ok()` is false, with no signal named.
  LimitedRun run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  // The child gets a copy of the stdio buffers, so text still pending here could be printed by
  // both processes.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return run;
  }
  if (pid == 0) {
    ::close(fds[0]);
    {
      // Forget the parent's peak so that only the child's own growth is measured.
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";
    }
    const std::uint64_t start = status_bytes("VmRSS");
    // RLIMIT_AS covers the whole address space, so the budget is added to what is already mapped:
    // 300 MiB mapped and a budget of 64 MiB give a limit of 364 MiB.
    const std::uint64_t limit = status_bytes("VmSize") + address_space_budget_bytes;
    const rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_AS, &rl);
    int code = 0;
    try {
      code = body();
    } catch (const std::bad_alloc&) {
      // The exception reaches the parent only as this exit code, so `body` must not return 86 for
      // a result of its own.
      code = kLimitedRunBadAlloc;
    }
    const std::uint64_t peak = status_bytes("VmHWM");
    // The values are unsigned; a peak that is missing (0) or below the start must not wrap to a
    // huge growth.
    const std::uint64_t growth = peak > start ? peak - start : 0;
    write_all(fds[1], &growth, sizeof growth);
    ::close(fds[1]);
    ::_exit(code);
  }
  ::close(fds[1]);
  std::uint64_t growth = 0;
  std::size_t got = 0;
  // With the parent's write end closed, a child that dies before reporting gives end of file here
  // instead of a read that blocks forever.
  while (got < sizeof growth) {
    const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&growth) + got, sizeof growth - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    run.exited = true;
    run.exit_code = WEXITSTATUS(status);
    run.bad_alloc = run.exit_code == kLimitedRunBadAlloc;
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  // A value cut short is dropped, so a child killed before its report shows a growth of 0.
  if (got == sizeof growth) run.peak_growth_bytes = growth;
  return run;
}

}  // namespace lorvex::testing
