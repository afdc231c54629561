// The table renderer: see table.h.
#include "cli/output/table.h"

#include <algorithm>

#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"

namespace lorvex::cli::output {
namespace {

// Renders a table in two passes: render_table first measures each column over its header and
// cells, then draws the rules, the header and the rows at those widths. Each cell passes through
// fit_table_cell, which shortens or pads it to the exact width so that the borders line up. How a
// cell is cut depends on its content: coloured text, path, file name or plain text.
constexpr std::string_view kReset = "\x1b[0m";

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string pad(std::string text, std::size_t visible, std::size_t width, ColumnAlign align) {
  // This return also keeps the unsigned subtraction below from wrapping.
  if (visible >= width) return text;
  const std::size_t spare = width - visible;
  switch (align) {
    case ColumnAlign::Left:
      return text + std::string(spare, ' ');
    case ColumnAlign::Center:
      // An odd spare column goes to the right: 5 spare gives 2 before and 3 after.
      return std::string(spare / 2, ' ') + text + std::string(spare - spare / 2, ' ');
    default:
      return std::string(spare, ' ') + text;
  }
}

std::string shorten(std::string_view text, std::size_t width) {
  if (width == 0) return {};
  if (text.find('\x1b') != std::string_view::npos) {
    // Below 3 columns no ellipsis is added; the reset is still needed because the cut may have
    // removed the closing one.
    if (width < 3) {
      std::string t = truncate_ansi(text, width);
      if (!ends_with(t, kReset)) t += kReset;
      return t;
    }
    std::string t = truncate_ansi(text, width - 1);
    // After a reset the ellipsis stands uncoloured; otherwise it takes the colour of the text and
    // the reset follows it.
    if (ends_with(t, kReset)) {
      t += kEllipsis;
    } else {
      t += kEllipsis;
      t += kReset;
    }
    return t;
  }
  // The path test comes first, so a/b.txt is cut as a path although it also has an extension.
  if (text.find_first_of("/\\") != std::string_view::npos) return fit_path(text, width);
  if (!file_extension(text).empty()) return fit_cell(text, width);
  return truncate_with_ellipsis(text, width);
}

}  // namespace

void add_row(Table& table, std::vector<std::string> row) { table.rows.push_back(std::move(row)); }

std::string fit_table_cell(std::string_view text, std::size_t width, ColumnAlign align) {
  const std::size_t v = visible_width(text);
  if (v == width) return std::string(text);
  if (v < width) return pad(std::string(text), v, width, align);
  std::string shortened = shorten(text, width);
  // Measured again because the cut can fall short of the width, for instance when a 2-column
  // character did not fit into the last column.
  const std::size_t sv = visible_width(shortened);
  return pad(std::move(shortened), sv, width, align);
}

std::string render_table(const Table& table) {
  if (table.columns.empty()) return {};
  const std::size_t n = table.columns.size();
  std::vector<std::size_t> widths(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t w = visible_width(table.columns[i].header);
    for (const auto& row : table.rows) {
      if (i < row.size()) w = std::max(w, visible_width(row[i]));
    }
    if (table.columns[i].max_width && *table.columns[i].max_width < w) {
      w = *table.columns[i].max_width;
    }
    // An empty column, or one with a maximum of 0, still gets 1 column.
    widths[i] = std::max<std::size_t>(w, 1);
  }

  const bool color = color_enabled();
  const auto box = [&](std::string_view piece) {
    return color ? paint("90", piece) : std::string(piece);
  };
  const auto rule_line = [&](std::string_view left, std::string_view mid, std::string_view right) {
    std::string line = box(left);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) line += box(mid);
      std::string run;
      // The 2 extra columns are the spaces around a cell; the line character takes 3 bytes in
      // UTF-8.
      run.reserve((widths[i] + 2) * 3);
      for (std::size_t k = 0; k < widths[i] + 2; ++k) run += "\u2500";
      line += box(run);
    }
    line += box(std::string(right) + "\n");
    return line;
  };
  const auto cells_line = [&](auto cell_of) {
    std::string line = box("\u2502");
    for (std::size_t i = 0; i < n; ++i) {
      line += ' ';
      line += fit_table_cell(cell_of(i), widths[i], table.columns[i].align);
      line += ' ';
      line += box("\u2502");
    }
    line += '\n';
    return line;
  };

  std::string out = rule_line("\u250c", "\u252c", "\u2510");
  out += cells_line([&](std::size_t i) {
    const std::string& header = table.columns[i].header;
    // Painted before it is fitted, so a header that is too long is shortened as coloured text.
    return color ? paint("97;1", header) : header;
  });
  out += rule_line("\u251c", "\u253c", "\u2524");
  for (const auto& row : table.rows) {
    out += cells_line([&](std::size_t i) { return i < row.size() ? row[i] : std::string(); });
  }
  out += rule_line("\u2514", "\u2534", "\u2518");
  return out;
}

}  // namespace lorvex::cli::output
