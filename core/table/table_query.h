// The table query records: which rows to keep, how to group them, which aggregates to compute,
// how to order and cut the result. The system only reads these records (from a model's plan or a
// tool call, see query_reader.h); this header holds them with the checks that run before any row
// is touched, the ordering labels of aggregates and the resolution of ordering keys.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/table/query_error.h"

namespace lorvex::table {

// Wire names "eq" ... "not_null"; the numbering is fixed.
enum class FilterOp : std::uint8_t {
  Eq = 0,
  Ne = 1,
  Gt = 2,
  Gte = 3,
  Lt = 4,
  Lte = 5,
  In = 6,
  Between = 7,
  Contains = 8,
  IsNull = 9,
  NotNull = 10,
};

// Wire names "count" ... "max"; the numbering is fixed.
enum class AggregateFn : std::uint8_t {
  Count = 0,
  CountDistinct = 1,
  Sum = 2,
  Avg = 3,
  Min = 4,
  Max = 5,
};

std::string_view filter_op_name(FilterOp op);
std::string_view aggregate_fn_name(AggregateFn fn);
std::optional<FilterOp> filter_op_from_name(std::string_view name);
std::optional<AggregateFn> aggregate_fn_from_name(std::string_view name);

struct Filter {
  std::string column;
  FilterOp op = FilterOp::Eq;
  std::optional<std::string> value;
  std::optional<std::vector<std::string>> values;
};

struct Aggregate {
  AggregateFn fn = AggregateFn::Count;
  std::optional<std::string> column;
};

struct OrderKey {
  std::string key;
  bool desc = false;
};

inline constexpr std::int64_t kDefaultQueryLimit = 20;

struct TableQuery {
  std::string table;
  std::vector<Filter> filters;
  std::vector<std::string> group_by;
  std::vector<Aggregate> aggregates;
  std::vector<OrderKey> order_by;
  std::int64_t limit = kDefaultQueryLimit;
  bool include_summary_rows = false;
};

// A planning model's answer: absent "queries" is a failure, not an empty plan.
struct PlanWire {
  std::optional<std::vector<TableQuery>> queries;
};

// Limits checked before execution.
inline constexpr std::int64_t kMaxQueryLimit = 50;
inline constexpr std::size_t kMaxGroupByColumns = 2;
inline constexpr std::size_t kMaxAggregates = 4;
inline constexpr std::size_t kMaxOrderKeys = 2;
inline constexpr std::size_t kMaxPlanQueries = 3;

// "count" for count; otherwise "fn(column)", e.g. "sum(金额)". Names aggregates in "orderBy".
std::string aggregate_label(const Aggregate& aggregate);

// What an ordering key refers to: group column `index` or aggregate `index` of the query.
struct OrderTarget {
  enum class Kind : std::uint8_t { GroupColumn, Aggregate };
  Kind kind = Kind::GroupColumn;
  std::size_t index = 0;

  bool operator==(const OrderTarget&) const = default;
};

struct ResolvedOrderKey {
  OrderTarget target;
  bool desc = false;
};

// Group columns are searched before aggregate labels; first exact match wins.
std::optional<OrderTarget> resolve_order_key(const TableQuery& query, std::string_view key);

// Shape checks that need no table: TABLE_QUERY_PARSE, TABLE_QUERY_LIMITS or TABLE_QUERY_BAD_VALUE.
std::expected<void, TableQueryError> validate_table_query(const TableQuery& query);

}  // namespace lorvex::table
