// Similarity kernels and int8 quantisation: exact results on integer-valued data (sums of small
// integers are exact in 32-bit floats whatever the summation order), tails around the kernels'
// 32-lane and 65,536-element blocks, and the quantisation rules.
#include "core/rag/vectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace lorvex::rag {
namespace {

std::vector<float> ramp(std::size_t n, int seed) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>((static_cast<int>(i) * 7 + seed) % 19 - 9);
  return v;
}

double reference_dot(const std::vector<float>& a, const std::vector<float>& b, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

TEST(DotF32, MatchesReferenceAcrossLaneAndTailBoundaries) {
  for (std::size_t n : {0u, 1u, 7u, 31u, 32u, 33u, 63u, 64u, 65u, 384u, 1000u, 1024u}) {
    auto a = ramp(n, 3);
    auto b = ramp(n, 11);
    EXPECT_EQ(dot_f32(a, b), static_cast<float>(reference_dot(a, b, n))) << "n=" << n;
  }
}

TEST(DotF32, UsesTheShorterLength) {
  std::vector<float> a = {1, 2, 3, 4, 5};
  std::vector<float> b = {10, 20, 30};
  EXPECT_EQ(dot_f32(a, b), 140.0f);  // 10 + 40 + 90
  EXPECT_EQ(dot_f32(b, a), 140.0f);
  EXPECT_EQ(dot_f32({}, a), 0.0f);
}

TEST(ScoreRowF32, PicksTheRowAndIgnoresExtraQueryComponents) {
  // Three rows of dimension 2.
  std::vector<float> matrix = {1, 2, 3, 4, 5, 6};
  std::vector<float> query = {1, 10, 100};  // the third component is beyond d and ignored
  EXPECT_EQ(score_row_f32(matrix, 2, 0, query), 21.0f);  // 1 + 20
  EXPECT_EQ(score_row_f32(matrix, 2, 1, query), 43.0f);  // 3 + 40
  EXPECT_EQ(score_row_f32(matrix, 2, 2, query), 65.0f);  // 5 + 60
  // A shorter query scores only its own components.
  EXPECT_EQ(score_row_f32(matrix, 2, 2, std::vector<float>{2}), 10.0f);
}

TEST(ScoreRowF32, RowsOutsideTheMatrixScoreZero) {
  std::vector<float> matrix = {1, 2, 3, 4};
  std::vector<float> query = {1, 1};
  EXPECT_EQ(score_row_f32(matrix, 2, 2, query), 0.0f);
  EXPECT_EQ(score_row_f32(matrix, 2, std::numeric_limits<std::size_t>::max(), query), 0.0f);
  EXPECT_EQ(score_row_f32(matrix, 0, 0, query), 0.0f);
  // A partial last row is scored on the elements that exist.
  EXPECT_EQ(score_row_f32(matrix, 3, 1, query), 4.0f);
}

TEST(QuantizeInt8, ZeroAndEmptyVectors) {
  auto q = quantize_int8(std::vector<float>{0.0f, -0.0f, 0.0f});
  EXPECT_EQ(q.scale, 0.0f);
  EXPECT_EQ(q.values, (std::vector<std::int8_t>{0, 0, 0}));
  std::vector<std::int8_t> matrix = {100, -100, 50};
  std::vector<float> scales = {0.5f};
  EXPECT_EQ(score_row_int8(matrix, 3, scales, 0, q), 0.0f);

  auto empty = quantize_int8({});
  EXPECT_TRUE(empty.values.empty());
  EXPECT_EQ(empty.scale, 0.0f);
}

TEST(QuantizeInt8, LargestMagnitudeMapsToFullScale) {
  auto q = quantize_int8(std::vector<float>{0.5f, -0.25f, 0.1f});
  EXPECT_EQ(q.scale, 0.5f / 127.0f);
  ASSERT_EQ(q.values.size(), 3u);
  EXPECT_EQ(q.values[0], 127);
  EXPECT_EQ(q.values[1], -64);  // -63.5 rounds away from zero
  EXPECT_EQ(q.values[2], 25);   // 25.4
  auto neg = quantize_int8(std::vector<float>{-0.5f, 0.25f});
  EXPECT_EQ(neg.values[0], -127);
}

TEST(QuantizeInt8, HalvesGoAwayFromZeroAndNanIsIgnored) {
  // Largest magnitude 127 gives scale 1 exactly, so components are the rounded values.
  auto q = quantize_int8(std::vector<float>{127.0f, 2.5f, -2.5f, 0.5f, -0.5f, 1.49f,
                                            std::numeric_limits<float>::quiet_NaN()});
  EXPECT_EQ(q.scale, 1.0f);
  EXPECT_EQ(q.values, (std::vector<std::int8_t>{127, 3, -3, 1, -1, 1, 0}));
  // NaN does not take part in the maximum.
  auto only_nan_and_small =
      quantize_int8(std::vector<float>{std::numeric_limits<float>::quiet_NaN(), 0.25f});
  EXPECT_EQ(only_nan_and_small.scale, 0.25f / 127.0f);
  EXPECT_EQ(only_nan_and_small.values[1], 127);
}

TEST(ScoreRowInt8, ExactSumScaledByRowThenQuery) {
  // Two rows of dimension 3.
  std::vector<std::int8_t> matrix = {1, 2, 3, -4, 5, -6};
  std::vector<float> scales = {0.5f, 2.0f};
  QuantizedVector query{{10, 20, 30, 40}, 0.25f};  // the fourth value is beyond d
  // Row 0: 10 + 40 + 90 = 140; 140 * 0.5 * 0.25 = 17.5.
  EXPECT_EQ(score_row_int8(matrix, 3, scales, 0, query), 17.5f);
  // Row 1: -40 + 100 - 180 = -120; -120 * 2 * 0.25 = -60.
  EXPECT_EQ(score_row_int8(matrix, 3, scales, 1, query), -60.0f);
  // No scale for the row, or no such row: 0.
  EXPECT_EQ(score_row_int8(matrix, 3, std::vector<float>{0.5f}, 1, query), 0.0f);
  EXPECT_EQ(score_row_int8(matrix, 3, scales, 5, query), 0.0f);
}

TEST(ScoreRowInt8, LongVectorsSumExactlyAcrossBlocks) {
  // 70,000 products of 100 * 100 = 700,000,000: crosses the kernel's 65,536-element block.
  const std::size_t n = 70000;
  std::vector<std::int8_t> row(n, 100);
  QuantizedVector query{std::vector<std::int8_t>(n, 100), 1.0f};
  std::vector<float> scales = {1.0f};
  EXPECT_EQ(score_row_int8(row, n, scales, 0, query), 700000000.0f);
  // Mixed signs with a tail that is not a multiple of any vector width.
  std::vector<std::int8_t> mixed(1027);
  std::int64_t expected = 0;
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    mixed[i] = static_cast<std::int8_t>(static_cast<int>(i * 37 % 255) - 127);
    expected += static_cast<std::int64_t>(mixed[i]) * mixed[i];
  }
  QuantizedVector self{mixed, 1.0f};
  EXPECT_EQ(score_row_int8(mixed, mixed.size(), scales, 0, self), static_cast<float>(expected));
}

TEST(ScoreRows, ParallelScoresEqualPerRowScores) {
  const std::size_t d = 48;
  const std::size_t rows = 5000;  // several tasks of the data-parallel pool
  std::vector<float> matrix(rows * d);
  for (std::size_t i = 0; i < matrix.size(); ++i) {
    matrix[i] = std::sin(static_cast<float>(i) * 0.37f);
  }
  std::vector<float> query = ramp(d, 5);
  std::vector<float> out(rows, -1.0f);
  score_rows_f32(matrix, d, query, out);
  for (std::size_t r = 0; r < rows; ++r) {
    ASSERT_EQ(out[r], score_row_f32(matrix, d, r, query)) << r;
  }

  std::vector<std::int8_t> qmatrix;
  std::vector<float> scales;
  for (std::size_t r = 0; r < rows; ++r) {
    auto q = quantize_int8(std::span<const float>(matrix).subspan(r * d, d));
    qmatrix.insert(qmatrix.end(), q.values.begin(), q.values.end());
    scales.push_back(q.scale);
  }
  auto qquery = quantize_int8(query);
  std::vector<float> qout(rows, -1.0f);
  score_rows_int8(qmatrix, d, scales, qquery, qout);
  for (std::size_t r = 0; r < rows; ++r) {
    ASSERT_EQ(qout[r], score_row_int8(qmatrix, d, scales, r, qquery)) << r;
    // Each quantised component is off by at most half a step, which bounds the score error.
    double bound = 0;
    for (std::size_t i = 0; i < d; ++i) {
      bound += std::fabs(query[i]) * scales[r] / 2 +
               std::fabs(matrix[r * d + i]) * qquery.scale / 2 + scales[r] * qquery.scale / 4;
    }
    ASSERT_NEAR(qout[r], out[r], bound + 1e-4) << r;
  }
}

TEST(VectorKernels, WideKernelsAreChosenWhereTheProcessorHasThem) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  EXPECT_EQ(vector_kernel_variant(), wide ? "avx2-fma" : "baseline");
#else
  EXPECT_EQ(vector_kernel_variant(), "baseline");
#endif
}

}  // namespace
}  // namespace lorvex::rag
