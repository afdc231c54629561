// Reciprocal rank fusion of the semantic and keyword rankings of one search.
//
// Each ranking contributes 1 / (rank + 61) (0-based rank, k = 60) to every slot it lists; the
// fused list is ordered by fused value descending under the IEEE total order, ties by slot
// ascending, so the result is fully deterministic. Values are computed in 32-bit floats.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lorvex::rag {

inline constexpr float kRrfK = 60.0f;

struct RankedScore {
  std::uint32_t slot = 0;
  float score = 0.0f;
};

struct FusedHit {
  std::uint32_t slot = 0;
  std::optional<float> cosine;  // score from the semantic ranking
  float fused = 0.0f;
  std::optional<float> bm25;  // score from the keyword ranking
};

// Rankings may come in any order; each is sorted (score descending, total order, ties by slot)
// before ranks are given. A slot listed twice in one ranking gets both contributions and keeps
// the score of its later, lower-ranked entry.
std::vector<FusedHit> reciprocal_rank_fusion(std::span<const RankedScore> semantic,
                                             std::span<const RankedScore> keyword);

// Orders hits by fused value descending (IEEE total order), ties by slot ascending.
void sort_fused_hits(std::vector<FusedHit>& hits);

// A key whose signed integer order is the IEEE 754 total order of the float
// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN). Inline: rankings call it per compared
// score.
inline std::int32_t float_total_order_key(float value) {
  auto bits = std::bit_cast<std::int32_t>(value);
  // Negative floats order backwards by magnitude: flip every bit but the sign.
  bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  return bits;
}

// The order of a ranking: score descending under the IEEE total order, then slot ascending. An
// object rather than a function, so that sorts and heaps inline it.
struct RankedScoreOrder {
  bool operator()(const RankedScore& a, const RankedScore& b) const {
    const std::int32_t ka = float_total_order_key(a.score);
    const std::int32_t kb = float_total_order_key(b.score);
    if (ka != kb) return ka > kb;
    return a.slot < b.slot;
  }
};

}  // namespace lorvex::rag
