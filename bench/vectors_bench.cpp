// Vector scoring throughput: the f32 and int8 dot-product kernels over 100,000 stored vectors of
// 384 and 1024 dimensions, one core (per-row calls) and all cores (the parallel row scorers),
// with a plain streaming read of the same int8 matrix as the memory-bandwidth yardstick.
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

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
  state.SetLabel(std::string(lorvex::rag::vector_kernel_variant()));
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

// Memory-bandwidth yardstick: read every byte of the int8 matrix once (64-bit words, summed).
std::uint64_t sum_words(const std::int8_t* p, std::size_t bytes) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    s += w;
  }
  return s;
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
  for (auto _ : state) {
    std::uint64_t total = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, kRows, 1024), std::uint64_t{0},
        [&](const tbb::blocked_range<std::size_t>& r, std::uint64_t acc) {
          return acc + sum_words(c.i8.data() + r.begin() * d, (r.end() - r.begin()) * d);
        },
        [](std::uint64_t a, std::uint64_t b) { return a + b; });
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.i8.size()));
}

}  // namespace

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
