// Building, updating and testing the in-memory index. The build reads the sidecar page by page,
// holding the vault connection only while a statement runs, parses each page on the
// data-parallel pool, and installs the result under the write lock in one swap.
#include "infra/rag/memory_index.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "infra/rag/index_queries.h"
#include "infra/rag/sidecar.h"

namespace lorvex::rag {
namespace {

using vault::VaultError;

using vault::db_error;

// Builds the index in pages and keeps it up to date per document. Documents, versions and chunks
// get dense slot numbers, and the vector store, the BM25 arrays and the chunk slots all grow in
// step, so one number addresses a chunk in each of them. Removal only marks slots dead; when too
// many are dead, or the index covers selected categories only, an update sets the dirty flag and
// the currency check then asks for a rebuild. These functions take no lock on the index, so a
// caller that changes it needs exclusive access.
template <class T>
T read_le(const std::uint8_t* p) {
  T v;
  // Copied rather than read through a cast pointer, because the fields are not aligned: with
  // 10-byte term entries after an 8-byte header, the second term id starts at byte 18.
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

float read_f32_le(const std::uint8_t* p) { return std::bit_cast<float>(read_le<std::uint32_t>(p)); }

// The page statement; `category_clause` is empty outside categories mode.
std::string page_sql(std::string_view category_clause) {
  // Placeholders are bound in textual order: space id, category ids, last rowid, page size. Paging
  // continues after the last rowid seen instead of using an offset, so earlier rows are not
  // scanned again. The LEFT JOIN keeps chunks that have no vector in this space; an inner join
  // would lose them for keyword search as well.
  return fmt::format(
      "SELECT c.rowid, c.id, c.document_id, c.version_id, c.ordinal, c.start_byte, c.end_byte, "
      "c.terms, e.vector FROM rag.rag_chunk c JOIN local_document d ON d.id = c.document_id {} "
      "LEFT JOIN rag.rag_chunk_embedding e ON e.chunk_id = c.id AND e.space_id = ? WHERE "
      "d.content_status IN {}{} AND c.rowid > ? ORDER BY c.rowid LIMIT ?",
      kLatestVersionJoinChunk, kIndexableStatuses, category_clause);
}

// The addresses point into the stores' buffers and hold only until a store grows, so anything that
// appends must release the pin first and collect the ranges again afterwards.
std::vector<std::pair<const void*, std::size_t>> vector_ranges(const MemoryIndex& index) {
  std::vector<std::pair<const void*, std::size_t>> ranges;
  if (index.f32 && !index.f32->values.empty()) {
    ranges.emplace_back(index.f32->values.data(), index.f32->values.size() * sizeof(float));
  }
  if (index.sq8 && !index.sq8->bytes.empty()) {
    ranges.emplace_back(index.sq8->bytes.data(), index.sq8->bytes.size());
  }
  return ranges;
}

// The outcome is ignored on purpose of use: an index whose memory could not be locked works the
// same, only without the pin.
void pin_vectors(MemoryIndex& index) {
  const auto ranges = vector_ranges(index);
  index.pin.pin(ranges);
}

}  // namespace

// Gives up its own locks before taking over the other's ranges, and leaves the other empty so that
// each range is unlocked by one owner. Without the self-check, a self-move would drop the locks.
MemoryPin& MemoryPin::operator=(MemoryPin&& other) noexcept {
  if (this != &other) {
    release();
    ranges_ = std::exchange(other.ranges_, {});
  }
  return *this;
}

bool MemoryPin::pin(std::span<const std::pair<const void*, std::size_t>> ranges) {
  release();
  for (const auto& [address, length] : ranges) {
    if (length == 0) continue;
    // Only ranges that were really locked are recorded, so release never unlocks others. The
    // system may refuse one range and accept another; the result is true if at least one was
    // locked.
    if (::mlock(address, length) == 0) ranges_.emplace_back(address, length);
  }
  return !ranges_.empty();
}

void MemoryPin::release() {
  for (const auto& [address, length] : ranges_) ::munlock(address, length);
  ranges_.clear();
}

// Decodes a little-endian term blob: a 32-bit total, a 32-bit entry count n, then n entries of a
// 64-bit term id and a 16-bit count. Two terms therefore take 8 + 10 * 2 = 28 bytes. Any other
// length is an integrity error, as is a vector of the wrong size. It touches no shared state,
// which lets the build call it from several threads.
std::expected<IndexEntry, VaultError> parse_index_row(const IndexRow& row, std::size_t dims) {
  const std::vector<std::uint8_t>& t = row.terms;
  if (t.size() < 8) return std::unexpected(VaultError::integrity(std::string(kTermTableMalformed)));
  const std::uint32_t total = read_le<std::uint32_t>(t.data());
  // Widened to 64 bits so that 10 * n cannot wrap for a large stored count. The exact size check
  // that follows comes before the resize, so a damaged count neither allocates a huge table nor
  // leads to reads past the blob.
  const std::uint64_t n = read_le<std::uint32_t>(t.data() + 4);
  if (t.size() != 8 + 10 * n) {
    return std::unexpected(VaultError::integrity(std::string(kTermTableMalformed)));
  }
  IndexEntry entry;
  entry.chunk_id = row.id;
  entry.document_id = row.document_id;
  entry.version_id = row.version_id;
  entry.terms.total = total;
  entry.terms.entries.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint8_t* p = t.data() + 8 + 10 * i;
    entry.terms.entries[i].term_id = read_le<std::uint64_t>(p);
    entry.terms.entries[i].count = read_le<std::uint16_t>(p + 8);
  }
  if (row.vector) {
    const std::vector<std::uint8_t>& v = *row.vector;
    // The blob is a 4-byte float scale followed by one signed byte per dimension. A component is
    // byte times scale: with scale 0.5, the byte -6 stands for -3.0.
    if (v.size() != dims + 4) {
      return std::unexpected(VaultError::integrity(std::string(kVectorDimensionMismatch)));
    }
    QuantizedVector q;
    q.scale = read_f32_le(v.data());
    q.values.resize(dims);
    std::memcpy(q.values.data(), v.data() + 4, dims);
    entry.vector = std::move(q);
  }
  return entry;
}

// Steps the statement to its end and copies each row out, so the rows outlive the statement and
// the connection. The column numbers follow the select list of page_sql and must change with it.
// An error in any column discards the rows read so far.
std::expected<std::vector<IndexRow>, VaultError> load_index_rows(sqlite::Statement& st) {
  std::vector<IndexRow> rows;
  for (;;) {
    auto step = st.step();
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    if (!*step) return rows;
    IndexRow row;
    auto rowid = st.get_int64(0);
    auto id = st.get_text(1);
    auto document_id = st.get_text(2);
    auto version_id = st.get_text(3);
    auto ordinal = st.get_int64(4);
    auto start = st.get_int64(5);
    auto end = st.get_int64(6);
    auto terms = st.get_blob(7);
    if (!rowid) return std::unexpected(db_error(std::move(rowid.error())));
    if (!id) return std::unexpected(db_error(std::move(id.error())));
    if (!document_id) return std::unexpected(db_error(std::move(document_id.error())));
    if (!version_id) return std::unexpected(db_error(std::move(version_id.error())));
    if (!ordinal) return std::unexpected(db_error(std::move(ordinal.error())));
    if (!start) return std::unexpected(db_error(std::move(start.error())));
    if (!end) return std::unexpected(db_error(std::move(end.error())));
    if (!terms) return std::unexpected(db_error(std::move(terms.error())));
    row.rowid = *rowid;
    row.id = std::move(*id);
    row.document_id = std::move(*document_id);
    row.version_id = std::move(*version_id);
    row.ordinal = *ordinal;
    row.start_byte = *start;
    row.end_byte = *end;
    row.terms = std::move(*terms);
    // NULL comes from the LEFT JOIN and means no vector in this space. The chunk is still kept,
    // for keyword search.
    if (!st.is_null(8)) {
      auto vector = st.get_blob(8);
      if (!vector) return std::unexpected(db_error(std::move(vector.error())));
      row.vector = std::move(*vector);
    }
    rows.push_back(std::move(row));
  }
}

namespace {

// add_index_entry without the keyword postings: the slot, its stores and its BM25 length and
// liveness. Returns the slot, or nothing when the keyword index refused it (its postings are then
// not added either).
std::optional<std::uint32_t> add_entry_but_postings(MemoryIndex& index, IndexEntry& entry) {
  // The number offered is the current list length, so it must be read before the push below. For a
  // known document try_emplace changes nothing and the existing number is used.
  auto [doc_it, doc_new] = index.document_slots.try_emplace(
      entry.document_id, static_cast<std::uint32_t>(index.documents.size()));
  if (doc_new) {
    index.documents.push_back(entry.document_id);
    index.document_chunks.emplace_back();
  }
  const std::uint32_t document_slot = doc_it->second;
  auto [ver_it, ver_new] = index.version_slots.try_emplace(
      entry.version_id, static_cast<std::uint32_t>(index.versions.size()));
  if (ver_new) {
    index.versions.push_back(entry.version_id);
    index.version_document.push_back(document_slot);
  }
  const std::uint32_t version_slot = ver_it->second;
  // The new slot number is the current count, so every store below must append exactly one row,
  // whether or not the entry has a vector.
  const auto slot = static_cast<std::uint32_t>(index.slots.size());
  const bool has_vector = entry.vector.has_value();
  index.revision += 1;

  if (index.f32) {
    F32Store& store = *index.f32;
    if (entry.vector) {
      for (std::size_t i = 0; i < index.dims; ++i) {
        // A short vector is padded with zeros and a long one is cut, so exactly dims floats are
        // appended.
        const float byte = i < entry.vector->values.size() ? entry.vector->values[i] : 0;
        store.values.push_back(byte * entry.vector->scale);
      }
    } else {
      // A zero row holds the place of a missing vector. Rows are found by position: with dims 4,
      // slot 3 starts at value 12, and skipping a row would shift all later chunks. The has_vector
      // flag keeps the placeholder out of the candidates.
      store.values.resize(store.values.size() + index.dims, 0.0f);
    }
    store.count += 1;
  } else if (index.sq8) {
    Sq8Store& store = *index.sq8;
    if (entry.vector) {
      std::vector<std::int8_t>& v = entry.vector->values;
      // Forces the row to exactly dims bytes, for the same positional reason as in the float
      // store.
      v.resize(index.dims, 0);
      store.bytes.insert(store.bytes.end(), v.begin(), v.end());
      store.scales.push_back(entry.vector->scale);
    } else {
      store.bytes.resize(store.bytes.size() + index.dims, 0);
      store.scales.push_back(0.0f);
    }
    store.count += 1;
  }

  TermRecord length_only;
  length_only.total = entry.terms.total;
  // The record carries the total but no terms, so this call registers the chunk's length and
  // liveness while the postings are left to the caller.
  const bool keyword = bm25_add_chunk(index.bm25, slot, length_only);
  index.document_chunks[document_slot].push_back(slot);
  // Appended even when the keyword index refused the chunk, because the vector store already holds
  // its row. The chunk id is moved out of the entry here, but its terms stay intact, and both
  // callers read them afterwards.
  index.slots.push_back(
      ChunkSlot{std::move(entry.chunk_id), document_slot, version_slot, has_vector});
  if (!keyword) return std::nullopt;
  return slot;
}

// Postings are filled by the shards of the term table; a term's list belongs to one shard.
constexpr std::size_t kPostingShards = PostingMap::kShards;
std::size_t posting_shard(std::uint64_t term_id) { return PostingMap::shard_of(term_id); }

// A posting on its way from the thread that read the entry to the thread that owns the term's
// shard.
struct PendingPosting {
  std::uint64_t term_id;
  Bm25Posting posting;
};

}  // namespace

void add_index_entry(MemoryIndex& index, IndexEntry entry) {
  const std::optional<std::uint32_t> slot = add_entry_but_postings(index, entry);
  if (!slot) return;
  for (const TermEntry& e : entry.terms.entries) {
    index.bm25.postings[e.term_id].push_back({*slot, e.count});
  }
}

// Gives each term the same posting list as adding the entries one by one, but fills the lists in
// parallel. Slot numbers are handed out first, on one thread, because that step appends to the
// shared stores.
void add_index_entries(MemoryIndex& index, std::vector<IndexEntry> entries) {
  std::vector<std::optional<std::uint32_t>> slots(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    slots[i] = add_entry_but_postings(index, entries[i]);
  }
  // 1. The postings of each range of entries, by shard, in slot order.
  const std::size_t ranges = std::min<std::size_t>(entries.size(), 64);
  std::vector<std::vector<std::vector<PendingPosting>>> by_range(
      ranges, std::vector<std::vector<PendingPosting>>(kPostingShards));
  // Each task writes only to its own by_range[r], so no lock is needed. With no entries there are
  // no ranges, and the division below is never reached.
  tbb::parallel_for(std::size_t{0}, ranges, [&](std::size_t r) {
    // Integer bounds cover every entry once even when the split is uneven: 100 entries in 64
    // ranges give 0 to 1, then 1 to 3, and finally 98 to 100.
    const std::size_t from = entries.size() * r / ranges;
    const std::size_t to = entries.size() * (r + 1) / ranges;
    for (std::size_t i = from; i < to; ++i) {
      if (!slots[i]) continue;
      for (const TermEntry& e : entries[i].terms.entries) {
        by_range[r][posting_shard(e.term_id)].push_back({e.term_id, {*slots[i], e.count}});
      }
    }
  });
  // 2. Each shard of the term table takes its own terms' postings, ranges in slot order; a term
  //    and its list belong to one shard, so no two threads touch the same table.
  auto& postings = index.bm25.postings;
  tbb::parallel_for(std::size_t{0}, kPostingShards, [&](std::size_t s) {
    PostingTable& table = postings.shard(s);
    // Ranges are walked in order and slots rise with the entry index, so each posting list stays
    // sorted by slot however the threads were scheduled.
    for (const auto& range : by_range) {
      for (const PendingPosting& p : range[s]) table[p.term_id].push_back(p.posting);
    }
  });
}

// Replaces all chunks of one document: the old ones are marked removed, then the new entries are
// appended under fresh slots. Empty entries make it a plain removal, and an unknown document makes
// it a plain addition.
void update_document_index(MemoryIndex& index, std::string_view document_id,
                           std::vector<IndexEntry> entries) {
  if (index.mode == VectorMode::sq8_categories) {
    // The categories of the new entries are unknown here: the next search rebuilds.
    index.dirty = true;
    return;
  }
  if (auto it = index.document_slots.find(std::string(document_id));
      it != index.document_slots.end()) {
    const std::uint32_t document_slot = it->second;
    // Erasing the mapping makes new entries of this document take a new document slot. The old
    // position in the documents list remains, so its number is not reused.
    index.document_slots.erase(it);
    index.revision += 1;
    std::vector<std::uint32_t> chunks = std::exchange(index.document_chunks[document_slot], {});
    // The slots and their vector rows stay where they are, since removing them would renumber
    // every later chunk. The two marks are what vector_candidate_filter tests to skip them.
    for (std::uint32_t slot : chunks) {
      ChunkSlot& s = index.slots[slot];
      s.document_slot = kRemovedDocument;
      s.has_vector = false;
      // Removes the live chunk and compacts the postings once dead slots exceed a quarter.
      bm25_remove_chunk(index.bm25, slot);
      index.removed_count += 1;
    }
  }
  // Appending can reallocate the stores, after which the recorded addresses would no longer be
  // theirs, so the pin is released first and taken again at the end. A plain removal moves no
  // vectors and keeps its pin.
  const bool was_pinned = !entries.empty() && index.pin.locked();
  if (was_pinned) index.pin.release();
  for (IndexEntry& e : entries) add_index_entry(index, std::move(e));
  if (was_pinned) pin_vectors(index);
  // Both limits must be passed: the floor spares small indexes constant rebuilds, and the doubling
  // tests for more than half without division. With 1000 slots, 500 removed are still accepted and
  // 501 are not, provided the floor is exceeded.
  if (index.removed_count > kRebuildRemovalFloor && 2 * index.removed_count > index.slots.size()) {
    index.dirty = true;
  }
}

// The mask is indexed by version slot, not by chunk, and 1 means in scope. A version whose slot
// lies beyond the end of the mask counts as out of scope.
bool vector_candidate_filter(const MemoryIndex& index, std::span<const std::uint8_t> scope_mask,
                             std::uint32_t slot) {
  if (slot >= index.slots.size()) return false;
  const ChunkSlot& s = index.slots[slot];
  return s.has_vector && s.document_slot != kRemovedDocument &&
         s.version_slot < scope_mask.size() && scope_mask[s.version_slot] == 1;
}

// Estimates the size of both layouts and takes one that fits the budget. For 1024 dimensions a
// chunk counts 6016 bytes as f32 and 2948 as sq8, so 100000 chunks need about 602 MB or 295 MB.
// With a budget of 512 MiB automatic picks sq8; with 1024 MiB both fit, and it picks sq8 with AVX2
// and f32 without.
VectorMode choose_vector_mode(std::size_t dims, std::uint64_t chunk_count,
                              std::uint64_t budget_bytes, VectorPreference preference,
                              bool has_categories, bool avx2) {
  const std::uint64_t f32 = (4 * static_cast<std::uint64_t>(dims) + 1920) * chunk_count;
  const std::uint64_t sq8 = (static_cast<std::uint64_t>(dims) + 1924) * chunk_count;
  std::optional<VectorMode> fit;
  switch (preference) {
    case VectorPreference::f32:
      if (f32 <= budget_bytes) fit = VectorMode::f32;
      break;
    case VectorPreference::sq8:
      if (sq8 <= budget_bytes) fit = VectorMode::sq8;
      break;
    case VectorPreference::automatic:
      if (sq8 <= budget_bytes && avx2) {
        fit = VectorMode::sq8;
      } else if (f32 <= budget_bytes) {
        fit = VectorMode::f32;
      } else if (sq8 <= budget_bytes) {
        fit = VectorMode::sq8;
      }
      break;
  }
  if (fit) return *fit;
  // Reached when the preferred layout, or with automatic either layout, exceeds the budget. Given
  // categories limit what is loaded; without them the full sq8 index is used although it may be
  // over budget.
  return has_categories ? VectorMode::sq8_categories : VectorMode::sq8;
}

bool processor_has_avx2() {
  // A function-local static is initialised once, even when several threads arrive together, so the
  // processor is queried a single time.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

bool index_is_current(const std::optional<MemoryIndex>& index, std::string_view space_id,
                      std::span<const std::string> categories) {
  if (!index) return false;
  // Only this mode holds a part of the documents, so it serves only the category list it was built
  // with. The comparison respects order: a, b and b, a count as different. The other modes hold
  // every usable document and ignore the categories.
  if (index->mode == VectorMode::sq8_categories) {
    if (categories.empty() || !index->categories) return false;
    if (!std::equal(index->categories->begin(), index->categories->end(), categories.begin(),
                    categories.end())) {
      return false;
    }
  }
  if (index->space_id != space_id) return false;
  if (index->dirty) return false;
  // The same limits as in update_document_index, negated.
  return index->removed_count <= kRebuildRemovalFloor ||
         2 * index->removed_count <= index->slots.size();
}

std::expected<MemoryIndex, VaultError> build_memory_index(vault::Vault& vault,
                                                          const std::optional<IndexState>& space,
                                                          std::span<const std::string> categories,
                                                          std::uint64_t memory_budget_mb,
                                                          VectorPreference preference) {
  std::uint64_t chunk_count = 0;
  {
    // The inner block gives the connection back before the mode is chosen and the pages are read.
    // Documents may change in between, so the count serves only for choosing the mode and
    // reserving memory, not as a loop bound.
    auto db = attach_rag_sidecar(vault);
    if (!db) return std::unexpected(std::move(db.error()));
    auto n = db->conn().query_int64(fmt::format(
        "SELECT COUNT(*) FROM rag.rag_chunk c JOIN local_document d ON d.id = c.document_id {} "
        "WHERE d.content_status IN {}",
        kLatestVersionJoinChunk, kIndexableStatuses));
    if (!n) return std::unexpected(db_error(std::move(n.error())));
    chunk_count = *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
  }
  const std::size_t dims = space ? static_cast<std::size_t>(space->dimensions) : 0;
  const VectorMode mode = choose_vector_mode(dims, chunk_count, memory_budget_mb * 1'048'576ull,
                                             preference, !categories.empty(), processor_has_avx2());

  MemoryIndex index;
  index.space_id = space ? space->space_id : std::string();
  index.dims = dims;
  index.mode = mode;
  index.slots.reserve(chunk_count);
  index.bm25.live.reserve(chunk_count);
  index.bm25.doc_len.reserve(chunk_count);
  // Without an embedding space dims is 0 and neither store is created, which leaves an index for
  // keyword search alone.
  if (dims > 0) {
    if (mode == VectorMode::f32) {
      index.f32.emplace();
      index.f32->values.reserve(chunk_count * dims);
    } else {
      index.sq8.emplace();
      index.sq8->bytes.reserve(chunk_count * dims);
      index.sq8->scales.reserve(chunk_count);
    }
  }
  std::vector<std::string> params;
  std::string clause;
  // Only this mode narrows the page statement. Its vectors use the same sq8 store as the full
  // mode.
  if (mode == VectorMode::sq8_categories) {
    index.categories.emplace(categories.begin(), categories.end());
    clause = category_scope_clause(categories, params);
  }
  const std::string sql = page_sql(clause);

  std::int64_t last_rowid = 0;
  for (;;) {
    std::vector<IndexRow> rows;
    {
      // Attached anew for each page, so other users of the vault can run between pages while this
      // thread parses.
      auto db = attach_rag_sidecar(vault);
      if (!db) return std::unexpected(std::move(db.error()));
      auto st = db->conn().prepare(sql);
      if (!st) return std::unexpected(db_error(std::move(st.error())));
      int p = 1;
      // Each later bind runs only if the previous one succeeded, so bound keeps the first error
      // and one check after the chain is enough.
      auto bound = st->bind_text(p++, index.space_id);
      for (const std::string& c : params) {
        if (bound) bound = st->bind_text(p++, c);
      }
      if (bound) bound = st->bind_int64(p++, last_rowid);
      if (bound) bound = st->bind_int64(p++, static_cast<std::int64_t>(kIndexPageRows));
      if (!bound) return std::unexpected(db_error(std::move(bound.error())));
      auto loaded = load_index_rows(*st);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      rows = std::move(*loaded);
    }
    if (rows.empty()) break;
    // The next page starts after this rowid; without the step forward the loop would read the same
    // page forever.
    last_rowid = rows.back().rowid;

    std::vector<std::optional<IndexEntry>> parsed(rows.size());
    std::mutex error_mutex;
    std::optional<VaultError> first_error;
    // Each task writes only its own element of parsed, which was sized beforehand, so only the
    // shared error needs the mutex. If several rows are malformed, the one reported depends on
    // scheduling.
    tbb::parallel_for(std::size_t{0}, rows.size(), [&](std::size_t i) {
      auto entry = parse_index_row(rows[i], dims);
      if (entry) {
        parsed[i] = std::move(*entry);
      } else {
        std::lock_guard lock(error_mutex);
        if (!first_error) first_error = std::move(entry.error());
      }
    });
    // One malformed row fails the whole build. The check must come before the loop below, which
    // dereferences every element and relies on all of them being filled.
    if (first_error) return std::unexpected(std::move(*first_error));
    std::vector<IndexEntry> page;
    page.reserve(parsed.size());
    for (auto& entry : parsed) page.push_back(std::move(*entry));
    add_index_entries(index, std::move(page));
  }

  // Done after the last append, when the buffers no longer move. Returning the index keeps those
  // addresses, because moving a vector hands over its buffer.
  pin_vectors(index);
  const std::uint64_t f32_values = index.f32 ? index.f32->values.size() : 0;
  const std::uint64_t sq8_bytes = index.sq8 ? index.sq8->bytes.size() : 0;
  const std::uint64_t sq8_scales = index.sq8 ? index.sq8->scales.size() : 0;
  // Counts stored elements rather than reserved capacity, which can be larger when the index holds
  // only some categories.
  index.estimated_bytes =
      f32_values * 4 + sq8_bytes + sq8_scales * 4 + kSlotOverheadBytes * index.slots.size();
  return index;
}

}  // namespace lorvex::rag
