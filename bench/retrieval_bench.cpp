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
// BM_HybridSearchScaling compares one search at a time with eight at once inside one run: it
// alternates a round of searches on one thread with a round on eight threads, five of each, and
// reports the median rates of both (`one_q/s`, `eight_q/s`), their ratio (`speedup`) and the p99
// latency over every search of the eight-thread rounds (`eight_p99_ms`).
//
// The sidecar holds 1,000 documents of 100 chunks of about 60 words of mixed Latin and Chinese
// text. Questions name a chunk: their vector is that chunk's vector with a little noise and
// their words are a few of its words, so every search finds candidates on both sides. The query
// vector cache is disabled so every search embeds again.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <thread>

#include "bench/bench_corpus.h"
#include "bench/read_yardstick.h"
#include "core/rag/bm25.h"
#include "core/rag/terms.h"
#include "core/rag/vectors.h"
#include "infra/rag/flagged_scan.h"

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

void BM_ReadVectors(benchmark::State& state) {
  Corpus& c = corpus();
  if (!c.ready || !c.state->index || !c.state->index->sq8) {
    state.SkipWithError("corpus setup failed");
    return;
  }
  const std::vector<std::int8_t>& bytes = c.state->index->sq8->bytes;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench::read_bytes(bytes.data(), bytes.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
  state.counters["scans/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// One round: `threads` threads each run `per_thread` searches; returns the round's rate and adds
// each search's latency to `latencies`.
double search_round(Corpus& c, int threads, int per_thread, unsigned seed,
                    std::vector<double>& latencies, bool& failed) {
  std::vector<std::vector<double>> own(static_cast<std::size_t>(threads));
  std::atomic<bool> any_failed{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::mt19937 rng(seed + static_cast<unsigned>(t));
      for (int i = 0; i < per_thread; ++i) {
        rag::RetrievalRequest request;
        request.query = question(rng() % (kDocuments * kChunksPerDocument));
        const auto s = std::chrono::steady_clock::now();
        auto r = rag::memory_index_search(*c.vault, c.engine, nullptr, *c.state, request);
        own[static_cast<std::size_t>(t)].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s)
                .count());
        if (!r || r->passages.empty()) any_failed = true;
      }
    });
  }
  for (auto& th : pool) th.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& v : own) latencies.insert(latencies.end(), v.begin(), v.end());
  failed = failed || any_failed.load();
  return static_cast<double>(threads * per_thread) / seconds;
}

void BM_HybridSearchScaling(benchmark::State& state) {
  Corpus& c = corpus();
  if (!c.ready) {
    state.SkipWithError("corpus setup failed");
    return;
  }
  constexpr int kRounds = 5;
  constexpr int kPerThread = 400;
  std::vector<double> one, eight, one_latencies, eight_latencies;
  bool failed = false;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      one.push_back(search_round(c, 1, kPerThread, 1000u * round, one_latencies, failed));
      eight.push_back(search_round(c, 8, kPerThread, 2000u * round, eight_latencies, failed));
    }
  }
  if (failed) {
    state.SkipWithError("a search failed or found nothing");
    return;
  }
  const double one_rate = percentile(one, 0.5);
  const double eight_rate = percentile(eight, 0.5);
  state.counters["one_q/s"] = one_rate;
  state.counters["eight_q/s"] = eight_rate;
  state.counters["speedup"] = eight_rate / one_rate;
  state.counters["one_p99_ms"] = percentile(one_latencies, 0.99);
  state.counters["eight_p50_ms"] = percentile(eight_latencies, 0.50);
  state.counters["eight_p99_ms"] = percentile(eight_latencies, 0.99);
}

// The corpus's ids are fresh each run, and with them the slot order that breaks ties, so two
// builds' results cannot be compared run against run. This checks the search's two scans on the
// corpus itself, in the same run, against plain code: for 200 questions, the dense scan's 100 best
// (the flagged scan over the library's row kernel, on the pool and on the calling thread) against
// scoring every row by itself and sorting, and BM25 under the flag scope against the callable
// scope. `mismatches` must be 0; any other count fails the benchmark.
void BM_SearchScansMatchPlainCode(benchmark::State& state) {
  Corpus& c = corpus();
  if (!c.ready || !c.state->index || !c.state->index->sq8) {
    state.SkipWithError("corpus setup failed");
    return;
  }
  const rag::MemoryIndex& index = *c.state->index;
  const rag::Sq8Store& store = *index.sq8;
  const std::size_t n = index.slots.size();
  std::vector<std::uint8_t> flags(n, 0);
  for (std::size_t s = 0; s < n; ++s) {
    if (index.slots[s].document_slot == rag::kRemovedDocument) continue;
    flags[s] =
        index.slots[s].has_vector ? rag::kSlotInScope | rag::kSlotHasVector : rag::kSlotInScope;
  }
  std::size_t mismatches = 0, compared = 0;
  auto same = [](float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
  };
  for (auto _ : state) {
    std::mt19937 rng(777);
    for (int q = 0; q < 200; ++q) {
      const std::string text = question(rng() % (kDocuments * kChunksPerDocument));
      auto v = c.engine->embed_query(text);
      if (!v) {
        state.SkipWithError("embedding failed");
        return;
      }
      const rag::QuantizedVector qq = rag::quantize_int8(*v);
      const rag::ScoreRunFn run = [&](std::uint32_t from, std::uint32_t to, float* out) {
        rag::score_row_range_int8(store.bytes, index.dims, store.scales, qq, from,
                                  std::span<float>(out, to - from));
      };
      std::vector<rag::RankedScore> plain;
      for (std::uint32_t s = 0; s < n; ++s) {
        if ((flags[s] & rag::kSlotHasVector) == 0) continue;
        plain.push_back({s, rag::score_row_int8(store.bytes, index.dims, store.scales, s, qq)});
      }
      std::sort(plain.begin(), plain.end(), rag::RankedScoreOrder{});
      if (plain.size() > rag::kSq8Prefilter) plain.resize(rag::kSq8Prefilter);
      for (rag::ScanThreads threads : {rag::ScanThreads::pool, rag::ScanThreads::caller}) {
        const auto got = rag::top_k_flagged_scan(n, rag::kSq8Prefilter, flags, rag::kSlotHasVector,
                                                 run, threads);
        ++compared;
        bool equal = got.size() == plain.size();
        for (std::size_t i = 0; equal && i < got.size(); ++i) {
          equal = got[i].slot == plain[i].slot && same(got[i].score, plain[i].score);
        }
        mismatches += equal ? 0 : 1;
      }
      const auto terms = rag::extract_terms(text);
      const auto by_flags =
          rag::bm25_score(index.bm25, terms, rag::Bm25Scope::slot_flags(flags, rag::kSlotInScope));
      const auto by_test = rag::bm25_score(index.bm25, terms, [&](std::uint32_t s) {
        return s < flags.size() && (flags[s] & rag::kSlotInScope) != 0;
      });
      ++compared;
      bool equal = by_flags.size() == by_test.size() && !by_flags.empty();
      for (std::size_t i = 0; equal && i < by_flags.size(); ++i) {
        equal = by_flags[i].slot == by_test[i].slot && same(by_flags[i].score, by_test[i].score);
      }
      mismatches += equal ? 0 : 1;
    }
  }
  state.counters["compared"] = static_cast<double>(compared);
  state.counters["mismatches"] = static_cast<double>(mismatches);
  if (mismatches != 0) state.SkipWithError("a scan differs from the plain code");
}

BENCHMARK(BM_SearchScansMatchPlainCode)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadVectors)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(6)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HybridSearchScaling)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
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
