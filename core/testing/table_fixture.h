// Test helper: builds a query table from raw cell texts through the real column typing and cell
// normalisation, the way a stored table is made.
#pragma once

#include <string>
#include <vector>

#include "core/table/query_execution.h"

namespace lorvex::table::testing {

struct RawRow {
  std::vector<std::string> cells;
  bool summary = false;
};

inline QueryTable make_table(std::string alias, std::string name, std::string caption,
                             std::vector<std::string> columns, std::vector<RawRow> raw) {
  QueryTable t;
  t.alias = std::move(alias);
  t.name = std::move(name);
  t.caption = std::move(caption);
  t.columns = std::move(columns);
  std::uint32_t n = 0;
  for (auto& r : raw) {
    r.cells.resize(t.columns.size());
    t.rows.push_back(SheetRow{std::move(r.cells), ++n, r.summary});
    (r.summary ? t.summary_row_count : t.row_count)++;
  }
  t.column_types = decide_column_types(t.rows, t.columns.size());
  normalize_table_cells(t.rows, t.column_types);
  return t;
}

}  // namespace lorvex::table::testing
