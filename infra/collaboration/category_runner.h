// Work on many groups at once in waves: at most min(jobs, 8) groups run at the same time, each on
// a thread of its own; a wave's threads are waited for in the order they were started and the
// next wave starts only after the whole wave has ended. Results come back in group order.
//
// The first failure, in start order, of the first wave that has one ends the run: no later
// handle of that wave is consulted and no later wave starts, but every started thread is still
// joined before the run returns. A group whose work throws counts as failed with `panic_error`.
// Nothing here locks: each thread keeps what it makes until it is joined.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace lorvex::collaboration {

inline constexpr std::size_t kMaxGroupThreads = 8;

template <class Group, class Entry, class Error>
std::expected<std::vector<Entry>, Error> run_category_groups(
    const std::vector<Group>& groups, std::size_t jobs,
    const std::function<std::expected<std::vector<Entry>, Error>(const Group&)>& work,
    const Error& panic_error) {
  std::vector<Entry> entries;
  std::optional<Error> failure;
  std::size_t next = 0;
  const std::size_t width = std::min(std::max<std::size_t>(jobs, 1), kMaxGroupThreads);
  while (next < groups.size() && !failure) {
    const std::size_t size = std::min(width, groups.size() - next);
    std::vector<std::optional<std::expected<std::vector<Entry>, Error>>> results(size);
    std::vector<std::thread> threads;
    threads.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
      threads.emplace_back([&, i, g = next + i] {
        try {
          results[i].emplace(work(groups[g]));
        } catch (...) {
          results[i].reset();
        }
      });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < size && !failure; ++i) {
      if (!results[i]) {
        failure = panic_error;
      } else if (!*results[i]) {
        failure = results[i]->error();
      } else {
        for (auto& e : **results[i]) entries.push_back(std::move(e));
      }
    }
    next += size;
  }
  if (failure) return std::unexpected(std::move(*failure));
  return entries;
}

}  // namespace lorvex::collaboration
