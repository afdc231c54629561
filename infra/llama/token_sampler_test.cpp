// The token sampler: pool, penalty, greedy, top-k, top-p and the draw, with the cases of the
// sampler's rules.
#include "infra/llama/token_sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <set>

namespace lorvex::llama {
namespace {

// Checks the sampler through its public results: the chosen id, the pool left after a draw and the
// random state. Cases with temperature 0 make the outcome exact, so they test pool order and
// penalty without any randomness. The weighted cases either run many seeds and look at the ids
// that turn up, or repeat the generator's arithmetic and compare. The seed rule and the float
// ordering are tested directly at the end.
TEST(TokenSampler, GreedyTakesTheHighestLogitAndTheLowestIdOnTies) {
  TokenSampler sampler(SamplerSettings{20, 0.0f, 0.8f, 1.0f}, 12345);
  const std::vector<float> logits{0.5f, 3.0f, -1.0f, 3.0f, 2.9f};
  EXPECT_EQ(sampler.sample_next_token(logits, {}), 1);
  EXPECT_EQ(sampler.random_state(), 12345u);        // a greedy draw never moves the state
  EXPECT_EQ(sampler.sample_next_token({}, {}), 0);  // no logits: token 0
}

TEST(TokenSampler, PoolKeepsTheFortyBestInOrder) {
  std::vector<float> logits(100);
  // Ids i and i + 50 share a score, so 20 distinct values, 49 down to 30, fill the 40 places.
  for (std::size_t i = 0; i < logits.size(); ++i) logits[i] = static_cast<float>(i % 50);
  TokenSampler sampler(SamplerSettings{20, 0.0f, 0.8f, 1.0f}, 1);
  EXPECT_EQ(sampler.sample_next_token(logits, {}), 49);
  const auto pool = sampler.pool();
  ASSERT_EQ(pool.size(), kSamplerPoolSize);
  // 49 twice (ids 49 and 99, the lower first), then 48 twice, ... down to 30.
  EXPECT_EQ(pool[0], (std::pair<std::int32_t, float>{49, 49.0f}));
  EXPECT_EQ(pool[1], (std::pair<std::int32_t, float>{99, 49.0f}));
  // Score 30 belongs to ids 30 and 80, and the higher id comes last.
  EXPECT_EQ(pool[39], (std::pair<std::int32_t, float>{80, 30.0f}));
}

TEST(TokenSampler, RepetitionPenaltyDividesPositiveAndMultipliesNegativeScores) {
  const std::vector<float> logits{2.3f, -2.0f, 2.1f, -3.0f};
  const std::vector<std::int32_t> generated{0, 1};
  TokenSampler sampler(SamplerSettings{20, 0.0f, 0.8f, 1.15f}, 1);
  // 2.3 / 1.15 = 2.0 now ranks below 2.1; -2.0 * 1.15 = -2.3 ranks above -3.0.
  EXPECT_EQ(sampler.sample_next_token(logits, generated), 2);
  const auto pool = sampler.pool();
  // Ids 0 and 1 are both penalised, yet the pool must be back in descending order: 2.1, 2.0, -2.3,
  // -3.0.
  EXPECT_EQ(pool[1].first, 0);
  EXPECT_FLOAT_EQ(pool[1].second, 2.3f / 1.15f);
  EXPECT_EQ(pool[2].first, 1);
  EXPECT_FLOAT_EQ(pool[2].second, -2.0f * 1.15f);
  // A penalty of exactly 1 changes nothing.
  TokenSampler plain(SamplerSettings{20, 0.0f, 0.8f, 1.0f}, 1);
  EXPECT_EQ(plain.sample_next_token(logits, generated), 0);
  EXPECT_FLOAT_EQ(plain.pool()[0].second, 2.3f);
}

TEST(TokenSampler, TokensOutsideThePoolCannotBeDrawn) {
  // Ids 0 to 39 fill the pool with 1.0, and the later equal scores cannot displace them.
  std::vector<float> logits(60, 1.0f);
  logits[55] = -100.0f;  // not among the 40 best
  for (int seed = 1; seed < 200; ++seed) {
    // The 40 pool scores are equal and top-p is 1, so every pool entry has the same weight and can
    // be drawn.
    TokenSampler sampler(SamplerSettings{40, 100.0f, 1.0f, 5.0f}, static_cast<std::uint64_t>(seed));
    const auto t = sampler.sample_next_token(logits, std::vector<std::int32_t>{55});
    EXPECT_LT(t, 40);
  }
}

TEST(TokenSampler, TopKOneStillAdvancesTheRandomState) {
  // Top-k 1 leaves one candidate, but the temperature is above 0, so this takes the weighted path
  // and not the greedy one.
  TokenSampler sampler(SamplerSettings{1, 0.7f, 0.8f, 1.0f}, 99);
  const std::vector<float> logits{0.1f, 0.9f, 0.5f};
  EXPECT_EQ(sampler.sample_next_token(logits, {}), 1);
  EXPECT_NE(sampler.random_state(), 99u);
  TokenSampler zero_k(SamplerSettings{0, 0.7f, 0.8f, 1.0f}, 99);  // 0 counts as 1
  EXPECT_EQ(zero_k.sample_next_token(logits, {}), 1);
}

TEST(TokenSampler, TopPCutsAtTheCumulativeProbability) {
  // Weights exp((s - s1) / T) proportional to 0.6, 0.3 and 0.1.
  const std::vector<float> logits{std::log(0.6f), std::log(0.3f), std::log(0.1f)};
  auto drawn = [&](float top_p) {
    std::set<std::int32_t> seen;
    // Seeds start at 1 because a zero state would stay zero and always draw the first entry.
    for (int seed = 1; seed < 400; ++seed) {
      TokenSampler sampler(SamplerSettings{20, 1.0f, top_p, 1.0f},
                           static_cast<std::uint64_t>(seed));
      seen.insert(sampler.sample_next_token(logits, {}));
    }
    return seen;
  };
  // The running sum is 0.6, then 0.9, which passes 0.8 at the second entry, so id 2 is cut.
  EXPECT_EQ(drawn(0.8f), (std::set<std::int32_t>{0, 1}));
  // The first entry alone reaches 0.6, already past 0.5.
  EXPECT_EQ(drawn(0.5f), (std::set<std::int32_t>{0}));
  EXPECT_EQ(drawn(1.0f), (std::set<std::int32_t>{0, 1, 2}));
}

TEST(TokenSampler, TheDrawFollowsXorshiftStarAndTheSameSeedRepeats) {
  // One draw by hand: the state after one step and the first entry of the walk.
  std::uint64_t x = 0x1234;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  TokenSampler sampler(SamplerSettings{20, 1.0f, 1.0f, 1.0f}, 0x1234);
  const std::vector<float> logits{1.0f, 1.0f};  // equal weights: u < 0.5 picks the first
  const float u = static_cast<float>((x * 0x2545F4914F6CDD1Dull) >> 40) / 16777216.0f;
  // Both weights are exp(0) = 1, so the total is 2 and the first entry wins while u * 2 is below
  // 1.
  EXPECT_EQ(sampler.sample_next_token(logits, {}), u * 2.0f < 1.0f ? 0 : 1);
  EXPECT_EQ(sampler.random_state(), x);

  // Penalty, temperature and top-p are all active here, so the repeat check covers the whole
  // weighted path.
  TokenSampler a(SamplerSettings{20, 0.9f, 0.95f, 1.1f}, 777);
  TokenSampler b(SamplerSettings{20, 0.9f, 0.95f, 1.1f}, 777);
  std::vector<float> wide(300);
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = std::sin(static_cast<float>(i));
  std::vector<std::int32_t> ga, gb;
  for (int i = 0; i < 50; ++i) {
    // Each sampler is fed its own output, so one differing draw would also change the penalties of
    // later draws.
    ga.push_back(a.sample_next_token(wide, ga));
    gb.push_back(b.sample_next_token(wide, gb));
  }
  EXPECT_EQ(ga, gb);
}

TEST(TokenSampler, SeedFromTheClock) {
  // Even a clock at exactly 1970 gives a nonzero state.
  EXPECT_EQ(sampler_seed_from_clock(0), 1u);
  EXPECT_EQ(sampler_seed_from_clock(1700000000000000000), 1700000000000000001u);
  EXPECT_EQ(sampler_seed_from_clock(-5), 0x9E3779B97F4A7C15u);
}

TEST(TotalOrder, NegativeZeroAndNaNHaveTheirPlaces) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The ordinary > operator calls the two zeros equal; only the bit ordering separates them.
  EXPECT_TRUE(total_order_greater(0.0f, -0.0f));
  EXPECT_TRUE(total_order_greater(nan, std::numeric_limits<float>::infinity()));
  EXPECT_TRUE(total_order_greater(-1.0f, -std::numeric_limits<float>::infinity()));
  // Equal values do not outrank each other, which the sampler's stable sort depends on.
  EXPECT_FALSE(total_order_greater(1.0f, 1.0f));
}

}  // namespace
}  // namespace lorvex::llama
