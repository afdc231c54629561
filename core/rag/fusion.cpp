// Reciprocal rank fusion. The fused table maps a slot to its position in the output vector, so
// each ranking entry costs one hash lookup; the final sort is the only superlinear step.
#include "core/rag/fusion.h"

#include <algorithm>
#include <bit>
#include <unordered_map>

namespace lorvex::rag {
namespace {

std::vector<RankedScore> ranked_copy(std::span<const RankedScore> ranking) {
  std::vector<RankedScore> sorted(ranking.begin(), ranking.end());
  std::sort(sorted.begin(), sorted.end(), [](const RankedScore& a, const RankedScore& b) {
    std::int32_t ka = float_total_order_key(a.score);
    std::int32_t kb = float_total_order_key(b.score);
    if (ka != kb) return ka > kb;
    return a.slot < b.slot;
  });
  return sorted;
}

}  // namespace

void sort_fused_hits(std::vector<FusedHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const FusedHit& a, const FusedHit& b) {
    std::int32_t ka = float_total_order_key(a.fused);
    std::int32_t kb = float_total_order_key(b.fused);
    if (ka != kb) return ka > kb;
    return a.slot < b.slot;
  });
}

std::vector<FusedHit> reciprocal_rank_fusion(std::span<const RankedScore> semantic,
                                             std::span<const RankedScore> keyword) {
  std::vector<FusedHit> hits;
  hits.reserve(semantic.size() + keyword.size());
  std::unordered_map<std::uint32_t, std::size_t> position;
  position.reserve(semantic.size() + keyword.size());

  auto absorb = [&](std::span<const RankedScore> ranking, bool is_semantic) {
    std::vector<RankedScore> sorted = ranked_copy(ranking);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      const RankedScore& entry = sorted[i];
      auto [it, inserted] = position.try_emplace(entry.slot, hits.size());
      if (inserted) hits.push_back(FusedHit{entry.slot, std::nullopt, 0.0f, std::nullopt});
      FusedHit& hit = hits[it->second];
      hit.fused += 1.0f / ((static_cast<float>(i) + kRrfK) + 1.0f);
      if (is_semantic) {
        hit.cosine = entry.score;
      } else {
        hit.bm25 = entry.score;
      }
    }
  };
  absorb(semantic, true);  // the semantic ranking is processed first
  absorb(keyword, false);

  sort_fused_hits(hits);
  return hits;
}

}  // namespace lorvex::rag
