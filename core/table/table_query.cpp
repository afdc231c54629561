// Table query records: wire names, ordering labels and the shape checks. Validation never touches
// table data; column names are checked by execution, which knows the table.
#include "core/table/table_query.h"

#include <array>
#include <unordered_set>

namespace lorvex::table {

namespace {

// Entries are indexed by enumerator number, so their order must follow FilterOp: Between is 7 and
// reads "between". Both directions of the mapping use this array, so swapping two entries would
// change the meaning of stored names without a compile error.
constexpr std::array<std::string_view, 11> kFilterOpNames = {
    "eq", "ne", "gt", "gte", "lt", "lte", "in", "between", "contains", "is_null", "not_null",
};

constexpr std::array<std::string_view, 6> kAggregateFnNames = {
    "count", "count_distinct", "sum", "avg", "min", "max",
};

}  // namespace

// The index is not range-checked; `op` must be a declared enumerator.
std::string_view filter_op_name(FilterOp op) {
  return kFilterOpNames[static_cast<std::size_t>(op)];
}

std::string_view aggregate_fn_name(AggregateFn fn) {
  return kAggregateFnNames[static_cast<std::size_t>(fn)];
}

// The comparison is exact and case-sensitive, so "EQ" gives nullopt. The position found becomes
// the enumerator: "in" is at 6, hence FilterOp::In.
std::optional<FilterOp> filter_op_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kFilterOpNames.size(); ++i) {
    if (kFilterOpNames[i] == name) return static_cast<FilterOp>(i);
  }
  return std::nullopt;
}

std::optional<AggregateFn> aggregate_fn_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kAggregateFnNames.size(); ++i) {
    if (kAggregateFnNames[i] == name) return static_cast<AggregateFn>(i);
  }
  return std::nullopt;
}

// Both the duplicate check and ordering-key resolution compare these labels, so a change of format
// alters which queries pass and which keys resolve.
std::string aggregate_label(const Aggregate& aggregate) {
  if (aggregate.fn == AggregateFn::Count) return "count";
  std::string label(aggregate_fn_name(aggregate.fn));
  label.push_back('(');
  if (aggregate.column) label.append(*aggregate.column);
  label.push_back(')');
  return label;
}

// A group column named "count" hides the count aggregate of the same label. With aggregates count
// and sum(amount), the key "sum(amount)" resolves to aggregate index 1.
std::optional<OrderTarget> resolve_order_key(const TableQuery& query, std::string_view key) {
  for (std::size_t i = 0; i < query.group_by.size(); ++i) {
    if (query.group_by[i] == key) return OrderTarget{OrderTarget::Kind::GroupColumn, i};
  }
  for (std::size_t i = 0; i < query.aggregates.size(); ++i) {
    if (aggregate_label(query.aggregates[i]) == key) {
      return OrderTarget{OrderTarget::Kind::Aggregate, i};
    }
  }
  return std::nullopt;
}

std::expected<void, TableQueryError> validate_table_query(const TableQuery& query) {
  using enum TableQueryError;
  // The first failed check decides the error: an empty table name is reported even when the limit
  // is out of range too.
  if (query.table.empty()) return std::unexpected(TABLE_QUERY_PARSE);
  // The limit is signed, so zero and negatives need the lower bound; 1 and 50 both pass.
  if (query.limit < 1 || query.limit > kMaxQueryLimit ||
      query.group_by.size() > kMaxGroupByColumns || query.aggregates.size() > kMaxAggregates ||
      query.order_by.size() > kMaxOrderKeys) {
    return std::unexpected(TABLE_QUERY_LIMITS);
  }
  for (const Filter& f : query.filters) {
    bool ok;
    switch (f.op) {
      case FilterOp::IsNull:
      case FilterOp::NotNull:
        ok = !f.value && !f.values;
        break;
      case FilterOp::In:
        ok = !f.value && f.values && !f.values->empty();
        break;
      case FilterOp::Between:
        ok = !f.value && f.values && f.values->size() == 2;
        break;
      default:
        // Single-value operators test presence only, so an empty string counts as a value.
        ok = f.value && !f.values;
        break;
    }
    if (!ok) return std::unexpected(TABLE_QUERY_BAD_VALUE);
  }
  {
    // Views suffice here because the strings belong to `query`, which outlives the set.
    std::unordered_set<std::string_view> seen;
    for (const std::string& g : query.group_by) {
      if (!seen.insert(g).second) return std::unexpected(TABLE_QUERY_BAD_VALUE);
    }
  }
  {
    // Labels are built as temporaries, so this set must own its strings. sum(amount) beside
    // avg(amount) passes; a second count is refused.
    std::unordered_set<std::string> labels;
    for (const Aggregate& a : query.aggregates) {
      if (a.fn == AggregateFn::Count) {
        if (a.column) return std::unexpected(TABLE_QUERY_BAD_VALUE);
      } else if (!a.column || a.column->empty()) {
        return std::unexpected(TABLE_QUERY_BAD_VALUE);
      }
      if (!labels.insert(aggregate_label(a)).second) return std::unexpected(TABLE_QUERY_BAD_VALUE);
    }
  }
  // Keys can name only group columns or aggregates, so a query with neither has nothing to order
  // by.
  if (!query.order_by.empty() && query.group_by.empty() && query.aggregates.empty()) {
    return std::unexpected(TABLE_QUERY_BAD_VALUE);
  }
  for (const OrderKey& k : query.order_by) {
    if (!resolve_order_key(query, k.key)) return std::unexpected(TABLE_QUERY_BAD_VALUE);
  }
  return {};
}

}  // namespace lorvex::table
