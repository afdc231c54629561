// The MCP server of testing/mcp-server (built from the official MCP SDK, installed by
// scripts/setup) run as a child process on 127.0.0.1 for the MCP client tests. The constructor
// starts it and waits, at most 30 seconds, for the port it prints; the destructor closes its
// standard input (it ends with it) and reaps it, killing it only when it has not ended within 10
// seconds. `error()` says why it could not be started.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

extern char** environ;

namespace lorvex::mcp_client::test {

class SdkMcpServer {
 public:
  // `json_replies`: replies as JSON documents instead of event streams.
  SdkMcpServer(std::string key, bool json_replies) {
    const auto dir = lorvex::testing::source_dir() / "testing" / "mcp-server";
    if (!std::filesystem::exists(dir / "node_modules" / "@modelcontextprotocol" / "sdk")) {
      error_ = "the test MCP server's packages are missing: run scripts/setup";
      return;
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string script = (dir / "server.mjs").string();
    std::vector<std::string> args = {"node", script, std::move(key)};
    if (json_replies) args.emplace_back("--json");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (spawned != 0) {
      pid_ = -1;
      ::close(out[0]);
      error_ = "node could not be started";
      return;
    }
    read_port(out[0]);
    ::close(out[0]);
  }
  ~SdkMcpServer() {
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
  SdkMcpServer(const SdkMcpServer&) = delete;
  SdkMcpServer& operator=(const SdkMcpServer&) = delete;

  bool ready() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  void read_port(int fd) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char ch = 0;
      if (::read(fd, &ch, 1) != 1) break;
      if (ch != '\n') {
        line += ch;
        continue;
      }
      if (line.starts_with("PORT ")) {
        port_ = std::stoi(line.substr(5));
        return;
      }
      line.clear();
    }
    error_ = "the test MCP server did not report its port";
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string error_;
};

}  // namespace lorvex::mcp_client::test
