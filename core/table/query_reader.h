// Reading table queries from JSON. A query comes from a language model (a plan inside its answer
// text) or from a tool call's arguments: untrusted input. Records are read strictly: exact keys,
// unknown and repeated keys refused, strings only where strings belong, integers without fraction
// or exponent, the positional (array) form of each record, and the object form {"eq": null} of
// the two enumerations. Nesting depth and size are bounded before anything is built.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "core/table/table_query.h"

namespace lorvex::table {

// Largest JSON text read as a plan or a query; a longer one is unreadable.
inline constexpr std::size_t kMaxQueryJsonBytes = 1 << 20;
// Deepest nesting of arrays and objects read; a well-formed plan needs at most 7 levels.
inline constexpr std::size_t kMaxQueryJsonDepth = 32;

// Cuts the first JSON object out of a planning model's answer, reads it as a `PlanWire` and
// validates every query. The queries in the order written (0 to 3), or the first error:
// TABLE_QUERY_PARSE for anything unreadable, TABLE_QUERY_LIMITS for more than 3 queries, or the
// first query's validation error.
std::expected<std::vector<TableQuery>, TableQueryError> read_query_plan(std::string_view answer);

// One `TableQuery` from an already parsed JSON value; nothing when it is unreadable. (Repeated
// keys can only be refused when reading from text: a parsed value has already merged them.)
std::optional<TableQuery> read_table_query(const nlohmann::json& value);

// One `TableQuery` from JSON text with the full strict rules; nothing when it is unreadable.
std::optional<TableQuery> read_table_query_text(std::string_view text);

}  // namespace lorvex::table
