// Similarity kernels and 8-bit quantisation for the semantic half of hybrid retrieval.
//
// Similarity is the plain dot product over the shorter of the two lengths: nothing is normalised
// here, a zero vector scores 0 and a dimension mismatch never fails. For unit-length embeddings
// the value equals the cosine, which is what the calibrated thresholds call it. The kernels are
// picked once per process for the processor (eight-lane FMA with four accumulators where AVX2
// and FMA exist, four-lane arithmetic otherwise), so the last bits of a float score may differ
// between machines; int8 scores are exact integer sums scaled at the end, the same on every
// path (int8_dot.h).
//
// Matrices are flat, row after row: row r of dimension d is elements [r*d, (r+1)*d). A row that
// lies (partly) outside the matrix is scored on the elements that exist, and a row without a
// scale has scale 0, so out-of-range arguments give 0-ish scores instead of reading past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace lorvex::rag {

struct QuantizedVector {
  std::vector<std::int8_t> values;  // one per component, in [-127, 127]
  float scale = 0.0f;               // the represented vector is value * scale per component
};

// Dot product of the first min(a.size(), b.size()) components, summed in 32-bit floats.
float dot_f32(std::span<const float> a, std::span<const float> b);

// Dot product of row `row` of a float matrix with the query, over min(dimension, query size).
float score_row_f32(std::span<const float> matrix, std::size_t dimension, std::size_t row,
                    std::span<const float> query);

// scale = max |component| / 127 (NaN components ignored); values = round-half-away-from-zero of
// component / scale, clamped to [-127, 127]. An all-zero (or empty) embedding gives zeros and
// scale 0; a NaN component becomes 0.
QuantizedVector quantize_int8(std::span<const float> embedding);

// Exact sum of products of the signed values of row `row` and the query over
// min(dimension, query values), as a 32-bit integer (wrapping), then
// float(sum) * scales[row] * query.scale, multiplied in that order.
float score_row_int8(std::span<const std::int8_t> matrix, std::size_t dimension,
                     std::span<const float> scales, std::size_t row, const QuantizedVector& query);

// Scores rows first_row .. first_row + out.size() - 1 into `out` on the calling thread, each
// entry exactly what score_row_int8 returns for that row, with the query prepared once.
void score_row_range_int8(std::span<const std::int8_t> matrix, std::size_t dimension,
                          std::span<const float> scales, const QuantizedVector& query,
                          std::size_t first_row, std::span<float> out);

// Scores rows 0 .. out.size()-1 into `out`, spread over the data-parallel pool. Each entry is
// exactly what the per-row function returns for that row.
void score_rows_f32(std::span<const float> matrix, std::size_t dimension,
                    std::span<const float> query, std::span<float> out);
void score_rows_int8(std::span<const std::int8_t> matrix, std::size_t dimension,
                     std::span<const float> scales, const QuantizedVector& query,
                     std::span<float> out);

// Which float kernel set this process uses: "avx2-fma" or "baseline" (the int8 path is
// int8_path_in_use()).
std::string_view vector_kernel_variant();

}  // namespace lorvex::rag
