// Column typing, canonical cells and the profile JSON over small tables.
#include "core/table/column_profile.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lorvex::table {
namespace {

// Builds a table with one cell per row and numbers the rows from 1. The indexes in `summary_rows`
// count from 0, so `{2, 3}` marks the third and fourth cells as summary rows.
std::vector<SheetRow> one_column(std::initializer_list<std::string_view> cells,
                                 std::initializer_list<std::size_t> summary_rows = {}) {
  std::vector<SheetRow> rows;
  std::uint32_t n = 0;
  for (auto c : cells) {
    SheetRow row{{std::string(c)}, ++n, false};
    // `n` was already incremented when the row was built, so `n - 1` is this cell's zero-based
    // index. The `|=` keeps an earlier match when later indexes in the list differ.
    for (auto s : summary_rows) row.summary |= (s == n - 1);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Takes the first cell of each row, so every row passed in must hold at least one cell.
std::vector<std::string> cells_of(const std::vector<SheetRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.cells[0]);
  return out;
}

// Runs each table through deciding, normalising and profiling, in that order. Types have to come
// from the raw cells: once "10%" has been rewritten to "10", the percent sign that sets the flag
// is gone.
TEST(ColumnProfile, DecidesKindNormalisesAndProfiles) {
  struct Case {
    const char* label;
    std::vector<SheetRow> rows;
    ColumnType type;
    // Expected cells after normalisation. A number keeps its own fraction digits here: "1.5" stays
    // "1.5" in a column of scale 2.
    std::vector<std::string> cells;
    // Expected extremes, padded to the column's scale for numbers. With "1.5", "2.25" and "3" the
    // scale is 2, so they read "1.50" and "3.00". They stay empty for text, bool and empty
    // columns.
    std::string min, max;
  };
  // In the accounting case the scale comes from the digits as written: "(1,234.00)" gives 2
  // although its cell becomes "-1234", hence a minimum of "-1234.00".
  const std::vector<Case> cases = {
      {"scale from the widest fraction",
       one_column({"1.5", "2.25", "3"}),
       {ColumnKind::Number, false, 2},
       {"1.5", "2.25", "3"},
       "1.50",
       "3.00"},
      {"percentages",
       one_column({"10%", "12.5%"}),
       {ColumnKind::Number, true, 1},
       {"10", "12.5"},
       "10.0",
       "12.5"},
      {"currencies and separators",
       one_column({"$1,200", "\u00a5300"}),
       {ColumnKind::Number, false, 0},
       {"1200", "300"},
       "300",
       "1200"},
      {"mixed percent flags are text",
       one_column({"10%", "12"}),
       {ColumnKind::Text, false, 0},
       {"10%", "12"},
       "",
       ""},
      {"booleans",
       one_column({"TRUE", "false", "True"}),
       {ColumnKind::Bool, false, 0},
       {"TRUE", "FALSE", "TRUE"},
       "",
       ""},
      {"dates",
       one_column({"2024/1/5", "2024-02-01"}),
       {ColumnKind::Date, false, 0},
       {"2024-01-05", "2024-02-01"},
       "2024-01-05",
       "2024-02-01"},
      {"date against date-time",
       one_column({"2024-01-05", "2024-01-05 08:00:00"}),
       {ColumnKind::Date, false, 0},
       {"2024-01-05", "2024-01-05 08:00:00"},
       "2024-01-05",
       "2024-01-05 08:00:00"},
      {"only empty literals",
       one_column({"N/A", "-", "\u2014", ""}),
       {ColumnKind::Empty, false, 0},
       {"", "", "", ""},
       "",
       ""},
      {"numbers before dates",
       one_column({"2024", "2025"}),
       {ColumnKind::Number, false, 0},
       {"2024", "2025"},
       "2024",
       "2025"},
      {"zero and one are numbers",
       one_column({"0", "1"}),
       {ColumnKind::Number, false, 0},
       {"0", "1"},
       "0",
       "1"},
      {"summary rows neither vote nor count",
       one_column({"5", "7", "1,234", "\u2014"}, {2, 3}),
       {ColumnKind::Number, false, 0},
       {"5", "7", "1234", ""},
       "5",
       "7"},
      {"summary row that does not read keeps its text",
       one_column({"5", "total?"}, {1}),
       {ColumnKind::Number, false, 0},
       {"5", "total?"},
       "5",
       "5"},
      {"accounting negatives",
       one_column({"(1,234.00)", "12"}),
       {ColumnKind::Number, false, 2},
       {"-1234", "12"},
       "-1234.00",
       "12.00"},
  };
  // Each case is copied because normalisation rewrites the rows in place and the table of cases is
  // const.
  for (auto c : cases) {
    SCOPED_TRACE(c.label);
    auto types = decide_column_types(c.rows, 1);
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0], c.type);
    normalize_table_cells(c.rows, types);
    EXPECT_EQ(cells_of(c.rows), c.cells);
    std::vector<std::string> names = {"列"};
    auto profile = build_table_profile("t", "", "", names, types, c.rows);
    ASSERT_EQ(profile.columns.size(), 1u);
    EXPECT_EQ(profile.columns[0].min, c.min);
    EXPECT_EQ(profile.columns[0].max, c.max);
    // Summary rows belong to neither side of this sum. With "5", "7" and two summary rows, both
    // sides are 2, and the summary dash is not counted as a null.
    EXPECT_EQ(profile.columns[0].non_null + profile.columns[0].nulls, profile.row_count);
  }
}

TEST(ColumnProfile, EarliestOfEqualDateKeysWins) {
  // The first two cells denote the same midnight, and the earlier row's text is expected as the
  // minimum. Comparing plain bytes would pick the shorter "2024-03-01" instead, so this tells the
  // two orderings apart.
  auto rows = one_column({"2024-03-01 00:00:00", "2024-03-01", "2024-03-02", "2024-03-02"});
  auto types = decide_column_types(rows, 1);
  normalize_table_cells(rows, types);
  std::vector<std::string> names = {"d"};
  auto p = build_table_profile("", "", "", names, types, rows);
  EXPECT_EQ(p.columns[0].min, "2024-03-01 00:00:00");
  EXPECT_EQ(p.columns[0].max, "2024-03-02");
}

TEST(ColumnProfile, CountsDistinctTextsWithCapsAndTopValues) {
  auto text_rows = [](std::size_t distinct) {
    std::vector<SheetRow> rows;
    for (std::size_t i = 0; i < distinct; ++i) {
      // The "v" prefix keeps the column text; bare digits would make it a number column, which has
      // no top values.
      rows.push_back(SheetRow{{"v" + std::to_string(i)}, static_cast<std::uint32_t>(i + 1)});
    }
    return rows;
  };
  struct Case {
    std::size_t distinct;
    std::uint64_t reported;
    bool capped;
    bool has_top;
  };
  // The sizes sit on both sides of the two limits: 50 and 51 for listing top values, 10000 and
  // 10001 for counting. 10500 also reports 10001, so a capped count means "more than 10000", not
  // an exact figure.
  for (auto c :
       {Case{50, 50, false, true}, Case{51, 51, false, false}, Case{10000, 10000, false, false},
        Case{10001, 10001, true, false}, Case{10500, 10001, true, false}}) {
    auto rows = text_rows(c.distinct);
    auto types = decide_column_types(rows, 1);
    ASSERT_EQ(types[0].kind, ColumnKind::Text);
    std::vector<std::string> names = {"n"};
    auto p = build_table_profile("", "", "", names, types, rows);
    EXPECT_EQ(p.columns[0].distinct, c.reported) << c.distinct;
    EXPECT_EQ(p.columns[0].distinct_capped, c.capped) << c.distinct;
    EXPECT_EQ(p.columns[0].top_values.has_value(), c.has_top) << c.distinct;
    // All 50 texts occur once, yet the list is cut to 8 entries.
    if (c.has_top) EXPECT_EQ(p.columns[0].top_values->size(), kProfileTopValueCount);
  }
}

TEST(ColumnProfile, TopValuesOrderByCountThenBytes) {
  // The letters make the whole column text, so "9" and "10" are compared as strings.
  auto rows = one_column({"a", "B", "9", "10", "a", "B", "x", "x", "x", "\u4e2d"});
  auto types = decide_column_types(rows, 1);
  ASSERT_EQ(types[0].kind, ColumnKind::Text);
  std::vector<std::string> names = {"n"};
  auto p = build_table_profile("", "", "", names, types, rows);
  using Top = std::vector<std::pair<std::string, std::uint64_t>>;
  // Ties follow byte order: "B" (0x42) precedes "a" (0x61), "10" precedes "9", and the Chinese
  // character, whose UTF-8 form starts with 0xE4, comes last. Six distinct texts stay below the
  // limit of 8, so none is dropped.
  EXPECT_EQ(*p.columns[0].top_values,
            (Top{{"x", 3}, {"B", 2}, {"a", 2}, {"10", 1}, {"9", 1}, {"\u4e2d", 1}}));
}

TEST(ColumnProfile, WritesProfileJsonWithExactKeys) {
  // One column for each kind. The third row is a summary, so its "1.5" leaves the number column at
  // one non-null and one null.
  std::vector<SheetRow> rows = {
      {{"\u534e\u4e1c", "1.5", "TRUE", "2024/1/5", ""}, 1, false},
      {{"\u534e\u5317", "", "false", "2024-01-06", "N/A"}, 2, false},
      {{"\u5408\u8ba1", "1.5", "", "", ""}, 3, true},
  };
  auto types = decide_column_types(rows, 5);
  normalize_table_cells(rows, types);
  std::vector<std::string> names = {"\u533a\u57df", "\u91d1\u989d", "ok", "\u65e5\u671f", "x"};
  auto profile =
      build_table_profile("Sales", "Q1 \"\u6708\u5ea6\"", "Sheet: Sales", names, types, rows);
  // Comparing the raw string pins the key order, the escaped quotes in the caption and the keys
  // each kind leaves out; a parsed `nlohmann::json` object would lose the order.
  EXPECT_EQ(table_profile_json(profile),
            "{\"name\":\"Sales\",\"caption\":\"Q1 \\\"\u6708\u5ea6\\\"\",\"headingPath\":"
            "\"Sheet: Sales\",\"rowCount\":2,\"summaryRowCount\":1,\"columns\":["
            "{\"name\":\"\u533a\u57df\",\"type\":\"text\",\"nonNull\":2,\"nulls\":0,\"distinct\":2,"
            "\"top\":[[\"\u534e\u4e1c\",1],[\"\u534e\u5317\",1]]},"
            "{\"name\":\"\u91d1\u989d\",\"type\":\"number\",\"percent\":false,\"scale\":1,"
            "\"nonNull\":1,\"nulls\":1,\"min\":\"1.5\",\"max\":\"1.5\"},"
            "{\"name\":\"ok\",\"type\":\"bool\",\"nonNull\":2,\"nulls\":0},"
            "{\"name\":\"\u65e5\u671f\",\"type\":\"date\",\"nonNull\":2,\"nulls\":0,"
            "\"min\":\"2024-01-05\",\"max\":\"2024-01-06\"},"
            "{\"name\":\"x\",\"type\":\"empty\",\"nonNull\":0,\"nulls\":2}]}");
}

TEST(ColumnProfile, CappedTextColumnWritesDistinctCapped) {
  std::vector<SheetRow> rows;
  // 10001 different texts, one past the cap. All rows share the number 1, and the checks below do
  // not depend on it.
  for (int i = 0; i < 10001; ++i) rows.push_back(SheetRow{{"t" + std::to_string(i)}, 1});
  auto types = decide_column_types(rows, 1);
  std::vector<std::string> names = {"n"};
  // Parsing is enough here because only single keys are checked, not their order.
  auto json = nlohmann::json::parse(
      table_profile_json(build_table_profile("", "", "", names, types, rows)));
  const auto& col = json["columns"][0];
  EXPECT_EQ(col["distinct"], 10001);
  EXPECT_EQ(col["distinctCapped"], true);
  // The key must be absent altogether, not present as null or an empty list.
  EXPECT_FALSE(col.contains("top"));
}

}  // namespace
}  // namespace lorvex::table
