// `chunk_document` throughput (one core) on a generated 5 MB Markdown text that mixes Latin and
// CJK prose with headings, lists, tables and code fences.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "core/rag/chunker.h"

namespace {

// A small deterministic generator so every run chunks the same text.
struct Lcg {
  // The fixed seed and the local instance in `mixed_markdown` restart the sequence on each call,
  // so figures from separate runs compare the same input. A new seed changes the text and the
  // chunk count.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint32_t next(std::uint32_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of a power-of-two generator repeat after short periods, so the top 31 bits are
    // used. `bound` must not be zero; a bound of 6 gives 0 to 5.
    return static_cast<std::uint32_t>((state >> 33) % bound);
  }
};

std::string mixed_markdown(std::size_t bytes) {
  static const char* kLatin[] = {"retrieval", "chunk",   "vault",  "index", "keyword",
                                 "question",  "version", "the",    "of",    "and",
                                 "document",  "BM25",    "vector", "model", "answer"};
  static const char* kCjk[] = {"知识库", "检索", "文档", "版本", "向量", "问题", "回答",
                               "中文",   "表格", "引用", "模型", "段落", "标题", "系统"};
  Lcg rng;
  std::string out;
  out.reserve(bytes + 4096);
  int section = 0;
  // Size is tested only between sections, so the last section is written whole and the text ends
  // at or somewhat past `bytes`.
  while (out.size() < bytes) {
    ++section;
    out += "# Section " + std::to_string(section) + " 第" + std::to_string(section) + "章\n\n";
    for (int block = 0; block < 8; ++block) {
      switch (rng.next(6)) {
        case 0:
        // Two of the six draws land here, so about a third of the blocks are Latin prose, 72
        // vocabulary words each.
        case 1:  // Latin paragraph
          for (int s = 0; s < 6; ++s) {
            for (int w = 0; w < 12; ++w) {
              out += kLatin[rng.next(std::size(kLatin))];
              out += ' ';
            }
            out += "end.";
          }
          out += "\n\n";
          break;
        case 2:  // CJK paragraph
          for (int s = 0; s < 8; ++s) {
            // Words are joined without spaces, so a paragraph is one unbroken run of 80 words,
            // split only by the full stop after every tenth.
            for (int w = 0; w < 10; ++w) out += kCjk[rng.next(std::size(kCjk))];
            out += "。";
          }
          out += "\n\n";
          break;
        case 3:  // list
          for (int i = 0; i < 6; ++i) {
            out += "- item ";
            out += kCjk[rng.next(std::size(kCjk))];
            out += ' ';
            out += kLatin[rng.next(std::size(kLatin))];
            out += '\n';
          }
          out += '\n';
          break;
        case 4:  // table
          out += "| 名称 | count | note |\n|---|---:|---|\n";
          for (int i = 0; i < 20; ++i) {
            out += "| " + std::string(kCjk[rng.next(std::size(kCjk))]) + " | " +
                   std::to_string(rng.next(10000)) + " | " + kLatin[rng.next(std::size(kLatin))] +
                   " |\n";
          }
          out += '\n';
          break;
        // Only a draw of 5 gets here.
        default:  // code fence
          out += "## Example\n```cpp\nint main() { return 0; }\n// " +
                 std::string(kLatin[rng.next(std::size(kLatin))]) + "\n```\n\n";
      }
    }
  }
  return out;
}

const std::string& corpus() {
  // Built on the first call and shared by both benchmarks, which fetch it before their timed loops
  // so that generation is not measured.
  static const std::string text = mixed_markdown(5 * 1000 * 1000);
  return text;
}

void BM_ChunkDocument_5MB(benchmark::State& state) {
  const std::string& text = corpus();
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto result = lorvex::rag::chunk_document(text, 12);
    // A failed call does not stop the run; it shows as a `chunks` counter of 0. Otherwise the
    // counter holds the last iteration's count.
    chunks = result ? result->size() : 0;
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_ChunkDocument_5MB)->Unit(benchmark::kMillisecond);

void BM_EstimateChunkTokens_5MB(benchmark::State& state) {
  const std::string& text = corpus();
  // The result is otherwise unused, so without this the compiler could drop the call.
  for (auto _ : state) benchmark::DoNotOptimize(lorvex::rag::estimate_chunk_tokens(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EstimateChunkTokens_5MB)->Unit(benchmark::kMillisecond);

}  // namespace
