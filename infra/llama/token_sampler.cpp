// The token sampler: see token_sampler.h.
#include "infra/llama/token_sampler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace lorvex::llama {
// Picks the next token in one pass: collect the best logits in a sorted pool, penalise repeats and
// re-sort, then either take the front or draw from the weighted top entries. Every later step
// relies on the pool being ordered best first, since top-k and top-p both cut a prefix of it. The
// pool and weights are members reused between draws, and the random state moves once per weighted
// draw.
bool total_order_greater(float a, float b) {
  auto key = [](float f) {
    std::int32_t bits;
    static_assert(sizeof bits == sizeof f);
    std::memcpy(&bits, &f, sizeof f);
    // Negative floats grow in magnitude as their bits grow, so their low 31 bits are flipped to
    // reverse that. For example -0 (0x80000000) becomes -1, just below the 0 of +0.
    return bits < 0 ? static_cast<std::int32_t>(bits ^ 0x7FFFFFFF) : bits;
  };
  return key(a) > key(b);
}

std::uint64_t sampler_seed_from_clock(std::int64_t nanos_since_epoch) {
  if (nanos_since_epoch < 0) return 0x9E3779B97F4A7C15ull;
  // The plus 1 keeps the state from being zero, a value xorshift can never leave.
  return static_cast<std::uint64_t>(nanos_since_epoch) + 1;
}

TokenSampler::TokenSampler(SamplerSettings settings)
    : TokenSampler(settings,
                   sampler_seed_from_clock(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count())) {}

TokenSampler::TokenSampler(SamplerSettings settings, std::uint64_t state)
    : settings_(settings), state_(state) {
  pool_.reserve(kSamplerPoolSize + 1);
  weights_.reserve(kSamplerPoolSize + 1);
}

float TokenSampler::next_unit() {
  std::uint64_t x = state_;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state_ = x;
  // Keeps the top 24 bits, which a float holds exactly, so the result stays below 1.
  const std::uint64_t bits = (x * 0x2545F4914F6CDD1Dull) >> 40;
  return static_cast<float>(bits) * (1.0f / 16777216.0f);
}

std::int32_t TokenSampler::sample_next_token(std::span<const float> logits,
                                             std::span<const std::int32_t> generated) {
  // 1. The 40 best, highest first; among equal scores the lower id first.
  pool_.clear();
  for (std::size_t i = 0; i < logits.size(); ++i) {
    const float score = logits[i];
    // Once the pool is full, an equal score is skipped, which keeps the lower id.
    if (pool_.size() == kSamplerPoolSize && !(score > pool_.back().second)) continue;
    // After every entry whose score is >= this one (bisection over a sorted pool).
    auto at = std::upper_bound(pool_.begin(), pool_.end(), score,
                               [](float s, const auto& entry) { return s > entry.second; });
    pool_.insert(at, {static_cast<std::int32_t>(i), score});
    if (pool_.size() > kSamplerPoolSize) pool_.pop_back();
  }
  // 2. Repetition penalty on pool entries generated before.
  if (settings_.repeat_penalty > 1.0f) {
    for (auto& [token, score] : pool_) {
      // A token is penalised once, however often it was generated.
      if (std::find(generated.begin(), generated.end(), token) == generated.end()) continue;
      score = score > 0.0f ? score / settings_.repeat_penalty : score * settings_.repeat_penalty;
    }
    // A stable insertion sort: at most 40 entries, mostly in order already, and no allocation.
    for (std::size_t i = 1; i < pool_.size(); ++i) {
      const auto entry = pool_[i];
      std::size_t j = i;
      // The strict comparison leaves equal scores in their earlier order.
      while (j > 0 && total_order_greater(entry.second, pool_[j - 1].second)) {
        pool_[j] = pool_[j - 1];
        --j;
      }
      pool_[j] = entry;
    }
  }
  // 3. Greedy.
  if (pool_.empty()) return 0;
  if (!(settings_.temperature > 0.0f)) return pool_.front().first;
  // 4. Top-k.
  const std::size_t k =
      std::min<std::size_t>(std::max<std::uint64_t>(settings_.top_k, 1), pool_.size());
  // 5. Weights relative to the best score.
  weights_.clear();
  float sum = 0.0f;
  const float best = pool_.front().second;
  for (std::size_t j = 0; j < k; ++j) {
    // With the best score subtracted, the top weight is exp(0) = 1 and the others are at most 1,
    // so large logits cannot overflow.
    const float w = std::exp((pool_[j].second - best) / settings_.temperature);
    weights_.push_back(w);
    sum += w;
  }
  // 6. Top-p over the normalised weights.
  std::size_t kept = k;
  float running = 0.0f;
  for (std::size_t j = 0; j < k; ++j) {
    running += weights_[j] / sum;
    // The entry that reaches the limit is kept too. If rounding leaves the sum short of top_p, all
    // k stay.
    if (running >= settings_.top_p) {
      kept = j + 1;
      break;
    }
  }
  // 7. The weighted draw.
  float total = 0.0f;
  for (std::size_t j = 0; j < kept; ++j) total += weights_[j];
  // Scaling by the kept total saves normalising the weights again.
  float r = next_unit() * total;
  for (std::size_t j = 0; j < kept; ++j) {
    if (r < weights_[j]) return pool_[j].first;
    r -= weights_[j];
  }
  // Reached when rounding in the subtractions leaves r at or above the last weight.
  return pool_.front().first;
}

}  // namespace lorvex::llama
