// BLAKE3 throughput on a 1 MiB input (one core).
#include <benchmark/benchmark.h>

#include <vector>

#include "core/base/blake3.h"

// Hashes one buffer, filled before timing starts, again and again, keeps each digest from being
// optimised away, and reports the bytes hashed as a rate.
static void BM_Blake3_1MiB(benchmark::State& state) {
  std::vector<std::uint8_t> input(1 << 20);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 31 + 7);
  for (auto _ : state) {
    auto d = lorvex::base::blake3(input);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * input.size());
}
BENCHMARK(BM_Blake3_1MiB);
