// Flagged top-k scans and their shared passes; see flagged_scan.h.
//
// Each request keeps one bounded heap per block of the split (worst kept entry at the front); a
// score enters only when its total-order key beats the worst kept one, which turns most slots
// away with one comparison. Slots rise through a block, so a tie with the worst kept entry never
// displaces it, and the per-block heaps hold exactly the block's k best. Block results are
// merged as top_k_scan merges them.
//
// A pass over a batch walks each block tile by tile and lets every request of the batch score
// the tile before moving on; only the order in which the work is done changes, never what each
// request computes.
#include "infra/rag/flagged_scan.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>

namespace lorvex::rag {

struct SharedFlaggedScan::Waiting {
  const FlaggedScanRequest* request = nullptr;
  std::vector<RankedScore> result;
  bool done = false;
};

namespace {

constexpr RankedScoreOrder kScanOrder{};
// Scans served by one pass at most, so a pass stays short when many searches queue up.
constexpr std::size_t kMaxScansPerPass = 16;

struct ScanHeap {
  std::vector<RankedScore> entries;
  std::int32_t worst_key = 0;
};

// Offers the eligible slots of [from, to) to `heap`.
void offer_flagged_range(std::uint32_t from, std::uint32_t to, const FlaggedScanRequest& request,
                         ScanHeap& heap) {
  const std::size_t k = request.k;
  const std::uint8_t* flags = request.slot_flags.data();
  const std::uint8_t bit = request.bit;
  std::vector<RankedScore>& out = heap.entries;
  float scores[kScanBlock];
  std::uint32_t s = from;
  while (s < to) {
    while (s < to && (flags[s] & bit) == 0) ++s;
    std::uint32_t run_end = s;
    while (run_end < to && (flags[run_end] & bit) != 0) ++run_end;
    while (s < run_end) {
      const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(kScanBlock, run_end - s));
      request.score_run(s, s + count, scores);
      std::uint32_t i = 0;
      for (; i < count && out.size() < k; ++i) {
        out.push_back(RankedScore{s + i, scores[i]});
        std::push_heap(out.begin(), out.end(), kScanOrder);
        heap.worst_key = float_total_order_key(out.front().score);
      }
      for (; i < count; ++i) {
        if (float_total_order_key(scores[i]) <= heap.worst_key) continue;  // most stop here
        std::pop_heap(out.begin(), out.end(), kScanOrder);
        out.back() = RankedScore{s + i, scores[i]};
        std::push_heap(out.begin(), out.end(), kScanOrder);
        heap.worst_key = float_total_order_key(out.front().score);
      }
      s += count;
    }
  }
}

// The slots a request can score: n, cut to its flags.
std::size_t scan_extent(const FlaggedScanRequest& request) {
  return std::min(request.n, request.slot_flags.size());
}

// Runs every request of `batch` (all over the same source and n) and returns their results in
// batch order.
std::vector<std::vector<RankedScore>> scan_batch(std::span<const FlaggedScanRequest* const> batch,
                                                 ScanThreads threads = ScanThreads::pool) {
  std::vector<std::vector<RankedScore>> results(batch.size());
  if (batch.empty()) return results;
  const std::size_t n = batch.front()->n;
  // One request alone scores whole blocks; a batch goes tile by tile.
  std::size_t tile = kScanBlock;
  if (batch.size() > 1) tile = std::clamp<std::size_t>(batch.front()->tile_slots, 1, kScanBlock);

  auto scan_block = [&](std::size_t from, std::size_t to, std::vector<ScanHeap>& heaps) {
    for (std::size_t t = from; t < to; t += tile) {
      const std::size_t t_end = std::min(to, t + tile);
      for (std::size_t r = 0; r < batch.size(); ++r) {
        const FlaggedScanRequest& request = *batch[r];
        const std::size_t end = std::min(t_end, scan_extent(request));
        if (request.k == 0 || t >= end) continue;
        offer_flagged_range(static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(end), request,
                            heaps[r]);
      }
    }
  };

  if (n <= kSequentialScanLimit) {
    std::vector<ScanHeap> heaps(batch.size());
    scan_block(0, n, heaps);
    for (std::size_t r = 0; r < batch.size(); ++r) {
      results[r] = std::move(heaps[r].entries);
      std::sort(results[r].begin(), results[r].end(), kScanOrder);
    }
    return results;
  }
  const std::size_t blocks = (n + kScanSplit - 1) / kScanSplit;
  std::vector<std::vector<ScanHeap>> partial(blocks, std::vector<ScanHeap>(batch.size()));
  auto scan_split = [&](std::size_t b) {
    scan_block(b * kScanSplit, std::min(n, (b + 1) * kScanSplit), partial[b]);
  };
  if (threads == ScanThreads::caller) {
    for (std::size_t b = 0; b < blocks; ++b) scan_split(b);
  } else {
    tbb::parallel_for(std::size_t{0}, blocks, scan_split);
  }
  for (std::size_t r = 0; r < batch.size(); ++r) {
    std::vector<RankedScore>& out = results[r];
    for (auto& block : partial) {
      out.insert(out.end(), block[r].entries.begin(), block[r].entries.end());
    }
    std::sort(out.begin(), out.end(), kScanOrder);
    if (out.size() > batch[r]->k) out.resize(batch[r]->k);
  }
  return results;
}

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

std::size_t SharedFlaggedScan::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::vector<RankedScore> SharedFlaggedScan::run(const FlaggedScanRequest& request) {
  if (scan_extent(request) == 0 || request.k == 0) return {};
  Waiting self;
  self.request = &request;
  std::unique_lock lock(mutex_);
  queue_.push_back(&self);
  while (!self.done) {
    if (pass_running_) {
      pass_done_.wait(lock);
      continue;
    }
    // Run the next pass: the oldest waiting scan and those of the same source after it.
    std::vector<Waiting*> batch;
    const FlaggedScanRequest& first = *queue_.front()->request;
    std::erase_if(queue_, [&](Waiting* w) {
      if (batch.size() >= kMaxScansPerPass || w->request->source != first.source ||
          w->request->n != first.n) {
        return false;
      }
      batch.push_back(w);
      return true;
    });
    pass_running_ = true;
    lock.unlock();
    // However the pass ends, its scans are released and the next pass may start.
    struct PassEnd {
      SharedFlaggedScan& scan;
      std::unique_lock<std::mutex>& lock;
      std::vector<Waiting*>& batch;
      ~PassEnd() {
        if (!lock.owns_lock()) lock.lock();
        for (Waiting* w : batch) w->done = true;
        scan.pass_running_ = false;
        scan.pass_done_.notify_all();
      }
    } pass_end{*this, lock, batch};
    std::vector<const FlaggedScanRequest*> requests;
    requests.reserve(batch.size());
    for (Waiting* w : batch) requests.push_back(w->request);
    std::vector<std::vector<RankedScore>> results;
    tbb::this_task_arena::isolate([&] { results = scan_batch(requests); });
    lock.lock();
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->result = std::move(results[i]);
  }
  return std::move(self.result);
}

}  // namespace lorvex::rag
