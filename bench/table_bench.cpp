// Table engine throughput: an exact group-by with sum and average over a 200,000-row table
// (rows/s), the same with a text filter, and the extraction of such a table from Markdown.
#include <benchmark/benchmark.h>

#include <string>

#include "core/table/query_execution.h"
#include "core/table/query_reader.h"
#include "core/table/sheet_rows.h"

namespace {

using namespace lorvex::table;

// Builds one synthetic sales sheet as Markdown and times the table engine over it, once as text to
// extract and twice as a query over the extracted rows. The query benchmarks share a table that is
// extracted on first use and kept, so its cost stays outside their timed loops. Both hand JSON to
// one runner, which parses it once and executes it per iteration. The row count must be a multiple
// of 100, because the sheet is written in whole blocks of 100 rows.
constexpr int kRows = 200000;

// A sales sheet as the spreadsheet reader writes it: 200,000 rows in chunks of 100.
std::string sales_markdown() {
  static const char* kRegions[] = {"华东", "华北", "华南", "西南", "西北", "东北", "华中", "海外"};
  std::string md = "## Sheet: 销售\n\n";
  for (int first = 1; first <= kRows; first += 100) {
    md += "### 销售 (第 " + std::to_string(first) + "-" + std::to_string(first + 99) + " 行)\n\n";
    md += "| 日期 | 区域 | 客户 | 金额 |\n| --- | --- | --- | --- |\n";
    for (int i = first; i < first + 100; ++i) {
      // The month needs a leading zero while i % 12 + 1 is below 10: i = 8 gives 09 and i = 9
      // gives 10. The day runs from 10 to 27, so it needs no padding and exists in every month.
      md += "| 2024-" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1) + "-" +
            std::to_string(10 + i % 18) + " | " + kRegions[i % 8] + " | 客户" +
            std::to_string(i % 997) + " | " + std::to_string(i % 100000) + "." +
            std::to_string(10 + i % 90) + " |\n";
    }
    md += "\n";
  }
  return md;
}

const QueryTable& sales_table() {
  static const QueryTable table = [] {
    auto tables = extract_sheet_rows(sales_markdown());
    ExtractedTable& t = tables.at(0);
    return QueryTable{"T1",
                      t.name,
                      t.caption,
                      t.columns,
                      t.column_types,
                      std::move(t.rows),
                      t.profile.row_count,
                      t.profile.summary_row_count};
  }();
  return table;
}

void run_query(benchmark::State& state, const char* json) {
  const QueryTable& table = sales_table();
  // SkipWithError does not return, but it keeps the timed loop below from running, so a query that
  // failed to parse is not dereferenced.
  if (table.rows.size() != kRows) state.SkipWithError("fixture has the wrong size");
  auto query = read_table_query_text(json);
  if (!query) state.SkipWithError("query does not read");
  for (auto _ : state) {
    auto result = execute_table_query(*query, table);
    if (!result) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
  state.SetLabel("items = table rows");
}

void BM_GroupBySumAvg(benchmark::State& state) {
  run_query(state,
            R"q({"table":"T1","groupBy":["区域"],"aggregates":[{"fn":"sum","column":"金额"},
                {"fn":"avg","column":"金额"}],"orderBy":[{"key":"sum(金额)","desc":true}]})q");
}
BENCHMARK(BM_GroupBySumAvg)->Unit(benchmark::kMillisecond);

void BM_GroupByTwoColumnsFiltered(benchmark::State& state) {
  // Customer numbers run from 0 to 996, so the filter keeps 1, 10 to 19 and 100 to 199: 111
  // customers, about 22,000 rows, and 888 groups with the eight regions.
  run_query(state,
            R"q({"table":"T1","filters":[{"column":"客户","op":"contains","value":"客户1"}],
                "groupBy":["区域","客户"],"aggregates":[{"fn":"sum","column":"金额"},
                {"fn":"avg","column":"金额"},{"fn":"max","column":"日期"}]})q");
}
BENCHMARK(BM_GroupByTwoColumnsFiltered)->Unit(benchmark::kMillisecond);

void BM_ExtractSheetRows(benchmark::State& state) {
  const std::string md = sales_markdown();
  for (auto _ : state) {
    auto tables = extract_sheet_rows(md);
    benchmark::DoNotOptimize(tables);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * md.size());
}
BENCHMARK(BM_ExtractSheetRows)->Unit(benchmark::kMillisecond);

}  // namespace
