// Running the real `lorvex` program from a test: a child process with its own environment and
// working folder, standard output and error captured, standard input from a text or from a
// pseudo-terminal (so the program sees a console on both ends). The child starts a new session,
// so it has no controlling terminal unless it is given the pseudo-terminal: the terminal-size
// fallbacks (COLUMNS, LINES, 80 x 24) are then what the test sets.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/helpers/lines.h"
#include "infra/common/file_io.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace lorvex::cli::test {

// The program is built beside this test program (the build makes it first). Found from our own
// executable rather than a path compiled in, so an object cached for a clone in another folder
// never points at that folder's program.
inline std::filesystem::path lorvex_binary() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return self.parent_path() / "lorvex";
}

struct RunOptions {
  // Variables set (a value) or removed (nullopt) on top of the test's own environment, from
  // which the colour and terminal variables are removed first.
  std::map<std::string, std::optional<std::string>> env;
  std::filesystem::path cwd;
  std::string stdin_text;
  bool pty = false;  // standard input and output on one pseudo-terminal
  unsigned short pty_columns = 80;
  unsigned short pty_rows = 24;
};

struct RunResult {
  int exit_code = -1;  // -1 when the child ended by a signal
  std::string out;
  std::string err;
};

struct Child {
  pid_t pid = -1;
  int out_fd = -1;  // standard output (or the pseudo-terminal's master side)
  int err_fd = -1;
  int in_fd = -1;
};

inline std::vector<std::string> child_environment(const RunOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const char* name : {"LORVEX_COLOR", "NO_COLOR", "LORVEX_ASCII", "COLUMNS", "LINES", "TERM",
                           "COLORTERM", "LORVEX_VAULT", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    vars.erase(name);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Starts the program; everything the child needs is prepared before fork.
inline Child spawn_lorvex(const std::vector<std::string>& args, const RunOptions& options) {
  const std::string binary = lorvex_binary().string();
  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = options.cwd.string();

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int master = -1, slave = -1;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  if (options.pty) {
    struct winsize ws {};
    ws.ws_col = options.pty_columns;
    ws.ws_row = options.pty_rows;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return {};
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The program must meet Ctrl+C as a terminal would send it, however the tests were started
    // (a background job of a shell inherits SIGINT ignored, and ignored signals survive exec).
    ::signal(SIGINT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    if (options.pty) {
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
    } else {
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
    }
    ::dup2(err_pipe[1], 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  Child child;
  child.pid = pid;
  ::close(err_pipe[1]);
  child.err_fd = err_pipe[0];
  if (options.pty) {
    ::close(slave);
    child.out_fd = master;
  } else {
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    child.in_fd = in_pipe[1];
    child.out_fd = out_pipe[0];
  }
  return child;
}

// Reads both streams to their end and reaps the child. A child still running after a generous
// limit is killed so a hanging program fails the test instead of the whole run.
inline RunResult finish(Child child, const std::string& stdin_text) {
  RunResult result;
  if (child.in_fd >= 0) {
    // A child that stops reading early leaves the rest unwritten; its output tells the test.
    (void)lorvex::common::write_all(child.in_fd, stdin_text);
    ::close(child.in_fd);
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  bool out_open = true, err_open = true;
  char buffer[65536];
  while (out_open || err_open) {
    pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, 1000);
    if (ready < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(child.pid, SIGKILL);
      ADD_FAILURE() << "lorvex did not finish";
      break;
    }
    for (int i = 0; i < 2; ++i) {
      bool& open = i == 0 ? out_open : err_open;
      if (!open || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        open = false;  // end of file, or EIO once the pseudo-terminal's slave side is gone
      }
    }
  }
  ::close(child.out_fd);
  ::close(child.err_fd);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline RunResult run_lorvex(const std::vector<std::string>& args, const RunOptions& options = {}) {
  Child child = spawn_lorvex(args, options);
  if (child.pid <= 0) {
    ADD_FAILURE() << "could not start " << lorvex_binary();
    return {};
  }
  return finish(child, options.stdin_text);
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view line : lorvex::helpers::split_lines(text)) out.emplace_back(line);
  return out;
}

}  // namespace lorvex::cli::test
