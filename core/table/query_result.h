// The result of an exact table query and the fixed Chinese text it is written as. The text is
// what a language model reads (chat evidence, the table tool's answer), so every label, bracket
// and separator is fixed byte for byte; the record already holds every field as text or a count.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/table/column_profile.h"
#include "core/table/table_query.h"

namespace lorvex::table {

struct TableQueryResult {
  std::string name;
  std::string caption;
  std::vector<std::string> conditions;  // one `describe_filter` per filter, in order
  std::vector<std::string> null_notes;  // `describe_null_cells` lines
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;  // each exactly one text per column
  std::string order_description;               // empty in listing mode
  std::uint64_t row_count = 0;
  std::uint64_t summary_row_count = 0;
  std::uint64_t matched_rows = 0;
  std::uint64_t total_groups = 0;  // 0 in listing mode
  bool include_summary_rows = false;
  bool listing = false;
};

// An aggregate after its column has been found in the table (count has no column).
struct ResolvedAggregate {
  AggregateFn fn = AggregateFn::Count;
  std::optional<std::size_t> column;  // position in the table
  std::string column_name;
  ColumnType type;
};

inline constexpr std::string_view kTableResultHeader =
    "【表格计算结果】以下数值由程序对完整表格逐行精确计算得出。";
inline constexpr std::string_view kEmptyCellMark = "（空）";

// How a stored cell is shown: "（空）" for the empty cell, numbers at the column's scale, anything
// else as stored.
std::string display_cell_text(std::string_view cell, const ColumnType& type);

// The condition text of a filter, operands exactly as written ("金额 介于 100 与 500").
std::string describe_filter(const Filter& filter);

// Header of an aggregate column: "计数", "去重计数(客户)", "求和(金额)", ...
std::string aggregate_display_label(AggregateFn fn, std::string_view column);

// One note per aggregated column that had cells without a usable value, naming every function of
// the query over that column.
std::vector<std::string> describe_null_cells(std::span<const ResolvedAggregate> aggregates,
                                             std::span<const std::uint64_t> null_counts);

// "求和(金额) 降序、区域 升序".
std::string describe_ordering(std::span<const ResolvedOrderKey> keys,
                              std::span<const std::string> group_by,
                              std::span<const Aggregate> aggregates);

// The whole result block (lines joined by "\n", no trailing line break).
std::string format_table_query_result(const TableQueryResult& result);

// The one-line failure text for the table `table_name` (its name, not its alias).
std::string format_table_query_failure(std::string_view table_name, TableQueryError error);

}  // namespace lorvex::table
