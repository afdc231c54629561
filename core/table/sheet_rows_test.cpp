// Extraction of tables from Markdown (joins of chunked sheets, names, captions, column names,
// summary rows), the row-tuple JSON, and one run from Markdown to an exact query result.
#include "core/table/sheet_rows.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/table/query_execution.h"
#include "core/table/query_reader.h"

namespace lorvex::table {
namespace {

using Strings = std::vector<std::string>;

Strings first_cells(const ExtractedTable& t) {
  Strings out;
  for (const auto& r : t.rows) out.push_back(r.cells.empty() ? "" : r.cells[0]);
  return out;
}

// A sheet chunk as the spreadsheet reader writes it: heading, header row and rows first..last.
std::string sheet_chunk(std::string_view sheet, int first, int last,
                        std::string_view header = "| 编号 | 金额 |") {
  // `last` is inclusive, and the heading takes the row-range form that the join logic parses.
  std::string s = "### " + std::string(sheet) + " (第 " + std::to_string(first) + "-" +
                  std::to_string(last) + " 行)\n\n" + std::string(header) + "\n| --- | --- |\n";
  // The second cell is ten times the row number, so a row's content shows where it came from: row
  // 250 holds 2500.
  for (int i = first; i <= last; ++i)
    s += "| " + std::to_string(i) + " | " + std::to_string(i * 10) + " |\n";
  // The blank line sets the chunk's table apart from the heading of the next chunk.
  return s + "\n";
}

// The cases fail at different stages: no pipe block at all, too few lines, rows that are read but
// dropped as empty, and a second line that is not a separator.
TEST(SheetRows, TextsWithoutTables) {
  EXPECT_TRUE(extract_sheet_rows("").empty());
  EXPECT_TRUE(extract_sheet_rows("# Title\n\nJust prose, no pipes.\n").empty());
  EXPECT_TRUE(extract_sheet_rows("| a | b |\n| --- | --- |\n").empty());  // no data rows
  EXPECT_TRUE(extract_sheet_rows("| a | b |\n|---|---|\n|  |  |\n| | |\n").empty());  // all empty
  EXPECT_TRUE(extract_sheet_rows("| a | b |\n| c | d |\n| e | f |\n").empty());  // no separator
}

// The four header cells fix the width at 4. Of the four data rows, one is too long, one is blank,
// one is too short and one holds only a dash; the blank one alone disappears.
TEST(SheetRows, RowsAreSizedNumberedAndNamed) {
  auto tables = extract_sheet_rows(
      "| a |  | a | a |\n|---|---|---|---|\n| 1 | 2 | 3 | 4 | 5 |\n|  |  |  |  |\n| 6 |\n| - |\n");
  ASSERT_EQ(tables.size(), 1u);
  const auto& t = tables[0];
  EXPECT_EQ(t.columns, (Strings{"a", "列2", "a#2", "a#3"}));
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[0].cells, (Strings{"1", "2", "3", "4"}));  // the extra cell is dropped
  EXPECT_EQ(t.rows[1].cells, (Strings{"6", "", "", ""}));     // padded
  EXPECT_EQ(t.rows[1].row_number, 2u);                        // the empty row left no gap
  EXPECT_EQ(t.rows[2].cells, (Strings{"", "", "", ""}));      // "-" kept the row, then emptied
  EXPECT_EQ(t.rows[2].row_number, 3u);
  // With no heading above the table, name and path are both empty.
  EXPECT_EQ(t.name, "");
  EXPECT_EQ(t.heading_path, "");
  EXPECT_EQ(t.ordinal, 0u);

  auto suffixed = extract_sheet_rows("| a | a | a#2 |\n|---|---|---|\n| 1 | 2 | 3 |\n");
  ASSERT_EQ(suffixed.size(), 1u);
  EXPECT_EQ(suffixed[0].columns, (Strings{"a", "a#2", "a#2"}));
}

// Each chunk heading replaces the one before on the heading stack, and the ranges link up as 100
// to 101 and 200 to 201, so three blocks give one table of 250 rows.
TEST(SheetRows, JoinsChunkedSheet) {
  std::string text = "## Sheet: Sales\n\n" + sheet_chunk("Sales", 1, 100) +
                     sheet_chunk("Sales", 101, 200) + sheet_chunk("Sales", 201, 250);
  auto tables = extract_sheet_rows(text);
  ASSERT_EQ(tables.size(), 1u);
  const auto& t = tables[0];
  EXPECT_EQ(t.name, "Sales");
  // The path stays that of the first chunk, range included, while the name has the range removed.
  EXPECT_EQ(t.heading_path, "Sheet: Sales > Sales (第 1-100 行)");
  ASSERT_EQ(t.rows.size(), 250u);
  EXPECT_EQ(t.rows.front().row_number, 1u);
  EXPECT_EQ(t.rows.back().row_number, 250u);
  EXPECT_EQ(t.rows.back().cells, (Strings{"250", "2500"}));
  // The span starts at the first header row, not at the heading, and runs to the end of the last
  // chunk's last row, its newline included.
  EXPECT_EQ(t.start_byte, text.find("| 编号"));
  EXPECT_EQ(t.end_byte, text.rfind("| 250 | 2500 |\n") + std::string("| 250 | 2500 |\n").size());
  EXPECT_EQ(t.profile.row_count, 250u);
  EXPECT_EQ(t.column_types[1], (ColumnType{ColumnKind::Number, false, 0}));
}

// Each text holds two pipe tables with data rows, so a count of 1 means they were joined and 2
// means they were kept apart.
TEST(SheetRows, WhenBlocksJoinOrSplit) {
  // The two tables differ in one header name only, which is enough to keep them from joining.
  const std::string table = "| x | y |\n| - | - |\n| 1 | 2 |\n";
  const std::string other = "| x | z |\n| - | - |\n| 3 | 4 |\n";
  struct Case {
    const char* label;
    std::string text;
    std::size_t tables;
  };
  // The sheet cases break one link each: 102 or 100 where 101 is due, another sheet name, or an
  // extra blank in the header row. In the others, level 3 under level 2 joins, a second level 2
  // heading does not, and a table without a heading above it is ended by any heading.
  const Case cases[] = {
      {"gap in the row numbers",
       "## Sheet: S\n\n" + sheet_chunk("S", 1, 100) + sheet_chunk("S", 102, 200), 2},
      {"overlapping row numbers",
       "## Sheet: S\n\n" + sheet_chunk("S", 1, 100) + sheet_chunk("S", 100, 200), 2},
      {"different base", "## Sheet: S\n\n" + sheet_chunk("S", 1, 100) + sheet_chunk("T", 101, 200),
       2},
      {"different header row",
       "## Sheet: S\n\n" + sheet_chunk("S", 1, 100) +
           sheet_chunk("S", 101, 200, "| 编号 | 金额  |"),
       2},
      {"blank lines only", table + "\n\n" + table, 1},
      {"a paragraph between", table + "\nSome words.\n\n" + table, 2},
      {"different header", table + "\n" + other, 2},
      {"deeper heading between", "## A\n\n" + table + "\n### A.1\n\n" + table, 1},
      {"second level-2 heading", "## A\n\n" + table + "\n## B\n\n" + table, 2},
      {"heading between tables without a heading above", table + "\n## B\n\n" + table, 2},
      {"a pipe block that is no table between", table + "\n| p | q |\n| r | s |\n\n" + table, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_sheet_rows(c.text).size(), c.tables) << c.label;
  }
}

// A text that is not accepted as a caption must leave the caption empty without costing the table,
// so each case still expects exactly one table.
TEST(SheetRows, Captions) {
  const std::string table = "| x |\n| - |\n| 1 |\n";
  struct Case {
    std::string text;
    std::string caption;
  };
  // Covers a caption directly above the table and one across a blank line with blanks to trim.
  // Then come the refusals: a line break inside, a heading in between, and missing asterisks. With
  // nothing between the marks the text is just the 18 bytes of the marks, which passes the length
  // test and yields an empty caption.
  const Case cases[] = {
      {"**表格标题: 月度销售**\n" + table, "月度销售"},
      {"**表格标题:  月度销售 **\n\n" + table, "月度销售"},
      {"**表格标题: 月度\n销售**\n" + table, ""},
      {"**表格标题: 月度销售**\n\n### 月度 (第 1-100 行)\n\n" + table, ""},
      {"**表格标题: **\n" + table, ""},  // nothing between the marks
      {"表格标题: 月度销售\n\n" + table, ""},
  };
  for (const auto& c : cases) {
    auto tables = extract_sheet_rows(c.text);
    ASSERT_EQ(tables.size(), 1u) << c.text;
    EXPECT_EQ(tables[0].caption, c.caption) << c.text;
  }
}

// The second row is recognised by its second cell because the first is blank; the others are
// judged by their first cell.
TEST(SheetRows, SummaryRows) {
  auto tables = extract_sheet_rows(
      "| 名称 | 类别 | 金额 |\n|---|---|---|\n"
      "| A | x | 1 |\n"
      "|  | 合计 | 1 |\n"
      "| Grand Total | | 1 |\n"
      "| 合 计 | | 1 |\n"
      "| SUBTOTAL | | 1 |\n"
      "| Total: | | 1 |\n"
      "| 合计金额 | | 1 |\n"
      "| \u3000累计\u3000 | | 1 |\n");
  ASSERT_EQ(tables.size(), 1u);
  std::vector<bool> flags;
  for (const auto& r : tables[0].rows) flags.push_back(r.summary);
  // "Total:" and "合计金额" stay data rows, since the label must equal a summary word as a whole.
  // Spaces inside "合 计" and ideographic spaces around "累计" are ignored.
  EXPECT_EQ(flags, (std::vector<bool>{false, true, true, true, true, false, false, true}));
  // The profile counts data rows and summary rows separately: 3 and 5 make up the 8 rows.
  EXPECT_EQ(tables[0].profile.row_count, 3u);
  EXPECT_EQ(tables[0].profile.summary_row_count, 5u);

  // One column: an empty first cell never makes a summary row (such a row is empty anyway).
  auto single = extract_sheet_rows("| 合计 |\n|---|\n| 合计 |\n| 5 |\n");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_TRUE(single[0].rows[0].summary);
  EXPECT_FALSE(single[0].rows[1].summary);
}

// Each level 2 heading replaces the previous one under "Report", so every path holds just the
// table's own section.
TEST(SheetRows, NamesAndOrdinals) {
  auto tables = extract_sheet_rows(
      "# Report\n\n## Sheet: 销售\n\n| a |\n|---|\n| 1 |\n\n## Sheet: 空\n\n| b |\n|---|\n| |\n\n"
      "## 附录 *注*\n\n| c |\n|---|\n| 2 |\n");
  ASSERT_EQ(tables.size(), 2u);  // the empty sheet gets no ordinal
  // The sheet prefix is gone from the name but kept in the path.
  EXPECT_EQ(tables[0].name, "销售");
  EXPECT_EQ(tables[0].heading_path, "Report > Sheet: 销售");
  EXPECT_EQ(tables[0].ordinal, 0u);
  // The emphasis marks in the heading do not reach the name or the path.
  EXPECT_EQ(tables[1].name, "附录 注");
  EXPECT_EQ(tables[1].heading_path, "Report > 附录 注");
  EXPECT_EQ(tables[1].ordinal, 1u);
}

// The rows cover a quote and a newline that need escaping, an empty cell, a summary flag and a row
// without cells; all must come back unchanged.
TEST(SheetRows, RowTupleJson) {
  std::vector<SheetRow> rows = {
      {{"a", "\"q\"\n"}, 1, false}, {{"合计", ""}, 2, true}, {{}, 3, false}};
  std::string json = encode_row_tuples(rows);
  EXPECT_EQ(json, "[[1,0,[\"a\",\"\\\"q\\\"\\n\"]],[2,1,[\"合计\",\"\"]],[3,0,[]]]");
  auto back = decode_row_tuples(nlohmann::json::parse(json));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0].cells, rows[0].cells);
  EXPECT_TRUE((*back)[1].summary);
  EXPECT_EQ((*back)[2].row_number, 3u);
  EXPECT_TRUE((*back)[2].cells.empty());

  // Each entry breaks one rule: a row number below 0, one past the 32-bit maximum or written as
  // 1.0; a flag of 2 or true; a cell that is no string; null for the cells; two or four elements
  // instead of three; an outer value that is no array. The entry ending in "x" starts with a valid
  // row, which must not be returned by itself.
  const char* malformed[] = {
      R"([[-1,0,[]]])",   R"([[4294967296,0,[]]])", R"([[1,2,[]]])",
      R"([[1,true,[]]])", R"([[1,0,[5]]])",         R"([[1,0]])",
      R"([[1,0,[],1]])",  R"([[1.0,0,[]]])",        R"([[1,0,["a"]],"x"])",
      R"({"a":1})",       R"([[1,0,null]])",
  };
  for (const char* m : malformed) EXPECT_FALSE(decode_row_tuples(nlohmann::json::parse(m))) << m;
  // The largest 32-bit value is still accepted, and so is row number 0, although extraction
  // numbers rows from 1.
  auto edge = decode_row_tuples(nlohmann::json::parse(R"([[4294967295,1,[]],[0,0,["x"]]])"));
  ASSERT_TRUE(edge);
  EXPECT_EQ((*edge)[0].row_number, 4294967295u);
}

// From the Markdown a spreadsheet reader writes to an exact, stored-and-reloaded query result.
TEST(SheetRows, MarkdownToExactResult) {
  // The header repeats a name, and the cells mix date styles, a currency sign, thousands
  // separators, a negative in parentheses, percentages and placeholders for missing values. The
  // last row is a total that must stay out of the sums.
  std::string text =
      "## Sheet: 销售明细\n\n**表格标题: 2024年**\n"
      "| 日期 | 区域 | 金额 | 金额 | 占比 |\n| --- | --- | --- | --- | --- |\n"
      "| 2024/1/5 | 华东 | $1,200.50 | 1 | 10% |\n"
      "| 2024-01-06 | 华北 | N/A | 2 | 12.5% |\n"
      "| 2024-01-07 | 华东 | (300) | 3 | — |\n"
      "| | 合计 | 900.50 | 6 | |\n";
  auto tables = extract_sheet_rows(text);
  ASSERT_EQ(tables.size(), 1u);
  const ExtractedTable& t = tables[0];
  // The first of the equal names stays bare, so the query's "金额" means the third column and not
  // the fourth.
  EXPECT_EQ(t.columns, (Strings{"日期", "区域", "金额", "金额#2", "占比"}));
  EXPECT_EQ(t.caption, "2024年");

  // Store and reload the rows the way the retrieval side does.
  auto rows = decode_row_tuples(nlohmann::json::parse(encode_row_tuples(t.rows)));
  ASSERT_TRUE(rows);
  // The fields are filled by position. The rows are the reloaded ones, so the result also depends
  // on the JSON round trip.
  QueryTable table{"T1",           t.name, t.caption,           t.columns,
                   t.column_types, *rows,  t.profile.row_count, t.profile.summary_row_count};
  auto query = read_query_plan(
      R"q({"queries":[{"table":"T1","groupBy":["区域"],"aggregates":[{"fn":"sum","column":"金额"},
      {"fn":"avg","column":"占比"}],"orderBy":[{"key":"sum(金额)","desc":true}]}]})q");
  ASSERT_TRUE(query);
  auto result = execute_table_query((*query)[0], table);
  ASSERT_TRUE(result);
  // 华东 sums 1200.50 and -300 to 900.50 and averages only the 10, as its other share is a dash. 华北
  // has no amount, giving 0.00, and a share of 12.5. The descending sum puts 华东 first; the total
  // row is counted apart and not added.
  EXPECT_EQ(format_table_query_result(*result),
            "【表格计算结果】以下数值由程序对完整表格逐行精确计算得出。\n"
            "表：销售明细（2024年）；数据行 3 行（不含合计/小计行 1 行）。\n"
            "条件：无\n"
            "命中：3 行\n"
            "空值：金额 有 1 行为空，未计入求和。\n"
            "空值：占比 有 1 行为空，未计入平均。\n"
            "| 区域 | 求和(金额) | 平均(占比) |\n"
            "| --- | --- | --- |\n"
            "| 华东 | 900.50 | 10 |\n"
            "| 华北 | 0.00 | 12.5 |");
}

}  // namespace
}  // namespace lorvex::table

namespace lorvex::table {
namespace {

// Markdown assembled from table-like fragments at random (fixed seed): whatever the input, the
// extracted tables keep their invariants and survive storage and a query.
TEST(SheetRows, InvariantsOnArbitraryMarkdown) {
  // Chosen so that random sequences form headings with consecutive row ranges, captions, repeated
  // and blank header names, rows too short or too long, and pipes inside code, quotes and lists.
  // The bytes that are not valid UTF-8 exercise the replacement in encode_row_tuples.
  const std::vector<std::string> fragments = {
      "## Sheet: 销售\n",
      "### 销售 (第 1-2 行)\n",
      "### 销售 (第 3-4 行)\n",
      "# 标题\n",
      "\n",
      "**表格标题: 月度**\n",
      "| 金额 | 日期 | 名称 |\n",
      "| a | a |  |\n",
      "|---|---|---|\n",
      "| --- |\n",
      "| 1,234.5 | 2024/1/5 | 合计 |\n",
      "| (12) | 2024-01-05 10:00:00 | x |\n",
      "| N/A | — | 苹果 |\n",
      "|  |  |  |\n",
      "| 1 | 2 | 3 | 4 |\n",
      "| 12.5% |\n",
      "prose line\n",
      "```\n| in | code |\n```\n",
      "> | quoted |\n",
      "- | listed |\n",
      "|\n",
      "||\n",
      "| \xff\xfe | \xe4\xb8 |\n",
      "a | b\n",
      "| TRUE | false |\r\n",
      "| 9999999999999999999999999999 | 0.000000000000000000000000001 | 0 |\n",
  };
  // Must not be zero: the shifts and XORs below would then return zero forever. The fixed start
  // makes every run build the same texts.
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::size_t tables_seen = 0;
  for (int iteration = 0; iteration < 3000; ++iteration) {
    std::string text;
    // From 1 to 40 fragments per text.
    const int pieces = 1 + static_cast<int>(next() % 40);
    for (int p = 0; p < pieces; ++p) text += fragments[next() % fragments.size()];
    auto tables = extract_sheet_rows(text);
    std::uint64_t previous_start = 0;
    for (std::size_t t = 0; t < tables.size(); ++t) {
      const ExtractedTable& table = tables[t];
      // Prints the generated Markdown with any failure, since the iteration alone would not show
      // what was parsed.
      SCOPED_TRACE(text);
      ++tables_seen;
      ASSERT_EQ(table.ordinal, t);
      ASSERT_LT(table.start_byte, table.end_byte);
      ASSERT_LE(table.end_byte, text.size());
      // Tables come in the order they start, and no two share a header row.
      if (t > 0) ASSERT_GT(table.start_byte, previous_start);
      previous_start = table.start_byte;
      ASSERT_EQ(table.column_types.size(), table.columns.size());
      ASSERT_EQ(table.profile.columns.size(), table.columns.size());
      ASSERT_FALSE(table.rows.empty());
      // Every kept row is counted exactly once, either as data or as summary.
      ASSERT_EQ(table.profile.row_count + table.profile.summary_row_count, table.rows.size());
      for (std::size_t r = 0; r < table.rows.size(); ++r) {
        ASSERT_EQ(table.rows[r].cells.size(), table.columns.size());
        // Row numbers run from 1 without gaps, even where blank rows were dropped or blocks were
        // joined.
        ASSERT_EQ(table.rows[r].row_number, r + 1);
      }
      // The parser throws on invalid JSON text, so this also checks that the encoder's output is
      // well formed for odd bytes.
      auto stored = decode_row_tuples(nlohmann::json::parse(encode_row_tuples(table.rows)));
      ASSERT_TRUE(stored);
      QueryTable q{"T1",
                   table.name,
                   table.caption,
                   table.columns,
                   table.column_types,
                   *stored,
                   table.profile.row_count,
                   table.profile.summary_row_count};
      // A count without column or condition has to match every data row and no summary row, which
      // ties the query engine to the profile's count.
      TableQuery count;
      count.table = "T1";
      count.aggregates = {{AggregateFn::Count, std::nullopt}};
      auto result = execute_table_query(count, q);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->matched_rows, table.profile.row_count);
    }
  }
  // Guards against the loop passing without checking anything, which would happen if the fragments
  // stopped forming tables.
  EXPECT_GT(tables_seen, 400u);  // the fragments do make tables
}

}  // namespace
}  // namespace lorvex::table
