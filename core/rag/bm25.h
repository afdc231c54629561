// BM25 keyword scoring (Okapi, k1 = 1.2, b = 0.75) over the in-memory index of a vault's chunks,
// and the rules by which the memory index fills, thins and compacts its `Bm25Index`.
//
// Each BM25 document is one chunk, addressed by its slot (an unsigned 32-bit position the memory
// index hands out in increasing order). Invariants the scorer relies on, kept by the helpers
// below: `doc_len` and `live` have one entry per slot; `total_len` and `live_docs` agree with
// `live`; postings of removed slots may linger until the next compaction and are ignored through
// `live`. Scoring is single precision with a fixed order of operations, so results are
// reproducible bit for bit.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "core/rag/posting_map.h"
#include "core/rag/terms.h"

namespace lorvex::rag {

inline constexpr std::size_t kBm25MaxHits = 30;
// The document number the memory index writes into a removed chunk's record.
inline constexpr std::uint32_t kRemovedDocument = 0xFFFFFFFFu;

struct Bm25Index {
  std::vector<std::uint32_t> doc_len;  // per slot: the chunk's term occurrences
  std::vector<std::uint8_t> live;      // per slot: 1 in the index, 0 removed; size = slot count
  PostingMap postings;                 // per term id, in order of addition
  std::uint64_t total_len = 0;         // sum of doc_len over live slots
  std::uint32_t live_docs = 0;
  std::uint32_t dead_docs = 0;  // removed since the last compaction
};

struct Bm25Hit {
  std::uint32_t slot = 0;
  float score = 0.0f;
};

// Which slots may receive a score: a non-owning reference to the caller's test, built from any
// callable taking a slot, or to a flag byte per slot (a slot is admitted when its byte exists and
// holds the given bit; a byte load instead of a call per slot). What it refers to must outlive
// the call it is passed to (a lambda written in the call expression does).
class Bm25Scope {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Bm25Scope> &&
           std::is_invocable_r_v<bool, const F&, std::uint32_t>)
      Bm25Scope(const F& admits)  // NOLINT(google-explicit-constructor): a view, like span
      : context_(&admits), call_([](const void* ctx, std::uint32_t slot) -> bool {
          return (*static_cast<const F*>(ctx))(slot);
        }) {}
  static Bm25Scope slot_flags(std::span<const std::uint8_t> flags, std::uint8_t bit) {
    return Bm25Scope(flags, bit);
  }
  // True for a flag byte per slot: asking it costs a byte load, so it may be asked per posting.
  bool is_flags() const { return flags_ != nullptr; }
  bool admits(std::uint32_t slot) const {
    if (flags_ != nullptr) return slot < flag_count_ && (flags_[slot] & bit_) != 0;
    return call_(context_, slot);
  }

 private:
  Bm25Scope(std::span<const std::uint8_t> flags, std::uint8_t bit)
      : flags_(flags.data()), flag_count_(flags.size()), bit_(bit) {}
  const void* context_ = nullptr;
  bool (*call_)(const void*, std::uint32_t) = nullptr;
  const std::uint8_t* flags_ = nullptr;
  std::size_t flag_count_ = 0;
  std::uint8_t bit_ = 0;
};

// The memory index's scope rule for one slot: its chunk record still names a document and the
// flag at its scope position exists and is 1.
inline bool bm25_scope_admits(std::uint32_t document_number, std::uint64_t scope_position,
                              std::span<const std::uint8_t> scope_flags) {
  return document_number != kRemovedDocument && scope_position < scope_flags.size() &&
         scope_flags[scope_position] == 1;
}

// The 30 best slots for the query, best first (score descending under the IEEE total order, then
// slot ascending). Each distinct query term counts once; document frequencies count every live
// chunk, in scope or not, while only admitted slots receive scores. Never fails. The scope test
// is asked at most once per slot and must not itself score (each thread reuses one scratch).
std::vector<Bm25Hit> bm25_score(const Bm25Index& index, std::span<const std::uint64_t> query_terms,
                                Bm25Scope scope);

// Adds the chunk at `slot`, which must be at or past the current slot count (slots are handed
// out in increasing order; skipped slots are filled with empty, removed entries). Returns false
// and changes nothing for a slot already in use.
[[nodiscard]] bool bm25_add_chunk(Bm25Index& index, std::uint32_t slot, const TermRecord& record);

// Takes a live chunk out: its `live` byte becomes 0 and the totals drop; the postings stay until
// removed slots make up more than a quarter of all slots, when `bm25_compact` runs. A slot that
// is unknown or already removed changes nothing. (The caller also marks its own chunk record with
// `kRemovedDocument`.)
void bm25_remove_chunk(Bm25Index& index, std::uint32_t slot);

// Drops the postings of removed slots and the lists left empty; `dead_docs` returns to 0.
void bm25_compact(Bm25Index& index);

}  // namespace lorvex::rag
