// Exact execution of one table query over one extracted table: keep the rows that pass the
// filters, group them, compute the aggregates over exact decimals, order and cut the groups (or
// list the matching rows), and fill the result record that query_result.h writes as text.
//
// Execution is a pure, single-threaded function of the query and the table: it keeps no state
// between calls, stores and logs nothing, and never converts a number to floating point. Every
// column name, operand, ordering key and aggregate target is resolved before the first row is
// read; the row pass then only evaluates predicates, finds the group and updates accumulators.
// No output depends on hash order: groups keep their arrival order and the ordering breaks every
// tie by the group cells.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/table/column_profile.h"
#include "core/table/query_result.h"
#include "core/table/sheet_row.h"
#include "core/table/table_query.h"

namespace lorvex::table {

// A stored table as the callers hand it over. Each row should hold one canonical cell per column;
// a missing cell reads as the empty cell and a column without a type as text.
struct QueryTable {
  std::string alias;
  std::string name;
  std::string caption;
  std::vector<std::string> columns;
  std::vector<ColumnType> column_types;
  std::vector<SheetRow> rows;  // table order, summary rows included
  std::uint64_t row_count = 0;
  std::uint64_t summary_row_count = 0;
};

// Most groups one query may open.
inline constexpr std::size_t kMaxQueryGroups = 10000;
// Most table columns shown by a listing (besides the row number).
inline constexpr std::size_t kMaxListingColumns = 11;

std::expected<TableQueryResult, TableQueryError> execute_table_query(const TableQuery& query,
                                                                     const QueryTable& table);

// The comparison key of text filters: trimmed, in Unicode normalization form C, ASCII letters
// lower-cased (other letters keep their case).
std::string table_text_key(std::string_view text);

// Per operand, the first and last moment it covers as date-time texts ("YYYY-MM-DD HH:MM:SS"):
// a whole day for a date, the moment itself for a date and time. Nothing when an operand is no
// date.
std::optional<std::vector<std::pair<std::string, std::string>>> date_value_bounds(
    std::span<const std::string> operands);

// The effective ordering: the "orderBy" keys resolved, or every group column ascending.
std::expected<std::vector<ResolvedOrderKey>, TableQueryError> resolve_order_keys(
    const TableQuery& query);

// Group-cell order: empty cells first, then numbers by exact value (in a number column; cells
// that read come before those that do not), then bytes.
std::strong_ordering compare_group_cells(std::string_view x, std::string_view y,
                                         const ColumnType& type);

// The value an aggregate orders groups by: none, an exact number, or a text (date extremes).
using OrderValue = std::variant<std::monostate, Decimal, std::string>;

// One row of grouping mode.
struct ResultRow {
  std::vector<std::string> key;    // the group's stored cell texts, one per group column
  std::vector<std::string> shown;  // one shown text per aggregate
  std::vector<OrderValue> order;   // one order value per aggregate
};

std::strong_ordering compare_result_rows(std::span<const ResolvedOrderKey> keys,
                                         std::span<const ColumnType> group_types,
                                         const ResultRow& a, const ResultRow& b);

// The table columns a listing shows: the filter columns in order of first use, then the others in
// table order, at most 11.
std::vector<std::size_t> choose_listing_columns(std::span<const std::size_t> filter_columns,
                                                std::size_t column_count);

}  // namespace lorvex::table
