// Building the keyword index of about 100,000 chunks (4,000 generated Markdown documents of about
// 20 KB, cut by the chunker): the term tables the runner stores for each chunk, then the BM25
// postings the in-memory index builds from them, beside SQLite's FTS5 indexing the same keyword
// texts (one transaction into an in-memory database with the default tokenizer).
//
// One iteration runs all three in turn in this process, so the machine's load hits each alike:
// `serial_s` builds the tables and then the postings one chunk after another, `parallel_s` the
// tables with fill_chunk_terms (the runner's path) and the postings with add_index_entries (the
// in-memory build's path), both on every core of the process; `fts5_s` is SQLite. `ratio` is
// parallel_s / fts5_s, `serial_ratio` serial_s / fts5_s. Run it on a fixed set of cores (taskset)
// and say how busy the machine was.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <tbb/parallel_for.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "core/rag/bm25.h"
#include "core/rag/chunker.h"
#include "infra/rag/index_writes.h"
#include "infra/rag/memory_index.h"

namespace {

using namespace lorvex;
using Clock = std::chrono::steady_clock;

constexpr int kDocuments = 4000;

std::string markdown_document(std::mt19937& rng, int n) {
  static const char* kWords[] = {"vault",    "index",  "chunk",  "retrieval", "answer",
                                 "citation", "budget", "2024",   "《报告》",  "季度",
                                 "收入",     "客户",   "growth", "north",     "$ 120.50"};
  std::string md = "# Document " + std::to_string(n) + "\n\n";
  int section = 0;
  while (md.size() < 20'000) {
    if (md.size() / 2500 > static_cast<std::size_t>(section)) {
      md += "\n## Section " + std::to_string(++section) + "\n\n";
      if (section % 4 == 0) {
        md += "| Quarter | Revenue | Region |\n|---|---|---|\n";
        for (int r = 0; r < 12; ++r) {
          md += "| Q" + std::to_string(r % 4 + 1) + " | " + std::to_string(rng() % 10000) +
                ".50 | north |\n";
        }
        md += "\n";
      }
    }
    for (int w = 0; w < 14; ++w) {
      md += kWords[rng() % std::size(kWords)];
      if (rng() % 6 == 0) md += std::to_string(rng() % 100000);
      md += ' ';
    }
    md += "\n";
  }
  return md;
}

const std::vector<rag::ChunkToWrite>& corpus_chunks() {
  static const std::vector<rag::ChunkToWrite> chunks = [] {
    std::vector<rag::ChunkToWrite> out;
    std::mt19937 rng(5);
    for (int d = 0; d < kDocuments; ++d) {
      auto cut = rag::chunk_document(markdown_document(rng, d), 8);
      if (!cut) continue;
      for (rag::DocumentChunk& c : *cut) {
        rag::ChunkToWrite w;
        w.content = std::move(c.text);
        w.heading_path = std::move(c.heading_path);
        w.context = c.table_header.value_or(std::string());
        out.push_back(std::move(w));
      }
    }
    return out;
  }();
  return chunks;
}

// The in-memory index's keyword side from the stored tables, as its build reads them: rows
// decoded and added one by one (the build before), or decoded on the pool and added together
// (the build now). Returns the live chunks.
std::uint32_t add_postings(const std::vector<rag::ChunkToWrite>& chunks, bool together) {
  std::vector<rag::IndexEntry> entries(chunks.size());
  auto parse = [&](std::size_t i) {
    rag::IndexRow row;
    row.id = std::to_string(i);
    row.document_id = std::to_string(i / 25);
    row.version_id = row.document_id;
    row.terms = chunks[i].terms;
    auto entry = rag::parse_index_row(row, 0);
    if (entry) entries[i] = std::move(*entry);
  };
  rag::MemoryIndex index;
  if (together) {
    tbb::parallel_for(std::size_t{0}, chunks.size(), parse);
    rag::add_index_entries(index, std::move(entries));
  } else {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      parse(i);
      rag::add_index_entry(index, std::move(entries[i]));
    }
  }
  return index.bm25.live_docs;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool fts5_build(const std::vector<std::string>& texts) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return false;
  bool ok = sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body); BEGIN", nullptr, nullptr,
                         nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  ok = ok &&
       sqlite3_prepare_v2(db, "INSERT INTO t(body) VALUES (?1)", -1, &st, nullptr) == SQLITE_OK;
  for (std::size_t i = 0; ok && i < texts.size(); ++i) {
    sqlite3_bind_text(st, 1, texts[i].data(), static_cast<int>(texts[i].size()), SQLITE_STATIC);
    ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

void BM_Bm25BuildVsFts5(benchmark::State& state) {
  const std::vector<rag::ChunkToWrite>& source = corpus_chunks();
  std::vector<std::string> texts;
  texts.reserve(source.size());
  for (const auto& c : source) {
    texts.push_back(rag::chunk_keyword_text(c.content, c.heading_path, c.context));
  }
  double serial = 0, parallel = 0, fts5 = 0, tables_serial = 0, tables_parallel = 0;
  for (auto _ : state) {
    std::vector<rag::ChunkToWrite> one = source;
    auto start = Clock::now();
    for (rag::ChunkToWrite& c : one) c.terms = rag::build_chunk_terms(c);
    tables_serial += seconds_since(start);
    const std::uint32_t serial_docs = add_postings(one, false);
    serial += seconds_since(start);

    std::vector<rag::ChunkToWrite> many = source;
    start = Clock::now();
    rag::fill_chunk_terms(many);
    tables_parallel += seconds_since(start);
    const std::uint32_t parallel_docs = add_postings(many, true);
    parallel += seconds_since(start);

    start = Clock::now();
    const bool fts_ok = fts5_build(texts);
    fts5 += seconds_since(start);
    if (!fts_ok || serial_docs != source.size() || parallel_docs != source.size()) {
      state.SkipWithError("build failed");
      return;
    }
    for (std::size_t i = 0; i < one.size(); ++i) {
      if (one[i].terms != many[i].terms) {
        state.SkipWithError("parallel tables differ");
        return;
      }
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["chunks"] = static_cast<double>(source.size());
  state.counters["serial_s"] = serial / n;
  state.counters["parallel_s"] = parallel / n;
  state.counters["fts5_s"] = fts5 / n;
  state.counters["tables_serial_s"] = tables_serial / n;
  state.counters["tables_parallel_s"] = tables_parallel / n;
  state.counters["ratio"] = parallel / fts5;
  state.counters["serial_ratio"] = serial / fts5;
}
BENCHMARK(BM_Bm25BuildVsFts5)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

}  // namespace
