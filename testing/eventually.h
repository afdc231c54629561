// A bounded wait for tests on a condition that another thread or process makes true: the
// condition is asked every `step` until it holds or `limit` has passed, so a test synchronises
// on what it waits for, never on a sleep of a guessed length, and a fault fails it at the limit
// instead of hanging the test program.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace lorvex::testing {

inline constexpr std::chrono::seconds kWaitLimit{60};

// True as soon as `condition()` holds; false when it still does not at `limit`.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = kWaitLimit,
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace lorvex::testing
