// Running a helper program to completion with a time limit, capturing what it prints.
//
// The child gets /dev/null as standard input and two pipes as standard output and error; no
// shell is involved (the arguments go to the program as they are). Both pipes are drained while
// the child runs, so a child that prints a lot never blocks. When the time limit passes the
// child and its process group are killed (SIGKILL) and it is reaped; the run fails with
// `timed_out`; no zombie and no descriptor is left behind on any path.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace lorvex::platform {

struct ChildOutput {
  int exit_code = 0;  // the exit status; 128 + the signal number for a child killed by a signal
  std::string out;
  std::string err;
};

struct ChildError {
  enum class Kind : unsigned char {
    not_found,     // the program does not exist (or is not on PATH)
    start_failed,  // it exists but could not be started
    timed_out,     // it ran longer than the limit and was killed
    io_failed,     // a pipe could not be created or read
  };
  Kind kind = Kind::start_failed;
  std::string message;  // the system's text
};

struct ChildLimits {
  std::chrono::milliseconds time_limit{30'000};
  std::size_t max_output_bytes = 16 * 1024 * 1024;  // per stream; more is dropped, not kept
  // Variables set for the child on top of this process's environment ("NAME", "value"); a name
  // already there takes the value given here.
  std::vector<std::pair<std::string, std::string>> extra_environment;
};

// `program` without a '/' is searched on PATH. `arguments` exclude the program itself.
std::expected<ChildOutput, ChildError> run_child(const std::filesystem::path& program,
                                                 const std::vector<std::string>& arguments,
                                                 const ChildLimits& limits = {});

// Starts `program` (searched on PATH) and does not wait for it: a small thread reaps it when it
// ends, so it never lingers as a zombie. Standard input, output and error go to /dev/null.
std::expected<void, ChildError> start_detached(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments);

}  // namespace lorvex::platform
