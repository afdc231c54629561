// Tables held as rows of cell texts: the shaping of a sheet's grid (a title row taken off, a
// two-row header merged, empty columns dropped) and the Markdown pipe-table form that both the
// Excel and the Word parsers write.
//
// Rows may differ in length; the width of a table is its longest row. A cell is "empty" when it
// is empty after trimming Unicode white space. All functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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
// The same, or nothing when the merged two-row header would hold more than `max_header_bytes`
// bytes of text (a group name is repeated over every column it spans).
std::optional<ShapedTable> shape_sheet_table(Table table, std::uint64_t max_header_bytes);
Table drop_empty_columns(Table table);
// Header line, "| --- |" separator, data lines; "|" in cells written "\|"; no final line feed.
// The empty text for a table without rows or of width 0.
std::string render_markdown_table(const Table& table);
// Appends to `out` exactly what `render_markdown_table` gives for the table made of `header`
// followed by `body`, without building that table.
void append_markdown_table(std::string& out, const TableRow& header,
                           std::span<const TableRow> body);

}  // namespace lorvex::parser::office
