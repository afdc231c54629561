// The ordered parallel map of the batch commands: one operation applied to every item of a list
// by at most `workers` threads, the results returned in item order.
//
// Items go out in list order to whichever worker is free (one atomic counter); each result is
// stored in its own slot under one lock that is never held while an operation runs. A count of
// 0 or 1 (and any list of fewer than two items) runs in the calling thread, in order. Failures
// of an operation are values inside its result; an unexpected fault (an exception escaping the
// operation) does not stop the other workers, and once they have drained the list the run fails
// as a whole with no partial result. A worker that cannot be started fails the run the same way
// after the started ones have finished.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace lorvex::cli::commands {

enum class ParallelRunFault { operation_fault, thread_not_started };

// The most threads a batch command asks for.
inline constexpr std::size_t kMaxBatchWorkers = 8;

// The callers' rule: the requested value (else their default), at most the number of items (at
// least 1) and at most 8; 0 gives 1.
inline std::size_t clamp_batch_workers(std::optional<std::uint64_t> requested,
                                       std::size_t default_workers, std::size_t items) {
  std::uint64_t n = requested.value_or(default_workers);
  if (n == 0) n = 1;
  const std::size_t cap = items == 0 ? 1 : items;
  if (n > cap) n = cap;
  if (n > kMaxBatchWorkers) n = kMaxBatchWorkers;
  return static_cast<std::size_t>(n);
}

template <typename Item, typename Context, typename Operation>
auto run_parallel_ordered(std::span<const Item> items, std::size_t workers, const Context& context,
                          Operation&& operation)
    -> std::expected<std::vector<decltype(operation(context, items[0]))>, ParallelRunFault> {
  using Result = decltype(operation(context, items[0]));
  const std::size_t n = items.size();
  if (workers == 0) workers = 1;
  if (workers > n) workers = n;
  std::vector<Result> results;
  if (workers <= 1) {
    results.reserve(n);
    try {
      for (const Item& item : items) results.push_back(operation(context, item));
    } catch (...) {
      return std::unexpected(ParallelRunFault::operation_fault);
    }
    return results;
  }
  std::vector<std::optional<Result>> slots(n);
  std::mutex slots_mutex;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> faulted{false};
  auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        Result r = operation(context, items[i]);
        std::lock_guard lock(slots_mutex);
        slots[i] = std::move(r);
      } catch (...) {
        faulted = true;
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
  bool started_all = true;
  for (std::size_t w = 0; w < workers; ++w) {
    try {
      threads.emplace_back(work);
    } catch (...) {
      started_all = false;
      break;
    }
  }
  if (threads.empty()) return std::unexpected(ParallelRunFault::thread_not_started);
  for (auto& t : threads) t.join();
  if (!started_all) return std::unexpected(ParallelRunFault::thread_not_started);
  if (faulted) return std::unexpected(ParallelRunFault::operation_fault);
  results.reserve(n);
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

}  // namespace lorvex::cli::commands
