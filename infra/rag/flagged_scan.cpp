// Flagged top-k scans and their shared passes; see flagged_scan.h.
//
// Each request keeps one bounded heap per block of the split (worst kept entry at the front); a
// score enters only when its total-order key beats the worst kept one. Slots rise through a
// block, so a tie with the worst kept entry never displaces it. The blocks of a request also
// share a floor (FlaggedScanFloor), so a block that starts after others have filled their heaps
// turns away from its first score on what cannot be among the k best, instead of filling a heap
// of its own first. Scores are tested sixteen keys at a time before any heap is touched. Each
// per-block heap still holds every one of the request's k best that lies in its block, so the
// merge (as top_k_scan merges) gives the same k.
//
// A pass over a batch walks each block tile by tile and lets every request of the batch score
// the tile before moving on; only the order in which the work is done changes, never what each
// request computes.
//
// Shared passes: the mutex guards the queue, the list of passes and each pass's counts of blocks
// taken and finished. A block's heaps belong to the thread that took it until it is counted as
// finished; the thread that finishes a pass's last block merges the results under the mutex and
// marks the batch done. A waiting scan's record lives on its searching thread's stack and is not
// touched once marked done.
#include "infra/rag/flagged_scan.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

namespace lorvex::rag {

// One request's bounded heap over one block (worst kept entry at the front). Outside the unnamed
// namespace because shared passes, a member type, hold them.
struct FlaggedScanHeap {
  std::vector<RankedScore> entries;
  std::int32_t worst_key = 0;
};

// The floor a request's blocks share: the highest worst kept key of any of its blocks' full
// heaps so far. k entries at or above it exist, so a score whose key lies strictly below it is
// not among the request's k best and no block needs to keep it. (Strictly: an equal key of a
// lower slot would still rank before those k.) Blocks read it when they start a run of scores
// and raise it when they finish one, so it never holds more than a lower bound of the request's
// k-th best key, and each block still keeps every one of the k best that falls in it.
struct alignas(64) FlaggedScanFloor {  // (a line each: the requests of a batch raise their own)
  std::atomic<std::int32_t> key{std::numeric_limits<std::int32_t>::min()};
  void raise(std::int32_t to) {
    std::int32_t seen = key.load(std::memory_order_relaxed);
    while (seen < to && !key.compare_exchange_weak(seen, to, std::memory_order_relaxed)) {
    }
  }
};

struct SharedFlaggedScan::Waiting {
  const FlaggedScanRequest* request = nullptr;
  std::vector<RankedScore> result;
  bool in_pass = false;
  bool done = false;
};

namespace {

constexpr RankedScoreOrder kScanOrder{};
// Scans served by one pass at most, so a pass stays short when many searches queue up.
constexpr std::size_t kMaxScansPerPass = 16;

// Whether any of the 16 keys at `keys` lies above `bar`: one pass without a branch per key, so
// runs of scores that cannot enter are skipped sixteen at a time on one predictable branch.
inline bool any_key_above(const std::int32_t* keys, std::int32_t bar) {
  bool any = false;
  for (int i = 0; i < 16; ++i) any |= keys[i] > bar;
  return any;
}

// Offers the eligible slots of [from, to) to `heap`, turning away scores below the floor.
void offer_flagged_range(std::uint32_t from, std::uint32_t to, const FlaggedScanRequest& request,
                         FlaggedScanHeap& heap, FlaggedScanFloor& floor) {
  const std::size_t k = request.k;
  const std::uint8_t* flags = request.slot_flags.data();
  const std::uint8_t bit = request.bit;
  std::vector<RankedScore>& out = heap.entries;
  float scores[kScanBlock];
  std::int32_t keys[kScanBlock];
  std::uint32_t s = from;
  while (s < to) {
    while (s < to && (flags[s] & bit) == 0) ++s;
    std::uint32_t run_end = s;
    // Eight flags at a time while all eight hold the bit.
    const std::uint64_t all_bits = 0x0101010101010101ull * bit;
    for (std::uint64_t word = 0; run_end + 8 <= to; run_end += 8) {
      std::memcpy(&word, flags + run_end, 8);
      if ((word & all_bits) != all_bits) break;
    }
    while (run_end < to && (flags[run_end] & bit) != 0) ++run_end;
    while (s < run_end) {
      const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(kScanBlock, run_end - s));
      request.score_run(s, s + count, scores);
      for (std::uint32_t i = 0; i < count; ++i) keys[i] = float_total_order_key(scores[i]);
      const std::int32_t floor_key = floor.key.load(std::memory_order_relaxed);
      std::uint32_t i = 0;
      for (; i < count && out.size() < k; ++i) {
        if (keys[i] < floor_key) continue;
        out.push_back(RankedScore{s + i, scores[i]});
        std::push_heap(out.begin(), out.end(), kScanOrder);
        heap.worst_key = float_total_order_key(out.front().score);
      }
      if (out.size() == k) {
        // A key enters above `bar`: above the worst kept one (slots rise, so a tie with the
        // worst never displaces it) and not below the floor.
        auto bar_of = [floor_key](std::int32_t worst) {
          return floor_key == std::numeric_limits<std::int32_t>::min()
                     ? worst
                     : std::max(worst, floor_key - 1);
        };
        std::int32_t bar = bar_of(heap.worst_key);
        while (i < count) {
          if (i + 16 <= count && !any_key_above(keys + i, bar)) {  // most groups stop here
            i += 16;
            continue;
          }
          const std::uint32_t group_end = std::min(count, i + 16);
          for (; i < group_end; ++i) {
            if (keys[i] <= bar) continue;
            std::pop_heap(out.begin(), out.end(), kScanOrder);
            out.back() = RankedScore{s + i, scores[i]};
            std::push_heap(out.begin(), out.end(), kScanOrder);
            heap.worst_key = float_total_order_key(out.front().score);
            bar = bar_of(heap.worst_key);
          }
        }
        floor.raise(heap.worst_key);
      }
      s += count;
    }
  }
}

// The slots a request can score: n, cut to its flags.
std::size_t scan_extent(const FlaggedScanRequest& request) {
  return std::min(request.n, request.slot_flags.size());
}

// The tile of a batch: one request alone scores whole runs, a batch goes tile by tile.
std::size_t batch_tile(std::span<const FlaggedScanRequest* const> batch) {
  if (batch.size() <= 1) return kScanBlock;
  return std::clamp<std::size_t>(batch.front()->tile_slots, 1, kScanBlock);
}

// Offers slots [from, to) to every request of the batch, tile by tile; heaps[r] and floors[r]
// are request r's.
void scan_slots(std::span<const FlaggedScanRequest* const> batch, std::size_t tile,
                std::size_t from, std::size_t to, std::span<FlaggedScanHeap> heaps,
                std::span<FlaggedScanFloor> floors) {
  for (std::size_t t = from; t < to; t += tile) {
    const std::size_t t_end = std::min(to, t + tile);
    for (std::size_t r = 0; r < batch.size(); ++r) {
      const FlaggedScanRequest& request = *batch[r];
      const std::size_t end = std::min(t_end, scan_extent(request));
      if (request.k == 0 || t >= end) continue;
      offer_flagged_range(static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(end), request,
                          heaps[r], floors[r]);
    }
  }
}

// Request r's k best over the heaps its blocks kept.
std::vector<RankedScore> merge_blocks(std::vector<std::vector<FlaggedScanHeap>>& partial,
                                      std::size_t r, std::size_t k) {
  std::vector<RankedScore> out;
  for (auto& block : partial) {
    out.insert(out.end(), block[r].entries.begin(), block[r].entries.end());
  }
  std::sort(out.begin(), out.end(), kScanOrder);
  if (out.size() > k) out.resize(k);
  return out;
}

// Runs every request of `batch` (all over the same source and n) and returns their results in
// batch order.
std::vector<std::vector<RankedScore>> scan_batch(std::span<const FlaggedScanRequest* const> batch,
                                                 ScanThreads threads) {
  std::vector<std::vector<RankedScore>> results(batch.size());
  if (batch.empty()) return results;
  const std::size_t n = batch.front()->n;
  const std::size_t tile = batch_tile(batch);
  const std::size_t blocks = n <= kSequentialScanLimit ? 1 : (n + kScanSplit - 1) / kScanSplit;
  const std::size_t block_slots = blocks == 1 ? n : kScanSplit;
  std::vector<std::vector<FlaggedScanHeap>> partial(blocks,
                                                    std::vector<FlaggedScanHeap>(batch.size()));
  std::vector<FlaggedScanFloor> floors(batch.size());
  auto scan_split = [&](std::size_t b) {
    scan_slots(batch, tile, b * block_slots, std::min(n, (b + 1) * block_slots), partial[b],
               floors);
  };
  if (threads == ScanThreads::caller || blocks == 1) {
    for (std::size_t b = 0; b < blocks; ++b) scan_split(b);
  } else {
    tbb::parallel_for(std::size_t{0}, blocks, scan_split);
  }
  for (std::size_t r = 0; r < batch.size(); ++r) {
    results[r] = merge_blocks(partial, r, batch[r]->k);
  }
  return results;
}

// Slots per block of a shared pass: smaller than the split of a lone scan, so that the threads
// of the searches in flight (up to one per core) all find a block to take.
constexpr std::size_t kPassBlock = 8192;

}  // namespace

std::vector<RankedScore> top_k_flagged_scan(std::size_t n, std::size_t k,
                                            std::span<const std::uint8_t> slot_flags,
                                            std::uint8_t bit, const ScoreRunFn& score_run,
                                            ScanThreads threads) {
  FlaggedScanRequest request;
  request.n = n;
  request.k = k;
  request.slot_flags = slot_flags;
  request.bit = bit;
  request.score_run = score_run;
  if (scan_extent(request) == 0 || k == 0) return {};
  const FlaggedScanRequest* one = &request;
  return std::move(scan_batch(std::span(&one, 1), threads).front());
}

struct SharedFlaggedScan::Pass {
  std::vector<Waiting*> batch;
  std::vector<const FlaggedScanRequest*> requests;
  std::size_t n = 0;
  std::size_t tile = kScanBlock;
  std::size_t block_slots = 0;
  std::size_t blocks = 0;
  std::size_t taken = 0;                              // blocks handed out
  std::size_t finished = 0;                           // blocks scored
  std::vector<std::vector<FlaggedScanHeap>> partial;  // [block][request of the batch]
  std::vector<FlaggedScanFloor> floors;               // [request of the batch]
};

SharedFlaggedScan::SharedFlaggedScan() = default;
SharedFlaggedScan::~SharedFlaggedScan() = default;

std::size_t SharedFlaggedScan::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool SharedFlaggedScan::work_on(Pass& pass, std::unique_lock<std::mutex>& lock) {
  if (pass.taken == pass.blocks) return false;
  const std::size_t b = pass.taken++;
  // However the block ends, it counts as finished, so no scan of the batch waits for ever.
  struct BlockEnd {
    SharedFlaggedScan& scan;
    Pass& pass;
    std::unique_lock<std::mutex>& lock;
    ~BlockEnd() {
      if (!lock.owns_lock()) lock.lock();
      if (++pass.finished < pass.blocks) return;
      for (std::size_t r = 0; r < pass.batch.size(); ++r) {
        pass.batch[r]->result = merge_blocks(pass.partial, r, pass.requests[r]->k);
        pass.batch[r]->done = true;
      }
      std::erase_if(scan.passes_, [&](const std::shared_ptr<Pass>& p) { return p.get() == &pass; });
      scan.changed_.notify_all();
    }
  } block_end{*this, pass, lock};
  lock.unlock();
  scan_slots(pass.requests, pass.tile, b * pass.block_slots,
             std::min(pass.n, (b + 1) * pass.block_slots), pass.partial[b], pass.floors);
  return true;
}

std::vector<RankedScore> SharedFlaggedScan::run(const FlaggedScanRequest& request,
                                                ScanThreads threads) {
  if (scan_extent(request) == 0 || request.k == 0) return {};
  Waiting self;
  self.request = &request;
  std::unique_lock lock(mutex_);
  queue_.push_back(&self);
  while (!self.done) {
    // A block nobody took, of the oldest pass that has one.
    std::shared_ptr<Pass> open;
    for (const auto& p : passes_) {
      if (p->taken < p->blocks) {
        open = p;
        break;
      }
    }
    if (open) {
      work_on(*open, lock);
      continue;
    }
    if (self.in_pass) {
      changed_.wait(lock);
      continue;
    }
    // Start the next pass: the oldest queued scan and those of the same source after it.
    auto pass = std::make_shared<Pass>();
    const FlaggedScanRequest& first = *queue_.front()->request;
    std::erase_if(queue_, [&](Waiting* w) {
      if (pass->batch.size() >= kMaxScansPerPass || w->request->source != first.source ||
          w->request->n != first.n) {
        return false;
      }
      w->in_pass = true;
      pass->batch.push_back(w);
      pass->requests.push_back(w->request);
      return true;
    });
    pass->n = first.n;
    pass->tile = batch_tile(pass->requests);
    pass->blocks = pass->n <= kSequentialScanLimit ? 1 : (pass->n + kPassBlock - 1) / kPassBlock;
    pass->block_slots = pass->blocks == 1 ? pass->n : kPassBlock;
    pass->partial.assign(pass->blocks, std::vector<FlaggedScanHeap>(pass->batch.size()));
    pass->floors = std::vector<FlaggedScanFloor>(pass->batch.size());
    passes_.push_back(pass);
    changed_.notify_all();
    if (threads == ScanThreads::pool && pass->blocks > 1) {
      lock.unlock();
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(std::size_t{0}, pass->blocks, [&](std::size_t) {
          std::unique_lock block_lock(mutex_);
          work_on(*pass, block_lock);
        });
      });
      lock.lock();
    }
  }
  return std::move(self.result);
}

}  // namespace lorvex::rag
