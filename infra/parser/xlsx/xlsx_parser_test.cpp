// The Excel package parser on packages built in memory: sheet listing and visibility, sections
// and blocks, warnings, records, and the package-level rejections.
#include "infra/parser/xlsx/xlsx_parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/parser/xlsx/worksheet.h"
#include "infra/testing/office_package_builder.h"
#include "testing/memory_limit.h"

namespace lorvex::parser::xlsx {
namespace {

using office::testkit::PackageBuilder;

// The rows go in unescaped. With an empty argument the result is a valid sheet without cells.
std::string sheet_xml(std::string_view rows) {
  return "<worksheet xmlns=\"s\"><sheetData>" + std::string(rows) + "</sheetData></worksheet>";
}

// An empty value writes no cell but still uses up its column, so {"a", "", "c"} fills A and C. The
// letter is a single character counted up from 'A', which limits a row to 26 values.
std::string row(int r, std::initializer_list<std::string_view> values) {
  std::string out = "<row r=\"" + std::to_string(r) + "\">";
  char col = 'A';
  for (auto v : values) {
    if (!v.empty()) {
      out += "<c r=\"" + std::string(1, col) + std::to_string(r) + "\" t=\"inlineStr\"><is><t>" +
             std::string(v) + "</t></is></c>";
    }
    ++col;
  }
  return out + "</row>";
}

// A workbook whose sheets are (name, state, xml) in order, with rIdN -> worksheets/sheetN.xml.
PackageBuilder workbook(
    const std::vector<std::tuple<std::string, std::string, std::string>>& sheets) {
  PackageBuilder b;
  std::string wb = "<workbook xmlns:r=\"r\"><sheets>";
  std::string rels = "<Relationships>";
  int n = 0;
  for (const auto& [name, state, xml] : sheets) {
    ++n;
    // Name and state are inserted as they stand, so a caller has to escape them, as in "R&amp;D".
    // An empty state leaves the attribute out, which is the usual form of a visible sheet.
    wb += "<sheet name=\"" + name + "\" sheetId=\"" + std::to_string(n) + "\" r:id=\"rId" +
          std::to_string(n) + "\"" + (state.empty() ? "" : " state=\"" + state + "\"") + "/>";
    rels += "<Relationship Id=\"rId" + std::to_string(n) + "\" Target=\"worksheets/sheet" +
            std::to_string(n) + ".xml\"/>";
    // This path must equal the relationship target with "xl/" before it, because the parser joins
    // the two in that way.
    b.add("xl/worksheets/sheet" + std::to_string(n) + ".xml", xml);
  }
  b.add("xl/workbook.xml", wb + "</sheets></workbook>");
  b.add("xl/_rels/workbook.xml.rels", rels + "</Relationships>");
  return b;
}

ParseResult parse(const PackageBuilder& b, std::string_view name = "book.xlsx") {
  // Held in a local because parse_xlsx takes only a view of the bytes, which must stay alive until
  // it returns.
  const std::string bytes = b.build();
  return parse_xlsx(name, as_bytes(bytes));
}

TEST(XlsxParser, VisibleAndHiddenSheets) {
  // All four sheets count, but only two are shown. The fourth has the state "Hidden" with a
  // capital letter, which is not one of the two exact hidden states, so it is rendered. Its
  // `sheet_index` is 4, not 2, and its escaped name comes out as "R&D".
  const std::string data = sheet_xml(row(1, {"Region", "Total"}) + row(2, {"East", "10"}));
  auto doc = parse(workbook({{"Data", "", data},
                             {"Calc", "hidden", data},
                             {"Old", "veryHidden", data},
                             {"R&amp;D", "Hidden", sheet_xml("")}}),
                   "budget 2024.xlsx");
  ASSERT_TRUE(doc.has_value()) << fmt_parse_rejection(doc.error());
  EXPECT_EQ(doc->title, "budget 2024");
  EXPECT_EQ(doc->markdown,
            "## Sheet: Data\n\n| Region | Total |\n| --- | --- |\n| East | 10 |\n\n## Sheet: R&D");
  EXPECT_EQ(doc->warnings,
            (std::vector<std::string>{"HIDDEN_SHEET_SKIPPED:Calc", "HIDDEN_SHEET_SKIPPED:Old"}));
  EXPECT_EQ(
      compact_json(*doc->outline),
      R"([{"level":2,"rows":2,"sheet_index":1,"title":"Data"},{"level":2,"rows":0,"sheet_index":4,"title":"R&D"}])");
  EXPECT_EQ(
      compact_json(*doc->source_location),
      R"([{"kind":"sheet","row_count":2,"sheet_file":"xl/worksheets/sheet1.xml","sheet_name":"Data"},{"kind":"sheet","row_count":0,"sheet_file":"xl/worksheets/sheet4.xml","sheet_name":"R&D"}])");
  EXPECT_EQ(compact_json(*doc->structure), R"({"asset_count":0,"format":"xlsx","sheet_count":4})");
  EXPECT_FALSE(doc->pending_ocr);
}

TEST(XlsxParser, SheetListFallbacks) {
  PackageBuilder b;
  // Each sheet takes another way to its part. A has a target that starts at the package root. B
  // names an unknown id and falls back to sheet2.xml by position. The third has no name and
  // becomes "Sheet3", with a part found through its relationship. D resolves to a path that
  // matches no part, so only its heading remains.
  b.add("xl/workbook.xml",
        "<workbook xmlns:r=\"r\"><sheets><sheet name=\"A\" r:id=\"rId1\"/><sheet name=\"B\" "
        "r:id=\"rIdX\"/>"
        "<sheet r:id=\"rId3\"/><sheet name=\"D\" r:id=\"rId4\"/></sheets></workbook>");
  b.add("xl/_rels/workbook.xml.rels",
        "<Relationships><Relationship Id=\"rId1\" Target=\"/xl/worksheets/first.xml\"/>"
        "<Relationship Id=\"rId3\" Target=\"worksheets/third.xml\"/>"
        "<Relationship Id=\"rId4\" Target=\"../sheet1.xml\"/></Relationships>");
  b.add("xl/worksheets/first.xml", sheet_xml(row(1, {"one"})));
  b.add("xl/worksheets/sheet2.xml", sheet_xml(row(1, {"two"})));
  b.add("xl/worksheets/third.xml", sheet_xml(row(1, {"three"})));
  auto doc = parse(b);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->markdown,
            "## Sheet: A\n\n| one |\n| --- |\n\n## Sheet: B\n\n| two |\n| --- |\n\n"
            "## Sheet: Sheet3\n\n| three |\n| --- |\n\n## Sheet: D");
  // The path is recorded as joined, with its dot segment, even though no such part was found.
  EXPECT_EQ((*doc->source_location)[3]["sheet_file"], "xl/../sheet1.xml");

  // A workbook that lists no sheets is read as one visible "Sheet1" in the default part.
  PackageBuilder bare;
  bare.add("xl/workbook.xml", "<workbook/>").add("xl/worksheets/sheet1.xml", sheet_xml(""));
  auto only = parse(bare);
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->markdown, "## Sheet: Sheet1");
}

TEST(XlsxParser, TitleRowAndBlocks) {
  // The only value stands in C1 with two blank columns before it. It is taken as the sheet's
  // title, which leaves no table rows.
  auto titled = parse(workbook(
      {{"S", "",
        sheet_xml("<row r=\"1\"><c r=\"C1\" t=\"inlineStr\"><is><t>Report</t></is></c></row>")}}));
  ASSERT_TRUE(titled.has_value());
  EXPECT_EQ(titled->markdown,
            "## Sheet: S\n\n**\xE8\xA1\xA8\xE6\xA0\xBC\xE6\xA0\x87\xE9\xA2\x98: Report**");
  EXPECT_EQ((*titled->outline)[0]["rows"], 0);

  // The same value in A1 is not a title: it stays as the header of a table without data rows.
  auto single = parse(workbook({{"S", "", sheet_xml(row(1, {"Report"}))}}));
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->markdown, "## Sheet: S\n\n| Report |\n| --- |");

  // 100 is the most data rows that fit one table, 101 is the first count that splits, and 250 ends
  // in a partly filled block.
  for (int data_rows : {100, 101, 250}) {
    std::string rows = row(1, {"k", "v"});
    // The header is sheet row 1, so data row n sits in sheet row n + 1 and carries n as its value.
    for (int r = 2; r <= data_rows + 1; ++r) rows += row(r, {"x", std::to_string(r - 1)});
    auto doc = parse(workbook({{"Big", "", sheet_xml(rows)}}));
    ASSERT_TRUE(doc.has_value());
    const std::string& md = doc->markdown;
    // Counts the block headings by searching on from one character after each match.
    const std::size_t blocks = [&] {
      std::size_t n = 0;
      for (std::size_t p = md.find("### Big"); p != std::string::npos;
           p = md.find("### Big", p + 1))
        ++n;
      return n;
    }();
    if (data_rows == 100) {
      EXPECT_EQ(blocks, 0u);
    } else if (data_rows == 101) {
      // The second block holds the single data row 101, and its heading still names a range,
      // 101-101. The header row is written again above it, so each block reads as a table by
      // itself.
      EXPECT_EQ(blocks, 2u);
      EXPECT_NE(md.find("### Big (\xE7\xAC\xAC 101-101 \xE8\xA1\x8C)\n\n| k | v |\n| --- | --- "
                        "|\n| x | 101 |"),
                std::string::npos);
    } else {
      EXPECT_EQ(blocks, 3u);
      EXPECT_NE(md.find("### Big (\xE7\xAC\xAC 201-250 \xE8\xA1\x8C)"), std::string::npos);
      EXPECT_NE(md.find("### Big (\xE7\xAC\xAC 1-100 \xE8\xA1\x8C)"), std::string::npos);
    }
    // The outline counts table rows with the header, however many times the Markdown repeats it.
    EXPECT_EQ((*doc->outline)[0]["rows"], data_rows + 1);
  }
}

TEST(XlsxParser, SharedStringsStylesAndWarnings) {
  auto b = workbook({{"Data", "",
                      sheet_xml("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" "
                                "t=\"s\"><v>2</v></c><c r=\"C1\" t=\"s\"><v>1</v></c></row>"
                                "<row r=\"2\"><c r=\"A2\" s=\"1\"><v>45000</v></c><c r=\"B2\" "
                                "s=\"2\"><v>0.125</v></c><c r=\"C2\"><v>3</v></c></row>"
                                "<row r=\"3\" hidden=\"1\"><c r=\"A3\"><v>9</v></c></row>")}});
  // The middle item is empty but keeps index 1. C1 names it and gets a blank header, while B1
  // finds "Rate" at index 2. If empty items were dropped, "Rate" would move to index 1 and appear
  // under C.
  b.add("xl/sharedStrings.xml",
        "<sst><si><r><t>Total</t></r><r><t xml:space=\"preserve\"> "
        "2024</t></r></si><si/><si><t>Rate</t></si></sst>");
  // A cell's s attribute is a position in this list, not a format number. A2 with s="1" reaches
  // format 14, a date, and 45000 becomes 2023-03-15. B2 with s="2" reaches format 10, a
  // percentage, and 0.125 becomes 12.5%.
  b.add("xl/styles.xml",
        "<styleSheet><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf "
        "numFmtId=\"10\"/></cellXfs></styleSheet>");
  b.add("xl/media/image1.png", "png-bytes").add("xl/media/image2.jpeg", "jpeg-bytes");
  auto doc = parse(b);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(
      doc->markdown,
      "## Sheet: Data\n\n| Total2024 | Rate |  |\n| --- | --- | --- |\n| 2023-03-15 | 12.5% | 3 |");
  // The order is part of the expectation: media are collected before the sheets are read. The
  // hidden third row is missing from the table and reported here.
  EXPECT_EQ(doc->warnings, (std::vector<std::string>{"UNLINKED_MEDIA_EXTRACTED:2:xl",
                                                     "HIDDEN_ROWS_SKIPPED:1:Data"}));
  EXPECT_EQ(doc->assets.size(), 2u);
  EXPECT_EQ((*doc->structure)["asset_count"], 2);
}

TEST(XlsxParser, PackageRejections) {
  // Bytes that are no ZIP archive fail at the first step and get their own kind, even under an
  // .xlsx name.
  const std::string not_zip = "%PDF-1.4\n";
  auto pdf = parse_xlsx("a.xlsx", as_bytes(not_zip));
  ASSERT_FALSE(pdf.has_value());
  EXPECT_EQ(pdf.error().kind, ParseRejectionKind::Archive);

  // A sheet part alone is not enough: without the workbook part nothing lists it.
  PackageBuilder no_workbook;
  no_workbook.add("xl/worksheets/sheet1.xml", sheet_xml(row(1, {"x"})));
  auto missing = parse(no_workbook);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(fmt_parse_rejection(missing.error()),
            "corrupt or invalid xlsx document: missing xl/workbook.xml in archive");

  // The byte E9 opens a multi-byte UTF-8 sequence that never continues. The part is refused when
  // its text is read, before any XML is looked at, and the message names the part.
  auto bad_sheet = workbook({{"S", "", "caf\xE9"}});
  auto refused = parse(bad_sheet);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().detail,
      "failed to read ZIP entry 'xl/worksheets/sheet1.xml': stream did not contain valid UTF-8");

  // XFE is column 16385, one past the last. The rejection of the worksheet reader comes through
  // the package parser unchanged.
  auto wide = workbook({{"S", "", sheet_xml("<row r=\"1\"><c r=\"XFE1\"><v>1</v></c></row>")}});
  auto limit = parse(wide);
  ASSERT_FALSE(limit.has_value());
  EXPECT_EQ(
      fmt_parse_rejection(limit.error()),
      "resource limit exceeded for xlsx: cell beyond the worksheet limit of 16384 columns and "
      "1048576 rows (column 16385, row 1)");

  for (int entries : {1000, 1001}) {
    auto b = workbook({{"S", "", sheet_xml("")}});
    // The base workbook already has three parts: the sheet, the workbook and its relationships.
    // Counting from 3 therefore brings the package to exactly 1000 entries, which is accepted, or
    // to 1001, which is not.
    for (int i = 3; i < entries; ++i) b.add("docProps/x" + std::to_string(i), "", false);
    auto r = parse(b);
    EXPECT_EQ(r.has_value(), entries == 1000);
  }
}

TEST(XlsxParser, MalformedPartsNeverReject) {
  // All three parts break off in the middle of an element. What was complete before the break is
  // kept, so A1 survives, the started second row adds nothing, and the parse still succeeds.
  auto b = workbook(
      {{"S", "",
        "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>7</v></c></row><row r=\"2\"><c"}});
  b.add("xl/sharedStrings.xml", "<sst><si><t>a</t></si><si><t>b");
  b.add("xl/styles.xml", "<styleSheet><cellXfs><xf");
  auto doc = parse(b);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->markdown, "## Sheet: S\n\n| 7 |\n| --- |");
}

// A cell naming shared string `index`.
std::string shared_cell(std::string_view ref, int index) {
  return "<c r=\"" + std::string(ref) + "\" t=\"s\"><v>" + std::to_string(index) + "</v></c>";
}

// Takes a zero-based index. Column letters have no zero digit, so one is subtracted before each
// division: index 25 gives "Z", and index 26 starts with n = 27, writes "A", goes on with n = 1
// and ends as "AA".
std::string column_letters(int index) {
  std::string out;
  for (int n = index + 1; n > 0; n = (n - 1) / 26)
    out.insert(out.begin(), char('A' + (n - 1) % 26));
  return out;
}

// The workbooks that once expanded a few kilobytes into gigabytes, each parsed in a child whose
// memory is limited: one long shared string named by every cell (an 8.6 KB package reached
// 257 MB, a 1.35 MB one ended the process with std::bad_alloc), a group name repeated over every
// column of a merged header, and a long header repeated above every block of 100 rows. Each is
// refused with the cell-text or Markdown limit, within a small multiple of that limit.
TEST(XlsxParser, ExpansionBombsAreRefusedWithinMemoryBudget) {
  // Index 0 is the long string and index 1 a single letter. Every case shares this part, so the
  // package itself stays small while its cells name the long string many times.
  const std::string strings =
      "<sst><si><t>" + std::string(60'000, 'a') + "</t></si><si><t>y</t>" + "</si></sst>";
  struct Case {
    std::string name;
    std::string sheet;
    std::string message;
  };
  std::vector<Case> cases;
  {
    // 16,000 cells naming the 60,000-character string: 960 MB of cell text.
    std::string rows;
    // 1,118 copies of 60,000 bytes fit below 67,108,864, so the next one is refused. That happens
    // in row 70, long before all 1,000 rows are stored.
    for (int r = 1; r <= 1'000; ++r) {
      rows += "<row r=\"" + std::to_string(r) + "\">";
      for (int c = 0; c < 16; ++c) rows += shared_cell(column_letters(c) + std::to_string(r), 0);
      rows += "</row>";
    }
    cases.push_back(
        {"shared string in every cell", sheet_xml(rows), "cell text expands past 67108864 bytes"});
  }
  // The long string heads a group over 16,383 columns of the merged two-row header: 983 MB.
  cases.push_back(
      {"group name over every header column",
       sheet_xml("<row r=\"1\">" + shared_cell("A1", 1) + shared_cell("B1", 0) +
                 "</row><row r=\"2\">" + shared_cell("A2", 1) + shared_cell("B2", 1) +
                 shared_cell("C2", 1) + "</row><row r=\"3\">" + shared_cell("XFD3", 1) + "</row>"),
       "cell text expands past 67108864 bytes"});
  {
    // A 6 MB header (100 cells naming the long string) above 300 blocks of 100 one-cell rows:
    // 1.8 GB of Markdown.
    std::string rows = "<row r=\"1\">";
    // The header costs 6,000,000 bytes of cell text, well inside that limit, so this sheet passes
    // the worksheet reader. Only the Markdown limit can stop it, after about a dozen repeated
    // headers.
    for (int c = 0; c < 100; ++c) rows += shared_cell(column_letters(c) + "1", 0);
    rows += "</row>";
    // Rows 2 to 30,001 are 30,000 data rows, which makes the 300 blocks.
    for (int r = 2; r <= 30'001; ++r) {
      rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" +
              std::to_string(r) + "</v></c></row>";
    }
    cases.push_back({"header repeated above every block", sheet_xml(rows),
                     "workbook Markdown expands past 67108864 bytes"});
  }
  for (const Case& c : cases) {
    auto b = workbook({{"S", "", c.sheet}});
    b.add("xl/sharedStrings.xml", strings);
    // Built outside the lambda, so the limited run covers the parse and not the making of the
    // package.
    const std::string package = b.build();
    auto run = testing::run_with_memory_limit(1ull << 30, [&] {
      // The status tells the failures apart: 1 when the workbook was accepted, 2 for a rejection
      // of another kind, 3 for a different message and 0 for the expected refusal.
      auto r = parse_xlsx("bomb.xlsx", as_bytes(package));
      if (r) return 1;
      if (r.error().kind != ParseRejectionKind::ResourceLimit) return 2;
      return r.error().detail == c.message ? 0 : 3;
    });
    // An expectation, not an assertion, so one failing case does not keep the later ones from
    // running.
    EXPECT_TRUE(run.ok()) << c.name << ": " << run.describe();
    // A few times the 64 MiB limit: the Markdown grows by doubling, and the sanitizer of the
    // test build keeps freed blocks for a while.
    EXPECT_LT(run.peak_growth_bytes, 400ull << 20) << c.name << ": " << run.describe();
  }
}

// The cell-text budget is the workbook's, not a sheet's: two sheets that each stay below it are
// refused together, and a merged range is charged for every copy before any is made.
TEST(XlsxParser, CellTextBudgetSpansSheetsAndMerges) {
  // Three cells of 12 MiB per sheet: one sheet fits, the second passes the workbook's limit.
  const std::string part(12u << 20, 'b');
  const std::string three = sheet_xml("<row r=\"1\">" + shared_cell("A1", 0) +
                                      shared_cell("B1", 0) + shared_cell("C1", 0) + "</row>");
  // Each sheet stores 36 MiB, and both together would need 72 MiB against a limit of 64 MiB. Five
  // cells come to 60 MiB and fit; the sixth, C1 of the second sheet, is refused.
  auto b = workbook({{"S1", "", three}, {"S2", "", three}});
  b.add("xl/sharedStrings.xml", "<sst><si><t>" + part + "</t></si></sst>", false);
  auto two = parse(b);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().detail, "cell text expands past 67108864 bytes");

  CellTextBudget budget;
  const std::vector<std::string> shared = {std::string(100, 'm')};
  // 700,000 rows are below the limit for merged rows, so only the text limit can refuse this
  // range: with A1 it would hold 700,000 * 100 = 70,000,000 bytes.
  const std::string merged = "<worksheet><sheetData><row r=\"1\">" + shared_cell("A1", 0) +
                             "</row></sheetData><mergeCells><mergeCell ref=\"A1:A700000\"/>"
                             "</mergeCells></worksheet>";
  auto copies = read_worksheet(merged, shared, {}, false, budget);
  ASSERT_FALSE(copies.has_value());
  EXPECT_EQ(copies.error().detail, "cell text expands past 67108864 bytes");
  // Only A1 itself has been charged. The refused range leaves the budget as it was, which shows
  // that its whole cost is tested before the first copy.
  EXPECT_EQ(budget.used, 100u);
  CellTextBudget small;
  auto fits = read_worksheet(
      "<worksheet><sheetData><row r=\"1\">" + shared_cell("A1", 0) +
          "</row></sheetData><mergeCells><mergeCell ref=\"A1:A5\"/></mergeCells></worksheet>",
      shared, {}, false, small);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->grid.size(), 5u);
  // A1 and its four copies are charged 100 bytes each.
  EXPECT_EQ(small.used, 500u);
}

}  // namespace
}  // namespace lorvex::parser::xlsx
