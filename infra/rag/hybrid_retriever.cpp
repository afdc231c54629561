// The hybrid retriever. Invariants: every way out of a search lowers `search_in_flight` and
// releases every lock it took (RAII guards only); the scope mask and the query vector are
// read-only once shared; no cache mutex is held across an engine call or a statement.
#include "infra/rag/hybrid_retriever.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "core/rag/bm25.h"
#include "core/rag/terms.h"
#include "core/rag/vectors.h"
#include "core/table/row_labels.h"
#include "infra/common/ids.h"
#include "infra/library/stored_text.h"
#include "infra/rag/index_queries.h"
#include "infra/rag/index_state.h"
#include "infra/rag/knowledge_scope.h"
#include "infra/rag/sidecar.h"

namespace lorvex::rag {
namespace {

using Clock = std::chrono::steady_clock;

// The vectors one search scores before a shared pass hands the same rows to the next search:
// about what a core's first-level data cache holds.
constexpr std::size_t kSharedScanTileBytes = 32 * 1024;

// Whole milliseconds, rounded down: 1.9 ms reads as 1. A negative difference becomes 0 before the
// cast, which would otherwise turn it into a huge unsigned number.
std::uint64_t elapsed_ms(Clock::time_point since) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

// One comparator serves the scan heap, the merge of blocks and the sort after rescoring, so a scan
// ranks the same way whether or not it was split.
constexpr RankedScoreOrder ranked_before{};

// Runs two independent steps of one search: side by side on the pool, or one after the other on
// the calling thread.
template <class F, class G>
void run_search_steps(ScanThreads threads, const F& first, const G& second) {
  // Either branch returns only once both steps have finished, so the steps may capture the
  // caller's locals by reference. They may run at the same time, so neither may read what the
  // other writes.
  if (threads == ScanThreads::caller) {
    first();
    second();
  } else {
    tbb::parallel_invoke(first, second);
  }
}

// Where a search's own steps run. While most cores are idle (searches in flight fill less than
// half of them) a search splits its steps and its blocks of the dense pass over the pool; past
// that, each keeps to its calling thread: the cores are busy with whole searches, and splitting
// each one would only add threads to busy cores, hand-offs and pool threads spinning for work.
// Concurrent searches still share the dense passes, worked on by their own threads. Both give
// the same results.
ScanThreads search_threads(const RetrievalState& state) {
  const auto cores =
      static_cast<std::uint32_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  // The count already includes the calling search. With 8 cores, the fourth search in flight is
  // the first to stay on its own thread (2 * 4 >= 8). The second test matters on one or two cores,
  // where a lone search would already meet the first one.
  return 2 * state.search_in_flight.load() >= cores && state.search_in_flight.load() > 1
             ? ScanThreads::caller
             : ScanThreads::pool;
}

// The k best of one range of slots, best first.
void scan_range(std::uint32_t from, std::uint32_t to, std::size_t k,
                const std::function<bool(std::uint32_t)>& eligible,
                const std::function<float(std::uint32_t)>& score, std::vector<RankedScore>& out) {
  // Precondition: `k` is at least 1. With 0 the size test below fails at once and `out.front()`
  // would read an empty vector; `top_k_scan` returns early for that case.
  out.clear();
  // Heap functions put the entry that compares last at the front; under "ranked before" that is
  // the worst one kept, so a new slot needs a single comparison to be rejected.
  constexpr RankedScoreOrder worse{};  // the heap keeps its worst entry at the front
  for (std::uint32_t s = from; s < to; ++s) {
    if (!eligible(s)) continue;
    RankedScore r{s, score(s)};
    if (out.size() < k) {
      out.push_back(r);
      std::push_heap(out.begin(), out.end(), worse);
    } else if (ranked_before(r, out.front())) {
      // Moves the worst entry to the back, where the newcomer overwrites it. With k = 2 and scores
      // 0.9, 0.5, 0.7, the 0.5 is at the front when 0.7 arrives and is replaced.
      std::pop_heap(out.begin(), out.end(), worse);
      out.back() = r;
      std::push_heap(out.begin(), out.end(), worse);
    }
  }
  std::sort(out.begin(), out.end(), ranked_before);
}

using vault::db_error;

// Approximate bytes a cached row occupies, the unit of the row cache's capacity. The flat 128
// keeps even a row with empty strings from weighing nothing; a text of 1000 bytes with a title of
// 20 and no heading weighs 1148. Call it after the text has been decoded.
std::uint64_t row_weight(const ChunkRow& row) {
  return row.text.size() + row.title.size() + (row.heading_path ? row.heading_path->size() : 0) +
         128;
}

// Least-recently-used lookup: a hit gets a fresh tick, which moves it to the young end of
// `by_tick`. The vector is handed out as a shared pointer, so evicting the entry later doesn't
// free it under a running search.
std::optional<std::shared_ptr<const std::vector<float>>> query_cache_get(RetrievalState& state,
                                                                         const std::string& key) {
  std::lock_guard lock(state.query_cache_mutex);
  QueryEmbeddingCache& c = state.query_cache;
  const std::uint64_t tick = ++c.tick;
  auto it = c.entries.find(key);
  if (it == c.entries.end()) return std::nullopt;
  // `entries` and `by_tick` must keep exactly one tick per key. If the old tick stayed behind,
  // eviction would reach it first and drop a key that was just used.
  c.by_tick.erase(it->second.tick);
  it->second.tick = tick;
  c.by_tick.emplace(tick, key);
  return it->second.vector;
}

void query_cache_put(RetrievalState& state, const std::string& key,
                     std::shared_ptr<const std::vector<float>> vector) {
  std::lock_guard lock(state.query_cache_mutex);
  QueryEmbeddingCache& c = state.query_cache;
  // A capacity of 0 turns the cache off; without this exit the loop below would insert each vector
  // and evict it at once.
  if (c.capacity == 0) return;
  const std::uint64_t tick = ++c.tick;
  // Two searches can miss on the same text and both embed it, so the key may already be present.
  // The old entry goes together with its tick before the new one is added.
  if (auto it = c.entries.find(key); it != c.entries.end()) {
    c.by_tick.erase(it->second.tick);
    c.entries.erase(it);
  }
  c.entries.emplace(key, QueryEmbeddingCache::Entry{std::move(vector), tick});
  c.by_tick.emplace(tick, key);
  while (c.entries.size() > c.capacity && !c.by_tick.empty()) {
    auto oldest = c.by_tick.begin();
    // The key string lives in the `by_tick` node, so the entry is erased through it before the
    // node itself goes.
    c.entries.erase(oldest->second);
    c.by_tick.erase(oldest);
  }
}

// `score` starts as the fused score and is overwritten if the reranker succeeds. `slot` is carried
// along so that a failed rerank can still match hits against the strictly calibrated set. Absent
// heading and context become empty strings, which `rerank_passage` skips.
RetrievalHit make_hit(const FusedHit& candidate, const ChunkRow& row) {
  RetrievalHit h;
  h.id = row.id;
  h.document_id = row.document_id;
  h.version_id = row.version_id;
  h.title = row.title;
  h.heading_path = row.heading_path.value_or("");
  h.context = row.context.value_or("");
  h.text = row.text;
  h.ordinal = row.ordinal;
  h.start_byte = row.start_byte;
  h.end_byte = row.end_byte;
  h.dense = candidate.cosine;
  h.sparse = candidate.bm25;
  h.slot = candidate.slot;
  h.score = candidate.fused;
  return h;
}

// Puts each non-empty part on its own line ahead of the text: title "A", no heading and context
// "C" give "A", "C", then the text, with no blank line for the missing heading.
std::string rerank_passage(const RetrievalHit& h) {
  std::string out;
  for (const std::string* part : {&h.title, &h.heading_path, &h.context}) {
    if (part->empty()) continue;
    out += *part;
    out.push_back('\n');
  }
  out += table::label_wide_table_rows(h.text, h.context);
  return out;
}

// `mask` has one byte per version slot, `slot_flags` one per chunk slot. Both are shared with the
// cache, so a search keeps its copy alive even when another search replaces the cached entry.
struct ScopeInfo {
  std::shared_ptr<const std::vector<std::uint8_t>> mask;
  std::shared_ptr<const std::vector<std::uint8_t>> slot_flags;  // one per slot of the index
  std::uint64_t in_scope = 0;
  std::uint64_t with_vector = 0;
};

// kSlotInScope and kSlotHasVector per slot: the keyword scorer's admission and
// vector_candidate_filter, computed once per scope and index revision.
std::shared_ptr<const std::vector<std::uint8_t>> compute_slot_flags(
    const MemoryIndex& index, const std::vector<std::uint8_t>& mask) {
  // Slots start at 0 and stay there when removed or out of scope. `kSlotHasVector` is never set
  // without `kSlotInScope`; the dense pass relies on this, as it tests the vector bit alone.
  auto flags = std::make_shared<std::vector<std::uint8_t>>(index.slots.size(), 0);
  for (std::size_t slot = 0; slot < index.slots.size(); ++slot) {
    const ChunkSlot& s = index.slots[slot];
    // The bounds test has to come before the mask is read, because a slot may name a version the
    // mask doesn't cover.
    if (s.document_slot == kRemovedDocument || s.version_slot >= mask.size() ||
        mask[s.version_slot] != 1) {
      continue;
    }
    (*flags)[slot] = s.has_vector ? kSlotInScope | kSlotHasVector : kSlotInScope;
  }
  return flags;
}

std::expected<ScopeInfo, vault::VaultError> scope_mask(vault::Vault& vault, RetrievalState& state,
                                                       const MemoryIndex& index,
                                                       const ScopeMaskCache::Key& key,
                                                       std::span<const std::string> categories) {
  // Held while a miss is computed too, so a second search with the same key waits and then finds
  // the finished entry instead of building it again.
  std::lock_guard lock(state.scope_mask_mutex);
  auto& entry = state.scope_masks.entry;
  // The cache holds a single entry, replaced whenever the key differs. The size is compared as
  // well because the mask is indexed by version slot and has to cover the index now in use.
  if (entry && entry->first == key && entry->second.mask &&
      entry->second.mask->size() == index.versions.size()) {
    ScopeMaskCache::Value& cached = entry->second;
    // The index may have changed in place since (a document refreshed by the runner).
    if (!cached.slot_flags || cached.index_revision != index.revision ||
        cached.slot_flags->size() != index.slots.size()) {
      // Builds a new vector rather than editing the old one, which an earlier search may still be
      // holding.
      cached.slot_flags = compute_slot_flags(index, *cached.mask);
      cached.index_revision = index.revision;
    }
    return ScopeInfo{cached.mask, cached.slot_flags, cached.in_scope_chunks,
                     cached.in_scope_with_vector};
  }
  auto scope = rag_scope_sql(vault, categories);
  // A storage error leaves the cached entry as it was.
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto mask = std::make_shared<std::vector<std::uint8_t>>(index.versions.size(), 0);
  for (std::size_t v = 0; v < index.versions.size(); ++v) {
    const std::uint32_t doc =
        v < index.version_document.size() ? index.version_document[v] : kRemovedDocument;
    if (doc >= index.documents.size()) continue;
    auto it = scope->find(index.documents[doc]);
    // A version is admitted only if it is the one the scope names for its document. If the scope
    // maps a document to v2 and the index holds v1 and v2, only v2 gets a 1.
    if (it != scope->end() && it->second == index.versions[v]) (*mask)[v] = 1;
  }
  ScopeInfo info;
  info.slot_flags = compute_slot_flags(index, *mask);
  // Counts come from the flags just built, so `with_vector` can't exceed `in_scope`; a gap between
  // them is what later marks the index as incomplete.
  for (std::uint8_t f : *info.slot_flags) {
    if ((f & kSlotInScope) == 0) continue;
    ++info.in_scope;
    if ((f & kSlotHasVector) != 0) ++info.with_vector;
  }
  info.mask = mask;
  entry = std::make_pair(key, ScopeMaskCache::Value{mask, info.in_scope, info.with_vector,
                                                    info.slot_flags, index.revision});
  return info;
}

}  // namespace

std::string embedding_query_text(const RetrievalRequest& request, std::size_t n) {
  // A context of white space alone counts as none, so the query is returned unchanged, without a
  // leading line feed.
  if (!request.context || helpers::trim_white_space(*request.context).empty()) {
    return request.query;
  }
  const std::string& ctx = *request.context;
  const std::size_t chars = base::utf8_char_count(ctx);
  // Counted in characters, then turned into a byte offset, so the cut never lands inside a UTF-8
  // sequence. With n = 200, a context of 250 characters loses its first 50; one of 120 is kept
  // whole, the guard preventing an unsigned wrap.
  const std::size_t skip = chars > n ? chars - n : 0;
  const std::size_t from = base::utf8_byte_offset_of_char(ctx, skip);
  return ctx.substr(from) + "\n" + request.query;
}

std::vector<RankedScore> top_k_scan(std::size_t n, std::size_t k,
                                    const std::function<bool(std::uint32_t)>& eligible,
                                    const std::function<float(std::uint32_t)>& score) {
  std::vector<RankedScore> out;
  if (n == 0 || k == 0) return out;
  // Above this limit `eligible` and `score` are called from several threads at once, so they must
  // not change shared state without their own synchronization.
  if (n <= kSequentialScanLimit) {
    scan_range(0, static_cast<std::uint32_t>(n), k, eligible, score, out);
    return out;
  }
  // Rounds up so the tail gets a block: 20,001 slots in blocks of 4,096 make 5, the last covering
  // 16,384 to 20,000.
  const std::size_t blocks = (n + kScanBlock - 1) / kScanBlock;
  // Each block writes only its own element, so the tasks need no lock.
  std::vector<std::vector<RankedScore>> partial(blocks);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
    const auto from = static_cast<std::uint32_t>(b * kScanBlock);
    const auto to = static_cast<std::uint32_t>(std::min(n, (b + 1) * kScanBlock));
    scan_range(from, to, k, eligible, score, partial[b]);
  });
  // A slot among the overall k best is also among the k best of its block, so joining the partial
  // lists loses nothing. The join holds up to blocks * k entries, hence the sort and the cut.
  for (auto& p : partial) out.insert(out.end(), p.begin(), p.end());
  std::sort(out.begin(), out.end(), ranked_before);
  if (out.size() > k) out.resize(k);
  return out;
}

bool has_ascii_alnum(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Explicit ranges keep the test independent of the locale, and the bytes of multi-byte UTF-8
    // characters never match.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::vector<FusedHit> drop_weak_dense(std::vector<FusedHit> candidates, float min_cosine) {
  std::erase_if(candidates, [min_cosine](const FusedHit& c) {
    // Tests whether a keyword score is present, not how high it is. A NaN cosine fails the
    // comparison, so a dense-only candidate with one is dropped.
    return !c.bm25 && !(c.cosine && *c.cosine >= min_cosine);
  });
  return candidates;
}

std::vector<RetrievalHit> apply_rerank_scores(std::vector<RetrievalHit> hits,
                                              std::span<const float> scores, float minimum) {
  std::vector<RetrievalHit> out;
  // Scores are matched by position, so they must be in the order of the passages sent to the
  // reranker. The loop ends at the shorter list, which drops hits without a score.
  for (std::size_t i = 0; i < hits.size() && i < scores.size(); ++i) {
    if (std::isnan(scores[i]) || !(scores[i] >= minimum)) continue;
    hits[i].score = scores[i];
    out.push_back(std::move(hits[i]));
  }
  return out;
}

void sort_hits_by_rerank(std::vector<RetrievalHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const RetrievalHit& a, const RetrievalHit& b) {
    // Comparing total-order keys keeps the sort well defined even for NaN, which plain float
    // comparison would not. Equal scores keep their fused order, as the sort is stable.
    return float_total_order_key(a.score) > float_total_order_key(b.score);
  });
}

std::vector<RetrievalHit> retain_rerank_floor(std::vector<RetrievalHit> hits, float floor) {
  // Written as a negated `>=` so that a NaN score is removed rather than kept.
  std::erase_if(hits, [floor](const RetrievalHit& h) { return !(h.score >= floor); });
  return hits;
}

void tune_rerank_pool(RetrievalState& state, double elapsed_ms, std::uint64_t tokens,
                      std::size_t passages, bool device_busy, bool succeeded) {
  // Only a successful run of at least three passages on an idle device says something about speed;
  // a run without tokens would also divide by zero below.
  if (!succeeded || device_busy || tokens == 0 || passages < 3) return;
  std::lock_guard lock(state.tuner_mutex);
  RerankPoolTuner& t = state.tuner;
  if (!t.samples) return;
  // One measurement is thrown away when the flag is set, and the flag is cleared in doing so.
  if (t.skip_next_sample) {
    t.skip_next_sample = false;
    return;
  }
  // Milliseconds times 1000 over tokens gives microseconds per token. The window slides over the
  // last five samples, and nothing is decided before it is full.
  t.samples->push_back(elapsed_ms * 1000.0 / static_cast<double>(tokens));
  while (t.samples->size() > 5) t.samples->pop_front();
  if (t.samples->size() < 5) return;
  double mean = 0;
  for (double s : *t.samples) mean += s;
  mean /= 5.0;
  // Predicted milliseconds for a full pool. With 300 tokens per passage, a mean of 100
  // microseconds and a pool of 30, that is 300 * 100 * 30 / 1000 = 900, inside the 600 to 1200
  // band, so the pool stays.
  const double predicted = t.tokens_per_passage * mean * static_cast<double>(t.pool) / 1000.0;
  std::optional<std::uint64_t> next;
  if (predicted > 1200.0) {
    // One slow prediction is enough to shrink by a quarter, but not below 6: a pool of 30 becomes
    // 22, and one of 7 becomes 6.
    next = std::max<std::uint64_t>(
        static_cast<std::uint64_t>(std::floor(static_cast<double>(t.pool) * 0.75)), 6);
  } else if (predicted < 600.0) {
    if (t.pool < t.max_pool) {
      // Growing takes ten fast predictions in a row, then adds at most 2 up to `max_pool`. A
      // prediction inside the band restarts the count, so the pool shrinks quickly and grows
      // slowly.
      if (++t.fast_streak >= 10) next = std::min(t.max_pool, t.pool + 2);
    } else {
      t.fast_streak = 0;
    }
  } else {
    t.fast_streak = 0;
  }
  if (next) {
    t.pool = *next;
    t.fast_streak = 0;
    // After a change five fresh samples are needed before the next decision. The new size is also
    // published in `rerank_pool`, which searches read without taking `tuner_mutex`.
    t.samples->clear();
    state.rerank_pool.exchange(*next);
  }
}

std::expected<std::vector<std::shared_ptr<const ChunkRow>>, vault::VaultError> fetch_chunk_rows(
    vault::Vault& vault, RetrievalState& state, std::span<const std::string> ids) {
  // Collects rows from the cache and from the sidecar, in whatever order they turn up; the order
  // of `ids` is restored at the end.
  std::unordered_map<std::string, std::shared_ptr<const ChunkRow>> found;
  std::vector<std::string> misses;
  {
    std::lock_guard lock(state.chunk_row_cache_mutex);
    ChunkRowCache& c = state.chunk_row_cache;
    for (const std::string& id : ids) {
      const std::uint64_t tick = ++c.tick;
      auto it = c.entries.find(id);
      if (it == c.entries.end()) {
        misses.push_back(id);
        continue;
      }
      c.by_tick.erase(it->second.tick);
      it->second.tick = tick;
      c.by_tick.emplace(tick, id);
      found[id] = it->second.row;
    }
  }
  if (!misses.empty()) {
    std::vector<ChunkRow> rows;
    {
      // The connection is released at the end of this block, before the cache mutex is taken
      // again. Holding it longer would reverse the lock order, which puts cache mutexes before the
      // connection.
      auto db = attach_rag_sidecar(vault);
      if (!db) return std::unexpected(std::move(db.error()));
      std::string placeholders;
      // One marker per miss: three misses give "?,?,?". Ids are bound, never written into the
      // statement, and binding positions count from 1.
      for (std::size_t i = 0; i < misses.size(); ++i) placeholders += i == 0 ? "?" : ",?";
      auto st = db->conn().prepare(fmt::format(
          "SELECT {} FROM rag.rag_chunk c JOIN local_document d ON d.id = c.document_id WHERE "
          "c.id IN ({})",
          kChunkRowColumns, placeholders));
      if (!st) return std::unexpected(db_error(st.error()));
      for (std::size_t i = 0; i < misses.size(); ++i) {
        if (auto b = st->bind_text(static_cast<int>(i + 1), misses[i]); !b) {
          return std::unexpected(db_error(b.error()));
        }
      }
      auto collected = collect_chunk_rows(*st);
      if (!collected) return std::unexpected(std::move(collected.error()));
      rows = std::move(*collected);
    }
    for (ChunkRow& row : rows) {
      // Decoding runs with neither the connection nor the cache mutex held. One text that can't be
      // decoded fails the whole fetch.
      auto text = library::decode_stored_text(row.content);
      if (!text) return std::unexpected(std::move(text.error()));
      row.text = std::move(*text);
      row.content.clear();
      // `clear` alone would keep the buffer, and the cached row would carry the stored bytes next
      // to the decoded text.
      row.content.shrink_to_fit();
    }
    std::lock_guard lock(state.chunk_row_cache_mutex);
    ChunkRowCache& c = state.chunk_row_cache;
    for (ChunkRow& row : rows) {
      auto shared = std::make_shared<const ChunkRow>(std::move(row));
      const std::uint64_t weight = row_weight(*shared);
      // A row heavier than the whole cache is still returned but not stored, since it would push
      // out all other rows and then itself.
      if (weight <= c.capacity) {
        const std::uint64_t tick = ++c.tick;
        // Another search may have inserted the row while no lock was held. Its weight is
        // subtracted before it is replaced; otherwise `total_weight` would drift upward and evict
        // too early.
        if (auto it = c.entries.find(shared->id); it != c.entries.end()) {
          c.total_weight -= it->second.weight;
          c.by_tick.erase(it->second.tick);
          c.entries.erase(it);
        }
        c.entries.emplace(shared->id, ChunkRowCache::Entry{shared, tick, weight});
        c.by_tick.emplace(tick, shared->id);
        c.total_weight += weight;
        while (c.total_weight > c.capacity && !c.by_tick.empty()) {
          auto oldest = c.by_tick.begin();
          auto victim = c.entries.find(oldest->second);
          if (victim != c.entries.end()) {
            c.total_weight -= victim->second.weight;
            c.entries.erase(victim);
          }
          c.by_tick.erase(oldest);
        }
      }
      // `std::move` is only a cast here: `shared->id` is read for the key before the assignment
      // empties `shared`.
      found[shared->id] = std::move(shared);
    }
  }
  return take_in_id_order(ids, found);
}

std::expected<RetrievalResult, vault::VaultError> memory_index_search(
    vault::Vault& vault, const embedding::SharedEmbeddingEngine& embedder,
    const embedding::SharedRerankEngine& reranker, RetrievalState& state,
    const RetrievalRequest& request) {
  // Taken first, so that this search is counted when `search_threads` decides how to run it.
  ActivityGuard in_flight(state.search_in_flight);

  const std::string request_id = request.request_id.value_or(common::new_uuid_v4());
  if (embedder) embedder->set_query_request_id(request_id);
  if (reranker) reranker->set_request_id(request_id);

  RetrievalResult result;
  // Sampled once at the start; besides being reported, it keeps this search's rerank time out of
  // the pool tuner.
  result.device_busy = state.embedding_busy.load() != 0 || state.probe_busy.load() != 0;

  auto space = active_index_state(vault);
  if (!space) return std::unexpected(std::move(space.error()));
  const std::string active_space = *space ? (*space)->space_id : std::string();

  std::int64_t data_version = 0;
  {
    auto db = attach_rag_sidecar(vault);
    if (!db) return std::unexpected(std::move(db.error()));
    // SQLite changes this value when another connection commits, so as part of the mask key it
    // makes such commits visible here.
    auto v = db->conn().query_int64("PRAGMA data_version");
    if (!v) return std::unexpected(db_error(v.error()));
    data_version = std::max<std::int64_t>(*v, 0);
  }

  std::vector<std::string> categories = request.categories;
  std::sort(categories.begin(), categories.end());
  // Sorted and without duplicates, {b, a, b} and {a, b} give the same key and share one cached
  // mask. No categories at all becomes nullopt, meaning no filter.
  categories.erase(std::unique(categories.begin(), categories.end()), categories.end());
  const std::optional<std::vector<std::string>> category_key =
      categories.empty() ? std::nullopt : std::optional(categories);

  if (auto built = ensure_memory_index(vault, state, *space, categories); !built) {
    return std::unexpected(std::move(built.error()));
  }

  std::shared_lock read(state.index_lock);
  // The index can be absent even after the call above succeeded. The result then goes out with its
  // defaults, no hit and degraded.
  if (!state.index) return result;
  const MemoryIndex& index = *state.index;

  const ScopeMaskCache::Key key{index.space_id, category_key, vault.change_counter.load(),
                                data_version, state.build_generation.load()};
  auto scope = scope_mask(vault, state, index, key, categories);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // A view into the vector owned by `scope`, which therefore has to outlive both scoring steps.
  const std::span<const std::uint8_t> slot_flags = *scope->slot_flags;
  const bool index_incomplete = scope->with_vector < scope->in_scope;

  const bool has_store = index.f32.has_value() || index.sq8.has_value();
  // Vectors from different embedding spaces can't be compared, so an engine for another space
  // counts as no engine and only the keyword side runs.
  const bool dense_usable =
      has_store && embedder && embedder->identity().space_id == index.space_id;

  const std::string embed_text = embedding_query_text(request, kEmbeddingContextChars);
  // The space id is part of the key, so the same text embedded for two spaces never shares a
  // vector.
  const std::string cache_key = index.space_id + "\x1f" + embed_text;
  std::shared_ptr<const std::vector<float>> query_vector;
  if (dense_usable) query_vector = query_cache_get(state, cache_key).value_or(nullptr);

  const ScanThreads threads = search_threads(state);

  // The query vector and the query terms.
  const auto embed_start = Clock::now();
  std::vector<std::uint64_t> terms;
  // The first step writes only `query_vector`, the second only `terms`, so neither needs a lock.
  // Both must be finished before scoring, which reads the two.
  run_search_steps(
      threads,
      [&] {
        if (!dense_usable || query_vector) return;
        auto v = embedder->embed_query(embed_text);
        // A failed embedding isn't an error of the search: the vector stays null, the dense step
        // returns at once and the result is marked degraded.
        if (!v) return;
        auto shared = std::make_shared<const std::vector<float>>(std::move(*v));
        query_cache_put(state, cache_key, shared);
        query_vector = std::move(shared);
      },
      [&] { terms = extract_terms(request.query); });
  result.embed_ms = elapsed_ms(embed_start);
  const bool embed_failed = dense_usable && !query_vector;

  // Dense and keyword scoring.
  std::vector<RankedScore> dense, keyword;
  // Concurrent searches share their passes over the vectors, each search's thread scanning
  // blocks of them; only a search that found cores idle also hands blocks to the pool.
  auto dense_scan = [&](const FlaggedScanRequest& scan) {
    return state.dense_scan.run(scan, threads);
  };
  run_search_steps(
      threads,
      [&] {
        if (!query_vector) return;
        const auto start = Clock::now();
        const std::vector<float>& q = *query_vector;
        FlaggedScanRequest scan;
        scan.source = &index;
        scan.n = index.slots.size();
        scan.slot_flags = slot_flags;
        scan.bit = kSlotHasVector;
        if (index.mode == VectorMode::f32) {
          if (index.f32) {
            const F32Store& store = *index.f32;
            scan.k = kDenseCandidates;
            // Four bytes per dimension: with 1024 dimensions a vector takes 4096 bytes and a tile
            // holds 8 slots. The int8 store below fits 32. The lower bound of 1 avoids dividing by
            // zero.
            scan.tile_slots = kSharedScanTileBytes / std::max<std::size_t>(1, 4 * index.dims);
            scan.score_run = [&](std::uint32_t from, std::uint32_t to, float* out) {
              for (std::uint32_t s = from; s < to; ++s) {
                // `out` is relative to the run, so slot `from` writes to index 0.
                out[s - from] = score_row_f32(store.values, index.dims, s, q);
              }
            };
            dense = dense_scan(scan);
          }
        } else if (index.sq8) {
          const Sq8Store& store = *index.sq8;
          const QuantizedVector qq = quantize_int8(q);
          // The int8 scores are only approximate, so a wider list is kept here and cut to
          // `kDenseCandidates` after rescoring; a good slot that the coarse pass ranked 60th can
          // still get in.
          scan.k = kSq8Prefilter;
          scan.tile_slots = kSharedScanTileBytes / std::max<std::size_t>(1, index.dims);
          scan.score_run = [&](std::uint32_t from, std::uint32_t to, float* out) {
            score_row_range_int8(store.bytes, index.dims, store.scales, qq, from,
                                 std::span<float>(out, to - from));
          };
          auto coarse = dense_scan(scan);
          std::vector<float> row(index.dims);
          for (RankedScore& r : coarse) {
            // Widened before multiplying: slot 5,000,000 times 1024 dimensions doesn't fit in 32
            // bits.
            const std::size_t base = static_cast<std::size_t>(r.slot) * index.dims;
            const float scale = r.slot < store.scales.size() ? store.scales[r.slot] : 0.0f;
            for (std::size_t d = 0; d < index.dims; ++d) {
              // Restores the stored bytes to floats with the slot's scale, then scores them
              // against the unquantized query. Values beyond the store count as 0.
              row[d] = base + d < store.bytes.size() ? store.bytes[base + d] * scale : 0.0f;
            }
            r.score = dot_f32(q, row);
          }
          // Rescoring changes the order, so the list is sorted again before the cut.
          std::sort(coarse.begin(), coarse.end(), ranked_before);
          if (coarse.size() > kDenseCandidates) coarse.resize(kDenseCandidates);
          dense = std::move(coarse);
        }
        result.dense_ms = elapsed_ms(start);
      },
      [&] {
        const auto start = Clock::now();
        // Admits by the scope bit alone, so chunks that have no vector yet can still be found by
        // keyword.
        const Bm25Scope admits = Bm25Scope::slot_flags(slot_flags, kSlotInScope);
        for (const Bm25Hit& h : bm25_score(index.bm25, terms, admits)) {
          keyword.push_back(RankedScore{h.slot, h.score});
        }
        result.sparse_ms = elapsed_ms(start);
      });

  // Fusion and thresholds.
  const auto fuse_start = Clock::now();
  std::vector<FusedHit> candidates = reciprocal_rank_fusion(dense, keyword);
  // The maxima are taken before any threshold applies, so they are reported even when nothing
  // survives. NaN is skipped because it would spoil the comparison in `std::max`.
  for (const FusedHit& c : candidates) {
    if (c.cosine && !std::isnan(*c.cosine)) {
      result.top_cosine = result.top_cosine ? std::max(*result.top_cosine, *c.cosine) : *c.cosine;
    }
    if (c.bm25 && !std::isnan(*c.bm25)) {
      result.top_bm25 = result.top_bm25 ? std::max(*result.top_bm25, *c.bm25) : *c.bm25;
    }
  }
  const CalibrationThresholds thresholds = space_calibration(index.space_id);
  std::optional<float> min_rerank;
  if (reranker) {
    if (auto calibrated = reranker_min_score(reranker->model_id())) {
      // Reranking is used only for a model with a calibrated minimum. The request can replace that
      // minimum but can't switch on a model without one.
      min_rerank = request.rerank_min_score.value_or(*calibrated);
    }
  }
  std::vector<FusedHit> final_list;
  std::unordered_set<std::uint32_t> strict;
  if (!min_rerank) {
    final_list = apply_calibration(candidates, thresholds);
    if (final_list.size() > kResultWithoutRerank) final_list.resize(kResultWithoutRerank);
  } else {
    // The slots that pass the unrelaxed thresholds, kept as the fallback should the rerank call
    // fail.
    for (const FusedHit& c : apply_calibration(candidates, thresholds)) strict.insert(c.slot);
    CalibrationThresholds relaxed = thresholds;
    // The reranker will judge the candidates again, so more are let through: a minimum cosine of
    // 0.50 would drop to 0.40.
    relaxed.min_cosine *= kRerankRelaxation;
    relaxed.rel_ratio *= kRerankRelaxation;
    relaxed.min_bm25 *= kRerankRelaxation;
    relaxed.rel_bm25 *= kRerankRelaxation;
    // For a query such as "GPU 4090", 8 characters, candidates found by similarity alone must
    // still meet the unrelaxed minimum cosine; those with a keyword score go on to the relaxed
    // cut.
    const bool short_query =
        has_ascii_alnum(request.query) &&
        base::utf8_char_count(helpers::trim_white_space(request.query)) < kShortQueryChars;
    std::vector<FusedHit> remaining =
        short_query ? drop_weak_dense(candidates, thresholds.min_cosine) : candidates;
    final_list = apply_calibration(std::move(remaining), relaxed);
    const std::uint64_t pool = state.rerank_pool.load();
    if (final_list.size() > pool) final_list.resize(static_cast<std::size_t>(pool));
  }
  result.fuse_ms = elapsed_ms(fuse_start);

  // Fetch the rows of the surviving candidates (the index lock is released first).
  const auto fetch_start = Clock::now();
  std::vector<std::string> ids;
  ids.reserve(final_list.size());
  // Ids are copied while the lock is held, because slots may be reassigned once it is released.
  // After that, slot numbers serve only for comparison with `strict`.
  for (const FusedHit& c : final_list) ids.push_back(index.slots[c.slot].chunk_id);
  read.unlock();
  auto rows = fetch_chunk_rows(vault, state, ids);
  if (!rows) return std::unexpected(std::move(rows.error()));
  result.fetch_ms = elapsed_ms(fetch_start);

  std::unordered_map<std::string, const ChunkRow*> by_id;
  // Rows can be missing, so their positions don't line up with `final_list`. Looking them up by id
  // keeps each row with its own scores and preserves the fused order.
  for (const auto& r : *rows) by_id.emplace(r->id, r.get());
  std::vector<RetrievalHit> hits;
  for (std::size_t i = 0; i < final_list.size(); ++i) {
    auto it = by_id.find(ids[i]);
    if (it != by_id.end()) hits.push_back(make_hit(final_list[i], *it->second));
  }

  if (min_rerank && !hits.empty()) {
    const auto rerank_start = Clock::now();
    std::vector<std::string> passages;
    passages.reserve(hits.size());
    for (const RetrievalHit& h : hits) passages.push_back(rerank_passage(h));
    const std::string rerank_query = embedding_query_text(request, kRerankContextChars);
    auto scored = reranker->score_pairs(rerank_query, passages);
    const double call_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - rerank_start).count();
    tune_rerank_pool(state, call_ms, scored ? scored->token_count : 0, passages.size(),
                     result.device_busy, scored.has_value());
    if (scored) {
      hits = apply_rerank_scores(std::move(hits), scored->scores, *min_rerank);
      sort_hits_by_rerank(hits);
      if (!hits.empty()) {
        // After the sort the front is the best score. A best of 0.90 gives a floor of 0.63; with a
        // best of 0.35 the fraction is 0.245, and a minimum of 0.30 takes over.
        float floor = kRerankFloorFraction * hits.front().score;
        if (std::isnan(floor)) {
          floor = *min_rerank;
        } else if (!std::isnan(*min_rerank)) {
          floor = std::max(floor, *min_rerank);
        }
        hits = retain_rerank_floor(std::move(hits), floor);
      }
      result.reranked = true;
    } else {
      // Without rerank scores, candidates admitted only by the relaxed thresholds are removed; the
      // rest keep their fused order.
      std::erase_if(hits, [&strict](const RetrievalHit& h) { return !strict.contains(h.slot); });
    }
    result.rerank_ms = elapsed_ms(rerank_start);
  }

  result.passages = assemble_passages(std::move(hits));
  result.no_hit = result.passages.empty();
  // Set when the dense side failed, could not be used, or covers only part of the scope, for
  // instance 97 of 100 chunks with vectors.
  result.degraded = embed_failed || !dense_usable || index_incomplete;
  return result;
}

}  // namespace lorvex::rag
