// The int8 dot-product paths and their run-time choice; see int8_dot.h.
//
// All arithmetic that may leave the 32-bit range is done modulo 2^32 (vector lane adds wrap;
// scalar sums are kept in unsigned integers), so every path yields the exact sum reduced to 32
// bits whatever the inputs.
//
// AVX2 has no signed-by-signed byte product. It uses maddubs(|a|, b * sign(a)): |a| fits an
// unsigned byte even for -128, and b * sign(a) fits a signed byte unless b is -128, so a query
// that holds -128 (never one made by quantisation) is scored by the portable code instead. With
// |a| <= 128 and |b| <= 127 the pair sums maddubs forms stay within 16 bits, so nothing
// saturates.
//
// AVX-512 VNNI multiplies unsigned by signed bytes. Flipping the sign bit of a turns it into the
// unsigned a + 128, and sum((a + 128) * b) - 128 * sum(b) = sum(a * b) modulo 2^32. Tails are read
// with masked loads, whose zero lanes add nothing.
#include "core/rag/int8_dot.h"

#include <array>
#include <cstring>

#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#define LORVEX_I8_X86 1
#endif

namespace lorvex::rag {
namespace {

// ---- Portable ----------------------------------------------------------------------------------

std::uint32_t int8_portable_block(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  // Widening each stretch into 16-bit arrays first lets the vectoriser see a 16-bit dot product
  // (pmaddwd); multiplying the bytes directly makes it fall back to 16-bit multiplies followed
  // by separate widening adds, which runs at about two thirds of the speed. The caller keeps n
  // small enough that the signed sum cannot overflow.
  constexpr std::size_t kStretch = 64;
  std::int32_t acc = 0;
  std::size_t i = 0;
  for (; i + kStretch <= n; i += kStretch) {
    std::int16_t x[kStretch];
    std::int16_t y[kStretch];
    for (std::size_t j = 0; j < kStretch; ++j) {
      x[j] = a[i + j];
      y[j] = b[i + j];
    }
    for (std::size_t j = 0; j < kStretch; ++j) {
      acc += static_cast<std::int32_t>(x[j]) * static_cast<std::int32_t>(y[j]);
    }
  }
  for (; i < n; ++i) acc += static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]);
  return static_cast<std::uint32_t>(acc);
}

std::int32_t int8_portable_dot(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  // 65,536 products of at most 128 * 128 stay below 2^31; blocks are added modulo 2^32.
  constexpr std::size_t kBlock = 65536;
  std::uint32_t total = 0;
  for (std::size_t i = 0; i < n; i += kBlock) {
    const std::size_t len = n - i < kBlock ? n - i : kBlock;
    total += int8_portable_block(a + i, b + i, len);
  }
  return static_cast<std::int32_t>(total);
}

void int8_portable_rows(const std::int8_t* matrix, std::size_t stride, std::size_t rows,
                        const std::int8_t* query, std::size_t n, std::int32_t* out) {
  for (std::size_t r = 0; r < rows; ++r) out[r] = int8_portable_dot(matrix + r * stride, query, n);
}

std::uint32_t int8_scalar_tail(const std::int8_t* a, const std::int8_t* b, std::size_t from,
                               std::size_t n) {
  std::uint32_t s = 0;
  for (std::size_t i = from; i < n; ++i) {
    s += static_cast<std::uint32_t>(static_cast<std::int32_t>(a[i]) * b[i]);
  }
  return s;
}

#ifdef LORVEX_I8_X86

// ---- AVX2 --------------------------------------------------------------------------------------

// How far ahead of the row being scored the row kernels ask for the matrix. The hardware
// prefetchers alone keep too few lines in flight for a loop that does work on every line: the
// kernel then ran at about two thirds of a plain read of the same bytes, slower than either its
// arithmetic or the read alone. Asking 8 KiB ahead (a prefetch never faults, so asking past the
// matrix's end is harmless) brings it to the speed of the read.
constexpr std::size_t kInt8PrefetchAhead = 8192;

inline void int8_prefetch_row(const std::int8_t* row, std::size_t bytes) {
  // (Through the address: the lines asked for may lie past the matrix.)
  const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(row) + kInt8PrefetchAhead;
  for (std::size_t c = 0; c < bytes; c += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(ahead + c), _MM_HINT_T0);
  }
}

#define LORVEX_I8_AVX2 __attribute__((target("avx2")))

LORVEX_I8_AVX2 inline std::uint32_t int8_avx2_sum_lanes(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}

// acc + the products of 32 bytes of a and b, pairs summed into 16 bits, then fours into 32 bits.
LORVEX_I8_AVX2 inline __m256i int8_avx2_step(__m256i acc, __m256i a, __m256i b) {
  const __m256i p = _mm256_maddubs_epi16(_mm256_abs_epi8(a), _mm256_sign_epi8(b, a));
  return _mm256_add_epi32(acc, _mm256_madd_epi16(p, _mm256_set1_epi16(1)));
}

LORVEX_I8_AVX2 inline __m256i int8_avx2_load(const std::int8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

LORVEX_I8_AVX2 bool int8_avx2_query_has_min(const std::int8_t* b, std::size_t n) {
  const __m256i min = _mm256_set1_epi8(-128);
  __m256i seen = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    seen = _mm256_or_si256(seen, _mm256_cmpeq_epi8(int8_avx2_load(b + i), min));
  bool found = !_mm256_testz_si256(seen, seen);
  for (; i < n; ++i) found = found || b[i] == -128;
  return found;
}

LORVEX_I8_AVX2 std::int32_t int8_avx2_dot(const std::int8_t* a, const std::int8_t* b,
                                          std::size_t n) {
  if (int8_avx2_query_has_min(b, n)) return int8_portable_dot(a, b, n);
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    acc0 = int8_avx2_step(acc0, int8_avx2_load(a + i), int8_avx2_load(b + i));
    acc1 = int8_avx2_step(acc1, int8_avx2_load(a + i + 32), int8_avx2_load(b + i + 32));
  }
  if (i + 32 <= n) {
    acc0 = int8_avx2_step(acc0, int8_avx2_load(a + i), int8_avx2_load(b + i));
    i += 32;
  }
  const std::uint32_t s = int8_avx2_sum_lanes(_mm256_add_epi32(acc0, acc1));
  return static_cast<std::int32_t>(s + int8_scalar_tail(a, b, i, n));
}

LORVEX_I8_AVX2 void int8_avx2_rows(const std::int8_t* matrix, std::size_t stride, std::size_t rows,
                                   const std::int8_t* query, std::size_t n, std::int32_t* out) {
  if (int8_avx2_query_has_min(query, n)) {
    int8_portable_rows(matrix, stride, rows, query, n, out);
    return;
  }
  const std::size_t whole = n / 32 * 32;
  // One row at a time, front to back, so the matrix is read as one forward stream; see
  // int8_vnni_rows for why rows are not interleaved.
  const std::size_t pairs = n / 64 * 64;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::int8_t* p = matrix + r * stride;
    int8_prefetch_row(p, n);
    __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0;
    std::size_t i = 0;
    for (; i < pairs; i += 64) {
      acc0 = int8_avx2_step(acc0, int8_avx2_load(p + i), int8_avx2_load(query + i));
      acc1 = int8_avx2_step(acc1, int8_avx2_load(p + i + 32), int8_avx2_load(query + i + 32));
    }
    if (i < whole) acc0 = int8_avx2_step(acc0, int8_avx2_load(p + i), int8_avx2_load(query + i));
    const std::uint32_t s = int8_avx2_sum_lanes(_mm256_add_epi32(acc0, acc1));
    out[r] = static_cast<std::int32_t>(s + int8_scalar_tail(p, query, whole, n));
  }
}

// ---- AVX-512 VNNI ------------------------------------------------------------------------------

#define LORVEX_I8_VNNI __attribute__((target("avx2,avx512f,avx512bw,avx512vnni")))

LORVEX_I8_VNNI inline __m512i int8_vnni_load(const std::int8_t* p) { return _mm512_loadu_si512(p); }

LORVEX_I8_VNNI inline __mmask64 int8_vnni_tail_mask(std::size_t count) {
  return count >= 64 ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
}

// acc + the products of (a + 128) and b, four at a time into 32-bit lanes.
LORVEX_I8_VNNI inline __m512i int8_vnni_step(__m512i acc, __m512i a, __m512i b) {
  return _mm512_dpbusd_epi32(acc, _mm512_xor_si512(a, _mm512_set1_epi8(-128)), b);
}

// (GCC 12's unmasked extracts and casts, _mm512_reduce_add_epi32 among them, trip its
// uninitialised-use warning, hence the zero-masked extracts.)
LORVEX_I8_VNNI inline std::uint32_t int8_vnni_sum_lanes(__m512i v) {
  const __m256i s = _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xF, v, 0),
                                     _mm512_maskz_extracti64x4_epi64(0xF, v, 1));
  __m128i t = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4E));
  t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(t));
}

// 128 * sum(b) modulo 2^32: what the flipped sign bits add.
std::uint32_t int8_flip_bias(const std::int8_t* b, std::size_t n) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i < n; ++i)
    s += static_cast<std::uint32_t>(static_cast<std::int32_t>(b[i]));
  return s * 128u;
}

LORVEX_I8_VNNI std::int32_t int8_vnni_dot(const std::int8_t* a, const std::int8_t* b,
                                          std::size_t n) {
  const __m512i flip = _mm512_set1_epi8(-128);
  __m512i acc0 = _mm512_setzero_si512(), acc1 = acc0, bias0 = acc0, bias1 = acc0;
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m512i b0 = int8_vnni_load(b + i), b1 = int8_vnni_load(b + i + 64);
    acc0 = int8_vnni_step(acc0, int8_vnni_load(a + i), b0);
    acc1 = int8_vnni_step(acc1, int8_vnni_load(a + i + 64), b1);
    bias0 = _mm512_dpbusd_epi32(bias0, flip, b0);
    bias1 = _mm512_dpbusd_epi32(bias1, flip, b1);
  }
  for (; i < n; i += 64) {
    const __mmask64 m = int8_vnni_tail_mask(n - i);
    const __m512i bv = _mm512_maskz_loadu_epi8(m, b + i);
    acc0 = int8_vnni_step(acc0, _mm512_maskz_loadu_epi8(m, a + i), bv);
    bias0 = _mm512_dpbusd_epi32(bias0, flip, bv);
  }
  const __m512i acc = _mm512_add_epi32(acc0, acc1);
  const __m512i bias = _mm512_add_epi32(bias0, bias1);
  return static_cast<std::int32_t>(int8_vnni_sum_lanes(_mm512_sub_epi32(acc, bias)));
}

LORVEX_I8_VNNI void int8_vnni_rows_unaligned(const std::int8_t* matrix, std::size_t stride,
                                             std::size_t rows, const std::int8_t* query,
                                             std::size_t n, std::uint32_t bias, std::int32_t* out) {
  const std::size_t whole = n / 64 * 64;
  const __mmask64 tail = int8_vnni_tail_mask(n - whole);
  const __m512i q_tail = _mm512_maskz_loadu_epi8(tail, query + whole);
  const bool has_tail = whole < n;
  // One row at a time, front to back, with two accumulators to cover the multiply-add latency.
  // Interleaving four rows to share each query load was about 1.5x slower on one thread: the
  // matrix is then read as four strided streams that hop back and forth across each few
  // kilobytes, which the hardware prefetchers follow far worse than one forward stream, and
  // the query is re-read from L1 anyway.
  const std::size_t pairs = n / 128 * 128;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::int8_t* p = matrix + r * stride;
    int8_prefetch_row(p, n);
    __m512i acc0 = _mm512_setzero_si512(), acc1 = acc0;
    std::size_t i = 0;
    for (; i < pairs; i += 128) {
      acc0 = int8_vnni_step(acc0, int8_vnni_load(p + i), int8_vnni_load(query + i));
      acc1 = int8_vnni_step(acc1, int8_vnni_load(p + i + 64), int8_vnni_load(query + i + 64));
    }
    if (i < whole) acc0 = int8_vnni_step(acc0, int8_vnni_load(p + i), int8_vnni_load(query + i));
    if (has_tail) acc1 = int8_vnni_step(acc1, _mm512_maskz_loadu_epi8(tail, p + whole), q_tail);
    out[r] = static_cast<std::int32_t>(int8_vnni_sum_lanes(_mm512_add_epi32(acc0, acc1)) - bias);
  }
}

// Rows whose starts all lie at the same offset within a 64-byte line (the stride a multiple of
// 64, as every common embedding size is) are read with aligned loads: a 64-byte load that
// straddles two lines costs two, which made the kernel about a third slower than aligned data.
// The query is copied, zero-padded, to the same offset in an aligned buffer, so row chunk and
// query chunk line up. Each row is read from the start of its first line to the end of its last
// one. The query's zero padding makes whatever lies beside the row add nothing; the first and
// last chunks are still masked to the row's own bytes, which are all this call may read.
constexpr std::size_t kInt8AlignedQueryMax = 8192;

LORVEX_I8_VNNI void int8_vnni_rows(const std::int8_t* matrix, std::size_t stride, std::size_t rows,
                                   const std::int8_t* query, std::size_t n, std::int32_t* out) {
  const std::uint32_t bias = int8_flip_bias(query, n);
  if ((rows > 1 && stride % 64 != 0) || n > kInt8AlignedQueryMax) {
    int8_vnni_rows_unaligned(matrix, stride, rows, query, n, bias, out);
    return;
  }
  const std::size_t off = reinterpret_cast<std::uintptr_t>(matrix) % 64;
  const std::size_t span = off + n;  // bytes from the first line's start to the row's end
  const std::size_t chunks = (span + 63) / 64;
  alignas(64) std::int8_t q[kInt8AlignedQueryMax + 128];
  std::memset(q, 0, chunks * 64);
  std::memcpy(q + off, query, n);
  const __mmask64 first = ~__mmask64{0} << off;
  const __mmask64 last = int8_vnni_tail_mask(span - (chunks - 1) * 64);
  const __m512i q_first = _mm512_load_si512(q);
  const __m512i q_last = _mm512_load_si512(q + (chunks - 1) * 64);
  for (std::size_t r = 0; r < rows; ++r) {
    // (Through the address: the first line may begin before the matrix.)
    const auto* line = reinterpret_cast<const std::int8_t*>(
        reinterpret_cast<std::uintptr_t>(matrix + r * stride) - off);
    int8_prefetch_row(line, chunks * 64);
    __m512i acc0, acc1 = _mm512_setzero_si512();
    if (chunks == 1) {
      acc0 = int8_vnni_step(acc1, _mm512_maskz_loadu_epi8(first & last, line), q_first);
    } else {
      acc0 = int8_vnni_step(acc1, _mm512_maskz_loadu_epi8(first, line), q_first);
      std::size_t c = 64;
      const std::size_t end = (chunks - 1) * 64;
      for (; c + 128 <= end; c += 128) {
        acc1 = int8_vnni_step(acc1, _mm512_load_si512(line + c), _mm512_load_si512(q + c));
        acc0 =
            int8_vnni_step(acc0, _mm512_load_si512(line + c + 64), _mm512_load_si512(q + c + 64));
      }
      if (c < end)
        acc1 = int8_vnni_step(acc1, _mm512_load_si512(line + c), _mm512_load_si512(q + c));
      acc0 = int8_vnni_step(acc0, _mm512_maskz_loadu_epi8(last, line + end), q_last);
    }
    out[r] = static_cast<std::int32_t>(int8_vnni_sum_lanes(_mm512_add_epi32(acc0, acc1)) - bias);
  }
}

#endif  // LORVEX_I8_X86

struct Int8Paths {
  std::array<Int8Path, 3> list{};
  std::size_t count = 0;
};

const Int8Paths& int8_paths() {
  static const Int8Paths paths = [] {
    Int8Paths p;
    p.list[p.count++] = Int8Path::portable;
#ifdef LORVEX_I8_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
      p.list[p.count++] = Int8Path::avx2;
      if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
          __builtin_cpu_supports("avx512vnni")) {
        p.list[p.count++] = Int8Path::avx512_vnni;
      }
    }
#endif
    return p;
  }();
  return paths;
}

bool int8_path_usable(Int8Path path) {
  for (Int8Path p : int8_paths_available()) {
    if (p == path) return true;
  }
  return false;
}

}  // namespace

std::string_view int8_path_name(Int8Path path) {
  switch (path) {
    case Int8Path::avx2:
      return "avx2";
    case Int8Path::avx512_vnni:
      return "avx512-vnni";
    case Int8Path::portable:
      break;
  }
  return "portable";
}

std::span<const Int8Path> int8_paths_available() {
  const Int8Paths& p = int8_paths();
  return {p.list.data(), p.count};
}

Int8Path int8_path_in_use() {
  static const Int8Path widest = int8_paths_available().back();
  return widest;
}

std::int32_t dot_i8(Int8Path path, const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  if (n == 0) return 0;
#ifdef LORVEX_I8_X86
  if (path == int8_path_in_use() || int8_path_usable(path)) {
    if (path == Int8Path::avx512_vnni) return int8_vnni_dot(a, b, n);
    if (path == Int8Path::avx2) return int8_avx2_dot(a, b, n);
  }
#else
  (void)path;
#endif
  return int8_portable_dot(a, b, n);
}

void dot_i8_rows(Int8Path path, const std::int8_t* matrix, std::size_t stride, std::size_t rows,
                 const std::int8_t* query, std::size_t n, std::int32_t* out) {
  if (rows == 0) return;
  if (n == 0) {
    for (std::size_t r = 0; r < rows; ++r) out[r] = 0;
    return;
  }
#ifdef LORVEX_I8_X86
  if (path == int8_path_in_use() || int8_path_usable(path)) {
    if (path == Int8Path::avx512_vnni) return int8_vnni_rows(matrix, stride, rows, query, n, out);
    if (path == Int8Path::avx2) return int8_avx2_rows(matrix, stride, rows, query, n, out);
  }
#else
  (void)path;
#endif
  int8_portable_rows(matrix, stride, rows, query, n, out);
}

}  // namespace lorvex::rag
