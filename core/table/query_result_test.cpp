// The exact result text blocks and failure lines of table queries.
#include "core/table/query_result.h"

#include <gtest/gtest.h>

#include "core/table/query_execution.h"
#include "core/table/query_reader.h"
#include "core/testing/table_fixture.h"

namespace lorvex::table {
namespace {

using testing::make_table;
using testing::RawRow;

// 销售明细: 12 data rows of 日期 and 金额 (scale 2), the second 金额 empty.
QueryTable sales_detail(std::string caption = "", bool with_summary = false) {
  std::vector<RawRow> rows;
  for (int i = 0; i < 12; ++i) {
    // Pads the day to two digits: i = 4 gives "2024-01-09" and i = 5 gives "2024-01-10". The last
    // row is the 16th.
    std::string day = (i + 5 < 10 ? "2024-01-0" : "2024-01-") + std::to_string(i + 5);
    // Gives "100.00", an empty cell, then "20.5", "30.5" and so on up to "110.5". The first amount
    // has two decimals, which is why results over this column show two.
    std::string amount = i == 0 ? "100.00" : i == 1 ? "" : std::to_string(10 * i) + ".5";
    rows.push_back({{day, amount}});
  }
  // The `true` marks the row as a summary row, so it is counted apart from the 12 data rows.
  if (with_summary) rows.push_back({{"合计", "1,000.00"}, true});
  return make_table("T1", "销售明细", std::move(caption), {"日期", "金额"}, std::move(rows));
}

// Takes a query through reading, execution and formatting, so the expected texts below cover all
// three steps together.
std::string run_text(std::string_view query_json, const QueryTable& table) {
  auto query = read_table_query_text(query_json);
  EXPECT_TRUE(query.has_value()) << query_json;
  // EXPECT records a failure but carries on, so this return is needed to avoid using an empty
  // optional.
  if (!query) return "";
  auto result = execute_table_query(*query, table);
  // Execution errors become the failure text, so a test can compare them in the same way as a
  // result.
  if (!result) return format_table_query_failure(table.name, result.error());
  return format_table_query_result(*result);
}

TEST(QueryResult, ListingBlock) {
  // The size is in bytes: 29 characters of 3 bytes each in UTF-8.
  EXPECT_EQ(kTableResultHeader.size(), 87u);
  // Without groups or aggregates the query lists rows. The row number column comes in front of the
  // table's own two, and the closing line gives all 12 hits although the limit shows only 2.
  EXPECT_EQ(run_text(R"({"table":"T1","limit":2})", sales_detail()),
            "【表格计算结果】以下数值由程序对完整表格逐行精确计算得出。\n"
            "表：销售明细；数据行 12 行（不含合计/小计行 0 行）。\n"
            "条件：无\n"
            "| 行号 | 日期 | 金额 |\n"
            "| --- | --- | --- |\n"
            "| 1 | 2024-01-05 | 100.00 |\n"
            "| 2 | 2024-01-06 | （空） |\n"
            "命中 12 行，显示前 2 行。");
}

TEST(QueryResult, TableLineForms) {
  struct Case {
    std::string caption;
    bool include_summary;
    std::string line;
  };
  // The summary row is in the table in every case; the flag decides only whether the line says it
  // is counted in or left out. An empty caption must leave no brackets behind.
  const Case cases[] = {
      {"2024年", true, "表：销售明细（2024年）；数据行 12 行，另含合计/小计行 1 行，已计入。"},
      {"2024年", false, "表：销售明细（2024年）；数据行 12 行（不含合计/小计行 1 行）。"},
      {"", true, "表：销售明细；数据行 12 行，另含合计/小计行 1 行，已计入。"},
  };
  for (const auto& c : cases) {
    std::string query = std::string(R"({"table":"T1","limit":1,"includeSummaryRows":)") +
                        (c.include_summary ? "true" : "false") + "}";
    std::string text = run_text(query, sales_detail(c.caption, true));
    // Cuts out the second line, the text between the first two line breaks, so the rest of the
    // block cannot affect these cases.
    auto first_break = text.find('\n');
    auto second_break = text.find('\n', first_break + 1);
    EXPECT_EQ(text.substr(first_break + 1, second_break - first_break - 1), c.line);
  }
}

// The row with the empty amount does not pass the comparison, which is why there are 5 hits and
// nothing to note. A single result row cuts nothing off, so the block ends with the table.
TEST(QueryResult, AggregateBlockWithoutClosingLine) {
  // 金额 >= 80: 100, 80.5, 90.5, 100.5 and 110.5; sum 482. No null notes: the line after the
  // hit count is the table header.
  EXPECT_EQ(run_text(R"({"table":"T1","filters":[{"column":"金额","op":"gte","value":"80"}],
                   "aggregates":[{"fn":"count"},{"fn":"sum","column":"金额"}]})",
                     sales_detail()),
            "【表格计算结果】以下数值由程序对完整表格逐行精确计算得出。\n"
            "表：销售明细；数据行 12 行（不含合计/小计行 0 行）。\n"
            "条件：金额 >= 80\n"
            "命中：5 行\n"
            "| 计数 | 求和(金额) |\n"
            "| --- | --- |\n"
            "| 5 | 482.00 |");
}

TEST(QueryResult, GroupedBlockWithClosingLine) {
  std::vector<RawRow> rows;
  // Each group has one row whose amount equals its number, so the sums are 0 to 39 and the
  // descending order must start with 39, 38, 37. The amounts are whole numbers and are shown
  // without decimals.
  for (int g = 0; g < 40; ++g) rows.push_back({{"组" + std::to_string(g), std::to_string(g)}});
  auto table = make_table("T1", "分组表", "", {"组", "金额"}, rows);
  std::string text = run_text(
      R"q({"table":"T1","groupBy":["组"],"aggregates":[{"fn":"sum","column":"金额"}],
          "orderBy":[{"key":"sum(金额)","desc":true}],"limit":3})q",
      table);
  EXPECT_EQ(text,
            "【表格计算结果】以下数值由程序对完整表格逐行精确计算得出。\n"
            "表：分组表；数据行 40 行（不含合计/小计行 0 行）。\n"
            "条件：无\n"
            "命中：40 行\n"
            "| 组 | 求和(金额) |\n"
            "| --- | --- |\n"
            "| 组39 | 39 |\n"
            "| 组38 | 38 |\n"
            "| 组37 | 37 |\n"
            "共 40 组，按 求和(金额) 降序显示前 3 组。");
}

TEST(QueryResult, ConditionTexts) {
  // Builds the filter directly, without the reader, so forms that plan validation refuses can be
  // described too.
  auto f = [](std::string column, FilterOp op, std::optional<std::string> value,
              std::optional<std::vector<std::string>> values = std::nullopt) {
    return describe_filter(Filter{std::move(column), op, std::move(value), std::move(values)});
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(f("区域", FilterOp::Eq, "华东"), "区域 = 华东");
  // Operands are not trimmed: the two spaces after the sign are the separator and the operand's
  // own first space.
  EXPECT_EQ(f("区域", FilterOp::Ne, " x "), "区域 !=  x ");
  EXPECT_EQ(f("金额", FilterOp::Gt, "1"), "金额 > 1");
  EXPECT_EQ(f("金额", FilterOp::Gte, "1"), "金额 >= 1");
  EXPECT_EQ(f("金额", FilterOp::Lt, "1"), "金额 < 1");
  EXPECT_EQ(f("金额", FilterOp::Lte, "1"), "金额 <= 1");
  EXPECT_EQ(f("区域", FilterOp::In, std::nullopt, V{"华东", "华北"}), "区域 属于 华东、华北");
  EXPECT_EQ(f("金额", FilterOp::Between, std::nullopt, V{"100", "500"}), "金额 介于 100 与 500");
  // A plan with this filter is refused as TABLE_QUERY_BAD_VALUE, but describing it must still work
  // and leave the missing end blank.
  EXPECT_EQ(f("金额", FilterOp::Between, std::nullopt, V{"100"}), "金额 介于 100 与 ");
  EXPECT_EQ(f("客户", FilterOp::Contains, "pp"), "客户 包含 pp");
  EXPECT_EQ(f("客户", FilterOp::IsNull, std::nullopt), "客户 为空");
  EXPECT_EQ(f("客户", FilterOp::NotNull, std::nullopt), "客户 不为空");

  auto table = make_table("T1", "t", "", {"区域", "金额"}, {{{"华东", "200"}}, {{"华北", "50"}}});
  std::string text =
      run_text(R"({"table":"T1","filters":[{"column":"区域","op":"eq","value":"华东"},
      {"column":"金额","op":"between","values":["100","500"]}]})",
               table);
  // The line breaks on both sides of the searched text make it match the whole condition line,
  // with the filters in the order written.
  EXPECT_NE(text.find("\n条件：区域 = 华东；金额 介于 100 与 500\n"), std::string::npos) << text;
}

TEST(QueryResult, LabelsNotesAndOrdering) {
  EXPECT_EQ(aggregate_display_label(AggregateFn::Count, "金额"), "计数");
  EXPECT_EQ(aggregate_display_label(AggregateFn::CountDistinct, "客户"), "去重计数(客户)");
  EXPECT_EQ(aggregate_display_label(AggregateFn::Avg, "单价"), "平均(单价)");
  EXPECT_EQ(aggregate_display_label(AggregateFn::Min, "日期"), "最小(日期)");
  EXPECT_EQ(aggregate_display_label(AggregateFn::Max, "日期"), "最大(日期)");

  ColumnType number{ColumnKind::Number, false, 2};
  // Column 3 appears three times, twice with the same function, to test that it gets one note and
  // that the repeated sum is named once.
  std::vector<ResolvedAggregate> aggs = {
      {AggregateFn::Sum, 3, "金额", number}, {AggregateFn::Count, std::nullopt, "", {}},
      {AggregateFn::Avg, 3, "金额", number}, {AggregateFn::Sum, 3, "金额", number},
      {AggregateFn::Max, 1, "日期", {}},     {AggregateFn::Min, 4, "单价", number},
  };
  // Matches the list above by position. The count has no column and the minimum has no empty
  // cells, so of the four columnless or distinct targets only 金额 and 日期 get a note.
  std::vector<std::uint64_t> nulls = {3, 0, 3, 3, 2, 0};
  EXPECT_EQ(describe_null_cells(aggs, nulls),
            (std::vector<std::string>{"空值：金额 有 3 行为空，未计入求和与平均。",
                                      "空值：日期 有 2 行为空，未计入最大。"}));

  std::vector<std::string> group_by = {"区域"};
  std::vector<Aggregate> aggregates = {{AggregateFn::Sum, "金额"}};
  // The second value of each key is the descending flag. The text follows the order of the keys,
  // so the aggregate comes first here.
  std::vector<ResolvedOrderKey> keys = {{{OrderTarget::Kind::Aggregate, 0}, true},
                                        {{OrderTarget::Kind::GroupColumn, 0}, false}};
  EXPECT_EQ(describe_ordering(keys, group_by, aggregates), "求和(金额) 降序、区域 升序");
}

TEST(QueryResult, DisplayCellText) {
  EXPECT_EQ(display_cell_text("7", {ColumnKind::Number, false, 0}), "7");
  EXPECT_EQ(display_cell_text("7", {ColumnKind::Number, false, 3}), "7.000");
  EXPECT_EQ(display_cell_text("1.5", {ColumnKind::Number, true, 2}), "1.50");
  EXPECT_EQ(display_cell_text("", {ColumnKind::Date, false, 0}), "（空）");
  // Text that is no number stays as stored even in a number column with a scale.
  EXPECT_EQ(display_cell_text("合计?", {ColumnKind::Number, false, 2}), "合计?");
  EXPECT_EQ(display_cell_text("TRUE", {ColumnKind::Bool, false, 0}), "TRUE");
}

// The query itself reads well; the missing column shows only when it is run against the table. The
// line names the table 销售明细 and not its alias T1.
TEST(QueryResult, FailureLine) {
  EXPECT_EQ(
      run_text(R"({"table":"T1","groupBy":["不存在"],"aggregates":[{"fn":"count"}]})",
               sales_detail()),
      "【表格计算结果】表：销售明细；计算失败（TABLE_QUERY_UNKNOWN_COLUMN）：引用的列名不存在。"
      "该统计无法精确给出。");
}

}  // namespace
}  // namespace lorvex::table
