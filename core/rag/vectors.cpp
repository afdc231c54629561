// Similarity kernels, quantisation and the parallel row scorers.
//
// Two builds of the same float kernel body (vector_kernels.inc): a baseline one compiled for the
// build's own target (SSE4.2 in release builds) and one for AVX2 with FMA. The choice is made
// once, on first use, from the processor's feature flags, and then read without locking. The
// int8 sums come from int8_dot.h, which makes its own choice the same way.
#include "core/rag/vectors.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/rag/int8_dot.h"

namespace lorvex::rag {
namespace {

namespace baseline {
#define LORVEX_MADD(a, b, acc) ((acc) + (a) * (b))
#include "core/rag/vector_kernels.inc"
#undef LORVEX_MADD
}  // namespace baseline

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LORVEX_HAVE_AVX2_VARIANT 1
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {
#define LORVEX_MADD(a, b, acc) __builtin_fmaf((a), (b), (acc))
#include "core/rag/vector_kernels.inc"
#undef LORVEX_MADD
}  // namespace avx2
#pragma GCC pop_options
#endif

struct Kernels {
  float (*dot_f32)(const float*, const float*, std::size_t);
  std::string_view name;
};

Kernels pick_kernels() {
#if defined(LORVEX_HAVE_AVX2_VARIANT)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    return {avx2::dot_f32_kernel, "avx2-fma"};
  }
#endif
  return {baseline::dot_f32_kernel, "baseline"};
}

const Kernels& kernels() {
  static const Kernels k = pick_kernels();
  return k;
}

// The elements of row `row` that exist in the matrix (empty when the row lies past the end).
template <typename T>
std::span<const T> row_of(std::span<const T> matrix, std::size_t dimension, std::size_t row) {
  // Checked before multiplying, so row * dimension cannot overflow.
  if (dimension == 0 || row > matrix.size() / dimension) return {};
  std::size_t start = row * dimension;
  if (start >= matrix.size()) return {};
  return matrix.subspan(start, std::min(dimension, matrix.size() - start));
}

constexpr std::size_t kRowsPerTask = 1024;

float int8_score_of(std::int32_t sum, std::span<const float> scales, std::size_t row,
                    const QuantizedVector& query) {
  const float row_scale = row < scales.size() ? scales[row] : 0.0f;
  return static_cast<float>(sum) * row_scale * query.scale;
}

}  // namespace

float dot_f32(std::span<const float> a, std::span<const float> b) {
  std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0.0f;
  return kernels().dot_f32(a.data(), b.data(), n);
}

float score_row_f32(std::span<const float> matrix, std::size_t dimension, std::size_t row,
                    std::span<const float> query) {
  return dot_f32(row_of(matrix, dimension, row), query);
}

QuantizedVector quantize_int8(std::span<const float> embedding) {
  QuantizedVector out;
  out.values.assign(embedding.size(), 0);
  float m = 0.0f;
  for (float x : embedding) {
    if (std::isnan(x)) continue;
    m = std::max(m, std::fabs(x));
  }
  if (m == 0.0f) return out;
  out.scale = m / 127.0f;
  const float inv = 1.0f / out.scale;
  for (std::size_t i = 0; i < embedding.size(); ++i) {
    float q = std::round(embedding[i] * inv);  // halves go away from zero
    if (std::isnan(q)) continue;               // stays 0
    q = std::clamp(q, -127.0f, 127.0f);
    out.values[i] = static_cast<std::int8_t>(q);
  }
  return out;
}

float score_row_int8(std::span<const std::int8_t> matrix, std::size_t dimension,
                     std::span<const float> scales, std::size_t row, const QuantizedVector& query) {
  std::span<const std::int8_t> values = row_of(matrix, dimension, row);
  std::size_t n = std::min(values.size(), query.values.size());
  const std::int32_t sum = dot_i8(int8_path_in_use(), values.data(), query.values.data(), n);
  return int8_score_of(sum, scales, row, query);
}

void score_row_range_int8(std::span<const std::int8_t> matrix, std::size_t dimension,
                          std::span<const float> scales, const QuantizedVector& query,
                          std::size_t first_row, std::span<float> out) {
  // Rows that lie wholly inside the matrix go through the row kernel in stretches (its integer
  // sums kept on the stack); the rest, if any, one at a time.
  const std::size_t whole_rows = dimension == 0 ? 0 : matrix.size() / dimension;
  const std::size_t n = std::min(dimension, query.values.size());
  const Int8Path path = int8_path_in_use();
  constexpr std::size_t kStretch = 256;
  std::int32_t sums[kStretch];
  std::size_t i = 0;
  while (i < out.size() && first_row + i < whole_rows) {
    const std::size_t row = first_row + i;
    const std::size_t count = std::min({kStretch, out.size() - i, whole_rows - row});
    dot_i8_rows(path, matrix.data() + row * dimension, dimension, count, query.values.data(), n,
                sums);
    for (std::size_t j = 0; j < count; ++j)
      out[i + j] = int8_score_of(sums[j], scales, row + j, query);
    i += count;
  }
  for (; i < out.size(); ++i)
    out[i] = score_row_int8(matrix, dimension, scales, first_row + i, query);
}

void score_rows_f32(std::span<const float> matrix, std::size_t dimension,
                    std::span<const float> query, std::span<float> out) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.size(), kRowsPerTask),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t r = range.begin(); r != range.end(); ++r) {
                        out[r] = score_row_f32(matrix, dimension, r, query);
                      }
                    });
}

void score_rows_int8(std::span<const std::int8_t> matrix, std::size_t dimension,
                     std::span<const float> scales, const QuantizedVector& query,
                     std::span<float> out) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.size(), kRowsPerTask),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      score_row_range_int8(matrix, dimension, scales, query, range.begin(),
                                           out.subspan(range.begin(), range.size()));
                    });
}

std::string_view vector_kernel_variant() { return kernels().name; }

}  // namespace lorvex::rag
