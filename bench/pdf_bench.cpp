// PDF text extraction throughput in pages per second: one generated 200-page text PDF (Flate
// content streams, a ToUnicode map on every page's font, about 45 lines a page), parsed on one
// core, and 32 such files parsed at once on the oneTBB pool. The file is also written to
// $TMPDIR/lorvex_pdf_bench_200.pdf so that other extractors can be timed on the same bytes.
#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "infra/parser/pdf/pdf_parser.h"

namespace {

using namespace lorvex;

constexpr int kPages = 200;
constexpr int kFiles = 32;

std::string deflate_text(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(data.data()), data.size(), 6);
  out.resize(size);
  return out;
}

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
  std::string packed_cmap = deflate_text(cmap);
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
    std::string packed = deflate_text(content);
    objects.push_back("<< /Length " + std::to_string(packed.size()) +
                      " /Filter /FlateDecode >>\nstream\n" + packed + "\nendstream");
    const std::size_t content_obj = objects.size();
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " +
                      std::to_string(content_obj) +
                      " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (std::size_t off : offsets) {
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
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

}  // namespace
