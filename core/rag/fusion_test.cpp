// Reciprocal rank fusion against hand-computed values, and the total order used for sorting.
#include "core/rag/fusion.h"

#include <gtest/gtest.h>

#include <limits>

namespace lorvex::rag {
namespace {

TEST(ReciprocalRankFusion, SlotInBothRankingsLeads) {
  std::vector<RankedScore> semantic = {{7, 0.9f}, {3, 0.8f}};
  std::vector<RankedScore> keyword = {{3, 12.0f}};
  auto hits = reciprocal_rank_fusion(semantic, keyword);
  ASSERT_EQ(hits.size(), 2u);
  // Slot 3: semantic rank 1 gives 1/62 = 0.0161290323, keyword rank 0 gives 1/61 = 0.0163934426;
  // together 0.0325224749.
  EXPECT_EQ(hits[0].slot, 3u);
  EXPECT_FLOAT_EQ(hits[0].fused, 0.0325224749f);
  EXPECT_EQ(hits[0].cosine, 0.8f);
  EXPECT_EQ(hits[0].bm25, 12.0f);
  // Slot 7: semantic rank 0 only, 1/61 = 0.0163934426.
  EXPECT_EQ(hits[1].slot, 7u);
  EXPECT_FLOAT_EQ(hits[1].fused, 0.0163934426f);
  EXPECT_EQ(hits[1].cosine, 0.9f);
  EXPECT_FALSE(hits[1].bm25.has_value());
}

TEST(ReciprocalRankFusion, InputOrderDoesNotMatterAndBestIsTwoOverSixtyOne) {
  std::vector<RankedScore> semantic = {{2, 0.1f}, {1, 0.7f}, {5, 0.4f}};
  std::vector<RankedScore> keyword = {{5, 1.0f}, {1, 9.0f}};
  auto hits = reciprocal_rank_fusion(semantic, keyword);
  ASSERT_EQ(hits.size(), 3u);
  // Slot 1 is first in both: 2/61 = 0.0327868852.
  EXPECT_EQ(hits[0].slot, 1u);
  EXPECT_FLOAT_EQ(hits[0].fused, 0.0327868852f);
  // Slot 5: semantic rank 1 (1/62) + keyword rank 1 (1/62) = 0.0322580645.
  EXPECT_EQ(hits[1].slot, 5u);
  EXPECT_FLOAT_EQ(hits[1].fused, 0.0322580645f);
  // Slot 2: semantic rank 2 only, 1/63 = 0.0158730159.
  EXPECT_EQ(hits[2].slot, 2u);
  EXPECT_FLOAT_EQ(hits[2].fused, 0.0158730159f);
  EXPECT_FALSE(hits[2].bm25.has_value());
}

TEST(ReciprocalRankFusion, TiesGoToTheLowerSlot) {
  // Equal input scores are ranked by slot: slot 4 gets rank 0 (1/61), slot 9 rank 1 (1/62).
  std::vector<RankedScore> semantic = {{9, 0.5f}, {4, 0.5f}};
  auto hits = reciprocal_rank_fusion(semantic, {});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].slot, 4u);
  EXPECT_FLOAT_EQ(hits[0].fused, 0.0163934426f);
  EXPECT_EQ(hits[1].slot, 9u);
  EXPECT_FLOAT_EQ(hits[1].fused, 0.0161290323f);

  // Equal fused values: slot 8 first semantically, slot 6 first by keyword, both 1/61.
  auto tied = reciprocal_rank_fusion(std::vector<RankedScore>{{8, 0.3f}},
                                     std::vector<RankedScore>{{6, 4.0f}});
  ASSERT_EQ(tied.size(), 2u);
  EXPECT_EQ(tied[0].fused, tied[1].fused);
  EXPECT_EQ(tied[0].slot, 6u);
  EXPECT_EQ(tied[1].slot, 8u);
}

TEST(ReciprocalRankFusion, SlotListedTwiceKeepsTheLaterScore) {
  std::vector<RankedScore> semantic = {{1, 0.2f}, {1, 0.9f}};
  auto hits = reciprocal_rank_fusion(semantic, {});
  ASSERT_EQ(hits.size(), 1u);
  // Ranks 0 (score 0.9) and 1 (score 0.2): 1/61 + 1/62 = 0.0325224749; the later entry's score.
  EXPECT_FLOAT_EQ(hits[0].fused, 0.0325224749f);
  EXPECT_EQ(hits[0].cosine, 0.2f);
}

TEST(ReciprocalRankFusion, NanRanksAboveEveryNumberAndEmptyInputsGiveNothing) {
  std::vector<RankedScore> semantic = {{2, 0.5f}, {1, std::numeric_limits<float>::quiet_NaN()}};
  auto hits = reciprocal_rank_fusion(semantic, {});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].slot, 1u);  // +NaN is the largest value of the total order
  EXPECT_TRUE(reciprocal_rank_fusion({}, {}).empty());
}

TEST(FloatTotalOrder, OrdersLikeIeeeTotalOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float ascending[] = {-nan,
                             -inf,
                             -1.0f,
                             -std::numeric_limits<float>::denorm_min(),
                             -0.0f,
                             0.0f,
                             std::numeric_limits<float>::denorm_min(),
                             1.0f,
                             inf,
                             nan};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(float_total_order_key(ascending[i]), float_total_order_key(ascending[i + 1])) << i;
  }
}

}  // namespace
}  // namespace lorvex::rag
