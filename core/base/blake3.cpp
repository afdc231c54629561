// BLAKE3. Whole 1 KiB chunks are compressed straight from the input without copying into the
// chunk buffer, several at a time on x86-64 (16 lanes with AVX-512, 8 with AVX2, 4 with SSE4.1,
// chosen once at run time); partial chunks go through the buffer. The chaining-value stack merges
// subtrees as soon as their right neighbour is complete, so memory stays O(log n). Inputs of one
// chunk or less hashed in one shot skip the incremental machinery entirely (term ids hash millions
// of short words).
//
// Every code path computes the same function; the portable one is the reference the vector ones
// are tested against, and the published test vectors anchor all of them.
#include "core/base/blake3.h"

#include <algorithm>
#include <cstring>

// The vector paths use GCC's generic vector shuffles; other compilers (clang in the fuzzing
// build) take the portable code, which gives the same bytes.
#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#define LORVEX_B3_X86 1
#endif

namespace lorvex::base {
namespace {

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;
constexpr std::size_t kBlocksPerChunk = kChunkLen / kBlockLen;
constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8, kKeyedHash = 16,
                        kDeriveKeyContext = 32, kDeriveKeyMaterial = 64;

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

inline void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

// The message schedule: row r lists which message word feeds each G input in round r.
constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// ---- One block, portable ----------------------------------------------------------------------

#define LORVEX_B3_G(a, b, c, d, x, y) \
  s[a] = s[a] + s[b] + (x);           \
  s[d] = rotr(s[d] ^ s[a], 16);       \
  s[c] = s[c] + s[d];                 \
  s[b] = rotr(s[b] ^ s[c], 12);       \
  s[a] = s[a] + s[b] + (y);           \
  s[d] = rotr(s[d] ^ s[a], 8);        \
  s[c] = s[c] + s[d];                 \
  s[b] = rotr(s[b] ^ s[c], 7);

void compress_state_portable(std::uint32_t s[16], const std::uint32_t cv[8],
                             const std::uint8_t* block, std::uint64_t counter,
                             std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  for (int i = 0; i < 8; ++i) s[i] = cv[i];
  s[8] = kIv[0];
  s[9] = kIv[1];
  s[10] = kIv[2];
  s[11] = kIv[3];
  s[12] = std::uint32_t(counter);
  s[13] = std::uint32_t(counter >> 32);
  s[14] = block_len;
  s[15] = flags;
  for (int r = 0; r < 7; ++r) {
    const std::uint8_t* k = kSchedule[r];
    LORVEX_B3_G(0, 4, 8, 12, m[k[0]], m[k[1]]);
    LORVEX_B3_G(1, 5, 9, 13, m[k[2]], m[k[3]]);
    LORVEX_B3_G(2, 6, 10, 14, m[k[4]], m[k[5]]);
    LORVEX_B3_G(3, 7, 11, 15, m[k[6]], m[k[7]]);
    LORVEX_B3_G(0, 5, 10, 15, m[k[8]], m[k[9]]);
    LORVEX_B3_G(1, 6, 11, 12, m[k[10]], m[k[11]]);
    LORVEX_B3_G(2, 7, 8, 13, m[k[12]], m[k[13]]);
    LORVEX_B3_G(3, 4, 9, 14, m[k[14]], m[k[15]]);
  }
}

// Many whole chunks, one after the other: `out` receives 8 chaining-value words per chunk.
void hash_chunks_portable(const std::uint8_t* input, std::size_t nchunks,
                          const std::uint32_t key[8], std::uint64_t counter, std::uint32_t flags,
                          std::uint32_t* out) {
  for (std::size_t c = 0; c < nchunks; ++c) {
    std::uint32_t cv[8];
    std::memcpy(cv, key, sizeof(cv));
    for (std::size_t b = 0; b < kBlocksPerChunk; ++b) {
      std::uint32_t f = flags;
      if (b == 0) f |= kChunkStart;
      if (b == kBlocksPerChunk - 1) f |= kChunkEnd;
      std::uint32_t s[16];
      compress_state_portable(s, cv, input + c * kChunkLen + b * kBlockLen, counter + c, kBlockLen,
                              f);
      for (int i = 0; i < 8; ++i) cv[i] = s[i] ^ s[i + 8];
    }
    std::memcpy(out + 8 * c, cv, sizeof(cv));
  }
}

#ifdef LORVEX_B3_X86

// ---- One block, SSE4.1 (rows of the state in four registers) ----------------------------------

#define LORVEX_B3_SSE41 __attribute__((target("sse4.1,ssse3")))

LORVEX_B3_SSE41 inline __m128i rot16_128(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
LORVEX_B3_SSE41 inline __m128i rot8_128(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
LORVEX_B3_SSE41 inline __m128i rot12_128(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
}
LORVEX_B3_SSE41 inline __m128i rot7_128(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
}

// Four G functions at once, one per lane, with message words x then y.
LORVEX_B3_SSE41 inline void g_rows(__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m128i x,
                                   __m128i y) {
  a = _mm_add_epi32(_mm_add_epi32(a, b), x);
  d = rot16_128(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = rot12_128(_mm_xor_si128(b, c));
  a = _mm_add_epi32(_mm_add_epi32(a, b), y);
  d = rot8_128(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = rot7_128(_mm_xor_si128(b, c));
}

LORVEX_B3_SSE41 void compress_state_sse41(std::uint32_t s[16], const std::uint32_t cv[8],
                                          const std::uint8_t* block, std::uint64_t counter,
                                          std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t m[16];
  std::memcpy(m, block, sizeof(m));  // x86 is little-endian: the words load as they are
  __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  __m128i r2 = _mm_setr_epi32(static_cast<int>(kIv[0]), static_cast<int>(kIv[1]),
                              static_cast<int>(kIv[2]), static_cast<int>(kIv[3]));
  __m128i r3 = _mm_setr_epi32(static_cast<int>(counter), static_cast<int>(counter >> 32),
                              static_cast<int>(block_len), static_cast<int>(flags));
  auto word = [&](int i) { return static_cast<int>(m[i]); };
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r) {
    const std::uint8_t* k = kSchedule[r];
    // Columns: lane j runs G(j, 4 + j, 8 + j, 12 + j).
    g_rows(r0, r1, r2, r3, _mm_setr_epi32(word(k[0]), word(k[2]), word(k[4]), word(k[6])),
           _mm_setr_epi32(word(k[1]), word(k[3]), word(k[5]), word(k[7])));
    // Diagonals: rotate rows 1 to 3 so lane j runs G(j, 4 + (j+1)%4, 8 + (j+2)%4, 12 + (j+3)%4).
    r1 = _mm_shuffle_epi32(r1, _MM_SHUFFLE(0, 3, 2, 1));
    r2 = _mm_shuffle_epi32(r2, _MM_SHUFFLE(1, 0, 3, 2));
    r3 = _mm_shuffle_epi32(r3, _MM_SHUFFLE(2, 1, 0, 3));
    g_rows(r0, r1, r2, r3, _mm_setr_epi32(word(k[8]), word(k[10]), word(k[12]), word(k[14])),
           _mm_setr_epi32(word(k[9]), word(k[11]), word(k[13]), word(k[15])));
    r1 = _mm_shuffle_epi32(r1, _MM_SHUFFLE(2, 1, 0, 3));
    r2 = _mm_shuffle_epi32(r2, _MM_SHUFFLE(1, 0, 3, 2));
    r3 = _mm_shuffle_epi32(r3, _MM_SHUFFLE(0, 3, 2, 1));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s), r0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 4), r1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 8), r2);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 12), r3);
}

// ---- Many chunks side by side (one chunk per lane, state words transposed) --------------------
//
// Lane i hashes chunk i. v[w] holds state word w of every lane and m[w] message word w, so a
// round is the portable round with every word replaced by a vector; the input blocks are
// transposed into that layout on load and the chaining values transposed back on store. The code
// uses GCC's generic vectors and is instantiated only inside functions compiled for SSE4.1 or
// AVX2 (it is always inlined there), so it takes no vector arguments of its own.

using U32x4 = std::uint32_t __attribute__((vector_size(16)));
using U32x8 = std::uint32_t __attribute__((vector_size(32)));
using U8x16 = std::uint8_t __attribute__((vector_size(16)));
using U8x32 = std::uint8_t __attribute__((vector_size(32)));
using U32x16 = std::uint32_t __attribute__((vector_size(64)));
using U8x64 = std::uint8_t __attribute__((vector_size(64)));

template <typename V>
struct LaneTraits;

template <>
struct LaneTraits<U32x4> {
  static constexpr std::size_t kWidth = 4;
  static constexpr bool kByteRotate = true;
  using Bytes = U8x16;
  using Index = U32x4;
  using ByteIndex = U8x16;
};

template <>
struct LaneTraits<U32x8> {
  static constexpr std::size_t kWidth = 8;
  static constexpr bool kByteRotate = true;
  using Bytes = U8x32;
  using Index = U32x8;
  using ByteIndex = U8x32;
};

// AVX-512 rotates words natively, so no byte shuffles (which would need AVX-512BW).
template <>
struct LaneTraits<U32x16> {
  static constexpr std::size_t kWidth = 16;
  static constexpr bool kByteRotate = false;
  using Bytes = U8x64;
  using Index = U32x16;
  using ByteIndex = U8x64;
};

// Rotations by 16 and 8 are byte shuffles where that is cheaper than shifts; the others shifts.
#define LORVEX_B3_ROT_SHIFT(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
#define LORVEX_B3_ROT_BYTES(x, n, mask)                                           \
  (LaneTraits<V>::kByteRotate                                                     \
       ? reinterpret_cast<V>(__builtin_shuffle(reinterpret_cast<Bytes>(x), mask)) \
       : LORVEX_B3_ROT_SHIFT(x, n))
#define LORVEX_B3_GV(a, b, c, d, x, y)                 \
  v[a] = v[a] + v[b] + (x);                            \
  v[d] = LORVEX_B3_ROT_BYTES(v[d] ^ v[a], 16, kRot16); \
  v[c] = v[c] + v[d];                                  \
  v[b] = LORVEX_B3_ROT_SHIFT(v[b] ^ v[c], 12);         \
  v[a] = v[a] + v[b] + (y);                            \
  v[d] = LORVEX_B3_ROT_BYTES(v[d] ^ v[a], 8, kRot8);   \
  v[c] = v[c] + v[d];                                  \
  v[b] = LORVEX_B3_ROT_SHIFT(v[b] ^ v[c], 7);

// One stage of the block-swap transpose: rows i and i + S (i without bit S) exchange their
// off-diagonal blocks of S words.
template <std::size_t S, typename V>
[[gnu::always_inline]] inline void swap_blocks(V* rows) {
  using I = typename LaneTraits<V>::Index;
  constexpr std::size_t W = LaneTraits<V>::kWidth;
  I keep{};
  I take{};
  for (std::size_t c = 0; c < W; ++c) {
    keep[c] = static_cast<std::uint32_t>((c & S) ? W + c - S : c);
    take[c] = static_cast<std::uint32_t>((c & S) ? W + c : c + S);
  }
  for (std::size_t i = 0; i < W; ++i) {
    if (i & S) continue;
    V upper = __builtin_shuffle(rows[i], rows[i + S], keep);
    V lower = __builtin_shuffle(rows[i], rows[i + S], take);
    rows[i] = upper;
    rows[i + S] = lower;
  }
}

// Transposes W x W words in rows[0..W-1] (row i word j becomes row j word i).
template <typename V>
[[gnu::always_inline]] inline void transpose_words(V* rows) {
  using I = typename LaneTraits<V>::Index;
  constexpr std::size_t W = LaneTraits<V>::kWidth;
  if constexpr (W == 16) {
    // Swap the off-diagonal blocks of size s between rows i and i + s, for s = 8, 4, 2, 1: the
    // blocks end up transposed, and so does the whole matrix.
    swap_blocks<8>(rows);
    swap_blocks<4>(rows);
    swap_blocks<2>(rows);
    swap_blocks<1>(rows);
  } else if constexpr (W == 4) {
    const I lo32{0, 4, 1, 5}, hi32{2, 6, 3, 7}, lo64{0, 1, 4, 5}, hi64{2, 3, 6, 7};
    V t0 = __builtin_shuffle(rows[0], rows[1], lo32);
    V t1 = __builtin_shuffle(rows[0], rows[1], hi32);
    V t2 = __builtin_shuffle(rows[2], rows[3], lo32);
    V t3 = __builtin_shuffle(rows[2], rows[3], hi32);
    rows[0] = __builtin_shuffle(t0, t2, lo64);
    rows[1] = __builtin_shuffle(t0, t2, hi64);
    rows[2] = __builtin_shuffle(t1, t3, lo64);
    rows[3] = __builtin_shuffle(t1, t3, hi64);
  } else {
    // Within each 128-bit half first (the AVX2 unpack instructions), then across halves.
    const I lo32{0, 8, 1, 9, 4, 12, 5, 13}, hi32{2, 10, 3, 11, 6, 14, 7, 15};
    const I lo64{0, 1, 8, 9, 4, 5, 12, 13}, hi64{2, 3, 10, 11, 6, 7, 14, 15};
    const I low_halves{0, 1, 2, 3, 8, 9, 10, 11}, high_halves{4, 5, 6, 7, 12, 13, 14, 15};
    V t[8];
    for (int i = 0; i < 4; ++i) {
      t[2 * i] = __builtin_shuffle(rows[2 * i], rows[2 * i + 1], lo32);
      t[2 * i + 1] = __builtin_shuffle(rows[2 * i], rows[2 * i + 1], hi32);
    }
    V u[8];
    for (int i = 0; i < 2; ++i) {
      u[4 * i + 0] = __builtin_shuffle(t[4 * i + 0], t[4 * i + 2], lo64);
      u[4 * i + 1] = __builtin_shuffle(t[4 * i + 0], t[4 * i + 2], hi64);
      u[4 * i + 2] = __builtin_shuffle(t[4 * i + 1], t[4 * i + 3], lo64);
      u[4 * i + 3] = __builtin_shuffle(t[4 * i + 1], t[4 * i + 3], hi64);
    }
    for (int i = 0; i < 4; ++i) {
      rows[i] = __builtin_shuffle(u[i], u[4 + i], low_halves);
      rows[4 + i] = __builtin_shuffle(u[i], u[4 + i], high_halves);
    }
  }
}

// Byte masks of the rotations by 16 and 8 for a vector of `sizeof(V)` bytes (little-endian
// words: by 16 the halves swap, by 8 every byte moves down one place).
template <typename V>
[[gnu::always_inline]] inline void rotation_masks(typename LaneTraits<V>::ByteIndex& rot16,
                                                  typename LaneTraits<V>::ByteIndex& rot8) {
  for (std::size_t i = 0; i < sizeof(V); i += 4) {
    for (std::size_t j = 0; j < 4; ++j) {
      rot16[i + j] = static_cast<std::uint8_t>(i + (j + 2) % 4);
      rot8[i + j] = static_cast<std::uint8_t>(i + (j + 1) % 4);
    }
  }
}

// One compression in every lane: h (8 chaining-value words) is replaced by the new chaining
// value; m holds the 16 message words; the other inputs are per-lane words.
template <typename V>
[[gnu::always_inline]] inline void compress_lanes(V* h, const V* m, const V& lo, const V& hi,
                                                  const V& block_len, const V& flags) {
  using Bytes = typename LaneTraits<V>::Bytes;
  typename LaneTraits<V>::ByteIndex kRot16;
  typename LaneTraits<V>::ByteIndex kRot8;
  rotation_masks<V>(kRot16, kRot8);
  V v[16] = {h[0],         h[1],         h[2],         h[3],         h[4], h[5], h[6],      h[7],
             V{} + kIv[0], V{} + kIv[1], V{} + kIv[2], V{} + kIv[3], lo,   hi,   block_len, flags};
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r) {
    const std::uint8_t* k = kSchedule[r];
    LORVEX_B3_GV(0, 4, 8, 12, m[k[0]], m[k[1]]);
    LORVEX_B3_GV(1, 5, 9, 13, m[k[2]], m[k[3]]);
    LORVEX_B3_GV(2, 6, 10, 14, m[k[4]], m[k[5]]);
    LORVEX_B3_GV(3, 7, 11, 15, m[k[6]], m[k[7]]);
    LORVEX_B3_GV(0, 5, 10, 15, m[k[8]], m[k[9]]);
    LORVEX_B3_GV(1, 6, 11, 12, m[k[10]], m[k[11]]);
    LORVEX_B3_GV(2, 7, 8, 13, m[k[12]], m[k[13]]);
    LORVEX_B3_GV(3, 4, 9, 14, m[k[14]], m[k[15]]);
  }
  for (int i = 0; i < 8; ++i) h[i] = v[i] ^ v[i + 8];
}

// Loads message words 0..15 of the block at lane_base + i * lane_stride for every lane i,
// transposed into m.
template <typename V>
[[gnu::always_inline]] inline void load_message(const std::uint8_t* lane_base,
                                                std::size_t lane_stride, V* m) {
  constexpr std::size_t W = LaneTraits<V>::kWidth;
  for (std::size_t g = 0; g < 16 / W; ++g) {
    V rows[W];
    for (std::size_t i = 0; i < W; ++i) {
      std::memcpy(&rows[i], lane_base + i * lane_stride + g * sizeof(V), sizeof(V));
    }
    transpose_words(rows);
    for (std::size_t i = 0; i < W; ++i) m[g * W + i] = rows[i];
  }
}

// Stores the 8 chaining-value words of every lane: lane i to out[8 i .. 8 i + 7].
template <typename V>
[[gnu::always_inline]] inline void store_chaining_values(const V* h, std::uint32_t* out) {
  constexpr std::size_t W = LaneTraits<V>::kWidth;
  if constexpr (W > 8) {
    // Rows 8 and up of the square are padding; each transposed row starts with a lane's words.
    V rows[W] = {};
    for (std::size_t i = 0; i < 8; ++i) rows[i] = h[i];
    transpose_words(rows);
    for (std::size_t i = 0; i < W; ++i)
      std::memcpy(out + 8 * i, &rows[i], 8 * sizeof(std::uint32_t));
  } else {
    for (std::size_t g = 0; g < 8 / W; ++g) {
      V rows[W];
      for (std::size_t i = 0; i < W; ++i) rows[i] = h[g * W + i];
      transpose_words(rows);
      for (std::size_t i = 0; i < W; ++i) std::memcpy(out + 8 * i + g * W, &rows[i], sizeof(V));
    }
  }
}

// Hashes W whole chunks (chunk i at input + i * 1024 with counter + i); writes 8 chaining-value
// words per chunk to `out`.
template <typename V>
[[gnu::always_inline]] inline void hash_chunk_lanes(const std::uint8_t* input,
                                                    const std::uint32_t key[8],
                                                    std::uint64_t counter, std::uint32_t flags,
                                                    std::uint32_t* out) {
  constexpr std::size_t W = LaneTraits<V>::kWidth;
  V lo;
  V hi;
  for (std::size_t i = 0; i < W; ++i) {
    lo[i] = static_cast<std::uint32_t>(counter + i);
    hi[i] = static_cast<std::uint32_t>((counter + i) >> 32);
  }
  const V block_len = V{} + static_cast<std::uint32_t>(kBlockLen);
  V h[8];
  for (int i = 0; i < 8; ++i) h[i] = V{} + key[i];
  for (std::size_t b = 0; b < kBlocksPerChunk; ++b) {
    V m[16];
    load_message(input + b * kBlockLen, kChunkLen, m);
    std::uint32_t f = flags;
    if (b == 0) f |= kChunkStart;
    if (b == kBlocksPerChunk - 1) f |= kChunkEnd;
    compress_lanes(h, m, lo, hi, block_len, V{} + f);
  }
  store_chaining_values(h, out);
}

// Hashes W one-block messages as whole (unkeyed) inputs: message i is the zero-padded block at
// blocks + 64 i holding lens[i] bytes; its digest goes to out[8 i .. 8 i + 7].
template <typename V>
[[gnu::always_inline]] inline void hash_block_lanes(const std::uint8_t* blocks,
                                                    const std::uint32_t* lens, std::uint32_t* out) {
  V m[16];
  load_message(blocks, kBlockLen, m);
  V len;
  std::memcpy(&len, lens, sizeof(V));
  V h[8];
  for (int i = 0; i < 8; ++i) h[i] = V{} + kIv[i];
  compress_lanes(h, m, V{}, V{}, len, V{} + (kChunkStart | kChunkEnd | kRoot));
  store_chaining_values(h, out);
}

#undef LORVEX_B3_GV
#undef LORVEX_B3_ROT_BYTES

LORVEX_B3_SSE41 void hash_chunks_sse41(const std::uint8_t* input, std::size_t nchunks,
                                       const std::uint32_t key[8], std::uint64_t counter,
                                       std::uint32_t flags, std::uint32_t* out) {
  std::size_t c = 0;
  for (; c + 4 <= nchunks; c += 4) {
    hash_chunk_lanes<U32x4>(input + c * kChunkLen, key, counter + c, flags, out + 8 * c);
  }
  hash_chunks_portable(input + c * kChunkLen, nchunks - c, key, counter + c, flags, out + 8 * c);
}

__attribute__((target("avx2"))) void hash_chunks_avx2(const std::uint8_t* input,
                                                      std::size_t nchunks,
                                                      const std::uint32_t key[8],
                                                      std::uint64_t counter, std::uint32_t flags,
                                                      std::uint32_t* out) {
  std::size_t c = 0;
  for (; c + 8 <= nchunks; c += 8) {
    hash_chunk_lanes<U32x8>(input + c * kChunkLen, key, counter + c, flags, out + 8 * c);
  }
  hash_chunks_sse41(input + c * kChunkLen, nchunks - c, key, counter + c, flags, out + 8 * c);
}

LORVEX_B3_SSE41 void hash_blocks_sse41(const std::uint8_t* blocks, const std::uint32_t* lens,
                                       std::uint32_t* out) {
  hash_block_lanes<U32x4>(blocks, lens, out);
}

#define LORVEX_B3_AVX512 __attribute__((target("avx512f,avx2")))

LORVEX_B3_AVX512 void hash_chunks_avx512(const std::uint8_t* input, std::size_t nchunks,
                                         const std::uint32_t key[8], std::uint64_t counter,
                                         std::uint32_t flags, std::uint32_t* out) {
  std::size_t c = 0;
  for (; c + 16 <= nchunks; c += 16) {
    hash_chunk_lanes<U32x16>(input + c * kChunkLen, key, counter + c, flags, out + 8 * c);
  }
  hash_chunks_avx2(input + c * kChunkLen, nchunks - c, key, counter + c, flags, out + 8 * c);
}

LORVEX_B3_AVX512 void hash_blocks_avx512(const std::uint8_t* blocks, const std::uint32_t* lens,
                                         std::uint32_t* out) {
  hash_block_lanes<U32x16>(blocks, lens, out);
}

__attribute__((target("avx2"))) void hash_blocks_avx2(const std::uint8_t* blocks,
                                                      const std::uint32_t* lens,
                                                      std::uint32_t* out) {
  hash_block_lanes<U32x8>(blocks, lens, out);
}

#endif  // LORVEX_B3_X86

// ---- Dispatch ---------------------------------------------------------------------------------

using CompressFn = void (*)(std::uint32_t*, const std::uint32_t*, const std::uint8_t*,
                            std::uint64_t, std::uint32_t, std::uint32_t);
using HashChunksFn = void (*)(const std::uint8_t*, std::size_t, const std::uint32_t*, std::uint64_t,
                              std::uint32_t, std::uint32_t*);
using HashBlocksFn = void (*)(const std::uint8_t*, const std::uint32_t*, std::uint32_t*);

struct Kernels {
  CompressFn compress = compress_state_portable;
  HashChunksFn hash_chunks = hash_chunks_portable;
  HashBlocksFn hash_blocks = nullptr;  // one-block messages side by side, when available
  std::size_t block_lanes = 0;
};

const Kernels& kernels() {
  static const Kernels k = [] {
    Kernels k;
#ifdef LORVEX_B3_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3")) {
      k.compress = compress_state_sse41;
      k.hash_chunks = hash_chunks_sse41;
      k.hash_blocks = hash_blocks_sse41;
      k.block_lanes = 4;
    }
    if (__builtin_cpu_supports("avx2")) {
      k.hash_chunks = hash_chunks_avx2;
      k.hash_blocks = hash_blocks_avx2;
      k.block_lanes = 8;
      if (__builtin_cpu_supports("avx512f")) {
        k.hash_chunks = hash_chunks_avx512;
        k.hash_blocks = hash_blocks_avx512;
        k.block_lanes = 16;
      }
    }
#endif
    return k;
  }();
  return k;
}

inline void compress_state(std::uint32_t s[16], const std::uint32_t cv[8],
                           const std::uint8_t* block, std::uint64_t counter,
                           std::uint32_t block_len, std::uint32_t flags) {
  kernels().compress(s, cv, block, counter, block_len, flags);
}

inline void compress_in_place(std::uint32_t cv[8], const std::uint8_t* block, std::uint64_t counter,
                              std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t s[16];
  compress_state(s, cv, block, counter, block_len, flags);
  for (int i = 0; i < 8; ++i) cv[i] = s[i] ^ s[i + 8];
}

// ---- Tree nodes -------------------------------------------------------------------------------

// The node that still has to be compressed: either the root or a child chaining value.
struct Output {
  std::uint32_t cv[8];
  std::uint8_t block[64];
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  void chaining_value(std::uint32_t out[8]) const {
    std::memcpy(out, cv, sizeof(cv));
    compress_in_place(out, block, counter, block_len, flags);
  }

  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t output_block = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::uint32_t s[16];
      compress_state(s, cv, block, output_block, block_len, flags | kRoot);
      for (int i = 0; i < 8; ++i) {
        s[i] ^= s[i + 8];
        s[i + 8] ^= cv[i];
      }
      std::uint8_t buf[64];
      for (int i = 0; i < 16; ++i) store32(buf + 4 * i, s[i]);
      std::size_t take = std::min<std::size_t>(64, out.size() - pos);
      std::memcpy(out.data() + pos, buf, take);
      pos += take;
      ++output_block;
    }
  }
};

Output parent_output(const std::uint32_t left[8], const std::uint32_t right[8],
                     const std::uint32_t key[8], std::uint32_t flags) {
  Output o{};
  std::memcpy(o.cv, key, 32);
  for (int i = 0; i < 8; ++i) {
    store32(o.block + 4 * i, left[i]);
    store32(o.block + 32 + 4 * i, right[i]);
  }
  o.counter = 0;
  o.block_len = kBlockLen;
  o.flags = flags | kParent;
  return o;
}

std::array<std::uint32_t, 8> iv_words() {
  std::array<std::uint32_t, 8> k{};
  std::copy(std::begin(kIv), std::end(kIv), k.begin());
  return k;
}

// The unkeyed hash of an input of at most one chunk: the chunk is the root.
Blake3Digest hash_single_chunk(const std::uint8_t* input, std::size_t len) {
  std::uint32_t cv[8];
  std::copy(std::begin(kIv), std::end(kIv), cv);
  std::uint32_t start = kChunkStart;
  while (len > kBlockLen) {
    compress_in_place(cv, input, 0, kBlockLen, start);
    start = 0;
    input += kBlockLen;
    len -= kBlockLen;
  }
  std::uint8_t last[kBlockLen] = {};
  if (len > 0) std::memcpy(last, input, len);
  compress_in_place(cv, last, 0, static_cast<std::uint32_t>(len), start | kChunkEnd | kRoot);
  Blake3Digest d{};
  for (int i = 0; i < 8; ++i) store32(d.data() + 4 * i, cv[i]);
  return d;
}

}  // namespace

Blake3Hasher::Blake3Hasher() : Blake3Hasher(iv_words(), 0) {}

Blake3Hasher::Blake3Hasher(const std::array<std::uint8_t, kBlake3KeyLen>& key)
    : Blake3Hasher(
          [&] {
            std::array<std::uint32_t, 8> w{};
            for (int i = 0; i < 8; ++i) w[i] = load32(key.data() + 4 * i);
            return w;
          }(),
          kKeyedHash) {}

Blake3Hasher::Blake3Hasher(const std::array<std::uint32_t, 8>& key_words, std::uint32_t flags)
    : key_(key_words), flags_(flags) {
  reset_chunk(0);
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher ctx(iv_words(), kDeriveKeyContext);
  ctx.update(context);
  std::array<std::uint8_t, 32> context_key{};
  ctx.finalize(context_key);
  std::array<std::uint32_t, 8> w{};
  for (int i = 0; i < 8; ++i) w[i] = load32(context_key.data() + 4 * i);
  return Blake3Hasher(w, kDeriveKeyMaterial);
}

void Blake3Hasher::reset_chunk(std::uint64_t counter) {
  chunk_.cv = key_;
  chunk_.chunk_counter = counter;
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
  chunk_.flags = flags_;
}

void Blake3Hasher::chunk_update(const std::uint8_t* input, std::size_t len) {
  while (len > 0) {
    if (chunk_.block_len == kBlockLen) {
      std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      compress_in_place(chunk_.cv.data(), chunk_.block.data(), chunk_.chunk_counter, kBlockLen,
                        chunk_.flags | start);
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
    }
    std::size_t take = std::min<std::size_t>(kBlockLen - chunk_.block_len, len);
    std::memcpy(chunk_.block.data() + chunk_.block_len, input, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    input += take;
    len -= take;
  }
}

void Blake3Hasher::push_cv(const std::array<std::uint32_t, 8>& cv_in, std::uint64_t total_chunks) {
  std::array<std::uint32_t, 8> cv = cv_in;
  while ((total_chunks & 1) == 0) {
    --cv_stack_len_;
    Output p = parent_output(cv_stack_[cv_stack_len_].data(), cv.data(), key_.data(), flags_);
    p.chaining_value(cv.data());
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

void Blake3Hasher::add_whole_chunks(const std::uint8_t* input, std::size_t nchunks) {
  // Precondition: the chunk state is empty and its counter names the first of these chunks.
  constexpr std::size_t kBatch = 32;
  std::uint32_t cvs[kBatch * 8];
  const HashChunksFn hash_chunks = kernels().hash_chunks;
  while (nchunks > 0) {
    std::size_t n = std::min(nchunks, kBatch);
    std::uint64_t counter = chunk_.chunk_counter;
    hash_chunks(input, n, key_.data(), counter, flags_, cvs);
    for (std::size_t c = 0; c < n; ++c) {
      std::array<std::uint32_t, 8> cv;
      std::memcpy(cv.data(), cvs + 8 * c, sizeof(cv));
      push_cv(cv, counter + c + 1);
    }
    reset_chunk(counter + n);
    input += n * kChunkLen;
    nchunks -= n;
  }
}

void Blake3Hasher::update(std::string_view input) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()),
                                       input.size()));
}

void Blake3Hasher::update(std::span<const std::uint8_t> in) {
  const std::uint8_t* p = in.data();
  std::size_t len = in.size();
  while (len > 0) {
    std::size_t chunk_len = std::size_t(chunk_.blocks_compressed) * kBlockLen + chunk_.block_len;
    if (chunk_len == kChunkLen) {
      // The buffered chunk is full and more input follows, so it is not the last one.
      Output o{};
      std::memcpy(o.cv, chunk_.cv.data(), 32);
      std::memcpy(o.block, chunk_.block.data(), kBlockLen);
      o.counter = chunk_.chunk_counter;
      o.block_len = kBlockLen;
      o.flags = chunk_.flags | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
      std::array<std::uint32_t, 8> cv{};
      o.chaining_value(cv.data());
      std::uint64_t total = chunk_.chunk_counter + 1;
      push_cv(cv, total);
      reset_chunk(total);
      chunk_len = 0;
    }
    if (chunk_len == 0 && len > kChunkLen) {
      // Whole chunks that are certainly followed by more input skip the buffer.
      std::size_t n = (len - 1) / kChunkLen;
      add_whole_chunks(p, n);
      p += n * kChunkLen;
      len -= n * kChunkLen;
      continue;
    }
    std::size_t take = std::min(kChunkLen - chunk_len, len);
    chunk_update(p, take);
    p += take;
    len -= take;
  }
}

void Blake3Hasher::finalize(std::span<std::uint8_t> out) const {
  Output o{};
  std::memcpy(o.cv, chunk_.cv.data(), 32);
  std::memset(o.block, 0, sizeof(o.block));
  std::memcpy(o.block, chunk_.block.data(), chunk_.block_len);
  o.counter = chunk_.chunk_counter;
  o.block_len = chunk_.block_len;
  o.flags = chunk_.flags | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
  std::size_t remaining = cv_stack_len_;
  while (remaining > 0) {
    --remaining;
    std::uint32_t right[8];
    o.chaining_value(right);
    o = parent_output(cv_stack_[remaining].data(), right, key_.data(), flags_);
  }
  o.root_bytes(out);
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest d{};
  finalize(d);
  return d;
}

Blake3Digest blake3(std::span<const std::uint8_t> input) {
  if (input.size() <= kChunkLen) return hash_single_chunk(input.data(), input.size());
  Blake3Hasher h;
  h.update(input);
  return h.finalize();
}

Blake3Digest blake3(std::string_view input) {
  return blake3(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()),
                                              input.size()));
}

void blake3_many(std::span<const std::string_view> inputs, std::span<Blake3Digest> out) {
  const Kernels& k = kernels();
  constexpr std::size_t kMaxLanes = 16;
  alignas(64) std::uint8_t blocks[kMaxLanes * kBlockLen];
  alignas(64) std::uint32_t lens[kMaxLanes];
  alignas(64) std::uint32_t words[kMaxLanes * 8];
  std::size_t lane_input[kMaxLanes];
  std::size_t lanes = 0;
  auto flush = [&] {
    if (lanes < k.block_lanes) {
      std::memset(blocks + lanes * kBlockLen, 0, (k.block_lanes - lanes) * kBlockLen);
      std::fill(lens + lanes, lens + k.block_lanes, 0u);
    }
    k.hash_blocks(blocks, lens, words);
    for (std::size_t i = 0; i < lanes; ++i) {
      for (int w = 0; w < 8; ++w) store32(out[lane_input[i]].data() + 4 * w, words[8 * i + w]);
    }
    lanes = 0;
  };
  const std::size_t count = std::min(inputs.size(), out.size());
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view in = inputs[i];
    if (k.hash_blocks == nullptr || in.size() > kBlockLen) {
      out[i] = blake3(in);
      continue;
    }
    std::uint8_t* block = blocks + lanes * kBlockLen;
    if (!in.empty()) std::memcpy(block, in.data(), in.size());
    std::memset(block + in.size(), 0, kBlockLen - in.size());
    lens[lanes] = static_cast<std::uint32_t>(in.size());
    lane_input[lanes++] = i;
    if (lanes == k.block_lanes) flush();
  }
  if (lanes > 0) flush();
}

}  // namespace lorvex::base
