// Fuzz entry point of the table query reader: any model answer or tool argument text is read as
// a plan (0 to 3 validated queries) or refused with a query error, never a crash; every query
// read is then run against a small fixed table and its result written as text, which must end in
// a result or a query error too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/table/column_profile.h"
#include "core/table/query_execution.h"
#include "core/table/query_reader.h"
#include "core/table/query_result.h"

namespace {

using namespace lorvex::table;

QueryTable make_fixed_table() {
  QueryTable t;
  t.alias = "T1";
  t.name = "Sales";
  t.caption = "Sales by region";
  t.columns = {"region", "month", "amount", "share"};
  const std::vector<std::vector<std::string>> cells = {{"East", "2024-01-05", "12.50", "10%"},
                                                       {"West", "2024-02-10", "7", "5%"},
                                                       {"East", "2024-03-15", "-3.25", "1.5%"},
                                                       {"North", "", "1000000", "80%"},
                                                       {"合计", "", "1016.25", "100%"}};
  std::uint32_t n = 0;
  for (const auto& row : cells) {
    const bool summary = row[0] == "合计";
    t.rows.push_back(SheetRow{row, ++n, summary});
    (summary ? t.summary_row_count : t.row_count)++;
  }
  t.column_types = decide_column_types(t.rows, t.columns.size());
  normalize_table_cells(t.rows, t.column_types);
  return t;
}

void run(const TableQuery& query) {
  static const QueryTable table = make_fixed_table();
  if (!validate_table_query(query)) return;
  auto result = execute_table_query(query, table);
  if (result) (void)format_table_query_result(*result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plan = read_query_plan(text);
  if (plan) {
    if (plan->size() > 3) std::abort();
    for (const TableQuery& q : *plan) {
      if (!validate_table_query(q)) std::abort();  // a plan holds validated queries only
      run(q);
    }
  }
  if (auto one = read_table_query_text(text)) run(*one);
  return 0;
}
