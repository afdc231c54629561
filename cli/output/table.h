// The one table renderer of the command-line program: columns and rows of cell texts become a
// box drawn with Unicode box-drawing characters, every cell padded or shortened to its column.
//
// The renderer never looks at the terminal: a caller that wants a narrower table sets a maximum
// width on the columns that may shrink. Cells may already be coloured; widths are measured
// without escape sequences and a shortened coloured cell always ends with a reset, so colour
// never leaks into the border. The box is painted grey and header texts bold white when colour
// is enabled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::cli::output {

enum class ColumnAlign : std::uint8_t { Left = 0, Center = 1, Right = 2 };

struct TableColumn {
  std::optional<std::size_t> max_width;
  std::string header;
  ColumnAlign align = ColumnAlign::Left;
};

struct Table {
  std::vector<TableColumn> columns;
  // A row may hold fewer cells than there are columns (blank cells) or more (ignored).
  std::vector<std::vector<std::string>> rows;
};

void add_row(Table& table, std::vector<std::string> row);

// The rendered table ending with a line break; the empty text for a table without columns.
std::string render_table(const Table& table);

// One cell fitted to exactly `width` columns (shortened, then padded by the alignment).
std::string fit_table_cell(std::string_view text, std::size_t width, ColumnAlign align);

}  // namespace lorvex::cli::output
