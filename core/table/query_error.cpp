// Code texts and messages of the table query errors. The texts are part of what the chat shows a
// model and must stay byte for byte as they are.
#include "core/table/query_error.h"

namespace lorvex::table {

// Turns an error kind into its code text. The switch has no default, so a compiler that warns
// about unhandled enumerators can point out a new one. The return below the switch is reached only
// by a value outside the eight enumerators, such as a cast from 9, which then reads as a parse
// error. The returned view points at a string literal and stays valid for the whole run.
std::string_view table_query_error_code(TableQueryError error) {
  switch (error) {
    case TableQueryError::TABLE_QUERY_PARSE:
      return "TABLE_QUERY_PARSE";
    case TableQueryError::TABLE_QUERY_UNKNOWN_TABLE:
      return "TABLE_QUERY_UNKNOWN_TABLE";
    case TableQueryError::TABLE_QUERY_UNKNOWN_COLUMN:
      return "TABLE_QUERY_UNKNOWN_COLUMN";
    case TableQueryError::TABLE_QUERY_TYPE_MISMATCH:
      return "TABLE_QUERY_TYPE_MISMATCH";
    case TableQueryError::TABLE_QUERY_BAD_VALUE:
      return "TABLE_QUERY_BAD_VALUE";
    case TableQueryError::TABLE_QUERY_TOO_MANY_GROUPS:
      return "TABLE_QUERY_TOO_MANY_GROUPS";
    case TableQueryError::TABLE_QUERY_OVERFLOW:
      return "TABLE_QUERY_OVERFLOW";
    case TableQueryError::TABLE_QUERY_LIMITS:
      return "TABLE_QUERY_LIMITS";
  }
  return "TABLE_QUERY_PARSE";
}

// Same shape and fallback as `table_query_error_code`. The group limit is typed into its message
// as digits, not built from `kMaxQueryGroups`, so changing that constant means changing this text
// too.
std::string_view table_query_error_message(TableQueryError error) {
  switch (error) {
    case TableQueryError::TABLE_QUERY_PARSE:
      return "规格不是有效的 JSON 查询规格";
    case TableQueryError::TABLE_QUERY_UNKNOWN_TABLE:
      return "引用的表别名不存在";
    case TableQueryError::TABLE_QUERY_UNKNOWN_COLUMN:
      return "引用的列名不存在";
    case TableQueryError::TABLE_QUERY_TYPE_MISMATCH:
      return "操作与列的数据类型不匹配";
    case TableQueryError::TABLE_QUERY_BAD_VALUE:
      return "筛选或聚合的取值不合法";
    case TableQueryError::TABLE_QUERY_TOO_MANY_GROUPS:
      return "分组数超过 10000 个上限";
    case TableQueryError::TABLE_QUERY_OVERFLOW:
      return "计算中间值超出精确计算范围";
    case TableQueryError::TABLE_QUERY_LIMITS:
      return "超出查询条数、分组列、聚合、排序或条数的上限";
  }
  return "规格不是有效的 JSON 查询规格";
}

}  // namespace lorvex::table
