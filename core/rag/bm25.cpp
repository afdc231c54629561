// BM25 scoring and the index upkeep rules; see bm25.h.
//
// A query touches only the postings of its terms: scores accumulate in a dense per-slot array
// whose untouched entries hold negative infinity, the touched slots are listed separately, and
// only the best 30 of those are selected (a bounded heap over the candidates, where most
// candidates are turned away by one comparison with the worst kept) and sorted. A callable scope
// test runs once per touched slot, not once per posting; a flag-byte scope is read per posting,
// which spares the per-slot state. Every arithmetic step is a
// single-precision operation in a fixed order; nothing here may be reassociated or fused, which
// the project's compiler flags guarantee (ISO mode, no -ffast-math).
#include "core/rag/bm25.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/rag/fusion.h"

namespace lorvex::rag {
namespace {

// Result order: score descending (total order), then slot ascending.
inline bool ranks_before(const Bm25Hit& a, const Bm25Hit& b) {
  std::int32_t ka = float_total_order_key(a.score);
  std::int32_t kb = float_total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.slot < b.slot;
}

constexpr std::uint8_t kUnseen = 0;
constexpr std::uint8_t kAdmitted = 1;
constexpr std::uint8_t kRejected = 2;

// Per-thread working arrays, one entry per slot, kept between queries: allocating (and faulting
// in) a fresh score array for every query costs more than scoring itself. Between queries every
// score is negative infinity and every state unseen; a query restores what it touched.
struct Scratch {
  std::vector<float> scores;
  std::vector<std::uint8_t> state;
  std::vector<float> norm;
  std::vector<std::uint32_t> touched;
  std::vector<std::uint32_t> candidates;
  std::vector<std::uint32_t> room;  // one list's new candidates, written ahead of their count
};

Scratch& thread_scratch(std::size_t slot_count) {
  thread_local Scratch scratch;
  if (scratch.scores.size() < slot_count) {
    scratch.scores.resize(slot_count, -std::numeric_limits<float>::infinity());
    scratch.state.resize(slot_count, kUnseen);
    scratch.norm.resize(slot_count, 0.0f);
    scratch.room.resize(slot_count + 1);  // (+1: a posting that adds none still writes)
  }
  return scratch;
}

}  // namespace

std::vector<Bm25Hit> bm25_score(const Bm25Index& index, std::span<const std::uint64_t> query_terms,
                                Bm25Scope scope) {
  std::vector<Bm25Hit> result;
  if (index.live_docs == 0) return result;

  std::vector<std::uint64_t> terms(query_terms.begin(), query_terms.end());
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());

  const float n_docs = static_cast<float>(index.live_docs);
  float avgdl = static_cast<float>(index.total_len) / n_docs;
  if (avgdl < 1.0f) avgdl = 1.0f;

  const std::size_t slot_count = index.live.size();
  const std::uint8_t* live = index.live.data();
  const std::uint32_t* doc_len = index.doc_len.data();
  const std::size_t doc_len_size = index.doc_len.size();

  Scratch& scratch = thread_scratch(slot_count);
  // Restores the scratch however the function is left.
  struct Restore {
    Scratch& s;
    std::size_t slot_count;
    ~Restore() {
      constexpr float kUntouched = -std::numeric_limits<float>::infinity();
      // Slots touched through a flag scope never change their state, only their score (and
      // then they are candidates); touched slots may have both changed.
      const std::size_t changed = std::max(s.touched.size(), s.candidates.size());
      if (changed > slot_count / 8) {
        // A query that touched a good part of the slots: whole sweeps beat scattered stores.
        if (!s.touched.empty()) std::fill_n(s.state.begin(), slot_count, kUnseen);
        std::fill_n(s.scores.begin(), slot_count, kUntouched);
      } else {
        for (std::uint32_t slot : s.touched) {
          s.state[slot] = kUnseen;
          s.scores[slot] = kUntouched;
        }
        for (std::uint32_t slot : s.candidates) s.scores[slot] = kUntouched;
      }
      s.touched.clear();
      s.candidates.clear();
    }
  } restore{scratch, slot_count};
  float* scores = scratch.scores.data();
  std::uint8_t* state = scratch.state.data();
  float* norm = scratch.norm.data();
  std::vector<std::uint32_t>& touched = scratch.touched;
  std::vector<std::uint32_t>& candidates = scratch.candidates;

  std::vector<const PostingList*> lists;
  std::size_t posting_count = 0;
  for (std::uint64_t term : terms) {
    auto it = index.postings.find(term);
    if (it == index.postings.end()) continue;
    lists.push_back(&it->second);
    posting_count += it->second.size();
  }
  // A query whose postings reach a good part of the slots fixes every slot's length norm in one
  // sweep the compiler vectorises, instead of one division per touched slot; the values are the
  // same either way (same operations on the same operands).
  const bool norms_ready = posting_count > slot_count / 4;
  if (norms_ready) {
    const std::size_t with_length = std::min(slot_count, doc_len_size);
    for (std::size_t slot = 0; slot < with_length; ++slot) {
      norm[slot] = ((static_cast<float>(doc_len[slot]) * 0.75f) / avgdl + 0.25f) * 1.2f;
    }
    // A slot past doc_len breaks the index invariant; it scores as an empty chunk.
    const float empty = ((0.0f * 0.75f) / avgdl + 0.25f) * 1.2f;
    for (std::size_t slot = with_length; slot < slot_count; ++slot) norm[slot] = empty;
  }

  // With no slot removed since the last compaction every posting is live (compaction drops
  // the postings of removed slots, and slots are only ever added with their postings).
  const bool all_live = index.dead_docs == 0;
  for (const PostingList* term_list : lists) {
    const PostingList& list = *term_list;
    std::size_t live_postings = 0;
    if (all_live) {
      live_postings = list.size();
    } else {
      for (const Bm25Posting& p : list) {
        live_postings += p.slot < slot_count && live[p.slot] == 1;
      }
    }
    if (live_postings == 0) continue;
    const float df = static_cast<float>(live_postings);
    const float idf = std::log((n_docs - df + 0.5f) / (df + 0.5f) + 1.0f);
    if (scope.is_flags() && norms_ready) {
      // As below, with every norm ready, and with no branch on whether a posting is its slot's
      // first: the score is stored either way and the slot is written past the candidates,
      // which count it only when it was. (A long list's first postings are first, its later
      // ones mostly not: a branch on that was mispredicted often.)
      std::uint32_t* out = scratch.room.data();
      std::size_t added = 0;
      for (const Bm25Posting& p : list) {
        const std::uint32_t slot = p.slot;
        if (slot >= slot_count || (!all_live && live[slot] != 1) || !scope.admits(slot)) continue;
        float& entry = scores[slot];
        const float old = entry;
        const bool first = old == -std::numeric_limits<float>::infinity();
        const float tf = static_cast<float>(p.tf);
        const float denominator = norm[slot] + tf;
        const float numerator = (idf * tf) * 2.2f;  // k1 + 1
        const float s = numerator / denominator;
        const float sum = s + old;
        entry = first ? s : sum;
        out[added] = slot;
        added += first ? 1 : 0;
      }
      candidates.insert(candidates.end(), out, out + added);
      continue;
    }
    if (scope.is_flags()) {
      // A flag byte is as cheap to read as the slot's state, so the scope is read per posting
      // and no state is kept: a slot's score is untouched until its first admitted posting.
      for (const Bm25Posting& p : list) {
        const std::uint32_t slot = p.slot;
        if (slot >= slot_count || (!all_live && live[slot] != 1) || !scope.admits(slot)) continue;
        float& entry = scores[slot];
        const bool first = entry == -std::numeric_limits<float>::infinity();
        if (first && !norms_ready) {
          // A slot past doc_len breaks the index invariant; it scores as an empty chunk.
          const float dl = slot < doc_len_size ? static_cast<float>(doc_len[slot]) : 0.0f;
          norm[slot] = ((dl * 0.75f) / avgdl + 0.25f) * 1.2f;
        }
        const float tf = static_cast<float>(p.tf);
        const float denominator = norm[slot] + tf;
        const float numerator = (idf * tf) * 2.2f;  // k1 + 1
        const float s = numerator / denominator;
        if (first) {
          entry = s;
          candidates.push_back(slot);
        } else {
          entry = s + entry;
        }
      }
      continue;
    }
    for (const Bm25Posting& p : list) {
      const std::uint32_t slot = p.slot;
      if (slot >= slot_count || live[slot] != 1) continue;
      std::uint8_t st = state[slot];
      if (st == kUnseen) {
        // The first posting of a slot asks the scope once and fixes the slot's length norm,
        // ((dl * b) / avgdl + (1 - b)) * k1, the share of the denominator every term has in common.
        st = scope.admits(slot) ? kAdmitted : kRejected;
        state[slot] = st;
        touched.push_back(slot);
        if (!norms_ready) {
          // A slot past doc_len breaks the index invariant; it scores as an empty chunk.
          const float dl = slot < doc_len_size ? static_cast<float>(doc_len[slot]) : 0.0f;
          norm[slot] = ((dl * 0.75f) / avgdl + 0.25f) * 1.2f;
        }
      }
      if (st != kAdmitted) continue;
      const float tf = static_cast<float>(p.tf);
      const float denominator = norm[slot] + tf;
      const float numerator = (idf * tf) * 2.2f;  // k1 + 1
      const float s = numerator / denominator;
      float& entry = scores[slot];
      if (entry == -std::numeric_limits<float>::infinity()) {
        entry = s;
        candidates.push_back(slot);
      } else {
        entry = s + entry;
      }
    }
  }

  // The 30 first under the result order, which is total (slots are distinct), so the kept set
  // does not depend on how it is selected. The heap keeps its worst entry at the front.
  result.reserve(std::min(candidates.size(), kBm25MaxHits));
  std::int32_t worst_key = 0;
  for (std::uint32_t slot : candidates) {
    const Bm25Hit hit{slot, scores[slot]};
    if (result.size() < kBm25MaxHits) {
      result.push_back(hit);
      std::push_heap(result.begin(), result.end(), ranks_before);
      worst_key = float_total_order_key(result.front().score);
      continue;
    }
    if (float_total_order_key(hit.score) < worst_key) continue;  // the common case
    if (!ranks_before(hit, result.front())) continue;
    std::pop_heap(result.begin(), result.end(), ranks_before);
    result.back() = hit;
    std::push_heap(result.begin(), result.end(), ranks_before);
    worst_key = float_total_order_key(result.front().score);
  }
  std::sort(result.begin(), result.end(), ranks_before);
  return result;
}

bool bm25_add_chunk(Bm25Index& index, std::uint32_t slot, const TermRecord& record) {
  if (slot < index.live.size()) return false;
  // Slots skipped on the way stay empty and removed.
  index.live.resize(slot, 0);
  index.doc_len.resize(slot, 0);
  index.live.push_back(1);
  index.doc_len.push_back(record.total);
  index.total_len += record.total;
  index.live_docs += 1;
  for (const TermEntry& e : record.entries) {
    index.postings[e.term_id].push_back({slot, e.count});
  }
  return true;
}

void bm25_remove_chunk(Bm25Index& index, std::uint32_t slot) {
  if (slot >= index.live.size() || index.live[slot] != 1) return;
  index.live[slot] = 0;
  std::uint32_t len = slot < index.doc_len.size() ? index.doc_len[slot] : 0;
  index.total_len -= std::min<std::uint64_t>(len, index.total_len);
  index.live_docs -= 1;
  index.dead_docs += 1;
  if (4 * static_cast<std::uint64_t>(index.dead_docs) > index.live.size()) bm25_compact(index);
}

void bm25_compact(Bm25Index& index) {
  const std::size_t slot_count = index.live.size();
  for (auto it = index.postings.begin(); it != index.postings.end();) {
    auto& list = it->second;
    list.erase_if(
        [&](const Bm25Posting& p) { return p.slot >= slot_count || index.live[p.slot] == 0; });
    if (list.empty()) {
      it = index.postings.erase(it);
    } else {
      ++it;
    }
  }
  index.dead_docs = 0;
  index.postings.compact();
}

}  // namespace lorvex::rag
