// The in-memory retrieval index of one vault: per chunk of the latest version of every indexable
// document, its BM25 statistics and, when an embedding space is active, its vector of that space
// (as 32-bit floats or as quantised bytes with a scale). Searches score this index and read chunk
// texts from the sidecar only for the few chunks that survive.
//
// Invariants:
// - A chunk's slot number is its position in `slots`; slots are never reused or compacted, so a
//   removed chunk leaves its slot behind (document slot kRemovedDocument, not live, no vector).
// - When a vector store exists it holds exactly one vector per slot (a chunk without a vector
//   gets zeros and scale 0), so a vector's position equals its chunk's slot number. At most one
//   of the two stores exists.
// - The index is built privately from the sidecar in pages of 4096 rows and moved into the
//   vault's `RetrievalState` under the write lock; afterwards the runner replaces one document's
//   entries at a time (`update_document_index`, write lock held). A full rebuild happens only
//   for another space, other categories (categories mode), a dirty index, or more than 1024
//   removals that exceed half of all slots.
// - The vector memory is pinned in RAM (mlock) while the index serves; it is unpinned only while
//   entries are appended and when the index dies. A failed pin is not an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/rag/bm25.h"
#include "core/rag/terms.h"
#include "core/rag/vectors.h"
#include "infra/rag/index_state.h"
#include "infra/sqlite/statement.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::rag {

inline constexpr std::string_view kTermTableMalformed = "rag term table is malformed";
inline constexpr std::string_view kVectorDimensionMismatch = "rag vector dimension mismatch";
inline constexpr std::size_t kIndexPageRows = 4096;
// Memory estimate per slot beyond its vector: ids, postings, maps.
inline constexpr std::uint64_t kSlotOverheadBytes = 1920;
inline constexpr std::uint64_t kRebuildRemovalFloor = 1024;

enum class VectorMode : std::uint8_t {
  f32 = 0,             // float store over all chunks
  sq8 = 1,             // quantised store over all chunks
  sq8_categories = 2,  // quantised store limited to `categories`
};

// 0 automatic, 1 f32, 2 sq8 (the configured vector precision).
enum class VectorPreference : std::uint8_t { automatic = 0, f32 = 1, sq8 = 2 };

struct ChunkSlot {
  std::string chunk_id;
  std::uint32_t document_slot = 0;  // kRemovedDocument once removed
  std::uint32_t version_slot = 0;
  bool has_vector = false;
};

struct F32Store {
  std::vector<float> values;  // dims values per vector
  std::size_t count = 0;
};

struct Sq8Store {
  std::vector<std::int8_t> bytes;  // dims bytes per vector
  std::vector<float> scales;       // one per vector
  std::size_t count = 0;
};

// Pinned address ranges; unpinned when released or destroyed. Moving hands the ranges over.
class MemoryPin {
 public:
  MemoryPin() = default;
  ~MemoryPin() { release(); }
  MemoryPin(MemoryPin&& other) noexcept : ranges_(std::exchange(other.ranges_, {})) {}
  MemoryPin& operator=(MemoryPin&& other) noexcept;
  MemoryPin(const MemoryPin&) = delete;
  MemoryPin& operator=(const MemoryPin&) = delete;

  // Pins each non-empty range; the ranges that could be pinned are kept. True when at least one
  // was pinned.
  bool pin(std::span<const std::pair<const void*, std::size_t>> ranges);
  void release();
  bool locked() const { return !ranges_.empty(); }

 private:
  std::vector<std::pair<const void*, std::size_t>> ranges_;
};

struct MemoryIndex {
  std::string space_id;  // empty when no space was active
  std::vector<ChunkSlot> slots;
  std::vector<std::string> documents;
  std::unordered_map<std::string, std::uint32_t> document_slots;
  std::vector<std::vector<std::uint32_t>> document_chunks;  // per document slot
  std::vector<std::string> versions;
  std::unordered_map<std::string, std::uint32_t> version_slots;
  std::vector<std::uint32_t> version_document;  // per version slot: its document slot
  Bm25Index bm25;
  std::optional<std::vector<std::string>> categories;  // categories mode only; sorted, unique
  std::optional<F32Store> f32;
  std::optional<Sq8Store> sq8;
  std::size_t dims = 0;
  std::uint64_t removed_count = 0;
  std::uint64_t revision =
      0;  // raised by every change of `slots`; caches of per-slot facts check it
  std::uint64_t estimated_bytes = 0;
  bool dirty = false;
  VectorMode mode = VectorMode::f32;
  MemoryPin pin;

  bool memory_locked() const { return pin.locked(); }
};

// One row of the load statements, columns in this order.
struct IndexRow {
  std::int64_t rowid = 0;
  std::string id;
  std::string document_id;
  std::string version_id;
  std::int64_t ordinal = 0;
  std::int64_t start_byte = 0;
  std::int64_t end_byte = 0;
  std::vector<std::uint8_t> terms;
  std::optional<std::vector<std::uint8_t>> vector;
};

struct IndexEntry {
  std::string chunk_id;
  std::string document_id;
  std::string version_id;
  TermRecord terms;  // entries in stored order; `total` is the chunk's term count
  std::optional<QuantizedVector> vector;
};

// Checks and decodes the term table (8 + 10 n bytes) and the vector (4 + dims bytes); a malformed
// one is the integrity error kTermTableMalformed or kVectorDimensionMismatch.
std::expected<IndexEntry, vault::VaultError> parse_index_row(const IndexRow& row, std::size_t dims);

// Steps a bound statement whose columns are those of IndexRow and reads every row.
std::expected<std::vector<IndexRow>, vault::VaultError> load_index_rows(sqlite::Statement& st);

// Appends one chunk in a new slot.
void add_index_entry(MemoryIndex& index, IndexEntry entry);
// Appends the chunks in new slots, in order: the index ends exactly as after add_index_entry of
// each in turn (the same slots, stores and posting lists, each list in slot order), with the
// keyword postings of distinct terms filled side by side on the data-parallel pool.
void add_index_entries(MemoryIndex& index, std::vector<IndexEntry> entries);

// Replaces a document's chunks (write lock held): its old slots are removed, the entries added
// under a new document slot. An empty list removes the document. In categories mode the index is
// only marked dirty.
void update_document_index(MemoryIndex& index, std::string_view document_id,
                           std::vector<IndexEntry> entries);

// Dense eligibility of a slot: it has a vector, is not removed, and its version is in scope.
bool vector_candidate_filter(const MemoryIndex& index, std::span<const std::uint8_t> scope_mask,
                             std::uint32_t slot);

// The vector mode for `chunk_count` chunks of `dims` dimensions within `budget_bytes`; without a
// fitting store, categories mode when categories are given, else sq8 over everything.
VectorMode choose_vector_mode(std::size_t dims, std::uint64_t chunk_count,
                              std::uint64_t budget_bytes, VectorPreference preference,
                              bool has_categories, bool avx2);
bool processor_has_avx2();

// Whether `index` may serve a search in `space_id` over `categories` (sorted, unique; empty for
// no filter).
bool index_is_current(const std::optional<MemoryIndex>& index, std::string_view space_id,
                      std::span<const std::string> categories);

// Builds an index from the sidecar for the active space (none: keywords only) over all
// indexable chunks, or over `categories` when the budget forces categories mode.
std::expected<MemoryIndex, vault::VaultError> build_memory_index(
    vault::Vault& vault, const std::optional<IndexState>& space,
    std::span<const std::string> categories, std::uint64_t memory_budget_mb,
    VectorPreference preference);

}  // namespace lorvex::rag
