// The error kind of the table query pipeline: reading a plan, validating a query, executing it
// and writing its failure line all speak in these eight one-byte codes, each with a fixed code
// text and a fixed Chinese message that models and users read.
#pragma once

#include <cstdint>
#include <string_view>

namespace lorvex::table {

enum class TableQueryError : std::uint8_t {
  TABLE_QUERY_PARSE = 0,
  TABLE_QUERY_UNKNOWN_TABLE = 1,
  TABLE_QUERY_UNKNOWN_COLUMN = 2,
  TABLE_QUERY_TYPE_MISMATCH = 3,
  TABLE_QUERY_BAD_VALUE = 4,
  TABLE_QUERY_TOO_MANY_GROUPS = 5,
  TABLE_QUERY_OVERFLOW = 6,
  TABLE_QUERY_LIMITS = 7,
};

// The code text, e.g. "TABLE_QUERY_UNKNOWN_COLUMN".
std::string_view table_query_error_code(TableQueryError error);
// The fixed message, e.g. "引用的列名不存在".
std::string_view table_query_error_message(TableQueryError error);

}  // namespace lorvex::table
