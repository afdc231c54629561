// The memory yardstick of the vector benchmarks: the fastest plain read of a byte range this
// processor offers. Every byte is loaded once in 32-byte AVX2 loads, four independent
// accumulators deep (so that neither one dependency chain nor 16-byte loads hold the read
// back), with a portable 8-byte loop where AVX2 is missing. The sum keeps the compiler from
// dropping the loads; its value means nothing.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lorvex::bench {

inline std::uint64_t read_bytes_portable(const std::int8_t* p, std::size_t bytes) {
  std::uint64_t s0 = 0, s1 = 0;
  std::size_t i = 0;
  for (; i + 16 <= bytes; i += 16) {
    std::uint64_t a, b;
    std::memcpy(&a, p + i, 8);
    std::memcpy(&b, p + i + 8, 8);
    s0 += a;
    s1 += b;
  }
  for (; i < bytes; ++i) s0 += static_cast<std::uint8_t>(p[i]);
  return s0 + s1;
}

__attribute__((target("avx2"))) inline std::uint64_t read_bytes_avx2(const std::int8_t* p,
                                                                     std::size_t bytes) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  std::size_t i = 0;
  for (; i + 128 <= bytes; i += 128) {
    a0 = _mm256_add_epi64(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    a1 = _mm256_add_epi64(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    a2 = _mm256_add_epi64(a2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    a3 = _mm256_add_epi64(a3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  const __m256i s = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] + read_bytes_portable(p + i, bytes - i);
}

inline std::uint64_t read_bytes(const std::int8_t* p, std::size_t bytes) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? read_bytes_avx2(p, bytes) : read_bytes_portable(p, bytes);
}

// "avx2" or "portable": the read the yardstick uses here.
inline const char* read_bytes_kind() {
  return __builtin_cpu_supports("avx2") ? "avx2" : "portable";
}

}  // namespace lorvex::bench
