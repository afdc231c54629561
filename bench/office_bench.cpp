// Throughput of the Office package parsers: pages per second for a 20-page Word document and rows
// per second for a 50,000-row workbook, on one core and on all cores across files (oneTBB).
// The packages are generated in memory with realistic parts, so the numbers cover unzipping,
// XML reading, conversion and Markdown writing.
#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <string>
#include <thread>
#include <vector>

#include "infra/parser/docx/docx_parser.h"
#include "infra/parser/xlsx/xlsx_parser.h"
#include "infra/testing/office_package_builder.h"

namespace {

using lorvex::parser::as_bytes;
using lorvex::parser::office::testkit::PackageBuilder;

constexpr int kPages = 20;
// Counts data rows only. The sheet also has a header row, so it ends at row 50,001, while the
// reported rate is based on 50,000.
constexpr int kRows = 50'000;

// About one printed page per section: a heading, 12 paragraphs of ~60 words, a 6-row table and a
// short code block.
const std::string& word_package() {
  // Built once, on the first call, and then shared by both Word benchmarks. The returned reference
  // stays valid because the string is static.
  static const std::string bytes = [] {
    std::string body = "<w:document xmlns:w=\"w\"><w:body>";
    // Varied words, as real prose is: a repeated sentence would compress past the 100:1 ratio
    // that the package reader refuses as a likely zip bomb.
    static const char* const kWords[] = {
        "vault",   "version", "chunk",  "index",  "answer", "citation", "import", "search",
        "quarter", "report",  "budget", "review", "table",  "engine",   "model",  "source"};
    // The fixed seed gives the same document on every run, so timings from different runs compare
    // the same input.
    std::uint32_t seed = 12345;
    auto sentence = [&] {
      std::string out;
      for (int w = 0; w < 12; ++w) {
        // A linear congruential step on an unsigned 32-bit value, where overflow wraps by
        // definition. The word is picked from bit 16 up because the lowest bits of such a
        // generator repeat after very few steps.
        seed = seed * 1664525u + 1013904223u;
        out += kWords[(seed >> 16) % 16];
        out += (seed >> 8) % 7 == 0 ? ", " : " ";
      }
      out += std::to_string(seed % 997) + ". ";
      return out;
    };
    for (int page = 1; page <= kPages; ++page) {
      body += "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Section " +
              std::to_string(page) + "</w:t></w:r></w:p>";
      for (int p = 0; p < 12; ++p) {
        // The text ends in a space before the bold run. The preserve attribute marks that space as
        // significant, so "bold end." is not joined to the sentence before it.
        body += "<w:p><w:r><w:t xml:space=\"preserve\">";
        for (int s = 0; s < 5; ++s) body += sentence();
        body += "</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>bold end.</w:t></w:r></w:p>";
      }
      body += "<w:tbl>";
      for (int r = 0; r < 6; ++r) {
        body += "<w:tr>";
        for (int c = 0; c < 4; ++c) {
          body += "<w:tc><w:p><w:r><w:t>cell " + std::to_string(r) + "." + std::to_string(c) +
                  "</w:t></w:r></w:p></w:tc>";
        }
        body += "</w:tr>";
      }
      body += "</w:tbl>";
      for (int l = 0; l < 4; ++l) {
        body += "<w:p><w:pPr><w:pStyle w:val=\"SourceCode\"/></w:pPr><w:r><w:t>let x" +
                std::to_string(l) + " = compute(" + std::to_string(l) + ");</w:t></w:r></w:p>";
      }
    }
    body += "</w:body></w:document>";
    return PackageBuilder()
        .add("word/document.xml", body)
        .add("docProps/core.xml",
             "<cp:coreProperties><dc:title>Bench</dc:title></cp:coreProperties>")
        .build();
  }();
  return bytes;
}

// One sheet of 50,000 rows x 6 columns: text, shared strings, numbers, dates and percentages.
const std::string& workbook_package() {
  // Built on first use and kept, like the Word package, so both workbook benchmarks parse
  // identical bytes.
  static const std::string bytes = [] {
    std::string sheet = "<worksheet><sheetData>";
    // A starting capacity, not a limit: it spares the string most of the copying that growth
    // through 50,000 appended rows would cause.
    sheet.reserve(12'000'000);
    // Cells of type "s" hold a position in the shared string table, not text. Positions 0 to 5 are
    // the headings Name to Total, so reordering that table changes the header.
    sheet +=
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
        "<c r=\"C1\" t=\"s\"><v>2</v></c><c r=\"D1\" t=\"s\"><v>3</v></c>"
        "<c r=\"E1\" t=\"s\"><v>4</v></c><c r=\"F1\" t=\"s\"><v>5</v></c></row>";
    // Row 1 is the header, so data runs from 2 to kRows + 1, which is exactly kRows rows.
    for (int r = 2; r <= kRows + 1; ++r) {
      const std::string n = std::to_string(r);
      // Row 2 shows the pattern: A is "item 2", B is shared string 6 + 2 = 8 (North), C is 74.25,
      // D is date serial 44002, E is 0.2 and F stores 148.5 beside its formula. F's stored value
      // is always twice C's, since r * 74 % 2000 equals 2 * (r * 37 % 1000). The s attributes of D
      // and E are positions in cellXfs: 1 is the date format and 2 the percentage.
      sheet += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"inlineStr\"><is><t>item " + n +
               "</t></is></c><c r=\"B" + n + "\" t=\"s\"><v>" + std::to_string(6 + r % 4) +
               "</v></c><c r=\"C" + n + "\"><v>" + std::to_string(r * 37 % 1000) + ".25</v></c>" +
               "<c r=\"D" + n + "\" s=\"1\"><v>" + std::to_string(44000 + r % 900) + "</v></c>" +
               "<c r=\"E" + n + "\" s=\"2\"><v>0." + std::to_string(r % 100) + "</v></c>" +
               "<c r=\"F" + n + "\"><f>C" + n + "*2</f><v>" + std::to_string(r * 74 % 2000) +
               ".5</v></c></row>";
    }
    sheet += "</sheetData></worksheet>";
    // The parts refer to each other: the workbook names its sheet by rId1, and the relationships
    // part maps that id to a path relative to xl/. Changing an id, a path, or the order of strings
    // or styles must be matched on the other side.
    return PackageBuilder()
        .add("xl/workbook.xml",
             "<workbook><sheets><sheet name=\"Data\" r:id=\"rId1\"/></sheets></workbook>")
        .add("xl/_rels/workbook.xml.rels",
             "<Relationships><Relationship Id=\"rId1\" "
             "Target=\"worksheets/sheet1.xml\"/></Relationships>")
        .add("xl/sharedStrings.xml",
             "<sst><si><t>Name</t></si><si><t>Region</t></si><si><t>Amount</t></si><si><t>Date</"
             "t></si>"
             "<si><t>Share</t></si><si><t>Total</t></si><si><t>East</t></si><si><t>West</t></si>"
             "<si><t>North</t></si><si><t>South</t></si></sst>")
        .add("xl/styles.xml",
             "<styleSheet><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf "
             "numFmtId=\"10\"/></cellXfs></styleSheet>")
        .add("xl/worksheets/sheet1.xml", sheet)
        .build();
  }();
  return bytes;
}

// Calls parse on the same bytes in each iteration. The result must be testable as a bool, and
// units is the number of pages or rows in one parse.
template <class Parse>
void run_one_core(benchmark::State& state, const std::string& bytes, Parse parse, double units,
                  const char* label) {
  for (auto _ : state) {
    auto doc = parse(bytes);
    if (!doc) state.SkipWithError("parse failed");
    // Keeps the compiler from dropping a parse whose result nobody reads.
    benchmark::DoNotOptimize(doc);
  }
  // kIsRate divides the total by the elapsed time: 10 iterations of the Word file count as 200
  // pages over the time they took.
  state.counters[label] = benchmark::Counter(units * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
}

// One file per task, as many files as twice the cores, parsed on the oneTBB pool.
template <class Parse>
void run_all_cores(benchmark::State& state, const std::string& bytes, Parse parse, double units,
                   const char* label) {
  // hardware_concurrency may return 0 when the count is unknown; the max then still gives 2 files.
  // With 8 hardware threads there are 16.
  const int files = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (auto _ : state) {
    // The index is unused because every task parses the same bytes, which are only read.
    // parallel_for returns when all tasks are done, so an iteration covers the whole set of files.
    tbb::parallel_for(0, files, [&](int) {
      auto doc = parse(bytes);
      benchmark::DoNotOptimize(doc);
    });
  }
  // Work per iteration is units times files: with 16 Word files, 320 pages.
  state.counters[label] = benchmark::Counter(
      units * files * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["threads"] = tbb::this_task_arena::max_concurrency();
}

// Captures nothing, so it can be passed by value and called from several tasks at once without
// shared state.
auto parse_word = [](const std::string& b) {
  return lorvex::parser::docx::parse_docx("bench.docx", as_bytes(b));
};
auto parse_sheet = [](const std::string& b) {
  return lorvex::parser::xlsx::parse_xlsx("bench.xlsx", as_bytes(b));
};

// The package is an argument, so it is built before run_one_core starts its timed loop.
void BM_Docx20PagesOneCore(benchmark::State& s) {
  run_one_core(s, word_package(), parse_word, kPages, "pages");
}
void BM_Docx20PagesAllCores(benchmark::State& s) {
  run_all_cores(s, word_package(), parse_word, kPages, "pages");
}
void BM_Xlsx50kRowsOneCore(benchmark::State& s) {
  run_one_core(s, workbook_package(), parse_sheet, kRows, "rows");
}
void BM_Xlsx50kRowsAllCores(benchmark::State& s) {
  run_all_cores(s, workbook_package(), parse_sheet, kRows, "rows");
}

BENCHMARK(BM_Docx20PagesOneCore)->Unit(benchmark::kMillisecond);
// Wall time is needed here: the main thread's CPU time would leave out the work done on the pool's
// other threads and inflate the rate.
BENCHMARK(BM_Docx20PagesAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Xlsx50kRowsOneCore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xlsx50kRowsAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
