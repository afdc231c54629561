// The int8 dot-product paths: every path the processor runs must give exactly what the portable
// code gives, on random bytes of many lengths (around every vector width and tail), on the
// extreme values -128 and 127, and on sums that wrap past 32 bits.
#include "core/rag/int8_dot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/rag/vectors.h"

namespace lorvex::rag {
namespace {

std::int32_t wrapped_reference_dot(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  std::int64_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<std::int64_t>(a[i]) * b[i];
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(s)));
}

std::vector<std::int8_t> random_bytes(std::mt19937& rng, std::size_t n, int kind) {
  std::vector<std::int8_t> v(n);
  std::uniform_int_distribution<int> any(-128, 127);
  std::uniform_int_distribution<int> pick(0, 3);
  std::uniform_int_distribution<int> quantised(-127, 127);
  for (auto& x : v) {
    switch (kind) {
      case 0:  // anything
        x = static_cast<std::int8_t>(any(rng));
        break;
      case 1:  // only the extremes
        x = static_cast<std::int8_t>(pick(rng) < 2 ? -128 : 127);
        break;
      case 2: {  // mostly extremes, some zeros and minus ones
        static constexpr int kValues[] = {-128, 127, 0, -1};
        x = static_cast<std::int8_t>(kValues[pick(rng)]);
        break;
      }
      default:  // what quantisation makes: -127 to 127, the ends often
        x = static_cast<std::int8_t>(pick(rng) == 0 ? (pick(rng) < 2 ? 127 : -127)
                                                    : quantised(rng));
        break;
    }
  }
  return v;
}

// Lengths around every width the paths use (16, 32, 64, 128 bytes) and the portable block.
std::vector<std::size_t> interesting_lengths() {
  std::vector<std::size_t> out;
  for (std::size_t n = 0; n <= 200; ++n) out.push_back(n);
  for (std::size_t n : {255u, 256u, 257u,  383u,  384u,  385u,  511u,   512u,   513u,   767u,
                        768u, 769u, 1023u, 1024u, 1025u, 4097u, 65535u, 65536u, 65537u, 70001u}) {
    out.push_back(n);
  }
  return out;
}

TEST(Int8Dot, EveryPathEqualsThePortableCodeOnRandomAndExtremeBytes) {
  std::mt19937 rng(20240611);
  const auto paths = int8_paths_available();
  ASSERT_FALSE(paths.empty());
  ASSERT_EQ(paths.front(), Int8Path::portable);
  for (std::size_t n : interesting_lengths()) {
    for (int kind_a = 0; kind_a < 4; ++kind_a) {
      for (int kind_b = 0; kind_b < 4; ++kind_b) {
        const auto a = random_bytes(rng, n, kind_a);
        const auto b = random_bytes(rng, n, kind_b);
        const std::int32_t expected = wrapped_reference_dot(a.data(), b.data(), n);
        for (Int8Path path : paths) {
          ASSERT_EQ(dot_i8(path, a.data(), b.data(), n), expected)
              << int8_path_name(path) << " n=" << n << " kinds " << kind_a << "," << kind_b;
        }
      }
    }
  }
}

TEST(Int8Dot, SumsWrapTheSameWayOnEveryPath) {
  // 200,000 products of -128 * -128 = 3,276,800,000 leaves the signed 32-bit range; so do
  // 140,000 of -128 * 127 below it.
  for (auto [x, y, n] : {std::tuple{-128, -128, 200000u}, std::tuple{-128, 127, 140000u},
                         std::tuple{127, 127, 140001u}}) {
    const std::vector<std::int8_t> a(n, static_cast<std::int8_t>(x));
    const std::vector<std::int8_t> b(n, static_cast<std::int8_t>(y));
    const std::int32_t expected = wrapped_reference_dot(a.data(), b.data(), n);
    EXPECT_NE(static_cast<std::int64_t>(expected), static_cast<std::int64_t>(x) * y * n);
    for (Int8Path path : int8_paths_available()) {
      EXPECT_EQ(dot_i8(path, a.data(), b.data(), n), expected) << int8_path_name(path);
    }
  }
}

TEST(Int8Dot, RowKernelEqualsOneDotPerRow) {
  std::mt19937 rng(7);
  // Strides wider than n (a row's extra bytes are skipped), row counts around the groups of
  // four, and queries with and without -128 (which the AVX2 path hands to the portable code).
  for (std::size_t n : {1u, 31u, 33u, 63u, 64u, 65u, 100u, 384u, 385u, 1024u}) {
    for (std::size_t extra : {0u, 3u}) {
      const std::size_t stride = n + extra;
      for (std::size_t rows : {1u, 3u, 4u, 5u, 9u}) {
        for (int kind : {0, 1, 2, 3}) {
          const auto matrix = random_bytes(rng, stride * rows, kind == 3 ? 1 : kind);
          const auto query = random_bytes(rng, n, kind);
          for (Int8Path path : int8_paths_available()) {
            std::vector<std::int32_t> out(rows, 12345);
            dot_i8_rows(path, matrix.data(), stride, rows, query.data(), n, out.data());
            for (std::size_t r = 0; r < rows; ++r) {
              ASSERT_EQ(out[r], wrapped_reference_dot(matrix.data() + r * stride, query.data(), n))
                  << int8_path_name(path) << " n=" << n << " stride=" << stride << " row " << r;
            }
          }
        }
      }
    }
  }
}

// Rows a multiple of 64 bytes apart are read in whole aligned lines with the ends masked off:
// every start offset within a line, lengths that end anywhere in a line (or in the first one),
// and lengths past the aligned kernel's query buffer.
TEST(Int8Dot, RowKernelEqualsOneDotPerRowAtEveryLineOffset) {
  std::mt19937 rng(11);
  for (std::size_t n : {1u, 40u, 63u, 64u, 100u, 192u, 384u, 1000u, 1024u, 8193u}) {
    const std::size_t stride = (n + 63) / 64 * 64 + 64;
    const std::size_t rows = 5;
    const auto query = random_bytes(rng, n, 3);
    const auto block = random_bytes(rng, stride * rows + 128, 0);
    const auto base = reinterpret_cast<std::uintptr_t>(block.data());
    const std::size_t to_line = (64 - base % 64) % 64;
    for (std::size_t off = 0; off < 64; off += 7) {
      const std::int8_t* matrix = block.data() + to_line + off;
      for (Int8Path path : int8_paths_available()) {
        std::vector<std::int32_t> out(rows, 12345);
        dot_i8_rows(path, matrix, stride, rows, query.data(), n, out.data());
        for (std::size_t r = 0; r < rows; ++r) {
          ASSERT_EQ(out[r], wrapped_reference_dot(matrix + r * stride, query.data(), n))
              << int8_path_name(path) << " n=" << n << " offset=" << off << " row " << r;
        }
      }
    }
  }
}

// The row kernel over every length up to just past eight lines, at a line start and inside a
// line (so a row spans one line more), with row counts from 0 to 50 and the extreme bytes: each
// row must get its own sum and nothing past the last row may be written.
TEST(Int8Dot, RowKernelEqualsOneDotPerRowForEveryShortLength) {
  std::mt19937 rng(13);
  std::size_t checked = 0;
  for (std::size_t n = 1; n <= 8 * 64 + 8; ++n) {
    const std::size_t stride = (n + 63) / 64 * 64 + (n % 3 == 0 ? 64 : 0);
    const std::size_t rows = std::vector<std::size_t>{0, 1, 15, 16, 17, 31, 32, 33, 47, 50}[n % 10];
    const auto query = random_bytes(rng, n, static_cast<int>(n % 4));
    const auto block = random_bytes(rng, stride * rows + 128, static_cast<int>((n / 4) % 4));
    const auto base = reinterpret_cast<std::uintptr_t>(block.data());
    const std::size_t to_line = (64 - base % 64) % 64;
    for (std::size_t off : {std::size_t{0}, n % 64, std::size_t{63}}) {
      const std::int8_t* matrix = block.data() + to_line + off;
      for (Int8Path path : int8_paths_available()) {
        std::vector<std::int32_t> out(rows + 1, 12345);
        dot_i8_rows(path, matrix, stride, rows, query.data(), n, out.data());
        for (std::size_t r = 0; r < rows; ++r) {
          ASSERT_EQ(out[r], wrapped_reference_dot(matrix + r * stride, query.data(), n))
              << int8_path_name(path) << " n=" << n << " offset=" << off << " row " << r << " of "
              << rows;
          ++checked;
        }
        EXPECT_EQ(out[rows], 12345) << "wrote past the last row, n=" << n;
      }
    }
  }
  EXPECT_GT(checked, 30000u);
}

TEST(Int8Dot, UsesTheWidestPathTheProcessorRuns) {
  Int8Path expected = Int8Path::portable;
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) expected = Int8Path::avx2;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni")) {
    expected = Int8Path::avx512_vnni;
  }
#endif
  EXPECT_EQ(int8_path_in_use(), expected);
  EXPECT_EQ(int8_paths_available().back(), expected);
  EXPECT_EQ(int8_path_name(Int8Path::avx512_vnni), "avx512-vnni");
  EXPECT_EQ(int8_path_name(Int8Path::avx2), "avx2");
  EXPECT_EQ(int8_path_name(Int8Path::portable), "portable");
}

TEST(ScoreRowRangeInt8, EachEntryEqualsTheRowScore) {
  // 700 rows of 37 dimensions plus a partial row; scales for only some rows; a query longer
  // and one shorter than the dimension; ranges that start anywhere and run past the end.
  std::mt19937 rng(3);
  const std::size_t d = 37;
  const auto matrix = random_bytes(rng, 700 * d + 20, 0);
  std::vector<float> scales(650);
  for (std::size_t i = 0; i < scales.size(); ++i) scales[i] = 0.001f * static_cast<float>(i % 17);
  for (std::size_t qn : {d + 5, d, d - 10}) {
    QuantizedVector query{random_bytes(rng, qn, 0), 0.0123f};
    for (auto [first, count] :
         {std::pair<std::size_t, std::size_t>{0, 700}, {5, 600}, {690, 20}, {701, 3}, {0, 0}}) {
      std::vector<float> out(count, -1.0f);
      score_row_range_int8(matrix, d, scales, query, first, out);
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(out[i], score_row_int8(matrix, d, scales, first + i, query))
            << "query " << qn << " row " << first + i;
      }
    }
  }
}

}  // namespace
}  // namespace lorvex::rag
