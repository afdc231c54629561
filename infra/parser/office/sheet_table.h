// Tables held as rows of cell texts: the shaping of a sheet's grid (a title row taken off, a
// two-row header merged, empty columns dropped) and the Markdown pipe-table form that both the
// Excel and the Word parsers write.
//
// Rows may differ in length; the width of a table is its longest row. A cell is "empty" when it
// is empty after trimming Unicode white space. All functions are pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lorvex::parser::office {

using TableRow = std::vector<std::string>;
using Table = std::vector<TableRow>;

struct ShapedTable {
  std::optional<std::string> title;
  Table rows;
};

ShapedTable shape_sheet_table(Table table);
Table drop_empty_columns(Table table);
// Header line, "| --- |" separator, data lines; "|" in cells written "\|"; no final line feed.
// The empty text for a table without rows or of width 0.
std::string render_markdown_table(const Table& table);

}  // namespace lorvex::parser::office
