// The token sampler of the local engine: every generated token is drawn here from the logits the
// library returns (the library's own sampler chain is not used). A fixed pool of the 40 best
// candidates, a repetition penalty on tokens already generated, top-k, temperature, top-p and a
// weighted draw from a small xorshift64* generator. All score arithmetic is in 32-bit floats.
//
// Invariants: a draw makes one pass over the logits and allocates nothing (the pool keeps room
// for 41 entries from creation on); a greedy draw (temperature 0 or less) never moves the random
// state; two samplers with the same seed draw the same sequence for the same inputs.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace lorvex::llama {

struct SamplerSettings {
  std::uint64_t top_k = 20;  // 0 counts as 1
  float temperature = 0.7f;  // 0 or less: greedy
  float top_p = 0.8f;
  float repeat_penalty = 1.0f;  // used only when greater than 1
};

inline constexpr std::size_t kSamplerPoolSize = 40;

class TokenSampler {
 public:
  // Seeds from the system clock (nanoseconds since 1970 plus 1).
  explicit TokenSampler(SamplerSettings settings);
  // With a given random state (tests, reproducible runs).
  TokenSampler(SamplerSettings settings, std::uint64_t state);

  // The chosen token id for the logits of the last decoded token.
  std::int32_t sample_next_token(std::span<const float> logits,
                                 std::span<const std::int32_t> generated);

  SamplerSettings& settings() { return settings_; }
  std::uint64_t random_state() const { return state_; }
  // The pool after the last draw's penalty step (best first), for tests and diagnostics.
  std::span<const std::pair<std::int32_t, float>> pool() const { return pool_; }

 private:
  float next_unit();

  SamplerSettings settings_;
  std::vector<std::pair<std::int32_t, float>> pool_;
  std::vector<float> weights_;
  std::uint64_t state_ = 0;
};

// `a` ranks above `b` in the IEEE 754 total order (-NaN < -inf < ... < -0 < +0 < ... < +NaN).
bool total_order_greater(float a, float b);

// The seed rule: nanoseconds since 1970 plus 1 (modulo 2^64), or 0x9E3779B97F4A7C15 for a clock
// before 1970.
std::uint64_t sampler_seed_from_clock(std::int64_t nanos_since_epoch);

}  // namespace lorvex::llama
