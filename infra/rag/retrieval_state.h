// The per-vault retrieval state: the in-memory index with its build guard, the index settings,
// the caches of searches, the activity counters that make the indexing runner step aside, and
// the runner's stop and pause flags. (The runner's pending flag and wake-up live in the vault
// handle itself, where the document library raises them.)
//
// Lock order: the index lock, then one cache mutex, then the vault connection mutex; the
// index-counts cache mutex may be held while the connection mutex is taken, never the reverse.
// Code that holds the vault connection never waits for the index lock. Counters and flags are
// atomics read and written without locks.
//
// One state belongs to one open vault handle. `retrieval_state_for` finds (or creates) it; the
// registry keeps it while the handle lives and drops it once the handle is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "infra/rag/flagged_scan.h"
#include "infra/rag/index_queries.h"
#include "infra/rag/index_state.h"
#include "infra/rag/memory_index.h"
#include "infra/vault/vault.h"

namespace lorvex::rag {

struct IndexSettings {
  std::uint64_t memory_budget_mb = 512;
  VectorPreference vector_preference = VectorPreference::automatic;
};

// Least-recently-used question vectors, keyed by space id, U+001F and the embedded text.
struct QueryEmbeddingCache {
  struct Entry {
    std::shared_ptr<const std::vector<float>> vector;
    std::uint64_t tick = 0;
  };
  std::unordered_map<std::string, Entry> entries;
  std::map<std::uint64_t, std::string> by_tick;
  std::size_t capacity = 256;  // entries; 0 disables insertion
  std::uint64_t tick = 0;
};

// Least-recently-used decoded chunk rows, keyed by chunk id, weighed in bytes.
struct ChunkRowCache {
  struct Entry {
    std::shared_ptr<const ChunkRow> row;
    std::uint64_t tick = 0;
    std::uint64_t weight = 0;
  };
  std::unordered_map<std::string, Entry> entries;
  std::map<std::uint64_t, std::string> by_tick;
  std::uint64_t capacity = 8'388'608;  // bytes
  std::uint64_t total_weight = 0;
  std::uint64_t tick = 0;
};

// Bits of the per-slot flags of a scope: the chunk is not removed and its version is in scope
// (what the keyword scorer admits); it also has a vector (what the dense scan scores).
inline constexpr std::uint8_t kSlotInScope = 1;
inline constexpr std::uint8_t kSlotHasVector = 2;

// The scope mask of the last search scope (one byte per version slot of the index).
struct ScopeMaskCache {
  struct Key {
    std::string space_id;
    std::optional<std::vector<std::string>> categories;
    std::uint64_t change_counter = 0;
    std::int64_t data_version = 0;
    std::uint64_t build_generation = 0;
    bool operator==(const Key&) const = default;
  };
  struct Value {
    std::shared_ptr<const std::vector<std::uint8_t>> mask;
    std::uint64_t in_scope_chunks = 0;
    std::uint64_t in_scope_with_vector = 0;
    // One byte per slot of the index at `index_revision` (kSlotInScope, kSlotHasVector), so the
    // scans test a slot with one load instead of walking its chunk record and the mask.
    std::shared_ptr<const std::vector<std::uint8_t>> slot_flags;
    std::uint64_t index_revision = 0;
  };
  std::optional<std::pair<Key, Value>> entry;
};

struct RerankPoolTuner {
  std::optional<std::deque<double>> samples;  // absent: tuning off
  std::uint64_t max_pool = 0;
  std::uint64_t pool = 0;
  std::uint32_t tokens_per_passage = 0;
  std::uint32_t fast_streak = 0;
  bool skip_next_sample = false;
};

// The counts of one space as last computed, with what they were computed against.
struct IndexCountsCacheEntry {
  std::string space_id;
  std::chrono::steady_clock::time_point computed_at;
  std::int64_t data_version = 0;
  std::int64_t total_changes = 0;
  IndexCounts counts;
};

struct RetrievalState {
  std::shared_mutex index_lock;
  std::optional<MemoryIndex> index;  // under index_lock
  std::mutex build_mutex;            // serialises builds
  std::atomic<bool> building{false};
  std::atomic<std::uint64_t> build_generation{0};

  std::shared_mutex settings_lock;
  IndexSettings settings;  // under settings_lock

  std::mutex query_cache_mutex;
  QueryEmbeddingCache query_cache;
  std::mutex chunk_row_cache_mutex;
  ChunkRowCache chunk_row_cache;
  std::mutex scope_mask_mutex;
  ScopeMaskCache scope_masks;
  std::mutex tuner_mutex;
  RerankPoolTuner tuner;
  // Concurrent searches' dense scans share passes over the vectors (see flagged_scan.h).
  SharedFlaggedScan dense_scan;
  std::atomic<std::uint64_t> rerank_pool{20};

  std::mutex index_counts_mutex;
  std::optional<IndexCountsCacheEntry> index_counts_cache;  // under index_counts_mutex

  // Activity that makes the runner yield while non-zero.
  std::atomic<std::uint32_t> chat_turns_active{0};
  std::atomic<std::uint32_t> search_in_flight{0};
  std::atomic<std::uint32_t> probe_busy{0};
  // 1 while the runner works on one document's chunks or runs one embedding call.
  std::atomic<std::uint8_t> embedding_busy{0};

  std::atomic<bool> rag_runner_stop{false};
  std::atomic<bool> rag_runner_paused{false};
};

// The state of this open vault handle, created empty on first use.
std::shared_ptr<RetrievalState> retrieval_state_for(const std::shared_ptr<vault::Vault>& vault);
// Drops the registry's reference for this handle (the vault is closing).
void forget_retrieval_state(const vault::Vault& vault);

// Makes the vault's installed index current for the active space and categories, building and
// installing a new one when needed. Only one build runs at a time; searches that found the same
// staleness wait for it and then use its result. A failed build leaves the old index installed.
std::expected<void, vault::VaultError> ensure_memory_index(vault::Vault& vault,
                                                           RetrievalState& state,
                                                           const std::optional<IndexState>& space,
                                                           std::span<const std::string> categories);

// The counts of a space, served from the state's cache when they were computed less than a
// second ago for the same space with nothing written since (by this connection or any other).
std::expected<IndexCounts, vault::VaultError> cached_index_counts(vault::Vault& vault,
                                                                  RetrievalState& state,
                                                                  std::string_view space_id);

// Raises a counter for the lifetime of the guard (a chat turn, a search, a GPU probe).
class ActivityGuard {
 public:
  explicit ActivityGuard(std::atomic<std::uint32_t>& counter) : counter_(&counter) {
    counter_->fetch_add(1);
  }
  ~ActivityGuard() {
    if (counter_) counter_->fetch_sub(1);
  }
  ActivityGuard(const ActivityGuard&) = delete;
  ActivityGuard& operator=(const ActivityGuard&) = delete;

 private:
  std::atomic<std::uint32_t>* counter_;
};

}  // namespace lorvex::rag
