// A test server written in JavaScript, run by node as a child process on 127.0.0.1: the script
// prints "PORT <n>" on its standard output once it listens, and ends when its standard input
// closes. The constructor starts it and waits, at most 30 seconds, for that line; the destructor
// closes the child's standard input and reaps it, killing it only when it has not ended within
// 10 seconds. `error()` says why it could not be started.
//
// The scripts and their packages live under testing/ (installed by scripts/setup, each pinned by
// its lockfile).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lorvex::testing {

class NodeServer {
 public:
  // Runs `node <node_flags>... <script> <arguments>...`; `required` is a path that must exist
  // first (the script's installed packages), named in the error when it does not.
  NodeServer(const std::filesystem::path& script, std::vector<std::string> arguments,
             const std::filesystem::path& required, std::vector<std::string> node_flags = {});
  ~NodeServer();
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  bool ready() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }

 private:
  void read_port(int fd);

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
  std::string error_;
};

}  // namespace lorvex::testing
