// Import throughput through the library's own import road, as `lorvex source import` drives it:
// the folder scan (read, register in batches, originals into the blob store) and then the batch
// parse (read the originals back, parse on `workers` threads, store every document), into a
// fresh vault each iteration.
//
// BM_ImportVsCopy: 2,000 generated Markdown files of about 20 KB on all cores. Each iteration
// first copies the same files into a fresh folder, one after another, with one fsync per file
// (the cost floor of writing each file durably once), then imports them; the counters give both
// times, the files per second of each, their ratio `x_copy` and the goal `limit` (1.5).
// Argument 0 releases originals after parsing (the default setting), 1 keeps them.
//
// BM_DocsSearchVsGrep: the library's plain text search (`docs search`) over the same 2,000 files
// once imported, beside `grep -r -F -l` over the files themselves, for a phrase no file holds
// (every document's Markdown is read). Each search opens the vault afresh, as the command does,
// so no Markdown is cached; the two alternate in every iteration and `x_grep` is their ratio
// (`open_ms` is the part of `search_ms` spent opening the vault).
//
// BM_ImportJobs: real PDFs (the Debian documentation PDFs fetched for the tests, each made
// unique per copy by a trailing comment and end marker) and generated Word documents, imported with
// 1 to 8 parse workers; the counter `x_one_worker` is the speed-up over one worker in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "infra/common/file_io.h"
#include "infra/common/unique_fd.h"
#include "infra/library/directory_scan.h"
#include "infra/library/document_search.h"
#include "infra/library/office_parsers.h"
#include "infra/library/parse_batch.h"
#include "infra/library/parse_dispatch.h"
#include "infra/library/pdf_parser_registration.h"
#include "infra/testing/office_package_builder.h"
#include "infra/vault/database.h"
#include "infra/vault/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace lorvex;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 2000;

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

fs::path bench_root() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("lorvex-import-bench-" + std::to_string(getpid()));
    fs::create_directories(r);
    setenv("LORVEX_HOME", (r / "home").c_str(), 1);
    fs::create_directories(r / "home");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(
          fs::temp_directory_path() / ("lorvex-import-bench-" + std::to_string(getpid())), ec);
    });
    return r;
  }();
  return root;
}

// Vaults live in a folder of their own: a scan refuses the folder that holds the vault.
fs::path vault_folder() {
  const fs::path dir = bench_root() / "vaults";
  fs::create_directories(dir);
  return dir;
}

// The originals setting read by the store: kept, or released once parsed (the default).
void set_keep_originals(bool keep) {
  std::ofstream(bench_root() / "home" / "config.toml", std::ios::trunc)
      << (keep ? "[vault]\nkeep_originals = true\n" : "");
}

struct MarkdownCorpus {
  fs::path folder;
  std::vector<fs::path> files;
  std::size_t bytes = 0;
  MarkdownCorpus() {
    folder = bench_root() / "markdown";
    fs::create_directories(folder);
    std::mt19937 rng(42);
    for (int i = 0; i < kFiles; ++i) {
      const std::string md = markdown_file(rng, i);
      files.push_back(folder / ("doc" + std::to_string(i) + ".md"));
      std::ofstream(files.back(), std::ios::binary) << md;
      bytes += md.size();
    }
  }
};

bool copy_with_fsync(const fs::path& from, const fs::path& to) {
  const auto bytes = common::read_file(from);
  if (!bytes) return false;
  common::UniqueFd fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || !common::write_all(fd.get(), *bytes)) return false;
  return ::fsync(fd.get()) == 0;
}

void remove_vault(const fs::path& vault_path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", ".blobs", ".lock"}) {
    fs::remove_all(vault_path.string() + suffix, ec);
  }
}

// One import of `folder` into a fresh vault: the scan, then the batch parse of every source it
// registered. Returns the number of documents stored, or -1 when the vault could not be opened.
// Seconds spent in the scan and in the batch parse, summed over the imports of a benchmark.
struct ImportPhases {
  double scan_s = 0;
  double parse_s = 0;
};

long import_folder(const fs::path& vault_path, const fs::path& folder, std::size_t workers,
                   ImportPhases& phases) {
  auto conn = vault::open_vault_connection(vault_path);
  if (!conn) return -1;
  vault::Vault v(vault_path, "bench", std::move(*conn));
  auto t0 = std::chrono::steady_clock::now();
  auto scanned = library::scan_directories(v, {folder}, false);
  phases.scan_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!scanned) return -1;
  std::vector<std::string> ids;
  bool told = false;
  for (const auto& item : *scanned) {
    if (item.stored()) {
      ids.push_back(*item.source_id);
    } else if (!told) {
      told = true;  // the first file the scan did not take is enough to see why
      std::fprintf(stderr, "%s: %s %s\n", item.path.c_str(),
                   item.failure_code
                       ? std::string(vault::import_failure_code_text(*item.failure_code)).c_str()
                       : "unsupported",
                   item.failure_message.value_or("").c_str());
    }
  }
  t0 = std::chrono::steady_clock::now();
  auto parsed = library::parse_source_batch(v, ids, false, workers);
  phases.parse_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!parsed) return -1;
  for (const auto& o : parsed->outcomes) {
    if (o.failure && !o.skipped) {
      std::fprintf(stderr, "%s: %s %s\n", o.title.value_or(o.source_id).c_str(),
                   std::string(vault::import_failure_code_text(o.failure->kind)).c_str(),
                   o.failure->detail.value_or("").c_str());
      break;  // the first failure is enough to see what went wrong
    }
  }
  return static_cast<long>(parsed->succeeded);
}

// The cores this process may run on (taskset narrows them; hardware_concurrency does not see it).
std::size_t cores_allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void BM_ImportVsCopy(benchmark::State& state) {
  static MarkdownCorpus corpus;
  const bool keep = state.range(0) != 0;
  set_keep_originals(keep);
  const std::size_t workers = cores_allowed();
  int run = 0;
  double import_s = 0, copy_s = 0;
  ImportPhases phases;
  for (auto _ : state) {
    const fs::path copy_dir = bench_root() / ("copy" + std::to_string(run));
    const fs::path vault_path = vault_folder() / ("run" + std::to_string(run) + ".vault");
    ++run;
    fs::create_directories(copy_dir);
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < corpus.files.size(); ++i) {
      if (!copy_with_fsync(corpus.files[i], copy_dir / corpus.files[i].filename())) {
        state.SkipWithError("copy failed");
        return;
      }
    }
    const double c = seconds_since(t0);
    t0 = Clock::now();
    const long stored = import_folder(vault_path, corpus.folder, workers, phases);
    const double i = seconds_since(t0);
    if (stored != kFiles) {
      state.SkipWithError("not every file was imported");
      return;
    }
    state.SetIterationTime(i);
    copy_s += c;
    import_s += i;
    std::error_code ec;
    fs::remove_all(copy_dir, ec);
    remove_vault(vault_path);
  }
  const double n = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["import_files/s"] = import_s > 0 ? n * kFiles / import_s : 0;
  state.counters["copy_files/s"] = copy_s > 0 ? n * kFiles / copy_s : 0;
  state.counters["x_copy"] = copy_s > 0 ? import_s / copy_s : 0;
  state.counters["limit"] = 1.5;
  state.counters["scan_ms"] = 1000.0 * phases.scan_s / n;
  state.counters["parse_ms"] = 1000.0 * phases.parse_s / n;
  state.SetBytesProcessed(static_cast<std::int64_t>(corpus.bytes) * state.iterations());
  set_keep_originals(false);
}
BENCHMARK(BM_ImportVsCopy)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("keep")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

void BM_DocsSearchVsGrep(benchmark::State& state) {
  static MarkdownCorpus corpus;
  set_keep_originals(false);
  const fs::path vault_path = vault_folder() / "search.vault";
  ImportPhases phases;
  if (import_folder(vault_path, corpus.folder, cores_allowed(), phases) != kFiles) {
    state.SkipWithError("not every file was imported");
    return;
  }
  const std::string phrase = "absent phrase 42";
  const std::string grep =
      "grep -r -F -l '" + phrase + "' '" + corpus.folder.string() + "' > /dev/null";
  double search_s = 0, grep_s = 0, open_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto conn = vault::open_vault_connection(vault_path);
    if (!conn) {
      state.SkipWithError("vault did not open");
      return;
    }
    vault::Vault v(vault_path, "bench", std::move(*conn));
    open_s += seconds_since(t0);
    auto hits = library::search_documents(v, phrase);
    const double s = seconds_since(t0);
    if (!hits || !hits->empty()) {
      state.SkipWithError("search failed or found the absent phrase");
      return;
    }
    t0 = Clock::now();
    const int rc = std::system(grep.c_str());  // 1: no file holds it
    const double g = seconds_since(t0);
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 1) {
      state.SkipWithError("grep did not run as expected");
      return;
    }
    state.SetIterationTime(s);
    search_s += s;
    grep_s += g;
  }
  const double n = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["search_ms"] = 1000.0 * search_s / n;
  state.counters["grep_ms"] = 1000.0 * grep_s / n;
  state.counters["open_ms"] = 1000.0 * open_s / n;  // the vault's opening, part of search_ms
  state.counters["x_grep"] = grep_s > 0 ? search_s / grep_s : 0;
  remove_vault(vault_path);
}
BENCHMARK(BM_DocsSearchVsGrep)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// A Word document of `paragraphs` paragraphs of varied words, different for every seed.
std::string word_document(std::uint32_t seed, int paragraphs) {
  static const char* const kWords[] = {
      "vault",   "version", "chunk",  "index",  "answer", "citation", "import", "search",
      "quarter", "report",  "budget", "review", "table",  "engine",   "model",  "source"};
  std::string body = "<w:document xmlns:w=\"w\"><w:body>";
  for (int p = 0; p < paragraphs; ++p) {
    if (p % 12 == 0) {
      body += "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Section " +
              std::to_string(p / 12) + "</w:t></w:r></w:p>";
    }
    body += "<w:p><w:r><w:t>";
    for (int w = 0; w < 60; ++w) {
      seed = seed * 1664525u + 1013904223u;
      body += kWords[(seed >> 16) % 16];
      body += ' ';
    }
    body += "</w:t></w:r></w:p>";
  }
  body += "</w:body></w:document>";
  return parser::office::testkit::PackageBuilder()
      .add("word/document.xml", body)
      .add("docProps/core.xml", "<cp:coreProperties><dc:title>Bench</dc:title></cp:coreProperties>")
      .build();
}

struct MixedCorpus {
  fs::path folder;
  std::size_t files = 0;
  std::size_t pdfs = 0;
  MixedCorpus() {
    folder = bench_root() / "mixed";
    fs::create_directories(folder);
    // Every real PDF twice, each copy with its own trailing comment, so each is a new source.
    if (const char* dir = std::getenv("LORVEX_REAL_PDF_DIR")) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.path().extension() != ".pdf") continue;
        const std::string bytes = common::read_file(e.path()).value_or(std::string());
        for (int copy = 0; copy < 2; ++copy) {
          std::ofstream(folder / (e.path().stem().string() + "-" + std::to_string(copy) + ".pdf"),
                        std::ios::binary)
              << bytes << "\n% copy " << copy << "\n%%EOF\n";
          ++files;
          ++pdfs;
        }
      }
    }
    for (std::uint32_t i = 0; i < 64; ++i) {
      std::ofstream(folder / ("word" + std::to_string(i) + ".docx"), std::ios::binary)
          << word_document(i + 1, 240);
      ++files;
    }
    // Each file parsed alone, one after another: the sum is the parse work, the longest is the
    // least any number of workers can take, since one file is parsed by one worker.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      const std::string bytes = common::read_file(e.path()).value_or(std::string());
      const auto t0 = Clock::now();
      auto parsed = library::parse_document(e.path().filename().string(), parser::as_bytes(bytes));
      benchmark::DoNotOptimize(parsed);
      const double s = seconds_since(t0);
      parse_sum_s += s;
      longest_parse_s = std::max(longest_parse_s, s);
    }
  }
  double parse_sum_s = 0;
  double longest_parse_s = 0;
};

void BM_ImportJobs(benchmark::State& state) {
  library::register_pdf_parser();
  library::install_office_parsers();
  static MixedCorpus corpus;
  static std::map<std::string, double> one_worker_s;  // per benchmark family, from workers = 1
  set_keep_originals(false);
  const auto workers = static_cast<std::size_t>(state.range(0));
  int run = 0;
  double total_s = 0;
  ImportPhases phases;
  long stored = 0;
  for (auto _ : state) {
    const fs::path vault_path = vault_folder() / ("jobs" + std::to_string(workers) + "-" +
                                                  std::to_string(run++) + ".vault");
    const auto t0 = Clock::now();
    stored = import_folder(vault_path, corpus.folder, workers, phases);
    const double s = seconds_since(t0);
    if (stored < 0) {
      state.SkipWithError("import failed");
      return;
    }
    state.SetIterationTime(s);
    total_s += s;
    remove_vault(vault_path);
  }
  const double per_run =
      total_s / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  if (workers == 1) one_worker_s["mixed"] = per_run;
  state.counters["files/s"] = per_run > 0 ? static_cast<double>(corpus.files) / per_run : 0;
  state.counters["stored"] = static_cast<double>(stored);
  state.counters["pdfs"] = static_cast<double>(corpus.pdfs);
  // Without the real PDFs the figures are those of the Word documents alone: say so in the row.
  if (corpus.pdfs == 0) state.SetLabel("no PDFs: LORVEX_REAL_PDF_DIR is not set");
  const double runs = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["parse_alone_sum_ms"] = 1000.0 * corpus.parse_sum_s;
  state.counters["longest_file_ms"] = 1000.0 * corpus.longest_parse_s;
  state.counters["scan_ms"] = 1000.0 * phases.scan_s / runs;
  state.counters["parse_ms"] = 1000.0 * phases.parse_s / runs;
  if (auto it = one_worker_s.find("mixed"); it != one_worker_s.end() && per_run > 0) {
    state.counters["x_one_worker"] = it->second / per_run;
  }
}
BENCHMARK(BM_ImportJobs)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(6)
    ->Arg(8)
    ->ArgName("workers")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

}  // namespace
