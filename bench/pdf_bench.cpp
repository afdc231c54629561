// PDF text extraction throughput in pages per second: one generated 200-page text PDF (Flate
// content streams, a ToUnicode map on every page's font, about 45 lines a page), parsed on one
// core, and 32 such files parsed at once on the oneTBB pool. The file is also written to
// $TMPDIR/lorvex_pdf_bench_200.pdf so that other extractors can be timed on the same bytes.
//
// The real PDFs of Debian documentation packages (testdata/pdf/real_pdfs.txt, fetched on demand)
// are parsed one after another on one core and, in the same run, given to `pdftotext` one after
// another; both report pages per second. Before timing, each file's text is compared with
// pdftotext's: the files judged scanned and the mean share of pdftotext's character 6-grams found
// in ours are printed and reported as counters. Run it pinned to one core (taskset -c N).
//
// LORVEX_PDF_BENCH_DIR names a folder whose PDFs (searched recursively) replace the list: the
// same figures on files the tests have never seen. BM_RealPdfsQuality reports the comparison
// alone (the comparison itself runs on every core; only the timed runs are on one).
// LORVEX_PDF_BENCH_DUMP names a folder that receives both texts of every file, for a look at
// where they differ: <name>.md (ours) and <name>.txt (pdftotext's), and <name>.title (the title
// ours gives the document).
#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "infra/common/file_io.h"
#include "infra/parser/pdf/pdf_parser.h"
#include "infra/parser/pdf_render/pdf_page_document.h"
#include "infra/testing/generated_pdf_fixture.h"
#include "testing/real_pdfs.h"

namespace {

using namespace lorvex;

constexpr int kPages = 200;
constexpr int kFiles = 32;

// A text PDF with a real cross-reference table, readable by any PDF tool.
std::string make_text_pdf(int pages, int seed) {
  static const char* kWords[] = {"retrieval", "document", "vault",    "chunk",  "index",  "answer",
                                 "citation",  "grounded", "provider", "search", "import", "version",
                                 "markdown",  "engine",   "vector",   "lexical"};
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("");  // page tree, filled below
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 4 0 R >>");
  std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "1 begincodespacerange <00> <FF> endcodespacerange\n"
      "1 beginbfrange <20> <7E> <0020> endbfrange\nendcmap end end";
  std::string packed_cmap = parser::pdf::deflate_bytes(cmap, 6);
  objects.push_back("<< /Length " + std::to_string(packed_cmap.size()) +
                    " /Filter /FlateDecode >>\nstream\n" + packed_cmap + "\nendstream");
  std::string kids;
  unsigned state = static_cast<unsigned>(seed) * 2654435761u + 1;
  for (int p = 0; p < pages; ++p) {
    std::string content = "BT /F1 10 Tf 56 800 Td 12 TL\n";
    for (int line = 0; line < 45; ++line) {
      content += "(";
      for (int w = 0; w < 11; ++w) {
        state = state * 1103515245u + 12345u;
        content += kWords[(state >> 16) % 16];
        content += ' ';
      }
      content += ") Tj T*\n";
    }
    content += "ET";
    std::string packed = parser::pdf::deflate_bytes(content, 6);
    objects.push_back("<< /Length " + std::to_string(packed.size()) +
                      " /Filter /FlateDecode >>\nstream\n" + packed + "\nendstream");
    const std::size_t content_obj = objects.size();
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " +
                      std::to_string(content_obj) +
                      " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  return parser::pdf::pdf_file_of_objects(objects);
}

const std::string& bench_file() {
  static const std::string file = [] {
    std::string f = make_text_pdf(kPages, 1);
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path path =
        std::filesystem::path(tmp ? tmp : "/tmp") / "lorvex_pdf_bench_200.pdf";
    std::ofstream(path, std::ios::binary) << f;
    return f;
  }();
  return file;
}

void BM_PdfTextOneCore(benchmark::State& state) {
  const std::string& file = bench_file();
  for (auto _ : state) {
    auto doc = parser::pdf::parse_pdf("bench.pdf", parser::as_bytes(file));
    if (!doc || doc->pending_ocr) state.SkipWithError("text was not extracted");
    benchmark::DoNotOptimize(doc);
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(kPages),
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_PdfTextOneCore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PdfTextAllCoresAcrossFiles(benchmark::State& state) {
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(make_text_pdf(kPages, i + 2));
  for (auto _ : state) {
    tbb::parallel_for(0, kFiles, [&](int i) {
      auto doc = parser::pdf::parse_pdf("bench.pdf", parser::as_bytes(files[i]));
      benchmark::DoNotOptimize(doc);
    });
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(kPages) * kFiles,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PdfTextAllCoresAcrossFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// A flat page tree of 5,000, 20,000 and 80,000 pages: the time per page stays the same when the
// page list is read in time linear in the page count.
void BM_PdfWidePageTree(benchmark::State& state) {
  const auto pages = static_cast<std::size_t>(state.range(0));
  const std::string file = parser::pdf::wide_page_tree_pdf(pages);
  for (auto _ : state) {
    auto doc = parser::pdf::parse_pdf("wide.pdf", parser::as_bytes(file));
    if (!doc || doc->pending_ocr) state.SkipWithError("text was not extracted");
    benchmark::DoNotOptimize(doc);
  }
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PdfWidePageTree)
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(80000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// A broken cross-reference (startxref names no table): MuPDF rebuilds it by scanning the whole
// file on open. Flat page trees of 1, 4 and 16 MB, every page read: the time per megabyte stays
// the same when the repair is linear in the file's size (BM_PdfWidePageTree is the same reading
// without the repair).
std::string broken_xref_pdf(std::size_t pages) {
  std::string file = parser::pdf::wide_page_tree_pdf(pages);
  const std::size_t at = file.rfind("startxref\n");
  const std::size_t end = file.find('\n', at + 10);
  file.replace(at + 10, end - (at + 10), "9");
  return file;
}

void BM_PdfRepairOnOpen(benchmark::State& state) {
  const auto megabytes = static_cast<std::size_t>(state.range(0));
  // About 270 bytes per page in the generated tree.
  const std::string file = broken_xref_pdf(megabytes * 3900);
  for (auto _ : state) {
    auto doc = parser::pdf::parse_pdf("broken.pdf", parser::as_bytes(file));
    if (!doc || doc->pending_ocr) state.SkipWithError("text was not extracted");
    benchmark::DoNotOptimize(doc);
  }
  state.counters["file_mb"] = static_cast<double>(file.size()) / (1024.0 * 1024.0);
  state.counters["mb/s"] = benchmark::Counter(static_cast<double>(file.size()) / (1024.0 * 1024.0),
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PdfRepairOnOpen)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

struct RealSet {
  std::vector<testing::RealPdf> files;
  std::vector<std::string> bytes;
  std::uint64_t pages = 0;
  std::string error;
  // Quality against pdftotext, over the files for which pdftotext finds text.
  int with_text = 0;
  int judged_scanned = 0;
  double mean_recall = 0;  // n-grams across the reference's lines (its line order counts)
  double min_recall = 1;
  double mean_line_recall = 0;  // n-grams within its lines (order-independent)
  double min_line_recall = 1;
  int under_95 = 0;  // files under 95% recall across lines
};

// Every PDF under `dir`, in path order.
std::vector<testing::RealPdf> pdfs_under(const std::filesystem::path& dir) {
  std::vector<testing::RealPdf> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".pdf") continue;
    out.push_back({it->path().lexically_relative(dir).string(), it->path()});
  }
  std::sort(out.begin(), out.end(),
            [](const testing::RealPdf& a, const testing::RealPdf& b) { return a.name < b.name; });
  return out;
}

struct FileQuality {
  std::uint32_t pages = 0;
  bool reference_text = false;
  bool rejected = false;
  bool scanned = false;
  std::string rejection;  // why the parser refused the file
  double recall = 1;
  double line_recall = 1;
};

const RealSet& real_set() {
  static const RealSet set = [] {
    RealSet s;
    if (const char* dir = std::getenv("LORVEX_PDF_BENCH_DIR"); dir != nullptr && *dir != '\0') {
      s.files = pdfs_under(dir);
      if (s.files.empty()) s.error = std::string("no PDF under ") + dir;
    } else if (auto files = testing::real_pdfs(LORVEX_BENCH_SOURCE_DIR)) {
      s.files = std::move(*files);
    } else {
      s.error = files.error();
    }
    if (!s.error.empty()) return s;
    s.bytes.resize(s.files.size());
    std::vector<FileQuality> quality(s.files.size());
    tbb::parallel_for(std::size_t{0}, s.files.size(), [&](std::size_t i) {
      const testing::RealPdf& pdf = s.files[i];
      FileQuality& q = quality[i];
      s.bytes[i] = common::read_file(pdf.path).value_or(std::string());
      const std::string& bytes = s.bytes[i];
      auto opened =
          parser::pdf_render::open_pdf_pages(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      q.pages = opened ? opened->page_count() : 0;
      auto reference = testing::pdftotext_text(pdf.path);
      auto doc = parser::pdf::parse_pdf(pdf.name, parser::as_bytes(bytes));
      q.rejected = !doc;
      if (!doc) q.rejection = doc.error().format + ": " + doc.error().detail;
      q.scanned = !doc || doc->pending_ocr;
      const std::string ours = doc ? doc->markdown : std::string();
      q.reference_text = reference && testing::has_visible_text(*reference);
      if (const char* dump = std::getenv("LORVEX_PDF_BENCH_DUMP"); dump != nullptr && *dump) {
        std::filesystem::path base = std::filesystem::path(dump) / pdf.name;
        std::filesystem::create_directories(base.parent_path());
        std::ofstream(base.string() + ".md", std::ios::binary) << ours;
        if (doc) std::ofstream(base.string() + ".title", std::ios::binary) << doc->title << '\n';
        if (reference) std::ofstream(base.string() + ".txt", std::ios::binary) << *reference;
      }
      if (q.reference_text) {
        // Page headings are ours, not the document's: pdftotext parts pages by white space.
        const std::string text = testing::without_page_headings(ours);
        q.recall = testing::char_ngram_recall(*reference, text);
        q.line_recall = testing::char_ngram_recall(*reference, text, 6, testing::Across::None);
      }
    });
    std::fprintf(stderr, "%-30s %6s %8s %8s %s\n", "file", "pages", "recall", "in-line",
                 "judgement");
    double recall_sum = 0, line_recall_sum = 0;
    int under = 0;
    for (std::size_t i = 0; i < s.files.size(); ++i) {
      const FileQuality& q = quality[i];
      s.pages += q.pages;
      if (q.reference_text) {
        ++s.with_text;
        recall_sum += q.recall;
        s.min_recall = std::min(s.min_recall, q.recall);
        line_recall_sum += q.line_recall;
        s.min_line_recall = std::min(s.min_line_recall, q.line_recall);
        if (q.scanned) ++s.judged_scanned;
        if (q.recall < 0.95) ++under;
      }
      std::fprintf(stderr, "%-30s %6u %7.1f%% %7.1f%% %s\n", s.files[i].name.c_str(), q.pages,
                   q.recall * 100, q.line_recall * 100,
                   q.rejected         ? ("rejected (" + q.rejection + ")").c_str()
                   : q.scanned        ? "scanned"
                   : q.reference_text ? "text"
                                      : "text (pdftotext: none)");
    }
    s.mean_recall = s.with_text > 0 ? recall_sum / s.with_text : 1.0;
    s.mean_line_recall = s.with_text > 0 ? line_recall_sum / s.with_text : 1.0;
    s.under_95 = under;
    std::fprintf(
        stderr,
        "files with text: %d, judged scanned: %d, under 95%%: %d, mean 6-gram recall: %.1f%% "
        "(lowest %.1f%%), within lines: %.1f%% (lowest %.1f%%)\n",
        s.with_text, s.judged_scanned, under, s.mean_recall * 100, s.min_recall * 100,
        s.mean_line_recall * 100, s.min_line_recall * 100);
    return s;
  }();
  return set;
}

// The comparison with pdftotext alone, without timing anything.
void BM_RealPdfsQuality(benchmark::State& state) {
  const RealSet& set = real_set();
  if (!set.error.empty()) {
    state.SkipWithError(set.error.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(set.with_text);
  state.counters["files_with_text"] = set.with_text;
  state.counters["judged_scanned"] = set.judged_scanned;
  state.counters["under_95%"] = set.under_95;
  state.counters["mean_recall_%"] = set.mean_recall * 100;
  state.counters["min_recall_%"] = set.min_recall * 100;
  state.counters["mean_line_recall_%"] = set.mean_line_recall * 100;
}
BENCHMARK(BM_RealPdfsQuality)->Iterations(1);

void BM_RealPdfsOneCore(benchmark::State& state) {
  const RealSet& set = real_set();
  if (!set.error.empty()) {
    state.SkipWithError(set.error.c_str());
    return;
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < set.files.size(); ++i) {
      auto doc = parser::pdf::parse_pdf(set.files[i].name, parser::as_bytes(set.bytes[i]));
      benchmark::DoNotOptimize(doc);
    }
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(set.pages),
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.counters["judged_scanned"] = set.judged_scanned;
  state.counters["mean_recall_%"] = set.mean_recall * 100;
  state.counters["min_recall_%"] = set.min_recall * 100;
  state.counters["mean_line_recall_%"] = set.mean_line_recall * 100;
}
BENCHMARK(BM_RealPdfsOneCore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// pdftotext on the same files, one process after another (each single-threaded).
void BM_RealPdfsPdftotext(benchmark::State& state) {
  const RealSet& set = real_set();
  if (!set.error.empty()) {
    state.SkipWithError(set.error.c_str());
    return;
  }
  for (auto _ : state) {
    for (const testing::RealPdf& pdf : set.files) {
      auto text = testing::pdftotext_text(pdf.path);
      if (!text) state.SkipWithError(text.error().c_str());
      benchmark::DoNotOptimize(text);
    }
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(set.pages),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RealPdfsPdftotext)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
