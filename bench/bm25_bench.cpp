// `bm25_score` over an index of 100,000 chunks with 10-term queries (one core). Chunk texts are
// not generated: term records are drawn from a Zipf-like vocabulary, which is what the scorer
// sees, so common query terms have long posting lists as in real vaults.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/rag/bm25.h"

namespace {

using lorvex::rag::Bm25Index;

constexpr std::uint32_t kChunks = 100000;
constexpr std::uint32_t kVocabulary = 200000;
constexpr int kTermsPerChunk = 120;

struct Rng {
  std::uint64_t state = 7;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// Rank r (0-based) of a Zipf(1) distribution over the vocabulary, by inverse transform of the
// continuous approximation.
std::uint32_t zipf_rank(Rng& rng) {
  double r = std::exp(rng.unit() * std::log(static_cast<double>(kVocabulary))) - 1.0;
  return std::min<std::uint32_t>(static_cast<std::uint32_t>(r), kVocabulary - 1);
}

std::uint64_t id_of(std::uint32_t rank) { return rank * 0x9E3779B97F4A7C15ull + 1; }

struct Fixture {
  Bm25Index index;
  std::vector<std::uint32_t> documents;
  std::vector<std::uint32_t> positions;
  std::vector<std::uint8_t> flags;
  std::vector<std::vector<std::uint64_t>> queries;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    Rng rng;
    std::vector<std::uint64_t> ids;
    for (std::uint32_t slot = 0; slot < kChunks; ++slot) {
      ids.clear();
      for (int t = 0; t < kTermsPerChunk; ++t) ids.push_back(id_of(zipf_rank(rng)));
      std::sort(ids.begin(), ids.end());
      lorvex::rag::TermRecord record;
      record.total = kTermsPerChunk;
      for (std::size_t i = 0; i < ids.size();) {
        std::size_t j = i;
        while (j < ids.size() && ids[j] == ids[i]) ++j;
        record.entries.push_back({ids[i], static_cast<std::uint16_t>(j - i)});
        i = j;
      }
      (void)lorvex::rag::bm25_add_chunk(f.index, slot, record);
      f.documents.push_back(slot / 20);  // 20 chunks per document
      f.positions.push_back(slot / 20);
    }
    f.flags.assign(kChunks / 20, 1);
    // Questions mix common words with rarer ones: ranks from the same distribution.
    for (int q = 0; q < 256; ++q) {
      std::vector<std::uint64_t> query;
      for (int t = 0; t < 10; ++t) query.push_back(id_of(zipf_rank(rng)));
      f.queries.push_back(std::move(query));
    }
    return f;
  }();
  return f;
}

void BM_Bm25Score_100kChunks_10Terms(benchmark::State& state) {
  const Fixture& f = fixture();
  auto admits = [&](std::uint32_t slot) {
    return lorvex::rag::bm25_scope_admits(f.documents[slot], f.positions[slot], f.flags);
  };
  std::size_t q = 0;
  for (auto _ : state) {
    auto hits = lorvex::rag::bm25_score(f.index, f.queries[q], admits);
    benchmark::DoNotOptimize(hits);
    q = (q + 1) % f.queries.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Bm25Score_100kChunks_10Terms)->Unit(benchmark::kMicrosecond);

}  // namespace
