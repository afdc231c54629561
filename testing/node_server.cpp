// The node child server of the tests; see the header.
#include "testing/node_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// Starts node with pipes on its standard input and output and learns the server's port from what
// it prints. The constructor leaves either `port_` set or `error_` filled; once the process runs,
// `read_port` decides which. The write end of the child's input stays open in `stdin_` for the
// life of the object, because closing it is how the destructor asks the child to end before it
// waits and, at the deadline, kills.
extern char** environ;

namespace lorvex::testing {

NodeServer::NodeServer(const std::filesystem::path& script, std::vector<std::string> arguments,
                       const std::filesystem::path& required,
                       std::vector<std::string> node_flags) {
  if (!std::filesystem::exists(required)) {
    error_ = "missing " + required.string() + ": run scripts/setup";
    return;
  }
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of started programs; a stray copy of the input's write
  // end would hide its closing from the child. The `dup2` copies on descriptors 0 and 1 do not
  // carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> args = {"node"};
  for (auto& f : node_flags) args.push_back(std::move(f));
  args.push_back(script.string());
  for (auto& a : arguments) args.push_back(std::move(a));
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must be complete by now: growing the
  // vector would move them.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  if (spawned != 0) {
    // A failed spawn may leave `pid_` unspecified; -1 makes the destructor skip the wait and the
    // kill.
    pid_ = -1;
    ::close(out[0]);
    error_ = "node could not be started";
    return;
  }
  read_port(out[0]);
  ::close(out[0]);
}

NodeServer::~NodeServer() {
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ <= 0) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void NodeServer::read_port(int fd) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop check its deadline while the child is silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char ch = 0;
    if (::read(fd, &ch, 1) != 1) break;
    if (ch != '\n') {
      line += ch;
      continue;
    }
    // Other output lines are dropped; "PORT 8123" is parsed from offset 5 and gives 8123.
    if (line.starts_with("PORT ")) {
      const int port = std::atoi(line.c_str() + 5);
      if (port > 0 && port < 65536) {
        port_ = static_cast<std::uint16_t>(port);
        return;
      }
    }
    line.clear();
  }
  error_ = "the server did not report its port";
}

}  // namespace lorvex::testing
