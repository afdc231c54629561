// Hybrid retrieval over 100,000 chunks: one question through the whole search - question
// vector (a cheap stand-in engine), dense scan of 384-dimension int8 vectors with exact
// rescoring, BM25, fusion, thresholds, row fetch from the sidecar and passage assembly - on one
// thread and on 2, 4, 6 and 8 concurrent threads. Reports queries/s and the p50 and p99 latency per
// thread.
//
// The sidecar holds 1,000 documents of 100 chunks of about 60 words of mixed Latin and Chinese
// text. Questions name a chunk: their vector is that chunk's vector with a little noise and
// their words are a few of its words, so every search finds candidates on both sides. The query
// vector cache is disabled so every search embeds again.
#include <benchmark/benchmark.h>

#include "bench/bench_corpus.h"

namespace {

using namespace lorvex;
using namespace lorvex::bench_corpus;

void BM_HybridSearch(benchmark::State& state) {
  Corpus& c = corpus();
  if (!c.ready) {
    state.SkipWithError("corpus setup failed");
    return;
  }
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 99);
  std::vector<double> latencies;
  std::size_t passages = 0;
  for (auto _ : state) {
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
BENCHMARK(BM_HybridSearch)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(6)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
