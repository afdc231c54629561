// The measures of a Markdown text's pipe tables that the parse limits need: the widest header,
// the longest body cell (in Unicode scalar values) and the largest byte extent of one table.
#pragma once

#include <cstdint>
#include <string_view>

namespace lorvex::library {

struct TableStats {
  std::uint64_t max_columns = 0;
  std::uint64_t max_cell_chars = 0;
  std::uint64_t max_extent_bytes = 0;
};

// A table is a line holding '|' followed by a separator row ("---", ":--:" cells), then every
// following non-blank line that holds '|'. Lines inside ``` fences are never tables.
TableStats measure_tables(std::string_view markdown);

}  // namespace lorvex::library
