// Wide table row labels: rows of a chunk of a wide Markdown table (a header naming at least 9
// columns) are rewritten so that every cell carries its column name ("日期 : 2024-01-05 |  金额 :
// 100"), because a long row of bare cells far from its header says little to an embedding model
// or a language model. Narrower tables and text outside tables are left as they are.
#pragma once

#include <string>
#include <string_view>

namespace lorvex::table {

// Fewest header pieces that make a table wide.
inline constexpr std::size_t kWideTableMinColumns = 9;

// `header` is the chunk's table header text (the header row's non-empty cells joined with " | ",
// at most 240 characters; empty outside tables). Returns the chunk text itself when nothing
// changes, otherwise the rewritten text: separator rows dropped, data rows labelled, lines joined
// with "\n".
std::string label_wide_table_rows(std::string_view chunk, std::string_view header);

}  // namespace lorvex::table
