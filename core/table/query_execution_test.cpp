// Exact execution of table queries over small tables: every filter kind, grouping, each
// aggregate, ordering with tie-breaks, listing, limits and overflow.
#include "core/table/query_execution.h"

#include <gtest/gtest.h>

#include "core/table/query_reader.h"
#include "core/testing/table_fixture.h"

namespace lorvex::table {
namespace {

using testing::make_table;
using testing::RawRow;

// 销售明细 (alias T1): six data rows and one 合计 row; dates in two forms, upper- and lower-case
// customers, an empty 金额, an empty-literal percentage, a missing date.
const QueryTable& sales() {
  // Built on the first call and then shared by reference, so no test may change it. Expected lists
  // elsewhere name these rows by position, 1 to 6 for data and 7 for the 合计 row. Inserting or
  // reordering a row therefore shifts the expected results of many tests.
  static const QueryTable table =
      make_table("T1", "销售明细", "", {"日期", "区域", "客户", "金额", "占比", "已付"},
                 {
                     {{"2024-03-01", "华东", "Apple", "100", "10%", "TRUE"}},
                     {{"2024-03-01 18:30:00", "华东", "apple", "250.5", "12.5%", "false"}},
                     {{"2024/3/2", "华北", "APPLE", "99.99", "5%", "TRUE"}},
                     {{"2024-03-01 23:00:00", "华北", "Banana", "", "-", ""}},
                     {{"2024-02-28", "华南", "Cherry", "1,000", "20%", "FALSE"}},
                     {{"", "华南", "苹果", "-50", "0%", "True"}},
                     {{"合计", "", "", "1,400.49", "", ""}, true},
                 });
  return table;
}

// Sends a query through the real JSON reader and then through execution, so the tests exercise
// field names and operators as callers write them. The reader maps fields without calling
// validate_table_query, which is why a query such as limit 0 still gets as far as
// execute_table_query and reports its error from there.
std::expected<TableQueryResult, TableQueryError> run(std::string_view json,
                                                     const QueryTable& table = sales()) {
  auto query = read_table_query_text(json);
  EXPECT_TRUE(query.has_value()) << json;
  // The check above only records a failure and lets the function go on, so this return is needed
  // to keep the empty optional from being dereferenced.
  if (!query) return std::unexpected(TableQueryError::TABLE_QUERY_PARSE);
  return execute_table_query(*query, table);
}

// Row numbers listed by a filter query, or the error code.
std::string listed_rows(std::string_view filters, bool include_summary = false) {
  // The filters arrive as a finished JSON array and are pasted in unchanged. A limit of 50 is well
  // above the seven fixture rows, so the list is never cut and shows every match. Both branches of
  // the last operand supply the closing brace.
  std::string json = std::string(R"({"table":"T1","limit":50,"filters":)") + std::string(filters) +
                     (include_summary ? R"(,"includeSummaryRows":true})" : "}");
  auto r = run(json);
  // Returning the error code as text lets one expected string per case stand for either a row list
  // or a failure. An empty string means the query succeeded and matched nothing.
  if (!r) return std::string(table_query_error_code(r.error()));
  std::string out;
  // With no grouping and no aggregates the query is a listing, whose first cell is the row number.
  for (const auto& row : r->rows) out += (out.empty() ? "" : ",") + row[0];
  return out;
}

// Pins the column types on which the expectations of the later tests rest. The last member follows
// the longest fraction in the column: 99.99 gives 2 for 金额, and 12.5% gives 1 for 占比. Empty cells
// and the "-" literal do not turn a number column into text.
TEST(QueryExecution, FixtureColumnTypes) {
  const auto& t = sales().column_types;
  EXPECT_EQ(t[0], (ColumnType{ColumnKind::Date, false, 0}));
  EXPECT_EQ(t[1], (ColumnType{ColumnKind::Text, false, 0}));
  EXPECT_EQ(t[3], (ColumnType{ColumnKind::Number, false, 2}));
  EXPECT_EQ(t[4], (ColumnType{ColumnKind::Number, true, 1}));
  EXPECT_EQ(t[5], (ColumnType{ColumnKind::Bool, false, 0}));
}

TEST(QueryExecution, FiltersByColumnKind) {
  struct Case {
    std::string filters;
    std::string rows;
  };
  // An empty cell passes "ne" and "is_null" but no ordering comparison: row 4 has no 金额, so it is
  // listed for "ne 100" and missing from "lt 99.99". "between" includes both ends, so -50 to 100
  // keeps rows 6, 3 and 1, and reversed ends match nothing instead of being swapped. For dates,
  // "gt 2024-03-01" compares with the end of that day, so row 4 at 23:00 stays out and only row 3
  // passes, while "lt" compares with its start.
  const Case cases[] = {
      // Number columns: exact values, scale plays no part.
      {R"([{"column":"金额","op":"gte","value":"100"}])", "1,2,5"},
      {R"([{"column":"金额","op":"eq","value":"100.000"}])", "1"},
      {R"([{"column":"金额","op":"ne","value":"100"}])", "2,3,4,5,6"},
      {R"([{"column":"金额","op":"is_null"}])", "4"},
      {R"([{"column":"金额","op":"not_null"}])", "1,2,3,5,6"},
      {R"([{"column":"金额","op":"lt","value":"99.99"}])", "6"},
      {R"([{"column":"金额","op":"lte","value":"99.99"}])", "3,6"},
      {R"([{"column":"金额","op":"gt","value":"-50"}])", "1,2,3,5"},
      {R"([{"column":"金额","op":"between","values":["-50","100"]}])", "1,3,6"},
      {R"([{"column":"金额","op":"between","values":["100","-50"]}])", ""},
      {R"([{"column":"金额","op":"in","values":["100.00","1,000"]}])", "1,5"},
      {R"([{"column":"金额","op":"eq","value":"10%"}])", "TABLE_QUERY_BAD_VALUE"},
      {R"([{"column":"金额","op":"eq","value":"abc"}])", "TABLE_QUERY_BAD_VALUE"},
      {R"([{"column":"金额","op":"in","values":["1","x"]}])", "TABLE_QUERY_BAD_VALUE"},
      {R"([{"column":"金额","op":"contains","value":"1"}])", "TABLE_QUERY_TYPE_MISMATCH"},
      // Percent columns take operands with or without "%".
      {R"([{"column":"占比","op":"eq","value":"10%"}])", "1"},
      {R"([{"column":"占比","op":"eq","value":"10"}])", "1"},
      {R"([{"column":"占比","op":"lt","value":"5.0%"}])", "6"},
      // Date columns: a date covers its whole day.
      {R"([{"column":"日期","op":"eq","value":"2024-03-01"}])", "1,2,4"},
      {R"([{"column":"日期","op":"lt","value":"2024-03-01"}])", "5"},
      {R"([{"column":"日期","op":"lte","value":"2024-03-01"}])", "1,2,4,5"},
      {R"([{"column":"日期","op":"gt","value":"2024-03-01"}])", "3"},
      {R"([{"column":"日期","op":"gte","value":"2024/3/2"}])", "3"},
      {R"([{"column":"日期","op":"eq","value":"2024-03-01 18:30:00"}])", "2"},
      {R"([{"column":"日期","op":"ne","value":"2024-03-01"}])", "3,5,6"},
      {R"([{"column":"日期","op":"in","values":["2024-02-28","2024/3/2"]}])", "3,5"},
      {R"([{"column":"日期","op":"between","values":["2024-02-28","2024-03-01"]}])", "1,2,4,5"},
      {R"([{"column":"日期","op":"is_null"}])", "6"},
      {R"([{"column":"日期","op":"eq","value":"03/01/2024"}])", "TABLE_QUERY_BAD_VALUE"},
      {R"([{"column":"日期","op":"contains","value":"2024"}])", "TABLE_QUERY_TYPE_MISMATCH"},
      // Text columns: trimmed, case-blind for ASCII.
      {R"([{"column":"客户","op":"eq","value":" apple "}])", "1,2,3"},
      {R"([{"column":"客户","op":"contains","value":"pp"}])", "1,2,3"},
      {R"([{"column":"客户","op":"in","values":["banana","苹果"]}])", "4,6"},
      {R"([{"column":"客户","op":"ne","value":"APPLE"}])", "4,5,6"},
      {R"([{"column":"客户","op":"gt","value":"a"}])", "TABLE_QUERY_TYPE_MISMATCH"},
      {R"([{"column":"客户","op":"eq","value":"   "}])", "TABLE_QUERY_BAD_VALUE"},
      // Bool columns.
      {R"([{"column":"已付","op":"eq","value":"true"}])", "1,3,6"},
      {R"([{"column":"已付","op":"ne","value":"true"}])", "2,4,5"},
      {R"([{"column":"已付","op":"is_null"}])", "4"},
      {R"([{"column":"已付","op":"eq","value":"yes"}])", "TABLE_QUERY_BAD_VALUE"},
      {R"([{"column":"已付","op":"in","values":["true"]}])", "TABLE_QUERY_TYPE_MISMATCH"},
      // Unknown column; several filters must all hold.
      {R"([{"column":"不存在","op":"eq","value":"1"}])", "TABLE_QUERY_UNKNOWN_COLUMN"},
      {R"([{"column":"区域","op":"eq","value":"华东"},{"column":"金额","op":"gt","value":"200"}])",
       "2"},
      // Filters are resolved in order: the first one's error wins.
      {R"([{"column":"金额","op":"eq","value":"x"},{"column":"不存在","op":"eq","value":"1"}])",
       "TABLE_QUERY_BAD_VALUE"},
  };
  // A non-fatal check, so one wrong case does not hide the rest; the filter text is printed to
  // tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(listed_rows(c.filters), c.rows) << c.filters;
  // Summary rows take part only when asked.
  EXPECT_EQ(listed_rows(R"([{"column":"金额","op":"gte","value":"100"}])", true), "1,2,5,7");
}

TEST(QueryExecution, TextFiltersCompareCanonicalUnicodeForms) {
  // The three cells are a decomposed é (e plus a combining accent), an upper-case É and a composed
  // é. The first and third differ in bytes and become equal only after normalization.
  auto table =
      make_table("T1", "t", "", {"名"}, {{{"Cafe\u0301"}}, {{"CAF\u00c9"}}, {{"caf\u00e9"}}});
  auto r =
      run(R"({"table":"T1","filters":[{"column":"名","op":"eq","value":"Caf\u00e9"}]})", table);
  ASSERT_TRUE(r);
  // Composed and decomposed é are one key; the upper-case É is not an ASCII letter.
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(r->rows[0][0], "1");
  EXPECT_EQ(r->rows[1][0], "3");
}

TEST(QueryExecution, UnknownTableAndTypeMismatches) {
  using enum TableQueryError;
  struct Case {
    std::string query;
    TableQueryError error;
  };
  // Tables are found by their exact alias, so "t1" does not match "T1". Sum and avg need a number
  // column; min and max are refused for text and bool columns. The case with both an unknown group
  // column and a sum over text fixes which of two errors is reported.
  const Case cases[] = {
      {R"({"table":"T2","aggregates":[{"fn":"count"}]})", TABLE_QUERY_UNKNOWN_TABLE},
      {R"({"table":"t1","aggregates":[{"fn":"count"}]})", TABLE_QUERY_UNKNOWN_TABLE},
      {R"({"table":"T1","aggregates":[{"fn":"sum","column":"区域"}]})", TABLE_QUERY_TYPE_MISMATCH},
      {R"({"table":"T1","aggregates":[{"fn":"avg","column":"日期"}]})", TABLE_QUERY_TYPE_MISMATCH},
      {R"({"table":"T1","aggregates":[{"fn":"min","column":"客户"}]})", TABLE_QUERY_TYPE_MISMATCH},
      {R"({"table":"T1","aggregates":[{"fn":"max","column":"已付"}]})", TABLE_QUERY_TYPE_MISMATCH},
      {R"({"table":"T1","aggregates":[{"fn":"sum","column":"无"}]})", TABLE_QUERY_UNKNOWN_COLUMN},
      {R"({"table":"T1","groupBy":["无"]})", TABLE_QUERY_UNKNOWN_COLUMN},
      // Group columns are checked before aggregates.
      {R"({"table":"T1","groupBy":["无"],"aggregates":[{"fn":"sum","column":"区域"}]})",
       TABLE_QUERY_UNKNOWN_COLUMN},
      {R"({"table":"T1","limit":0})", TABLE_QUERY_LIMITS},
  };
  for (const auto& c : cases) {
    auto r = run(c.query);
    // This must stop the test on failure, because reading error() from a result that holds a value
    // is undefined.
    ASSERT_FALSE(r) << c.query;
    EXPECT_EQ(r.error(), c.error) << c.query;
  }
}

// Result rows as "cell|cell|..." lines.
std::vector<std::string> result_lines(const TableQueryResult& r) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) {
    std::string line;
    // The separator goes before each cell but the first, so a one-column row has no bar and an
    // empty cell between two others would show as two bars in a row.
    for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i];
    out.push_back(line);
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(QueryExecution, GroupsAndAggregates) {
  struct Case {
    std::string query;
    Lines lines;
  };
  // Sums keep the column's scale, so 100 + 250.5 shows as 350.50, while averages drop trailing
  // zeros: 950 / 2 shows as 475. 华北 has two rows but one amount, so its count is 2 and its average
  // is 99.99 / 1. Distinct counts skip empty cells: 已付 gives 2 because TRUE and True count as one
  // value and the empty cell as none. With no matching rows a sum is 0.00, but avg and min have no
  // value and show （空）.
  const Case cases[] = {
      // 华东 100 + 250.5; 华北 99.99 and an empty cell; 华南 1000 - 50.
      {R"({"table":"T1","groupBy":["区域"],"aggregates":[{"fn":"sum","column":"金额"},
          {"fn":"avg","column":"金额"},{"fn":"count"}]})",
       {"华东|350.50|175.25|2", "华北|99.99|99.99|2", "华南|950.00|475|2"}},
      // The summary row joins when asked (its group is the empty cell, shown first).
      {R"({"table":"T1","groupBy":["区域"],"aggregates":[{"fn":"sum","column":"金额"}],
          "includeSummaryRows":true})",
       {"（空）|1400.49", "华东|350.50", "华北|99.99", "华南|950.00"}},
      // Exact texts group: Apple, apple and APPLE are three groups.
      {R"({"table":"T1","groupBy":["客户"],"filters":[{"column":"客户","op":"eq","value":"apple"}]})",
       {"APPLE", "Apple", "apple"}},
      // No group columns: one row over all kept rows.
      {R"({"table":"T1","aggregates":[{"fn":"min","column":"日期"},{"fn":"max","column":"日期"},
          {"fn":"min","column":"金额"},{"fn":"max","column":"占比"}]})",
       {"2024-02-28|2024-03-02|-50.00|20.0"}},
      {R"({"table":"T1","aggregates":[{"fn":"count_distinct","column":"客户"},
          {"fn":"count_distinct","column":"已付"},{"fn":"count_distinct","column":"日期"}]})",
       {"6|2|5"}},
      // Filters that match nothing still give one row.
      {R"({"table":"T1","filters":[{"column":"区域","op":"eq","value":"西北"}],
          "aggregates":[{"fn":"count"},{"fn":"sum","column":"金额"},{"fn":"avg","column":"金额"},
          {"fn":"min","column":"日期"}]})",
       {"0|0.00|（空）|（空）"}},
      // Two group columns; percent cells shown at the column's scale.
      {R"({"table":"T1","groupBy":["区域","占比"],"filters":[{"column":"区域","op":"ne","value":"华北"}]})",
       {"华东|10.0", "华东|12.5", "华南|0.0", "华南|20.0"}},
  };
  for (const auto& c : cases) {
    auto r = run(c.query);
    // The streamed message is evaluated only when the assertion fails, so error() is read only
    // when there is one.
    ASSERT_TRUE(r) << c.query << " -> " << table_query_error_code(r.error());
    EXPECT_EQ(result_lines(*r), c.lines) << c.query;
    // Group columns or aggregates alone are enough to leave listing mode; the cases include both a
    // grouping without aggregates and aggregates without grouping.
    EXPECT_FALSE(r->listing);
  }
}

TEST(QueryExecution, NullNotesAndCounts) {
  auto r = run(R"({"table":"T1","groupBy":["区域"],"aggregates":[{"fn":"sum","column":"金额"},
      {"fn":"avg","column":"金额"},{"fn":"max","column":"日期"}]})");
  ASSERT_TRUE(r);
  // Sum and avg over 金额 share one note, since they skip the same empty cell in row 4, while max
  // over 日期 gets its own for row 6. The notes count skipped rows over the whole query, not per
  // group.
  EXPECT_EQ(r->null_notes, (Lines{"空值：金额 有 1 行为空，未计入求和与平均。",
                                  "空值：日期 有 1 行为空，未计入最大。"}));
  EXPECT_EQ(r->matched_rows, 6u);
  EXPECT_EQ(r->total_groups, 3u);
  // The row count leaves out the 合计 row, which is reported separately below, so six and one add up
  // to the seven stored rows.
  EXPECT_EQ(r->row_count, 6u);
  EXPECT_EQ(r->summary_row_count, 1u);
  EXPECT_EQ(r->columns, (Lines{"区域", "求和(金额)", "平均(金额)", "最大(日期)"}));
  // The query names no ordering, so this is the default: the group columns ascending.
  EXPECT_EQ(r->order_description, "区域 升序");
}

TEST(QueryExecution, ExactSumsAndAverages) {
  struct Case {
    std::vector<std::string> cells;
    std::string fn;
    std::string shown;
  };
  const Case cases[] = {
      {{"0.1", "0.2", "0.3"}, "sum", "0.6"},
      {{"1", "2", "2"}, "avg", "1.6667"},
      {{"1", "1", "2"}, "avg", "1.3333"},
      {{"1", "2"}, "avg", "1.5"},
      {{"2", "2"}, "avg", "2"},
      {{"-1", "-2"}, "avg", "-1.5"},
      {{"1", "2.0000000"}, "avg", "1.5"},  // scale 7: ten fraction digits, zeros dropped
      {{"1", "0.0000001", "0"}, "avg", "0.3333333667"},  // 1.0000001 / 3 at ten digits
      {{"0.01", "0.02", "0.02"}, "avg", "0.016667"},     // scale 2: six digits
      {{"(5)", "5", "-5"}, "sum", "-5"},
      {{"1.5", "1.50", "2"}, "count_distinct", "2"},  // 1.5 and 1.50 are stored alike
      {{"$1,200", "\u00a5300"}, "sum", "1500"},
      {{"9999999999999999999999999999", "1"}, "max", "9999999999999999999999999999"},
  };
  for (const auto& c : cases) {
    std::vector<RawRow> rows;
    for (const auto& cell : c.cells) rows.push_back({{cell}});
    auto table = make_table("T1", "t", "", {"v"}, rows);
    // The first raw string ends just after the opening quote of the function name and the second
    // begins with its closing quote, so c.fn must be a bare name that needs no JSON escaping.
    auto r = run(R"({"table":"T1","aggregates":[{"fn":")" + c.fn + R"(","column":"v"}]})", table);
    ASSERT_TRUE(r) << c.fn;
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(r->rows[0][0], c.shown) << c.fn << " over " << c.cells.size() << " cells";
  }
}

TEST(QueryExecution, OverflowIsAnErrorNotAWrongNumber) {
  using enum TableQueryError;
  // Nine 28-digit nines sum past 96 bits: the sum cannot be shown; the average of 28-digit values
  // at 4 fraction digits does not fit either; count and max are fine.
  std::vector<RawRow> big;
  // The total is about 9.0e28, while 2^96 is about 7.9e28. Each cell fits by itself, so only the
  // accumulated result is out of range.
  for (int i = 0; i < 9; ++i) big.push_back({{"9999999999999999999999999999"}});
  auto table = make_table("T1", "t", "", {"v"}, big);
  auto sum = run(R"({"table":"T1","aggregates":[{"fn":"sum","column":"v"}]})", table);
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error(), TABLE_QUERY_OVERFLOW);
  // The exact average is the repeated value itself, which would fit, yet it is still an error:
  // carrying four fraction digits needs a coefficient near 10^32.
  auto avg = run(R"({"table":"T1","aggregates":[{"fn":"avg","column":"v"}]})", table);
  ASSERT_FALSE(avg);
  EXPECT_EQ(avg.error(), TABLE_QUERY_OVERFLOW);
  // Count and max never add cells together, so the same table gives a result here.
  EXPECT_TRUE(
      run(R"({"table":"T1","aggregates":[{"fn":"count"},{"fn":"max","column":"v"}]})", table));

  // Bringing a 28-digit integer to 27 fraction digits leaves the 128-bit working range.
  auto mixed =
      make_table("T1", "t", "", {"v"},
                 {{{"1000000000000000000000000000"}}, {{"0.000000000000000000000000001"}}});
  // Aligning the two scales would multiply 10^27 by 10^27. The resulting 10^54 is far beyond
  // 2^127, about 1.7e38, so the sum fails although both cells are valid decimals.
  auto r = run(R"({"table":"T1","aggregates":[{"fn":"sum","column":"v"}]})", mixed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TABLE_QUERY_OVERFLOW);
}

TEST(QueryExecution, DateExtremesKeepTheEarlierOfEqualKeys) {
  // The first two cells name the same moment, because a date without a time compares as midnight.
  // The row order matters: max must return the text that came first, "2024-03-01", and swapping
  // these rows would change the expected line.
  auto table = make_table("T1", "t", "", {"d"},
                          {{{"2024-03-01"}}, {{"2024-03-01 00:00:00"}}, {{"2024-02-01 10:00:00"}}});
  auto r =
      run(R"({"table":"T1","aggregates":[{"fn":"min","column":"d"},{"fn":"max","column":"d"}]})",
          table);
  ASSERT_TRUE(r);
  EXPECT_EQ(result_lines(*r), (Lines{"2024-02-01 10:00:00|2024-03-01"}));
}

TEST(QueryExecution, OrdersGroupsWithTieBreaks) {
  struct Case {
    std::vector<RawRow> rows;
    // The remaining fields of the query object, without the outer braces. Cases whose text holds
    // "sum(v)" or "avg(v)" use the R"q( delimiter, because the characters )" inside them would end
    // a plain raw string.
    std::string query_tail;
    Lines lines;
  };
  // "desc" reverses only the key it is set on; the tie-break by group cells stays ascending. In
  // the first case a has 3 + 4 = 7 and ties with b, so a comes before b although the sums run
  // downwards. An aggregate is named as an order key by its function and column, as in "sum(v)",
  // or by "count" alone.
  const Case cases[] = {
      // Sums 5, 7, 7: descending, the two sevens by their group cells ascending.
      {{{{"c", "5"}}, {{"b", "7"}}, {{"a", "3"}}, {{"a", "4"}}},
       R"q("groupBy":["g"],"aggregates":[{"fn":"sum","column":"v"}],"orderBy":[{"key":"sum(v)","desc":true}])q",
       {"a|7", "b|7", "c|5"}},
      // An average without value comes first ascending and last descending.
      {{{{"x", "1"}}, {{"y", ""}}, {{"z", "3"}}},
       R"q("groupBy":["g"],"aggregates":[{"fn":"avg","column":"v"}],"orderBy":[{"key":"avg(v)"}])q",
       {"y|（空）", "x|1", "z|3"}},
      {{{{"x", "1"}}, {{"y", ""}}, {{"z", "3"}}},
       R"q("groupBy":["g"],"aggregates":[{"fn":"avg","column":"v"}],"orderBy":[{"key":"avg(v)","desc":true}])q",
       {"z|3", "x|1", "y|（空）"}},
      // Number group cells by value, empty first.
      {{{{"10", "1"}}, {{"2", "1"}}, {{"", "1"}}, {{"-1", "1"}}},
       R"("groupBy":["g"])",
       {"（空）", "-1", "2", "10"}},
      // Descending: empty cells last.
      {{{{"10", "1"}}, {{"2", "1"}}, {{"", "1"}}},
       R"("groupBy":["g"],"orderBy":[{"key":"g","desc":true}])",
       {"10", "2", "（空）"}},
      // Count ties broken by the group cells; count as order key.
      {{{{"b", "1"}}, {{"a", "1"}}, {{"b", "1"}}, {{"c", "1"}}},
       R"("groupBy":["g"],"aggregates":[{"fn":"count"}],"orderBy":[{"key":"count","desc":true}])",
       {"b|2", "a|1", "c|1"}},
  };
  for (const auto& c : cases) {
    auto table = make_table("T1", "t", "", {"g", "v"}, c.rows);
    auto r = run(R"({"table":"T1",)" + c.query_tail + "}", table);
    ASSERT_TRUE(r) << c.query_tail;
    EXPECT_EQ(result_lines(*r), c.lines) << c.query_tail;
  }
  // Text group cells order by bytes: 10 before 2.
  auto text = make_table("T1", "t", "", {"g"}, {{{"2"}}, {{"10"}}, {{"x"}}});
  // The cell "x" keeps the column from being read as numbers, so "10" sorts before "2" because the
  // byte '1' is lower than '2'. The number case above orders the same two texts the other way
  // round.
  auto r = run(R"({"table":"T1","groupBy":["g"]})", text);
  ASSERT_TRUE(r);
  EXPECT_EQ(result_lines(*r), (Lines{"10", "2", "x"}));
}

TEST(QueryExecution, GroupLimit) {
  // Gives n rows with n different keys, so the row count is also the group count and the limit can
  // be hit exactly.
  auto with_keys = [](int n) {
    std::vector<RawRow> rows;
    for (int i = 0; i < n; ++i) rows.push_back({{"k" + std::to_string(i)}});
    return make_table("T1", "t", "", {"k"}, rows);
  };
  auto at_limit =
      run(R"({"table":"T1","groupBy":["k"],"aggregates":[{"fn":"count"}]})", with_keys(10000));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->total_groups, 10000u);
  // The query sets no limit, so the default of 20 cuts the rows shown. The total above is taken
  // before that cut and still reports all 10000 groups.
  EXPECT_EQ(at_limit->rows.size(), 20u);
  // One group more than kMaxQueryGroups fails the whole query; it does not return the first 10000
  // groups.
  auto over = run(R"({"table":"T1","groupBy":["k"]})", with_keys(10001));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), TableQueryError::TABLE_QUERY_TOO_MANY_GROUPS);
}

TEST(QueryExecution, ListingColumnsAndLimit) {
  std::vector<std::string> columns;
  for (int c = 1; c <= 15; ++c) columns.push_back("c" + std::to_string(c));
  std::vector<RawRow> rows;
  for (int i = 0; i < 30; ++i) {
    RawRow row;
    // A cell's value encodes its position: the zero-based row times 100 plus the column number. A
    // wrong row or column in the output therefore shows up in the number itself.
    for (int c = 1; c <= 15; ++c) row.cells.push_back(std::to_string(i * 100 + c));
    rows.push_back(row);
  }
  auto table = make_table("T1", "t", "", columns, rows);
  auto r = run(R"({"table":"T1","filters":[{"column":"c9","op":"not_null"}],"limit":5})", table);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->listing);
  // The filter column moves to the front and is not repeated in its table position. Ten more
  // columns fill the limit of eleven, so c12 to c15 are left out, and the row number makes twelve
  // headings.
  EXPECT_EQ(r->columns,
            (Lines{"行号", "c9", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c10", "c11"}));
  EXPECT_EQ(r->matched_rows, 30u);
  ASSERT_EQ(r->rows.size(), 5u);
  EXPECT_EQ(r->rows[4][0], "5");
  // The fifth row has i = 4 and its first shown column is c9, so 4 * 100 + 9 = 409.
  EXPECT_EQ(r->rows[4][1], "409");
  // A listing opens no groups and skips no cells in an aggregate, so both the group total and the
  // notes stay empty.
  EXPECT_EQ(r->total_groups, 0u);
  EXPECT_TRUE(r->null_notes.empty());

  auto unfiltered = run(R"({"table":"T1"})", table);
  ASSERT_TRUE(unfiltered);
  EXPECT_EQ(unfiltered->columns.size(), 12u);
  EXPECT_EQ(unfiltered->columns[11], "c11");
  // The repeated 2 is taken once, at its first use, and column 1 then fills in from table order.
  EXPECT_EQ(choose_listing_columns(std::vector<std::size_t>{2, 0, 2}, 3),
            (std::vector<std::size_t>{2, 0, 1}));
}

TEST(QueryExecution, ShortStoredRowsReadAsEmptyCells) {
  // A stored row may carry fewer cells than the table has columns; the missing ones are empty.
  QueryTable t = make_table("T1", "t", "", {"a", "b"}, {{{"1", "2"}}, {{"3", "4"}}});
  // Added directly because the point is a stored row with one cell in a table of two columns. The
  // row count is then set by hand to agree with the three rows.
  t.rows.push_back(SheetRow{{"5"}, 3, false});
  t.row_count = 3;
  auto r = run(R"({"table":"T1","aggregates":[{"fn":"sum","column":"b"},{"fn":"count"}]})", t);
  ASSERT_TRUE(r);
  // The short row adds nothing to the sum, 2 + 4 = 6, but it still counts as a row. The note below
  // treats its missing cell just like a stored empty one.
  EXPECT_EQ(result_lines(*r), (Lines{"6|3"}));
  EXPECT_EQ(r->null_notes, (Lines{"空值：b 有 1 行为空，未计入求和。"}));
}

TEST(QueryExecution, HelperFunctions) {
  // Trimming covers the ideographic space U+3000 as well as ASCII blanks. The W is lower-cased as
  // an ASCII letter, and ö is already in lower case.
  EXPECT_EQ(table_text_key("  HeLLo Wörld \u3000"), "hello wörld");
  EXPECT_EQ(table_text_key("\u00c9"), "\u00c9");
  auto bounds = date_value_bounds(std::vector<std::string>{"2024/3/1", "2024-03-01 10:00:00"});
  ASSERT_TRUE(bounds);
  EXPECT_EQ((*bounds)[0],
            (std::pair<std::string, std::string>{"2024-03-01 00:00:00", "2024-03-01 23:59:59"}));
  EXPECT_EQ((*bounds)[1].first, "2024-03-01 10:00:00");
  EXPECT_EQ((*bounds)[1].second, "2024-03-01 10:00:00");
  // One operand that is no date voids the whole result, so a caller never gets bounds for only
  // some of its operands.
  EXPECT_FALSE(date_value_bounds(std::vector<std::string>{"2024-03-01", "soon"}));

  ColumnType number{ColumnKind::Number, false, 0};
  ColumnType text{ColumnKind::Text, false, 0};
  // The same pair of cells orders both ways depending on the column type: 2 is less than 10 as a
  // number, but "2" is greater than "10" by bytes.
  EXPECT_EQ(compare_group_cells("2", "10", number), std::strong_ordering::less);
  EXPECT_EQ(compare_group_cells("2", "10", text), std::strong_ordering::greater);
  EXPECT_EQ(compare_group_cells("", "1", number), std::strong_ordering::less);
  EXPECT_EQ(compare_group_cells("", "", number), std::strong_ordering::equal);
  // A cell that does not read as a number sorts after those that do, which keeps the order total
  // in a number column holding stray text.
  EXPECT_EQ(compare_group_cells("abc", "5", number), std::strong_ordering::greater);
  EXPECT_EQ(compare_group_cells("ab", "abc", text), std::strong_ordering::less);
}

}  // namespace
}  // namespace lorvex::table
