// The dense scan over per-slot flags must return exactly what the slot-by-slot top_k_scan
// returns (same slots, same score bits, same order) for every size around the sequential limit
// and the parallel blocks, with ties, signed zeros, infinities and NaNs among the scores, and
// must hand its scorer only runs of eligible slots, each slot once.
#include "infra/rag/flagged_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "infra/rag/hybrid_retriever.h"
#include "infra/rag/retrieval_state.h"
#include "testing/eventually.h"

namespace lorvex::rag {
namespace {

float flagged_scan_score(std::uint32_t slot) {
  // A few values repeat often (ties across blocks); some slots get the special values.
  static constexpr float kSpecial[] = {-0.0f,
                                       0.0f,
                                       std::numeric_limits<float>::infinity(),
                                       -std::numeric_limits<float>::infinity(),
                                       std::numeric_limits<float>::quiet_NaN(),
                                       -std::numeric_limits<float>::quiet_NaN()};
  const std::uint32_t h = slot * 2654435761u;
  if (h % 101 == 0) return kSpecial[(h / 101) % 6];
  return static_cast<float>((h >> 7) % 61) / 8.0f - 3.0f;
}

std::vector<std::uint8_t> flagged_scan_flags(std::size_t n, std::mt19937& rng) {
  // Runs of eligible and ineligible slots of random lengths, some longer than a scan block.
  std::vector<std::uint8_t> flags(n);
  std::size_t i = 0;
  bool on = true;
  while (i < n) {
    const std::size_t run = rng() % 7 == 0 ? 5000 + rng() % 4000 : 1 + rng() % 40;
    for (std::size_t j = 0; j < run && i < n; ++j, ++i) {
      flags[i] = on ? kSlotInScope | kSlotHasVector : (rng() % 2 ? kSlotInScope : 0);
    }
    on = !on;
  }
  return flags;
}

TEST(FlaggedScan, EqualsTheSlotScanAndScoresOnlyEligibleRuns) {
  std::mt19937 rng(11);
  for (std::size_t n : {0u, 1u, 4095u, 4097u, 16385u, 20000u, 20001u, 32768u, 61440u, 100003u}) {
    const auto flags = flagged_scan_flags(n, rng);
    auto seen = std::make_unique<std::atomic<int>[]>(n + 1);
    std::atomic<bool> bad_run{false};
    std::atomic<bool> off_caller{false};
    const std::thread::id caller = std::this_thread::get_id();
    const ScoreRunFn run_scorer = [&](std::uint32_t from, std::uint32_t to, float* out) {
      if (to <= from || to - from > kScanBlock || to > n) bad_run = true;
      if (std::this_thread::get_id() != caller) off_caller = true;
      for (std::uint32_t s = from; s < to && s < n; ++s) {
        if ((flags[s] & kSlotHasVector) == 0) bad_run = true;
        seen[s].fetch_add(1);
        out[s - from] = flagged_scan_score(s);
      }
    };
    // Scanned on the pool and wholly on the calling thread: the same k best either way.
    for (auto [k, threads] :
         {std::pair{1u, ScanThreads::pool}, std::pair{30u, ScanThreads::pool},
          std::pair{100u, ScanThreads::pool}, std::pair{1u, ScanThreads::caller},
          std::pair{30u, ScanThreads::caller}}) {
      for (std::size_t i = 0; i < n; ++i) seen[i] = 0;
      off_caller = false;
      const auto got = top_k_flagged_scan(n, k, flags, kSlotHasVector, run_scorer, threads);
      if (threads == ScanThreads::caller) EXPECT_FALSE(off_caller.load()) << "n=" << n;
      const auto expected = top_k_scan(
          n, k, [&](std::uint32_t s) { return (flags[s] & kSlotHasVector) != 0; },
          flagged_scan_score);
      ASSERT_EQ(got.size(), expected.size()) << "n=" << n << " k=" << k;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].slot, expected[i].slot) << "n=" << n << " k=" << k << " at " << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i].score),
                  std::bit_cast<std::uint32_t>(expected[i].score))
            << "n=" << n << " k=" << k << " at " << i;
      }
      EXPECT_FALSE(bad_run.load()) << "n=" << n;
      for (std::size_t s = 0; s < n; ++s) {
        ASSERT_EQ(seen[s].load(), (flags[s] & kSlotHasVector) != 0 ? 1 : 0) << "slot " << s;
      }
    }
  }
}

// The blocks of one scan share the worst key of their full heaps as a floor below which no
// score is kept. Orders of scores that make it do the most and the least: rising (every block
// beats the floor), falling (after the first block almost nothing is kept), all equal (only the
// lowest slots may win, whichever block fills first) and a few repeated values; k of 1, the
// dense scan's 100, larger than a block and larger than n; sizes from empty to several blocks.
TEST(FlaggedScan, BlocksSharingAFloorKeepTheSameBest) {
  const std::vector<std::function<float(std::uint32_t)>> orders = {
      [](std::uint32_t s) { return static_cast<float>(s) * 0.25f; },
      [](std::uint32_t s) { return -static_cast<float>(s); },
      [](std::uint32_t) { return 0.5f; },
      [](std::uint32_t s) { return static_cast<float>((s * 2654435761u) >> 29); },
      [](std::uint32_t s) { return s % 977 == 0 ? -0.0f : static_cast<float>(s % 3) - 1.0f; },
  };
  std::mt19937 rng(5);
  for (std::size_t n : {0u, 1u, 17u, 16385u, 20001u, 3u * 16384u + 5u}) {
    std::vector<std::uint8_t> flags(n, kSlotHasVector);
    if (n > 1000) {  // a few ineligible runs, so blocks score more than one run
      for (int r = 0; r < 8; ++r) {
        const std::size_t at = rng() % n;
        for (std::size_t i = at; i < std::min(n, at + 50); ++i) flags[i] = 0;
      }
    }
    const auto eligible = [&](std::uint32_t s) { return (flags[s] & kSlotHasVector) != 0; };
    for (std::size_t o = 0; o < orders.size(); ++o) {
      const ScoreRunFn run_scorer = [&](std::uint32_t from, std::uint32_t to, float* out) {
        for (std::uint32_t s = from; s < to; ++s) out[s - from] = orders[o](s);
      };
      for (std::size_t k : {std::size_t{1}, std::size_t{100}, std::size_t{5000}, n + 1}) {
        const auto expected = top_k_scan(n, k, eligible, orders[o]);
        // The pool runs blocks in any order; several rounds make a later block finish first.
        for (int round = 0; round < 3; ++round) {
          for (ScanThreads threads : {ScanThreads::pool, ScanThreads::caller}) {
            const auto got = top_k_flagged_scan(n, k, flags, kSlotHasVector, run_scorer, threads);
            ASSERT_EQ(got.size(), expected.size()) << "n=" << n << " k=" << k << " order " << o;
            for (std::size_t i = 0; i < got.size(); ++i) {
              ASSERT_EQ(got[i].slot, expected[i].slot)
                  << "n=" << n << " k=" << k << " order " << o << " at " << i;
              ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i].score),
                        std::bit_cast<std::uint32_t>(expected[i].score));
            }
            if (threads == ScanThreads::caller && round > 0) break;
          }
        }
      }
    }
  }
}

TEST(FlaggedScan, SlotsBeyondTheFlagsAreNotEligible) {
  const std::vector<std::uint8_t> flags = {kSlotHasVector, 0, kSlotHasVector};
  const ScoreRunFn run_scorer = [](std::uint32_t from, std::uint32_t to, float* out) {
    for (std::uint32_t s = from; s < to; ++s) out[s - from] = static_cast<float>(s);
  };
  const auto got = top_k_flagged_scan(10, 5, flags, kSlotHasVector, run_scorer);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].slot, 2u);
  EXPECT_EQ(got[1].slot, 0u);
  EXPECT_TRUE(top_k_flagged_scan(10, 0, flags, kSlotHasVector, run_scorer).empty());
  EXPECT_TRUE(top_k_flagged_scan(10, 5, flags, kSlotInScope, run_scorer).empty());
}

TEST(SharedFlaggedScan, ConcurrentScansServedTogetherGetTheirOwnResults) {
  // Scan 0 runs on its own thread and holds every block of its pass until the other scans are
  // all queued (they take its free blocks meanwhile and are held there too), so the next pass
  // serves them together, tile by tile. Each scan has its own flags, k and scorer; each result must
  // equal the scan run alone, and the batched scans must have been scored tile by tile.
  constexpr std::size_t kScans = 6;
  constexpr std::size_t kTile = 100;
  const std::size_t n = 50000;
  SharedFlaggedScan shared;
  std::mt19937 rng(5);
  std::vector<std::vector<std::uint8_t>> flags;
  for (std::size_t i = 0; i < kScans; ++i) flags.push_back(flagged_scan_flags(n, rng));
  auto scorer_for = [](std::size_t i) {
    return
        [i](std::uint32_t s) { return flagged_scan_score(s * static_cast<std::uint32_t>(i + 1)); };
  };
  std::atomic<bool> zero_started{false};
  std::atomic<bool> others_waiting{false};
  std::vector<std::atomic<std::uint32_t>> longest_run(kScans);
  std::vector<std::vector<RankedScore>> got(kScans);
  std::vector<FlaggedScanRequest> requests(kScans);
  for (std::size_t i = 0; i < kScans; ++i) {
    FlaggedScanRequest& r = requests[i];
    r.source = &shared;  // one source for all
    r.n = n;
    r.k = 1 + 20 * i;
    r.slot_flags = flags[i];
    r.bit = kSlotHasVector;
    r.tile_slots = kTile;
    r.score_run = [&, i, score = scorer_for(i)](std::uint32_t from, std::uint32_t to, float* out) {
      if (i == 0) {
        zero_started = true;
        while (!others_waiting.load()) std::this_thread::yield();
      }
      std::uint32_t seen = longest_run[i].load();
      while (to - from > seen && !longest_run[i].compare_exchange_weak(seen, to - from)) {
      }
      for (std::uint32_t s = from; s < to; ++s) out[s - from] = score(s);
    };
  }
  std::vector<std::thread> threads;
  threads.emplace_back([&] { got[0] = shared.run(requests[0], ScanThreads::caller); });
  // Scan 0's pass is running: it waits inside its scorer.
  while (!zero_started.load()) std::this_thread::yield();
  for (std::size_t i = 1; i < kScans; ++i) {
    threads.emplace_back([&, i] { got[i] = shared.run(requests[i]); });
  }
  while (shared.waiting() != kScans - 1) std::this_thread::yield();
  others_waiting = true;
  for (auto& t : threads) t.join();

  for (std::size_t i = 0; i < kScans; ++i) {
    const auto expected = top_k_scan(
        n, requests[i].k, [&](std::uint32_t s) { return (flags[i][s] & kSlotHasVector) != 0; },
        scorer_for(i));
    ASSERT_EQ(got[i].size(), expected.size()) << "scan " << i;
    for (std::size_t j = 0; j < got[i].size(); ++j) {
      EXPECT_EQ(got[i][j].slot, expected[j].slot) << "scan " << i << " at " << j;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i][j].score),
                std::bit_cast<std::uint32_t>(expected[j].score));
    }
    if (i > 0) {
      EXPECT_LE(longest_run[i].load(), kTile) << "scan " << i << " was not served tile by tile";
    }
  }
  EXPECT_GT(longest_run[0].load(), kTile);  // alone, it scored whole runs
  EXPECT_EQ(shared.waiting(), 0u);
}

TEST(SharedFlaggedScan, SearchesArrivingDuringAPassWorkOnItAndOnlySearchThreadsScan) {
  // Scan 0 runs on its own thread (no pool) and holds its first block until the other scans are
  // queued. They must take the pass's other blocks meanwhile instead of waiting idle, and every
  // score of every scan must come from a thread of a search, never from the pool.
  constexpr std::size_t kScans = 5;
  const std::size_t n = 120000;  // several blocks per pass
  SharedFlaggedScan shared;
  std::mt19937 rng(9);
  std::vector<std::vector<std::uint8_t>> flags;
  for (std::size_t i = 0; i < kScans; ++i) flags.push_back(flagged_scan_flags(n, rng));
  auto scorer_for = [](std::size_t i) {
    return [i](std::uint32_t s) { return flagged_scan_score(s ^ static_cast<std::uint32_t>(i)); };
  };
  std::mutex seen_mutex;
  std::set<std::thread::id> search_threads;
  std::vector<std::set<std::thread::id>> scored_on(kScans);
  std::atomic<bool> zero_started{false};
  std::atomic<bool> release{false};
  std::vector<FlaggedScanRequest> requests(kScans);
  for (std::size_t i = 0; i < kScans; ++i) {
    FlaggedScanRequest& r = requests[i];
    r.source = &shared;
    r.n = n;
    r.k = 10 + 7 * i;
    r.slot_flags = flags[i];
    r.bit = kSlotHasVector;
    r.tile_slots = 64;
    r.score_run = [&, i, score = scorer_for(i)](std::uint32_t from, std::uint32_t to, float* out) {
      {
        std::lock_guard lock(seen_mutex);
        scored_on[i].insert(std::this_thread::get_id());
      }
      if (i == 0 && from == 0) {
        zero_started = true;
        while (!release.load()) std::this_thread::yield();
      }
      for (std::uint32_t s = from; s < to; ++s) out[s - from] = score(s);
    };
  }
  std::vector<std::vector<RankedScore>> got(kScans);
  std::vector<std::thread> threads;
  auto start = [&](std::size_t i) {
    threads.emplace_back([&, i] {
      {
        std::lock_guard lock(seen_mutex);
        search_threads.insert(std::this_thread::get_id());
      }
      got[i] = shared.run(requests[i], ScanThreads::caller);
    });
  };
  start(0);
  while (!zero_started.load()) std::this_thread::yield();
  for (std::size_t i = 1; i < kScans; ++i) start(i);
  // Scan 0's other blocks get scored by the scans that arrived, while its first one is held.
  const bool helped = lorvex::testing::eventually([&] {
    std::lock_guard lock(seen_mutex);
    return scored_on[0].size() > 1;
  });
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(helped) << "no arriving search took a block of the running pass";

  for (std::size_t i = 0; i < kScans; ++i) {
    const auto expected = top_k_scan(
        n, requests[i].k, [&](std::uint32_t s) { return (flags[i][s] & kSlotHasVector) != 0; },
        scorer_for(i));
    ASSERT_EQ(got[i].size(), expected.size()) << "scan " << i;
    for (std::size_t j = 0; j < got[i].size(); ++j) {
      EXPECT_EQ(got[i][j].slot, expected[j].slot) << "scan " << i << " at " << j;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i][j].score),
                std::bit_cast<std::uint32_t>(expected[j].score));
    }
    for (const std::thread::id& id : scored_on[i]) {
      EXPECT_TRUE(search_threads.contains(id)) << "scan " << i << " was scored off the searches";
    }
  }
  EXPECT_EQ(shared.waiting(), 0u);
}

TEST(SharedFlaggedScan, ManySearchesOnEitherKindOfThreadsGetTheirOwnResults) {
  // Searches in rounds from many threads, some allowed the pool and some not, over one source:
  // passes overlap and serve changing batches, and each result must be the scan's own.
  const std::size_t n = 70000;
  SharedFlaggedScan shared;
  std::mt19937 rng(21);
  const std::vector<std::uint8_t> flags = flagged_scan_flags(n, rng);
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::vector<std::vector<RankedScore>> expected(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    expected[static_cast<std::size_t>(t)] = top_k_scan(
        n, 5 + static_cast<std::size_t>(t) * 3,
        [&](std::uint32_t s) { return (flags[s] & kSlotHasVector) != 0; },
        [t](std::uint32_t s) { return flagged_scan_score(s * 7 + static_cast<std::uint32_t>(t)); });
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      FlaggedScanRequest r;
      r.source = &flags;
      r.n = n;
      r.k = 5 + static_cast<std::size_t>(t) * 3;
      r.slot_flags = flags;
      r.bit = kSlotHasVector;
      r.tile_slots = 100;
      r.score_run = [t](std::uint32_t from, std::uint32_t to, float* out) {
        for (std::uint32_t s = from; s < to; ++s) {
          out[s - from] = flagged_scan_score(s * 7 + static_cast<std::uint32_t>(t));
        }
      };
      for (int round = 0; round < kRounds; ++round) {
        const ScanThreads kind = (t + round) % 3 == 0 ? ScanThreads::pool : ScanThreads::caller;
        const auto got = shared.run(r, kind);
        bool same = got.size() == expected[static_cast<std::size_t>(t)].size();
        for (std::size_t j = 0; same && j < got.size(); ++j) {
          same = got[j].slot == expected[static_cast<std::size_t>(t)][j].slot &&
                 std::bit_cast<std::uint32_t>(got[j].score) ==
                     std::bit_cast<std::uint32_t>(expected[static_cast<std::size_t>(t)][j].score);
        }
        if (!same) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(shared.waiting(), 0u);
}

}  // namespace
}  // namespace lorvex::rag
