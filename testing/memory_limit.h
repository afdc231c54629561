// Runs a piece of a test in a forked child process whose memory is limited, for inputs that once
// made a parser or the chunker allocate without bound: the child's address space may grow by a
// given budget (RLIMIT_AS, so a runaway allocation fails with std::bad_alloc instead of taking the
// machine), and its peak resident memory above its starting point is measured and handed back.
//
// Under AddressSanitizer the heap lives in one region reserved at start-up, so the address-space
// limit only catches large allocations, and a failed allocation ends the child with the
// sanitizer's out-of-memory report (exit code 1) instead of throwing; the measured peak is what a
// test should judge there.
//
// Call it only from a test with no other threads running: such a case is named in its module's
// SOLO_TESTS, so it runs in a process of its own rather than after other cases that may have left
// threads behind. The child runs `body` and ends with its result, never returning into the test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace lorvex::testing {

struct LimitedRun {
  bool exited = false;  // ended by returning from `body`, not by a signal
  int exit_code = -1;
  int signal = 0;
  std::uint64_t peak_growth_bytes = 0;  // highest resident memory above the child's start
  bool bad_alloc = false;               // `body` let a std::bad_alloc escape

  bool ok() const { return exited && exit_code == 0; }
  std::string describe() const;
};

// Exit code of the child when `body` lets std::bad_alloc escape.
inline constexpr int kLimitedRunBadAlloc = 86;

LimitedRun run_with_memory_limit(std::uint64_t address_space_budget_bytes,
                                 const std::function<int()>& body);

}  // namespace lorvex::testing
