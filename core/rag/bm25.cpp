// BM25 scoring and the index upkeep rules; see bm25.h.
//
// A query touches only the postings of its terms: scores accumulate in a dense per-slot array
// whose untouched entries hold negative infinity, the touched slots are listed separately, and
// only the best 30 of those are selected (partially) and sorted. Every arithmetic step is a
// single-precision operation in a fixed order; nothing here may be reassociated or fused, which
// the project's compiler flags guarantee (ISO mode, no -ffast-math).
#include "core/rag/bm25.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace lorvex::rag {
namespace {

// Maps a float to an integer whose signed order is the IEEE 754 total order.
inline std::int32_t total_order_key(float f) {
  auto bits = std::bit_cast<std::int32_t>(f);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Result order: score descending (total order), then slot ascending.
inline bool ranks_before(const Bm25Hit& a, const Bm25Hit& b) {
  std::int32_t ka = total_order_key(a.score);
  std::int32_t kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.slot < b.slot;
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
  std::vector<float> scores(slot_count, -std::numeric_limits<float>::infinity());
  std::vector<std::uint32_t> candidates;
  std::vector<Bm25Posting> matched;  // the live postings of one term, reused across terms

  for (std::uint64_t term : terms) {
    auto it = index.postings.find(term);
    if (it == index.postings.end()) continue;
    matched.clear();
    for (const Bm25Posting& p : it->second) {
      if (p.slot < slot_count && live[p.slot] == 1) matched.push_back(p);
    }
    if (matched.empty()) continue;
    const float df = static_cast<float>(matched.size());
    const float idf = std::log((n_docs - df + 0.5f) / (df + 0.5f) + 1.0f);
    for (const Bm25Posting& p : matched) {
      if (!scope.admits(p.slot)) continue;
      const float tf = static_cast<float>(p.tf);
      // k1 = 1.2 and b = 0.75, written out so the operations stay exactly these.
      // A slot past doc_len breaks the index invariant; it scores as an empty chunk.
      const float dl = p.slot < doc_len_size ? static_cast<float>(doc_len[p.slot]) : 0.0f;
      const float denominator = ((dl * 0.75f) / avgdl + 0.25f) * 1.2f + tf;
      const float numerator = (idf * tf) * 2.2f;  // k1 + 1
      const float s = numerator / denominator;
      float& entry = scores[p.slot];
      if (entry == -std::numeric_limits<float>::infinity()) {
        entry = s;
        candidates.push_back(p.slot);
      } else {
        entry = s + entry;
      }
    }
  }

  result.reserve(candidates.size());
  for (std::uint32_t slot : candidates) result.push_back({slot, scores[slot]});
  if (result.size() > kBm25MaxHits) {
    std::nth_element(result.begin(), result.begin() + kBm25MaxHits - 1, result.end(), ranks_before);
    result.resize(kBm25MaxHits);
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
    std::erase_if(list, [&](const Bm25Posting& p) {
      return p.slot >= slot_count || index.live[p.slot] == 0;
    });
    if (list.empty()) {
      it = index.postings.erase(it);
    } else {
      ++it;
    }
  }
  index.dead_docs = 0;
}

}  // namespace lorvex::rag
