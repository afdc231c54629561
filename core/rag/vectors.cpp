// Similarity kernels, quantisation and the parallel row scorers.
//
// Two builds of the same kernel bodies (vector_kernels.inc): a baseline one compiled for the
// build's own target (SSE4.2 in release builds) and one for AVX2 with FMA. The choice is made
// once, on first use, from the processor's feature flags, and then read without locking.
#include "core/rag/vectors.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>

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
  std::int32_t (*dot_i8)(const std::int8_t*, const std::int8_t*, std::size_t);
  std::string_view name;
};

Kernels pick_kernels() {
#if defined(LORVEX_HAVE_AVX2_VARIANT)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    return {avx2::dot_f32_kernel, avx2::dot_i8_kernel, "avx2-fma"};
  }
#endif
  return {baseline::dot_f32_kernel, baseline::dot_i8_kernel, "baseline"};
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
  std::int32_t sum = n == 0 ? 0 : kernels().dot_i8(values.data(), query.values.data(), n);
  float row_scale = row < scales.size() ? scales[row] : 0.0f;
  return static_cast<float>(sum) * row_scale * query.scale;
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
                      for (std::size_t r = range.begin(); r != range.end(); ++r) {
                        out[r] = score_row_int8(matrix, dimension, scales, r, query);
                      }
                    });
}

std::string_view vector_kernel_variant() { return kernels().name; }

}  // namespace lorvex::rag
