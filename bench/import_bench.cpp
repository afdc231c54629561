// Import throughput: 2,000 generated Markdown files of about 20 KB each, read from disk and
// imported into a fresh vault. Reading, parsing and writing the originals' blob files run on the
// oneTBB pool; registration (100 files per immediate transaction) and storing (one transaction per
// document) run in file order, exactly as the library writes them (the registration finds the blob
// file already written and only checks it is there; should a sweep have removed it meanwhile, it is
// written again under the blob lock). Argument 0 releases originals after parsing (the default
// setting), 1 keeps them. Reports files/s and bytes/s.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <tbb/parallel_pipeline.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/blob/blob_store.h"
#include "infra/library/document_reads.h"
#include "infra/library/local_file.h"
#include "infra/library/parse_dispatch.h"
#include "infra/library/source_import.h"
#include "infra/library/store_parsed.h"
#include "infra/sqlite/transaction.h"
#include "infra/vault/database.h"
#include "infra/vault/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace lorvex;

constexpr int kFiles = 2000;
constexpr std::size_t kBatch = 100;

std::string markdown_file(std::mt19937& rng, int n) {
  static const char* kWords[] = {"vault",  "index", "chunk",    "retrieval", "answer", "citation",
                                 "budget", "2024",  "《报告》", "季度",      "收入",   "$ 120.50"};
  std::string md = "# Document " + std::to_string(n) + "\n\n";
  int section = 0;
  while (md.size() < 20'000) {
    if (md.size() / 2500 > static_cast<std::size_t>(section)) {
      md += "\n## Section " + std::to_string(++section) + "\n\n";
    }
    for (int w = 0; w < 14; ++w) {
      md += kWords[rng() % std::size(kWords)];
      md += ' ';
    }
    md += "\n";
  }
  return md;
}

struct Corpus {
  fs::path root;
  std::vector<fs::path> files;
  std::size_t bytes = 0;
  Corpus() {
    root = fs::temp_directory_path() / ("lorvex-import-bench-" + std::to_string(getpid()));
    fs::create_directories(root / "in");
    std::mt19937 rng(42);
    for (int i = 0; i < kFiles; ++i) {
      const std::string md = markdown_file(rng, i);
      files.push_back(root / "in" / ("doc" + std::to_string(i) + ".md"));
      std::ofstream(files.back(), std::ios::binary) << md;
      bytes += md.size();
    }
    setenv("LORVEX_HOME", (root / "home").c_str(), 1);
  }
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

struct Item {
  std::size_t index = 0;
  library::SourceFile file;
  std::optional<parser::ParsedDocument> parsed;
};

void BM_ImportMarkdownFolder(benchmark::State& state) {
  static Corpus corpus;
  const bool keep = state.range(0) != 0;
  int run = 0;
  std::size_t failures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path vault_path = corpus.root / ("run" + std::to_string(run++) + ".vault");
    auto conn = vault::open_vault_connection(vault_path);
    if (!conn) {
      state.SkipWithError(conn.error().message().c_str());
      return;
    }
    auto v = std::make_shared<vault::Vault>(vault_path, "bench", std::move(*conn));
    state.ResumeTiming();

    // Registration runs in batches of files per transaction, as a folder scan writes them; each
    // parsed document is then stored in its own transaction.
    std::vector<std::shared_ptr<Item>> batch;
    auto write_batch = [&] {
      if (batch.empty()) return;
      std::vector<library::RegisteredSource> registered;
      {
        std::shared_lock blob_guard(v->blob_lock());
        auto db = v->lock_db();
        auto tx = sqlite::Transaction::begin(db.conn(), sqlite::TransactionMode::Immediate);
        if (!tx) {
          failures += batch.size();
          batch.clear();
          return;
        }
        for (const auto& item : batch) {
          auto r = library::register_source(*v, db.conn(), corpus.files[item->index].string(),
                                            item->file.bytes, item->file.mtime, true);
          if (!r) break;
          registered.push_back(std::move(*r));
        }
        if (registered.size() != batch.size() || !tx->commit()) {
          failures += batch.size();
          batch.clear();
          return;
        }
      }
      library::invalidate_all_document_caches(*v);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!library::store_parsed_document(*v, registered[i].source_id, registered[i].document_id,
                                            std::move(*batch[i]->parsed), keep)) {
          ++failures;
        }
      }
      batch.clear();
    };

    std::size_t next = 0;
    tbb::parallel_pipeline(
        2 * std::thread::hardware_concurrency(),
        tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                            [&](tbb::flow_control& fc) -> std::size_t {
                                              if (next == corpus.files.size()) fc.stop();
                                              return next++;
                                            }) &
            tbb::make_filter<std::size_t, std::shared_ptr<Item>>(
                tbb::filter_mode::parallel,
                [&](std::size_t i) {
                  auto item = std::make_shared<Item>();
                  item->index = i;
                  if (auto f = library::read_source_file(corpus.files[i])) {
                    item->file = std::move(*f);
                    (void)blob::put_blob(vault_path, item->file.bytes);
                    auto p = library::parse_document(corpus.files[i].filename().string(),
                                                     item->file.bytes);
                    if (p) item->parsed = std::move(*p);
                  }
                  return item;
                }) &
            tbb::make_filter<std::shared_ptr<Item>, void>(tbb::filter_mode::serial_in_order,
                                                          [&](std::shared_ptr<Item> item) {
                                                            if (!item->parsed) {
                                                              ++failures;
                                                              return;
                                                            }
                                                            batch.push_back(std::move(item));
                                                            if (batch.size() == kBatch)
                                                              write_batch();
                                                          }));
    write_batch();

    state.PauseTiming();
    v.reset();
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", ".blobs"}) {
      fs::remove_all(vault_path.string() + suffix, ec);
    }
    state.ResumeTiming();
  }
  if (failures != 0) state.SkipWithError("some files failed to import");
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(kFiles) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(corpus.bytes) * state.iterations());
}
BENCHMARK(BM_ImportMarkdownFolder)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
