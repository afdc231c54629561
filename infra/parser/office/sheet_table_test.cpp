// Sheet table shaping and pipe-table rendering.
#include "infra/parser/office/sheet_table.h"

#include <gtest/gtest.h>

namespace lorvex::parser::office {
namespace {

// Feeds small literal tables to the shaping, column-dropping and rendering functions and compares
// whole results. The inputs sit on either side of each rule, so a changed condition shows up as a
// cell that moved, merged or vanished.
TEST(SheetTable, TitleRow) {
  auto shaped =
      shape_sheet_table({{"Sales report", "", ""}, {"Region", "Q1", "Q2"}, {"East", "10", "12"}});
  EXPECT_EQ(shaped.title, "Sales report");
  EXPECT_EQ(shaped.rows, (Table{{"Region", "Q1", "Q2"}, {"East", "10", "12"}}));

  auto two = shape_sheet_table({{"Total", ""}, {"a", "b"}});
  EXPECT_EQ(two.title, "Total");
  EXPECT_EQ(two.rows, (Table{{"a", "b"}}));

  auto narrow = shape_sheet_table({{"Only"}, {"x"}});
  EXPECT_EQ(narrow.title, std::nullopt);
  EXPECT_EQ(narrow.rows.size(), 2u);
  EXPECT_EQ(shape_sheet_table({}).rows.size(), 0u);
}

TEST(SheetTable, TwoRowHeaderMerge) {
  // The first row has three filled cells and a gap, the second has four and none numeric, so they
  // merge. "2023" carries over the blank after it, and "Region" stands alone because nothing is
  // below it.
  auto merged = shape_sheet_table({{"Region", "2023", "", "2024", ""},
                                   {"", "Q1", "Q2", "Q1", "Q2"},
                                   {"East", "1", "2", "3", "4"}});
  EXPECT_EQ(merged.title, std::nullopt);
  EXPECT_EQ(merged.rows, (Table{{"Region", "2023_Q1", "2023_Q2", "2024_Q1", "2024_Q2"},
                                {"East", "1", "2", "3", "4"}}));

  // Equal texts collapse to one, while the blank between them takes "Name" from its left and gives
  // "Name_Unit".
  auto same = shape_sheet_table({{"Name", "", "x"}, {"Name", "Unit", "x"}, {"a", "b", "c"}});
  EXPECT_EQ(same.rows.front(), (TableRow{"Name", "Name_Unit", "x"}));

  auto group_empty = shape_sheet_table({{"", "A", "B"}, {"Unit", "a", "b"}, {"x", "y", "z"}});
  EXPECT_EQ(group_empty.rows.front(), (TableRow{"Unit", "A_a", "B_b"}));

  // Second row two-thirds numeric: data, not a header.
  Table numeric = {{"k", "", "m", ""}, {"", "1", "2", "x"}, {"a", "b", "c", "d"}};
  // The other merge conditions hold here (a gap above, three filled cells against two), so the
  // numeric share alone prevents the merge.
  EXPECT_EQ(shape_sheet_table(numeric).rows, numeric);
  // First row without empty cells, and two rows only: never merged.
  Table full = {{"a", "b"}, {"c", "d"}, {"e", "f"}};
  EXPECT_EQ(shape_sheet_table(full).rows, full);
}

TEST(SheetTable, DropEmptyColumns) {
  EXPECT_EQ(drop_empty_columns({{"a", "", "b"}, {"c", " ", "d"}}), (Table{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(drop_empty_columns({{"a", "", "b"}}), (Table{{"a", "", "b"}}));
  // The second column is blank in one row and missing in the other; both count as empty.
  EXPECT_EQ(drop_empty_columns({{"a", ""}, {"c"}}), (Table{{"a"}, {"c"}}));
  EXPECT_EQ(drop_empty_columns({{" a ", "b"}, {"c", "d"}}), (Table{{" a ", "b"}, {"c", "d"}}));
}

TEST(SheetTable, Render) {
  EXPECT_EQ(render_markdown_table({{"A", "B"}}), "| A | B |\n| --- | --- |");
  EXPECT_EQ(render_markdown_table({{"a", "b"}, {"c"}}), "| a | b |\n| --- | --- |\n| c |  |");
  EXPECT_EQ(render_markdown_table({{"a|b"}}), "| a\\|b |\n| --- |");
  EXPECT_EQ(render_markdown_table({{"line\nbreak"}}), "| line\nbreak |\n| --- |");
  EXPECT_EQ(render_markdown_table({}), "");
  // Rows without cells give width 0, so not even a separator line is written.
  EXPECT_EQ(render_markdown_table({{}, {}}), "");
}

}  // namespace
}  // namespace lorvex::parser::office
