// Description and parameter schema of table_query. The arguments carry the table engine's query
// wire format (filters, groupBy, aggregates, orderBy, limit, includeSummaryRows); every argument
// is optional and no object is closed. Limits that only the descriptions name are not schema
// constraints.
#include <array>
#include <nlohmann/json.hpp>

#include "infra/chat/tools/schema_builder.h"
#include "infra/chat/tools/tool_schemas.h"

namespace lorvex::tools {
namespace {

using namespace schema;

// TableQueryTool passes the arguments to table::read_table_query, so a key or operator renamed
// here has to be renamed in that reader too.
nlohmann::json table_query_parameters() {
  // Only column and op are required, because is_null and not_null take no operand. Which of value
  // and values belongs to an operator is told by the descriptions alone.
  Schema filter =
      object()
          .properties({
              {"column", string()},
              {"op", string().enumeration({"eq", "ne", "gt", "gte", "lt", "lte", "in", "between",
                                           "contains", "is_null", "not_null"})},
              {"value", string().description("For single-value operators")},
              {"values", array().description("For in and between").items(string())},
          })
          .required({"column", "op"});
  // The column stays optional because {"fn": "count"} is complete without one.
  Schema aggregate =
      object()
          .properties({
              {"fn", string().enumeration({"count", "count_distinct", "sum", "avg", "min", "max"})},
              {"column", string().description("Omit for count")},
          })
          .required({"fn"});
  // The key refers to a column of the result, so an aggregate is written out as in sum(amount).
  Schema order =
      object()
          .properties({
              {"key", string().description(
                          "A group column, or an aggregate such as sum(amount) or count")},
              {"desc", boolean()},
          })
          .required({"key"});
  // Nothing is required at this level, since a call without a table is how the model asks for the
  // list. The three nested schemas are moved in, so each can be used only once.
  return object()
      .properties({
          {"table", string().description("Table name or title; omit to list the available tables")},
          {"filters", array().items(std::move(filter))},
          {"groupBy", array().description("At most 2 columns").items(string())},
          {"aggregates", array().description("At most 4").items(std::move(aggregate))},
          {"orderBy", array().items(std::move(order))},
          {"limit", integer().minimum(1).maximum(50)},
          {"includeSummaryRows", boolean()},
      })
      .build();
}

// The entry names the function without calling it, so the schema is not built while this table is
// initialised. The array size must grow with each added entry.
const std::array<ToolSchemaEntry, 1> kTableQueryToolSchemas = {{
    {"table_query",
     "Filter, group and aggregate the rows of a table in the knowledge base. Numbers are computed "
     "exactly by the program over the whole table; use it for totals, averages, counts, rankings "
     "and filtered lists instead of estimating from passages. Name the table by its name or "
     "title; leave `table` out to list the tables available. Figures already given under the "
     "table computation results do not need to be queried again.",
     table_query_parameters},
}};

}  // namespace

// The span points at a table that lives as long as the program, so callers may keep it.
std::span<const ToolSchemaEntry> table_query_tool_schemas() { return kTableQueryToolSchemas; }

}  // namespace lorvex::tools
