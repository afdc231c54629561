// The dense half of a search: the k best slots among those whose flag byte holds a bit, scored
// in runs of consecutive eligible slots, and the shared pass that lets concurrent searches over
// the same vectors read them from memory once.
//
// Invariants: every result equals what top_k_scan (hybrid_retriever.h) returns for the same
// eligibility and per-slot scores: score descending under the IEEE total order, ties by slot
// ascending, whatever the batch a scan runs in. The order is total over distinct slots, so the
// k best do not depend on how the slots are split for the parallel scan. Scorers are only
// called on eligible slots.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/rag/fusion.h"

namespace lorvex::rag {

inline constexpr std::size_t kSequentialScanLimit = 20000;
inline constexpr std::size_t kScanBlock = 4096;
// Slots per block of the parallel scan; each block keeps its own k best. Blocks several times
// the longest scored run let a block's bounded heap settle, so that few scores replace an entry.
inline constexpr std::size_t kScanSplit = 16384;

// Writes the scores of slots [from, to) to out[0 .. to - from).
using ScoreRunFn = std::function<void(std::uint32_t from, std::uint32_t to, float* out)>;

// Where a scan runs: split over the data-parallel pool, or wholly on the calling thread (when
// enough searches run at once to keep every core busy, handing blocks to the pool only adds
// hand-offs and idle spinning).
enum class ScanThreads { pool, caller };

// What top_k_scan returns for the eligible slots {s < n : slot_flags[s] & bit}, with the scorer
// called on runs of consecutive eligible slots (at most kScanBlock at a time, never on an
// ineligible slot) instead of once per slot. Slots at or past slot_flags.size() are not eligible.
// The result is the same on either kind of threads.
std::vector<RankedScore> top_k_flagged_scan(std::size_t n, std::size_t k,
                                            std::span<const std::uint8_t> slot_flags,
                                            std::uint8_t bit, const ScoreRunFn& score_run,
                                            ScanThreads threads = ScanThreads::pool);

// One search's scan, as handed to a SharedFlaggedScan. Everything it refers to must stay valid
// until run() returns.
struct FlaggedScanRequest {
  const void* source = nullptr;  // the vectors scanned; only scans of one source share a pass
  std::size_t n = 0;
  std::size_t k = 0;
  std::span<const std::uint8_t> slot_flags;
  std::uint8_t bit = 0;
  // Slots one request scores before the pass moves on to the next request of its batch: small
  // enough that those rows are still in the core's cache for the others.
  std::size_t tile_slots = kScanBlock;
  ScoreRunFn score_run;
};

// Concurrent scans of the same source share their passes over it. A pass serves a batch of
// scans: its slots are cut into blocks, and each block is scored tile by tile for every scan of
// the batch, so each tile of vectors comes from memory once for the whole batch instead of once
// per search. The threads of the searches do the work themselves: a scan that arrives while a
// pass still has blocks nobody took scores them (it is queued for the next pass meanwhile); a
// scan that finds no such block starts the next pass with every queued scan; a thread whose own
// pass has no block left to take helps any other pass until its own is done. So no search's
// thread idles while there is scanning to do, and no more threads scan than searches run.
//
// Only the starter of a pass may also hand its blocks to the data-parallel pool, and only when
// asked (ScanThreads::pool: the caller judged that cores are idle); those blocks run isolated, so
// a pool thread never picks up another search's work. A lone search on ScanThreads::caller runs
// exactly as top_k_flagged_scan on its own thread.
class SharedFlaggedScan {
 public:
  SharedFlaggedScan();
  ~SharedFlaggedScan();
  SharedFlaggedScan(const SharedFlaggedScan&) = delete;
  SharedFlaggedScan& operator=(const SharedFlaggedScan&) = delete;

  std::vector<RankedScore> run(const FlaggedScanRequest& request,
                               ScanThreads threads = ScanThreads::pool);
  // Scans not yet taken into a pass (for tests).
  std::size_t waiting() const;

 private:
  struct Waiting;
  struct Pass;
  // Takes the next block of `pass` nobody took, scores it and, when it was the pass's last one
  // to finish, hands every scan of the batch its result. False when no block was left.
  bool work_on(Pass& pass, std::unique_lock<std::mutex>& lock);
  mutable std::mutex mutex_;
  std::condition_variable changed_;            // a pass started or ended
  std::vector<Waiting*> queue_;                // scans not yet taken into a pass, oldest first
  std::vector<std::shared_ptr<Pass>> passes_;  // passes not yet ended, oldest first
};

}  // namespace lorvex::rag
