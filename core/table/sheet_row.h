// One normalised data row of an extracted table: its cells (exactly one per column, in column
// order), its 1-based row number among the table's kept rows (summary rows counted too) and
// whether it is a total or subtotal row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lorvex::table {

struct SheetRow {
  std::vector<std::string> cells;
  std::uint32_t row_number = 0;
  bool summary = false;
};

}  // namespace lorvex::table
