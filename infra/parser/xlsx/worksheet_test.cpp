// Worksheet grids: placement, merged ranges, hidden rows, the three limits and cell types.
#include "infra/parser/xlsx/worksheet.h"

#include <gtest/gtest.h>

#include "testing/memory_limit.h"

namespace lorvex::parser::xlsx {
namespace {

using Grid = std::vector<std::vector<std::string>>;

// The body lands between the sheetData tags, so a test can close sheetData early, write mergeCells
// and open sheetData again to keep the text balanced. The two format kinds are indexed by a cell's
// s attribute: s="1" is a date, and any s above 1 names no entry.
std::expected<Worksheet, ParseRejection> read(std::string_view body,
                                              std::vector<std::string> shared = {}) {
  const std::string xml = "<worksheet><sheetData>" + std::string(body) + "</sheetData></worksheet>";
  return read_worksheet(xml, shared, {CellFormatKind::General, CellFormatKind::Date}, false);
}

// Writes a cell without a t attribute, so the reader takes its value as it stands. The value is
// not escaped: markup characters in it would become part of the sheet's XML.
std::string cell(std::string_view ref, std::string_view value) {
  return "<c r=\"" + std::string(ref) + "\"><v>" + std::string(value) + "</v></c>";
}

// Column and row are one-based, as in the refusal text. The two limits are spelled out here
// instead of being taken from kMaxColumns and kMaxRows, so a change of either constant makes these
// tests fail.
std::string limit_message(std::uint64_t column, std::uint64_t row) {
  return "cell beyond the worksheet limit of 16384 columns and 1048576 rows (column " +
         std::to_string(column) + ", row " + std::to_string(row) + ")";
}

TEST(Worksheet, PlacementAndEmptyRows) {
  auto s = read("<row r=\"1\">" + cell("A1", "Name") + cell("C1", "Age") + "</row><row r=\"2\">" +
                cell("A2", "Ann") + cell("C2", "31") + "</row>");
  // Column B holds no value but stays as an empty cell in both rows, because "Age" must keep its
  // distance from "Name".
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->grid, (Grid{{"Name", "", "Age"}, {"Ann", "", "31"}}));

  // Cells may come in any order. A second value for A1 replaces the first, while the empty one
  // after it leaves "again" in place. Rows 5 and 9 become the second and third grid rows, and row
  // 7, which has no cells, adds nothing even though it is read after row 9. Short rows are padded
  // to the common width of two.
  auto order = read("<row r=\"1\">" + cell("B1", "b") + cell("A1", "a") + cell("A1", "again") +
                    "<c r=\"A1\"><v></v></c></row><row r=\"5\">" + cell("A5", "x") +
                    "</row><row r=\"9\">" + cell("B9", "y") + "</row><row r=\"7\"/>");
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(order->grid, (Grid{{"again", "b"}, {"x", ""}, {"", "y"}}));

  // Text without any element is an empty sheet, not a rejection.
  auto empty = read_worksheet("", {}, {}, false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->grid.empty());
  EXPECT_EQ(empty->hidden_rows, 0u);
}

TEST(Worksheet, MissingReferencesNeverOverwrite) {
  // A cell without a reference takes the column after the previous cell, and a row without a
  // number follows the previous row. So "b" goes to B1 and "c" to A2, where the padding supplies
  // the empty B2.
  auto s = read("<row r=\"1\"><c><v>a</v></c><c><v>b</v></c></row><row><c><v>c</v></c></row>");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->grid, (Grid{{"a", "b"}, {"c", ""}}));
}

TEST(Worksheet, CellTypes) {
  auto s = read(
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>1</v></c>"
      "<c r=\"B1\" t=\"inlineStr\"><is><r><t>Hel</t></r><r><t>lo</t></r></is></c>"
      "<c r=\"C1\"><f>SUM(X1:X2)</f><v>42</v></c><c r=\"D1\" t=\"b\"><v>1</v></c>"
      "<c r=\"E1\"><f>1+1</f></c><c r=\"F1\" s=\"1\"><v>45000</v></c>"
      "<c r=\"G1\" s=\"9\"><v>45000</v></c><c r=\"H1\" s=\"1\"/></row>",
      {"zero", "one"});
  ASSERT_TRUE(s.has_value());
  // Shared index 1 gives "one", and the two inline runs join to "Hello". C1 shows its stored
  // value, not its formula, and E1 is empty because its formula has no stored value. Style 1 turns
  // 45000 into a date, while style 9 lies outside the two kinds and leaves the number as written.
  // H1 has a style but no value, so the row ends at G1 with seven cells.
  EXPECT_EQ(s->grid, (Grid{{"one", "Hello", "42", "TRUE", "", "2023-03-15", "45000"}}));
}

TEST(Worksheet, MergedRanges) {
  auto s = read("<row r=\"2\">" + cell("A2", "East") + cell("B2", "b2") + "</row><row r=\"3\">" +
                cell("A3", "x") + "</row><row r=\"4\">" + cell("B4", "z") +
                "</row></sheetData><mergeCells><mergeCell ref=\"A2:A4\"/><mergeCell ref=\"C1:A1\"/>"
                "<mergeCell ref=\"B2:C3\"/><mergeCell ref=\"bad\"/><mergeCells><sheetData>");
  ASSERT_TRUE(s.has_value());
  // A2:A4 fills A4 with "East" but leaves the "x" in A3. B2:C3 copies only down its first column,
  // so B3 gets "b2" and no column C appears. The reversed range C1:A1 meets no value in row 1, and
  // the unreadable "bad" is passed over without a rejection.
  EXPECT_EQ(s->grid, (Grid{{"East", "b2"}, {"x", "b2"}, {"East", "z"}}));
}

// Ranges chain in the order read: a range reads its value with the copies of the ranges before
// it, a row two ranges cover keeps the first range's copy, and a blank stored value takes a copy
// while a non-blank one keeps its value.
TEST(Worksheet, MergedRangesChainInReadingOrder) {
  auto s = read("<row r=\"1\">" + cell("A1", "v") + cell("B1", "w") + "</row><row r=\"2\">" +
                cell("A2", " ") + "</row><row r=\"5\">" + cell("B5", "kept") +
                "</row></sheetData><mergeCells><mergeCell ref=\"A1:A3\"/>"
                "<mergeCell ref=\"A3:A5\"/><mergeCell ref=\"B1:B3\"/><mergeCell ref=\"B2:B6\"/>"
                "<mergeCell ref=\"A4:A6\"/></mergeCells><sheetData>");
  // Traced: A1:A3 gives "v" to the blank A2 and to A3, A3:A5 passes that copy on to A4 and A5, and
  // A4:A6 passes it on to A6. In column B the copy in B2 feeds B4 and B6, while B5 keeps "kept".
  // Row 6 exists only through copies.
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->grid,
            (Grid{{"v", "w"}, {"v", "w"}, {"v", "w"}, {"v", "w"}, {"v", "kept"}, {"v", "w"}}));
}

// A million rows filled from one merged cell (the limit) stay within a small multiple of what
// they hold: the copies are made once, not kept in a map beside a second list of all cells.
TEST(Worksheet, MillionMergedRowsWithinMemoryBudget) {
  const std::string xml =
      "<worksheet><sheetData><row r=\"1\">" + cell("A1", "0") +
      "</row></sheetData><mergeCells><mergeCell ref=\"A1:A1000000\"/></mergeCells></worksheet>";
  // The lambda's result is a status: 0 when the grid has a million rows ending in "0", 1 for a
  // rejection or any other grid.
  auto run = testing::run_with_memory_limit(1ull << 30, [&] {
    auto s = read_worksheet(xml, {}, {}, false);
    return s && s->grid.size() == 1'000'000 && s->grid.back() == std::vector<std::string>{"0"} ? 0
                                                                                               : 1;
  });
  EXPECT_TRUE(run.ok()) << run.describe();
  // 240 MiB over a million rows allows about 251 bytes for each one-cell row.
  EXPECT_LT(run.peak_growth_bytes, 240ull << 20) << run.describe();
}

TEST(Worksheet, Limits) {
  struct Case {
    std::string body;
    std::string refusal;  // empty when accepted
  };
  // Each limit is tried on both sides. XFD is column 16384 (24*676 + 6*26 + 4) and XFE is 16385. A
  // row number past the limit is refused even without cells, and so is a merge corner that no cell
  // uses. The first row of a merged range is not counted as filled: A1:A1000001 makes exactly
  // 1,000,000 copies and passes, one row more does not.
  const Case cases[] = {
      {"<row r=\"1\">" + cell("XFD1", "x") + "</row>", ""},
      {"<row r=\"1\">" + cell("XFE1", "x") + "</row>", limit_message(16385, 1)},
      {"<row r=\"1048577\"/>", limit_message(1, 1048577)},
      {"<row r=\"1048576\">" + cell("A1048576", "x") + "</row>", ""},
      {"<row r=\"1\">" + cell("A1", "x") + "</row><mergeCell ref=\"A1:A1000001\"/>", ""},
      {"<row r=\"1\">" + cell("A1", "x") + "</row><mergeCell ref=\"A1:A1000002\"/>",
       "merged cells expand past 1000000 cells"},
      {"<mergeCell ref=\"A1:B1048577\"/>", limit_message(2, 1048577)},
  };
  for (const Case& c : cases) {
    auto s = read(c.body);
    if (c.refusal.empty()) {
      EXPECT_TRUE(s.has_value()) << c.body.substr(0, 60);
    } else {
      // The test must stop here on failure, since error() may be read only when there is no value.
      ASSERT_FALSE(s.has_value()) << c.body.substr(0, 60);
      EXPECT_EQ(s.error().kind, ParseRejectionKind::ResourceLimit);
      EXPECT_EQ(s.error().detail, c.refusal);
    }
  }
}

TEST(Worksheet, GridLimitCountsRowsLeftAfterHiding) {
  std::string rows;
  for (int r = 1; r <= 2000; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\"" + (r == 7 ? " hidden=\"1\"" : "") + ">" +
            cell("A" + std::to_string(r), "v") + "</row>";
  }
  // Column index 5000 (GJI) in row 7 makes the grid 2000 x 5001.
  std::string wide = rows;
  // The far cell goes into a second element for row 7 that carries no hidden mark of its own. Row
  // 7 was marked by its first element, and that is enough to drop both cells, leaving 1999 rows of
  // one column.
  wide.insert(wide.find("<row r=\"8\""), "<row r=\"7\">" + cell("GJI7", "far") + "</row>");
  auto hidden = read(wide);
  ASSERT_TRUE(hidden.has_value());
  EXPECT_EQ(hidden->grid.size(), 1999u);
  EXPECT_EQ(hidden->grid.front().size(), 1u);

  std::string shown = wide;
  // The 11 characters are the attribute with its leading space. With row 7 visible the grid would
  // need 2000 * 5001 = 10,002,000 cells, just past the limit.
  shown.replace(shown.find(" hidden=\"1\""), 11, "");
  auto refused = read(shown);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail, "sheet expands past 10000000 cells");
}

TEST(Worksheet, HiddenRows) {
  // Both "1" and "true" hide a row, and "0" does not. Row 3 is marked twice but counted once, and
  // row 4 counts although it has no cells, which makes two hidden rows.
  auto s = read("<row r=\"1\">" + cell("A1", "a") + "</row><row r=\"3\" hidden=\"1\">" +
                cell("A3", "x") + "</row><row r=\"4\" hidden=\"true\"/><row r=\"5\" hidden=\"0\">" +
                cell("A5", "e") + "</row><row r=\"3\" hidden=\"1\"/>");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->grid, (Grid{{"a"}, {"e"}}));
  EXPECT_EQ(s->hidden_rows, 2u);
}

TEST(Worksheet, MillionEmptyStyledRowsStoreNothing) {
  std::string rows;
  // A row element takes about 40 characters, so this holds the whole text without repeated growth.
  rows.reserve(40'000'000);
  for (int r = 1; r <= 1'000'000; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\" s=\"1\" customFormat=\"1\"/>";
  }
  // Row 1000001 is still inside the sheet limit of 1,048,576 rows. It is the only row with a
  // value, so it becomes the first and only grid row.
  auto s = read(rows + "<row r=\"1000001\">" + cell("A1000001", "last") + "</row>");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->grid, (Grid{{"last"}}));
}

}  // namespace
}  // namespace lorvex::parser::xlsx
