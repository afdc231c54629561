// Term extraction throughput (one core): `extract_terms` over a 1 MB text mixing Latin and CJK,
// and `build_term_record` over the same text cut into chunk-sized pieces, as indexing does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/rag/terms.h"

namespace {

// Generates repeatable text from fixed word lists and times term extraction over it. One generator
// with a constant seed feeds the three benchmarks, so each run sees the same bytes, either mixed
// with Chinese or Latin only. Two benchmarks pass the whole text in one call; the third cuts it
// into pieces before the timed loop and builds a record for each.
std::string mixed_text(std::size_t bytes, bool with_cjk) {
  static const char* kLatin[] = {"Retrieval", "chunk", "vault",    "index",   "keyword",
                                 "question",  "v1.2",  "the",      "of",      "and",
                                 "document",  "BM25",  "e-mail",   "model",   "answers,",
                                 "2024",      "naïve", "ranking.", "(scope)", "user_id"};
  static const char* kCjk[] = {"知识库检索", "文档版本", "向量", "问题回答", "中文表格",
                               "引用",       "模型",     "段落", "标题",     "系统"};
  std::uint64_t state = 42;
  auto next = [&](std::size_t bound) {
    // The multiplication wraps modulo 2^64. The low bits of such a generator repeat after short
    // periods, so the draw uses the upper 31 bits.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>((state >> 33) % bound);
  };
  std::string out;
  out.reserve(bytes + 64);
  while (out.size() < bytes) {
    if (with_cjk && next(3) == 0) {
      // Chinese words get no space after them, so they run into each other and into the next Latin
      // word unless a full stop follows.
      out += kCjk[next(std::size(kCjk))];
      out += next(4) == 0 ? "。" : "";
    } else {
      out += kLatin[next(std::size(kLatin))];
      out += ' ';
    }
  }
  return out;
}

void BM_ExtractTerms_Mixed1MB(benchmark::State& state) {
  const std::string text = mixed_text(1000 * 1000, true);
  std::size_t terms = 0;
  for (auto _ : state) {
    auto ids = lorvex::rag::extract_terms(text);
    terms = ids.size();
    benchmark::DoNotOptimize(ids);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["terms"] = static_cast<double>(terms);
}
BENCHMARK(BM_ExtractTerms_Mixed1MB)->Unit(benchmark::kMillisecond);

void BM_ExtractTerms_Latin1MB(benchmark::State& state) {
  const std::string text = mixed_text(1000 * 1000, false);
  for (auto _ : state) {
    auto ids = lorvex::rag::extract_terms(text);
    benchmark::DoNotOptimize(ids);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtractTerms_Latin1MB)->Unit(benchmark::kMillisecond);

void BM_BuildTermRecord_1500ByteChunks(benchmark::State& state) {
  const std::string text = mixed_text(1000 * 1000, true);
  std::vector<std::string> chunks;
  for (std::size_t pos = 0; pos < text.size();) {
    // The cut moves forward past UTF-8 continuation bytes so that no character is split. A
    // three-byte character starting at offset 1499 pushes the end from 1500 to 1502, and the next
    // piece starts there.
    std::size_t end = std::min(text.size(), pos + 1500);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    chunks.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  for (auto _ : state) {
    for (const auto& c : chunks) {
      auto record = lorvex::rag::build_term_record(c);
      benchmark::DoNotOptimize(record);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BuildTermRecord_1500ByteChunks)->Unit(benchmark::kMillisecond);

}  // namespace
