// The Excel package parser on packages built in memory: sheet listing and visibility, sections
// and blocks, warnings, records, and the package-level rejections.
#include "infra/parser/xlsx/xlsx_parser.h"

#include <gtest/gtest.h>

#include "infra/parser/office/package_builder.h"

namespace lorvex::parser::xlsx {
namespace {

using office::testkit::PackageBuilder;

std::string sheet_xml(std::string_view rows) {
  return "<worksheet xmlns=\"s\"><sheetData>" + std::string(rows) + "</sheetData></worksheet>";
}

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
    wb += "<sheet name=\"" + name + "\" sheetId=\"" + std::to_string(n) + "\" r:id=\"rId" +
          std::to_string(n) + "\"" + (state.empty() ? "" : " state=\"" + state + "\"") + "/>";
    rels += "<Relationship Id=\"rId" + std::to_string(n) + "\" Target=\"worksheets/sheet" +
            std::to_string(n) + ".xml\"/>";
    b.add("xl/worksheets/sheet" + std::to_string(n) + ".xml", xml);
  }
  b.add("xl/workbook.xml", wb + "</sheets></workbook>");
  b.add("xl/_rels/workbook.xml.rels", rels + "</Relationships>");
  return b;
}

ParseResult parse(const PackageBuilder& b, std::string_view name = "book.xlsx") {
  const std::string bytes = b.build();
  return parse_xlsx(name, as_bytes(bytes));
}

TEST(XlsxParser, VisibleAndHiddenSheets) {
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
      compact_json(doc->outline),
      R"([{"level":2,"rows":2,"sheet_index":1,"title":"Data"},{"level":2,"rows":0,"sheet_index":4,"title":"R&D"}])");
  EXPECT_EQ(
      compact_json(doc->source_location),
      R"([{"kind":"sheet","row_count":2,"sheet_file":"xl/worksheets/sheet1.xml","sheet_name":"Data"},{"kind":"sheet","row_count":0,"sheet_file":"xl/worksheets/sheet4.xml","sheet_name":"R&D"}])");
  EXPECT_EQ(compact_json(doc->structure), R"({"asset_count":0,"format":"xlsx","sheet_count":4})");
  EXPECT_FALSE(doc->pending_ocr);
}

TEST(XlsxParser, SheetListFallbacks) {
  PackageBuilder b;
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
  EXPECT_EQ(doc->source_location[3]["sheet_file"], "xl/../sheet1.xml");

  PackageBuilder bare;
  bare.add("xl/workbook.xml", "<workbook/>").add("xl/worksheets/sheet1.xml", sheet_xml(""));
  auto only = parse(bare);
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->markdown, "## Sheet: Sheet1");
}

TEST(XlsxParser, TitleRowAndBlocks) {
  auto titled = parse(workbook(
      {{"S", "",
        sheet_xml("<row r=\"1\"><c r=\"C1\" t=\"inlineStr\"><is><t>Report</t></is></c></row>")}}));
  ASSERT_TRUE(titled.has_value());
  EXPECT_EQ(titled->markdown,
            "## Sheet: S\n\n**\xE8\xA1\xA8\xE6\xA0\xBC\xE6\xA0\x87\xE9\xA2\x98: Report**");
  EXPECT_EQ(titled->outline[0]["rows"], 0);

  auto single = parse(workbook({{"S", "", sheet_xml(row(1, {"Report"}))}}));
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->markdown, "## Sheet: S\n\n| Report |\n| --- |");

  for (int data_rows : {100, 101, 250}) {
    std::string rows = row(1, {"k", "v"});
    for (int r = 2; r <= data_rows + 1; ++r) rows += row(r, {"x", std::to_string(r - 1)});
    auto doc = parse(workbook({{"Big", "", sheet_xml(rows)}}));
    ASSERT_TRUE(doc.has_value());
    const std::string& md = doc->markdown;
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
      EXPECT_EQ(blocks, 2u);
      EXPECT_NE(md.find("### Big (\xE7\xAC\xAC 101-101 \xE8\xA1\x8C)\n\n| k | v |\n| --- | --- "
                        "|\n| x | 101 |"),
                std::string::npos);
    } else {
      EXPECT_EQ(blocks, 3u);
      EXPECT_NE(md.find("### Big (\xE7\xAC\xAC 201-250 \xE8\xA1\x8C)"), std::string::npos);
      EXPECT_NE(md.find("### Big (\xE7\xAC\xAC 1-100 \xE8\xA1\x8C)"), std::string::npos);
    }
    EXPECT_EQ(doc->outline[0]["rows"], data_rows + 1);
  }
}

TEST(XlsxParser, SharedStringsStylesAndWarnings) {
  auto b = workbook({{"Data", "",
                      sheet_xml("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" "
                                "t=\"s\"><v>2</v></c><c r=\"C1\" t=\"s\"><v>1</v></c></row>"
                                "<row r=\"2\"><c r=\"A2\" s=\"1\"><v>45000</v></c><c r=\"B2\" "
                                "s=\"2\"><v>0.125</v></c><c r=\"C2\"><v>3</v></c></row>"
                                "<row r=\"3\" hidden=\"1\"><c r=\"A3\"><v>9</v></c></row>")}});
  b.add("xl/sharedStrings.xml",
        "<sst><si><r><t>Total</t></r><r><t xml:space=\"preserve\"> "
        "2024</t></r></si><si/><si><t>Rate</t></si></sst>");
  b.add("xl/styles.xml",
        "<styleSheet><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf "
        "numFmtId=\"10\"/></cellXfs></styleSheet>");
  b.add("xl/media/image1.png", "png-bytes").add("xl/media/image2.jpeg", "jpeg-bytes");
  auto doc = parse(b);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(
      doc->markdown,
      "## Sheet: Data\n\n| Total2024 | Rate |  |\n| --- | --- | --- |\n| 2023-03-15 | 12.5% | 3 |");
  EXPECT_EQ(doc->warnings, (std::vector<std::string>{"UNLINKED_MEDIA_EXTRACTED:2:xl",
                                                     "HIDDEN_ROWS_SKIPPED:1:Data"}));
  EXPECT_EQ(doc->assets.size(), 2u);
  EXPECT_EQ(doc->structure["asset_count"], 2);
}

TEST(XlsxParser, PackageRejections) {
  const std::string not_zip = "%PDF-1.4\n";
  auto pdf = parse_xlsx("a.xlsx", as_bytes(not_zip));
  ASSERT_FALSE(pdf.has_value());
  EXPECT_EQ(pdf.error().kind, ParseRejectionKind::Archive);

  PackageBuilder no_workbook;
  no_workbook.add("xl/worksheets/sheet1.xml", sheet_xml(row(1, {"x"})));
  auto missing = parse(no_workbook);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(fmt_parse_rejection(missing.error()),
            "corrupt or invalid xlsx document: missing xl/workbook.xml in archive");

  auto bad_sheet = workbook({{"S", "", "caf\xE9"}});
  auto refused = parse(bad_sheet);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().detail,
      "failed to read ZIP entry 'xl/worksheets/sheet1.xml': stream did not contain valid UTF-8");

  auto wide = workbook({{"S", "", sheet_xml("<row r=\"1\"><c r=\"XFE1\"><v>1</v></c></row>")}});
  auto limit = parse(wide);
  ASSERT_FALSE(limit.has_value());
  EXPECT_EQ(
      fmt_parse_rejection(limit.error()),
      "resource limit exceeded for xlsx: cell beyond the worksheet limit of 16384 columns and "
      "1048576 rows (column 16385, row 1)");

  for (int entries : {1000, 1001}) {
    auto b = workbook({{"S", "", sheet_xml("")}});
    for (int i = 3; i < entries; ++i) b.add("docProps/x" + std::to_string(i), "", false);
    auto r = parse(b);
    EXPECT_EQ(r.has_value(), entries == 1000);
  }
}

TEST(XlsxParser, MalformedPartsNeverReject) {
  auto b = workbook(
      {{"S", "",
        "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>7</v></c></row><row r=\"2\"><c"}});
  b.add("xl/sharedStrings.xml", "<sst><si><t>a</t></si><si><t>b");
  b.add("xl/styles.xml", "<styleSheet><cellXfs><xf");
  auto doc = parse(b);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->markdown, "## Sheet: S\n\n| 7 |\n| --- |");
}

}  // namespace
}  // namespace lorvex::parser::xlsx
