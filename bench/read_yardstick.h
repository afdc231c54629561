// The memory yardstick of the vector benchmarks: the fastest plain read of a byte range this
// processor offers. Every byte is loaded once in 32-byte AVX2 loads, four independent
// accumulators deep (so that neither one dependency chain nor 16-byte loads hold the read
// back), with a portable 8-byte loop where AVX2 is missing. The AVX2 read also asks for the
// lines 8 KiB ahead, as the int8 row kernels do: on this machine's processors that reads a large
// range faster than the hardware prefetchers alone, so a kernel that prefetches is measured
// against a read that does too (read_bytes_avx2_unprefetched is the read without). The sum keeps
// the compiler from dropping the loads; its value means nothing.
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

template <bool kPrefetch>
__attribute__((target("avx2"))) inline std::uint64_t read_bytes_avx2_with(const std::int8_t* p,
                                                                          std::size_t bytes) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  std::size_t i = 0;
  for (; i + 128 <= bytes; i += 128) {
    if constexpr (kPrefetch) {
      const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(p + i) + 8192;
      _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(ahead + 64), _MM_HINT_T0);
    }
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

inline std::uint64_t read_bytes_avx2(const std::int8_t* p, std::size_t bytes) {
  return read_bytes_avx2_with<true>(p, bytes);
}

inline std::uint64_t read_bytes_avx2_unprefetched(const std::int8_t* p, std::size_t bytes) {
  return read_bytes_avx2_with<false>(p, bytes);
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
