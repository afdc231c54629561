// Vector scoring throughput: the f32 and int8 dot-product kernels over 100,000 stored vectors of
// 384 and 1024 dimensions, one core (per-row calls) and all cores (the parallel row scorers),
// with a plain streaming read of the same int8 matrix as the memory-bandwidth yardstick (the
// widest plain read the processor has, several loads in flight: bench/read_yardstick.h; a
// one-accumulator 8-byte loop reads far slower and would flatter the kernels).
//
// BM_Int8VsRead_* put each int8 path (portable, AVX2, AVX-512 VNNI, whichever the processor
// runs) beside that yardstick in the same iterations: each iteration scores every row (row
// kernel in stretches, scaled to floats as the library does) and then reads the matrix once, and
// the counters give both times, their ratio `x_read` and the goal `limit` (1.3). On one thread
// the same iterations also time the read without software prefetch (`unprefetched_read_ms`,
// `x_unprefetched_read`), the yardstick before the kernels prefetched. The path in use
// is scored through the library's own entry points (score_row_range_int8 on one thread,
// score_rows_int8 on all). Run the one-thread cases pinned (taskset -c N).
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/read_yardstick.h"
#include "core/rag/int8_dot.h"
#include "core/rag/vectors.h"

namespace {

using lorvex::rag::QuantizedVector;

constexpr std::size_t kRows = 100'000;

struct Corpus {
  std::vector<float> f32;
  std::vector<std::int8_t> i8;
  std::vector<float> scales;
  std::vector<float> query;
  QuantizedVector qquery;
};

const Corpus& corpus(std::size_t d) {
  static std::map<std::size_t, Corpus> cache;
  auto it = cache.find(d);
  if (it != cache.end()) return it->second;
  Corpus c;
  c.f32.resize(kRows * d);
  std::uint32_t x = 2463534242u;
  for (float& v : c.f32) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;  // xorshift32
    v = static_cast<float>(static_cast<std::int32_t>(x % 2001) - 1000) / 1000.0f;
  }
  c.i8.reserve(kRows * d);
  c.scales.reserve(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    auto q = lorvex::rag::quantize_int8(std::span<const float>(c.f32).subspan(r * d, d));
    c.i8.insert(c.i8.end(), q.values.begin(), q.values.end());
    c.scales.push_back(q.scale);
  }
  c.query.assign(c.f32.begin(), c.f32.begin() + static_cast<std::ptrdiff_t>(d));
  c.qquery = lorvex::rag::quantize_int8(c.query);
  return cache.emplace(d, std::move(c)).first->second;
}

void report(benchmark::State& state, std::size_t bytes_per_row) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRows * bytes_per_row));
  state.SetLabel(std::string(lorvex::rag::vector_kernel_variant()) + " int8 " +
                 std::string(lorvex::rag::int8_path_name(lorvex::rag::int8_path_in_use())));
}

void BM_F32_OneCore(benchmark::State& state) {
  const std::size_t d = static_cast<std::size_t>(state.range(0));
  const Corpus& c = corpus(d);
  for (auto _ : state) {
    float sum = 0;
    for (std::size_t r = 0; r < kRows; ++r) sum += lorvex::rag::score_row_f32(c.f32, d, r, c.query);
    benchmark::DoNotOptimize(sum);
  }
  report(state, d * sizeof(float));
}

void BM_Int8_OneCore(benchmark::State& state) {
  const std::size_t d = static_cast<std::size_t>(state.range(0));
  const Corpus& c = corpus(d);
  for (auto _ : state) {
    float sum = 0;
    for (std::size_t r = 0; r < kRows; ++r) {
      sum += lorvex::rag::score_row_int8(c.i8, d, c.scales, r, c.qquery);
    }
    benchmark::DoNotOptimize(sum);
  }
  report(state, d);
}

void BM_F32_AllCores(benchmark::State& state) {
  const std::size_t d = static_cast<std::size_t>(state.range(0));
  const Corpus& c = corpus(d);
  std::vector<float> out(kRows);
  for (auto _ : state) {
    lorvex::rag::score_rows_f32(c.f32, d, c.query, out);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, d * sizeof(float));
}

void BM_Int8_AllCores(benchmark::State& state) {
  const std::size_t d = static_cast<std::size_t>(state.range(0));
  const Corpus& c = corpus(d);
  std::vector<float> out(kRows);
  for (auto _ : state) {
    lorvex::rag::score_rows_int8(c.i8, d, c.scales, c.qquery, out);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, d);
}

// Memory-bandwidth yardstick: read every byte of the int8 matrix once.
std::uint64_t sum_words(const std::int8_t* p, std::size_t bytes) {
  return lorvex::bench::read_bytes(p, bytes);
}

std::uint64_t read_matrix_all_threads(const Corpus& c, std::size_t d) {
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, kRows, 1024), std::uint64_t{0},
      [&](const tbb::blocked_range<std::size_t>& r, std::uint64_t acc) {
        return acc + sum_words(c.i8.data() + r.begin() * d, (r.end() - r.begin()) * d);
      },
      [](std::uint64_t a, std::uint64_t b) { return a + b; });
}

void BM_ReadInt8Matrix_OneCore(benchmark::State& state) {
  const std::size_t d = static_cast<std::size_t>(state.range(0));
  const Corpus& c = corpus(d);
  for (auto _ : state) benchmark::DoNotOptimize(sum_words(c.i8.data(), c.i8.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.i8.size()));
}

void BM_ReadInt8Matrix_AllCores(benchmark::State& state) {
  const std::size_t d = static_cast<std::size_t>(state.range(0));
  const Corpus& c = corpus(d);
  for (auto _ : state) benchmark::DoNotOptimize(read_matrix_all_threads(c, d));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.i8.size()));
}

// Rows [first, first + out.size()) scored on one path, as score_row_range_int8 does on its own.
void score_rows_on_path(lorvex::rag::Int8Path path, const Corpus& c, std::size_t d,
                        std::size_t first, std::span<float> out) {
  constexpr std::size_t kStretch = 256;
  std::int32_t sums[kStretch];
  for (std::size_t i = 0; i < out.size(); i += kStretch) {
    const std::size_t count = std::min(kStretch, out.size() - i);
    lorvex::rag::dot_i8_rows(path, c.i8.data() + (first + i) * d, d, count, c.qquery.values.data(),
                             d, sums);
    for (std::size_t j = 0; j < count; ++j) {
      out[i + j] = static_cast<float>(sums[j]) * c.scales[first + i + j] * c.qquery.scale;
    }
  }
}

// Arguments: path (as its enum value), dimensions.
void int8_vs_read(benchmark::State& state, bool all_threads) {
  const auto path = static_cast<lorvex::rag::Int8Path>(state.range(0));
  const std::size_t d = static_cast<std::size_t>(state.range(1));
  bool available = false;
  for (auto p : lorvex::rag::int8_paths_available()) available = available || p == path;
  if (!available) {
    state.SkipWithError("path not available on this processor");
    return;
  }
  const bool in_use = path == lorvex::rag::int8_path_in_use();
  const Corpus& c = corpus(d);
  std::vector<float> out(kRows);
  // One thread: the thread's CPU time, which a loaded machine's preemptions do not inflate;
  // all threads: wall time.
  auto now = [all_threads] {
    timespec ts{};
    clock_gettime(all_threads ? CLOCK_MONOTONIC : CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  };
  double kernel_s = 0, read_s = 0, plain_read_s = 0;
  for (auto _ : state) {
    const double t0 = now();
    if (all_threads && in_use) {
      lorvex::rag::score_rows_int8(c.i8, d, c.scales, c.qquery, out);
    } else if (all_threads) {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, kRows, 1024),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          score_rows_on_path(path, c, d, r.begin(),
                                             std::span<float>(out).subspan(r.begin(), r.size()));
                        });
    } else if (in_use) {
      lorvex::rag::score_row_range_int8(c.i8, d, c.scales, c.qquery, 0, out);
    } else {
      score_rows_on_path(path, c, d, 0, out);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    const double t1 = now();
    std::uint64_t words =
        all_threads ? read_matrix_all_threads(c, d) : sum_words(c.i8.data(), c.i8.size());
    benchmark::DoNotOptimize(words);
    const double t2 = now();
    if (!all_threads && lorvex::bench::read_bytes_kind() == std::string_view("avx2")) {
      benchmark::DoNotOptimize(
          lorvex::bench::read_bytes_avx2_unprefetched(c.i8.data(), c.i8.size()));
    }
    const double t3 = now();
    const double k = t1 - t0;
    kernel_s += k;
    read_s += t2 - t1;
    plain_read_s += t3 - t2;
    state.SetIterationTime(k);
  }
  const double n = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["kernel_ms"] = 1000.0 * kernel_s / n;
  state.counters["read_ms"] = 1000.0 * read_s / n;
  state.counters["x_read"] = read_s > 0 ? kernel_s / read_s : 0.0;
  if (plain_read_s > 0) {
    state.counters["unprefetched_read_ms"] = 1000.0 * plain_read_s / n;
    state.counters["x_unprefetched_read"] = kernel_s / plain_read_s;
  }
  state.counters["limit"] = 1.3;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.i8.size()));
  state.SetLabel(std::string(lorvex::rag::int8_path_name(path)) + (in_use ? " (in use)" : "") +
                 ", read " + lorvex::bench::read_bytes_kind());
}

void BM_Int8VsRead_OneThread(benchmark::State& state) { int8_vs_read(state, false); }
void BM_Int8VsRead_AllThreads(benchmark::State& state) { int8_vs_read(state, true); }

void int8_path_args(benchmark::internal::Benchmark* b) {
  for (auto path : lorvex::rag::int8_paths_available()) {
    for (long d : {384L, 1024L}) b->Args({static_cast<long>(path), d});
  }
  b->ArgNames({"path", "dims"});
}

}  // namespace

BENCHMARK(BM_Int8VsRead_OneThread)
    ->Apply(int8_path_args)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Int8VsRead_AllThreads)
    ->Apply(int8_path_args)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_F32_OneCore)->Arg(384)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Int8_OneCore)->Arg(384)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadInt8Matrix_OneCore)->Arg(384)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_F32_AllCores)->Arg(384)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Int8_AllCores)->Arg(384)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadInt8Matrix_AllCores)
    ->Arg(384)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
