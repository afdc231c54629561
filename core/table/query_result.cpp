// Writing table query results as text. Values are inserted as plain text without escaping: the
// block is read by a model, not parsed, and cells keep exactly what the table holds.
#include "core/table/query_result.h"

#include <fmt/format.h>

#include <algorithm>

namespace lorvex::table {

namespace {

// The views point at string literals, so they stay valid after the call. The return after the
// switch is reached only by a value that is none of the enumerators.
std::string_view function_label(AggregateFn fn) {
  switch (fn) {
    case AggregateFn::Count:
      return "计数";
    case AggregateFn::CountDistinct:
      return "去重计数";
    case AggregateFn::Sum:
      return "求和";
    case AggregateFn::Avg:
      return "平均";
    case AggregateFn::Min:
      return "最小";
    case AggregateFn::Max:
      return "最大";
  }
  return "计数";
}

// Separators go only between parts, so no parts give an empty text and one part comes back
// unchanged.
std::string join(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string table_line(std::span<const std::string> cells) {
  return "| " + join(cells, " | ") + " |";
}

}  // namespace

std::string display_cell_text(std::string_view cell, const ColumnType& type) {
  if (cell.empty()) return std::string(kEmptyCellMark);
  if (type.kind == ColumnKind::Number) {
    // At scale 3 the cell "7" becomes "7.000". A cell that cannot be read as a number falls
    // through and is shown as stored, so stray text in a number column is not lost.
    if (auto n = parse_cell_decimal(cell)) return format_decimal_at_scale(n->value, type.scale);
  }
  return std::string(cell);
}

std::string describe_filter(const Filter& filter) {
  std::vector<std::string> operands;
  // If both are set, `value` wins and `values` is ignored. Filters that take no operand leave the
  // list empty.
  if (filter.value) {
    operands.push_back(*filter.value);
  } else if (filter.values) {
    operands = *filter.values;
  }
  // Guards the access to the first element, so a filter without operands prints a blank instead of
  // reading past the end.
  const std::string first = operands.empty() ? std::string() : operands[0];
  const std::string& column = filter.column;
  switch (filter.op) {
    case FilterOp::Eq:
      return fmt::format("{} = {}", column, first);
    case FilterOp::Ne:
      return fmt::format("{} != {}", column, first);
    case FilterOp::Gt:
      return fmt::format("{} > {}", column, first);
    case FilterOp::Gte:
      return fmt::format("{} >= {}", column, first);
    case FilterOp::Lt:
      return fmt::format("{} < {}", column, first);
    case FilterOp::Lte:
      return fmt::format("{} <= {}", column, first);
    case FilterOp::In:
      return fmt::format("{} 属于 {}", column, join(operands, "、"));
    case FilterOp::Between:
      // With a single operand the upper end stays blank, as in "金额 介于 100 与 ".
      return fmt::format("{} 介于 {} 与 {}", column, first,
                         operands.size() > 1 ? operands[1] : std::string());
    case FilterOp::Contains:
      return fmt::format("{} 包含 {}", column, first);
    case FilterOp::IsNull:
      return fmt::format("{} 为空", column);
    case FilterOp::NotNull:
      return fmt::format("{} 不为空", column);
  }
  return column;
}

std::string aggregate_display_label(AggregateFn fn, std::string_view column) {
  if (fn == AggregateFn::Count) return "计数";
  return fmt::format("{}({})", function_label(fn), column);
}

// The two lists run in parallel: `null_counts[i]` belongs to `aggregates[i]`. A column gets its
// note at the first aggregate over it with a count above zero, so notes follow the order of the
// aggregates, not that of the table.
std::vector<std::string> describe_null_cells(std::span<const ResolvedAggregate> aggregates,
                                             std::span<const std::uint64_t> null_counts) {
  std::vector<std::string> notes;
  std::vector<std::size_t> noted_columns;
  // Stops at the shorter list, so lists of different length cause no access out of range.
  for (std::size_t i = 0; i < aggregates.size() && i < null_counts.size(); ++i) {
    const ResolvedAggregate& a = aggregates[i];
    // A count has no column and so gets no note. This test comes before the column is recorded, so
    // a zero here does not suppress a note from a later aggregate.
    if (!a.column || null_counts[i] == 0) continue;
    if (std::find(noted_columns.begin(), noted_columns.end(), *a.column) != noted_columns.end()) {
      continue;
    }
    noted_columns.push_back(*a.column);
    std::vector<std::string> labels;
    // Searches the whole list again, because functions over the same column need not be
    // neighbours. Sum, average and sum over one column give "求和与平均": the repeated label is
    // dropped.
    for (const ResolvedAggregate& other : aggregates) {
      if (other.column != a.column) continue;
      std::string label(function_label(other.fn));
      if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
    }
    notes.push_back(fmt::format("空值：{} 有 {} 行为空，未计入{}。", a.column_name, null_counts[i],
                                join(labels, "与")));
  }
  return notes;
}

std::string describe_ordering(std::span<const ResolvedOrderKey> keys,
                              std::span<const std::string> group_by,
                              std::span<const Aggregate> aggregates) {
  std::vector<std::string> parts;
  for (const ResolvedOrderKey& k : keys) {
    // Stays empty when the index lies outside its list; the part then holds only the direction.
    std::string label;
    if (k.target.kind == OrderTarget::Kind::GroupColumn) {
      if (k.target.index < group_by.size()) label = group_by[k.target.index];
    } else if (k.target.index < aggregates.size()) {
      const Aggregate& a = aggregates[k.target.index];
      label = aggregate_display_label(a.fn, a.column.value_or(""));
    }
    parts.push_back(fmt::format("{} {}", label, k.desc ? "降序" : "升序"));
  }
  return join(parts, "、");
}

std::string format_table_query_result(const TableQueryResult& r) {
  std::vector<std::string> lines;
  lines.emplace_back(kTableResultHeader);
  // The brackets belong to the caption, so a table without one gets none.
  std::string caption = r.caption.empty() ? std::string() : fmt::format("（{}）", r.caption);
  std::string counts =
      r.include_summary_rows
          ? fmt::format("数据行 {} 行，另含合计/小计行 {} 行，已计入", r.row_count,
                        r.summary_row_count)
          : fmt::format("数据行 {} 行（不含合计/小计行 {} 行）", r.row_count, r.summary_row_count);
  lines.push_back(fmt::format("表：{}{}；{}。", r.name, caption, counts));
  lines.push_back(fmt::format("条件：{}", r.conditions.empty() ? "无" : join(r.conditions, "；")));
  // An aggregate result states its hits and null notes before the table. A listing states its hits
  // in the closing line instead.
  if (!r.listing) {
    lines.push_back(fmt::format("命中：{} 行", r.matched_rows));
    for (const std::string& note : r.null_notes) lines.push_back(note);
  }
  lines.push_back(table_line(r.columns));
  // One rule cell per column, which keeps this line as wide as the header.
  lines.push_back(table_line(std::vector<std::string>(r.columns.size(), "---")));
  for (const auto& row : r.rows) lines.push_back(table_line(row));
  if (r.listing) {
    lines.push_back(fmt::format("命中 {} 行，显示前 {} 行。", r.matched_rows, r.rows.size()));
  } else if (r.total_groups > r.rows.size()) {
    // Reached only when groups were cut off: 40 groups with 3 rows shown get this line, 3 groups
    // with 3 rows do not.
    lines.push_back(fmt::format("共 {} 组，按 {}显示前 {} 组。", r.total_groups,
                                r.order_description, r.rows.size()));
  }
  return join(lines, "\n");
}

std::string format_table_query_failure(std::string_view table_name, TableQueryError error) {
  // Gives both the code and its message, so the failure can be recognised by either.
  return fmt::format("【表格计算结果】表：{}；计算失败（{}）：{}。该统计无法精确给出。", table_name,
                     table_query_error_code(error), table_query_error_message(error));
}

}  // namespace lorvex::table
