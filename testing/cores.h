// The number of processors this test process may run on (its affinity mask, which taskset and
// container limits narrow; std::thread::hardware_concurrency counts the machine's), at least 1.
#pragma once

#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <thread>

namespace lorvex::testing {

inline std::size_t cores_allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// `wanted` threads, or fewer when fewer processors are allowed: llama.cpp's threads meet at
// spinning barriers, so more threads than processors wait on threads that are not running
// (a tiny model's decode is fifty times slower with four threads on two processors).
inline std::uint64_t runnable_threads(std::uint64_t wanted) {
  const std::uint64_t cores = cores_allowed();
  return wanted < cores ? wanted : cores;
}

}  // namespace lorvex::testing
