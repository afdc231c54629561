// The signed 8-bit dot product behind int8 vector scoring, in several instruction-set paths.
//
// Every path computes the same value: the exact sum of a[i] * b[i] over i < n, reduced modulo
// 2^32 into a signed 32-bit integer (so sums that leave the 32-bit range wrap, identically on
// every path). Values may be anything from -128 to 127. The paths are picked once per process
// from the processor's feature flags: AVX-512 with VNNI, then AVX2, then the portable code
// compiled for the build's own target. Tests and benchmarks may run any available path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace lorvex::rag {

enum class Int8Path : std::uint8_t {
  portable = 0,     // plain C++ (vectorised by the compiler for the build's target)
  avx2 = 1,         // AVX2: unsigned-by-signed byte multiply-add into 16 bits, then 32 bits
  avx512_vnni = 2,  // AVX-512 VNNI: byte dot products straight into 32-bit lanes
};

// "portable", "avx2" or "avx512-vnni".
std::string_view int8_path_name(Int8Path path);

// The paths this program has and this processor runs, portable first, widest last.
std::span<const Int8Path> int8_paths_available();

// The path every scorer uses: the widest available one.
Int8Path int8_path_in_use();

// Sum of a[i] * b[i] for i < n, wrapping to 32 bits. `path` must be available (an unavailable
// one runs the portable code).
std::int32_t dot_i8(Int8Path path, const std::int8_t* a, const std::int8_t* b, std::size_t n);

// out[r] = dot_i8(matrix + r * stride, query, n) for r < rows: the same query against `rows`
// rows that lie `stride` bytes apart (n <= stride). Faster than one call per row: the query
// is prepared once.
void dot_i8_rows(Int8Path path, const std::int8_t* matrix, std::size_t stride, std::size_t rows,
                 const std::int8_t* query, std::size_t n, std::int32_t* out);

}  // namespace lorvex::rag
