// Hybrid retrieval over 100,000 chunks: one question through the whole search - question
// vector (a cheap stand-in engine), dense scan of 384-dimension int8 vectors with exact
// rescoring, BM25, fusion, thresholds, row fetch from the sidecar and passage assembly - on one
// thread and on 2, 4, 6 and 8 concurrent threads. Reports queries/s and the p50 and p99 latency per
// thread.
//
// A search alone spreads its scans over the data-parallel pool, so "one thread" is not one core.
// BM_HybridSearchOneCore runs the same searches with the pool held to one thread: the rate of one
// core, the fair base of a speed-up over cores. BM_ReadVectors is the memory yardstick of the
// same run: every thread reads the whole int8 matrix of the index (100,000 x 384 bytes, what one
// search's dense scan reads) once per iteration, so `scans/s` is the rate at which that many
// threads could merely read the vectors of separate searches. `cpu_ms/query` is the processor
// time of the whole process (every thread, user and system) per search: what a search costs
// the machine, spinning pool threads included, whatever else runs beside it.
//
// The sidecar holds 1,000 documents of 100 chunks of about 60 words of mixed Latin and Chinese
// text. Questions name a chunk: their vector is that chunk's vector with a little noise and
// their words are a few of its words, so every search finds candidates on both sides. The query
// vector cache is disabled so every search embeds again.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/global_control.h>

#include <cstring>

#include "bench/bench_corpus.h"

namespace {

using namespace lorvex;
using namespace lorvex::bench_corpus;

double process_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) {
    return 1000.0 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

void run_searches(benchmark::State& state) {
  Corpus& c = corpus();
  if (!c.ready) {
    state.SkipWithError("corpus setup failed");
    return;
  }
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 99);
  std::vector<double> latencies;
  std::size_t passages = 0;
  double cpu_start = 0;
  for (auto _ : state) {
    if (cpu_start == 0) cpu_start = process_cpu_ms();
    rag::RetrievalRequest request;
    request.query = question(rng() % (kDocuments * kChunksPerDocument));
    const auto start = std::chrono::steady_clock::now();
    auto r = rag::memory_index_search(*c.vault, c.engine, nullptr, *c.state, request);
    latencies.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    passages += r->passages.size();
    benchmark::DoNotOptimize(r);
  }
  // Every thread sees about the same share of the searches, so one thread's view of the whole
  // process's time over its own searches times the thread count is the cost per search.
  const double searches = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)) *
                          static_cast<double>(state.threads());
  state.counters["cpu_ms/query"] = benchmark::Counter((process_cpu_ms() - cpu_start) / searches,
                                                      benchmark::Counter::kAvgThreads);
  state.counters["queries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["p50_ms"] =
      benchmark::Counter(percentile(latencies, 0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_ms"] =
      benchmark::Counter(percentile(latencies, 0.99), benchmark::Counter::kAvgThreads);
  state.counters["passages"] =
      benchmark::Counter(static_cast<double>(passages) /
                             static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)),
                         benchmark::Counter::kAvgThreads);
}
void BM_HybridSearch(benchmark::State& state) { run_searches(state); }

void BM_HybridSearchOneCore(benchmark::State& state) {
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  run_searches(state);
}

std::uint64_t sum_vector_words(const std::int8_t* p, std::size_t bytes) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    s += w;
  }
  return s;
}

void BM_ReadVectors(benchmark::State& state) {
  Corpus& c = corpus();
  if (!c.ready || !c.state->index || !c.state->index->sq8) {
    state.SkipWithError("corpus setup failed");
    return;
  }
  const std::vector<std::int8_t>& bytes = c.state->index->sq8->bytes;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sum_vector_words(bytes.data(), bytes.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
  state.counters["scans/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadVectors)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(6)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HybridSearchOneCore)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HybridSearch)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(6)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
