// The Excel package parser: a workbook becomes one Markdown section per visible sheet, each
// holding the sheet's cells as pipe tables (blocks of 100 data rows under a repeated header for
// large sheets), with the package's media as assets and warnings for hidden sheets, hidden rows
// and pictures that have no place in the text.
//
// One `ZipBudget` covers every part read in a call; parts are read in a fixed order (workbook,
// core properties, media, shared strings, relationships, styles, sheets), and each sheet's text
// and grid are dropped before the next sheet is read. The cell text of the whole workbook (shared
// strings copied into the cells that name them, merged values, merged headers) and its Markdown
// are each held to kMaxCellTextBytes, and its visible sheets to the structure limit, so a small
// package cannot expand without bound. Pure: no file, vault or global state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/parser/office/zip_package.h"
#include "infra/parser/parsed_document.h"

namespace lorvex::parser::xlsx {

struct SheetEntry {
  std::string name;
  std::string part_path;
  bool hidden = false;
};

ParseResult parse_xlsx(std::string_view file_name, std::span<const std::uint8_t> bytes);

// The workbook's sheet list (never empty), with part paths from "xl/_rels/workbook.xml.rels".
std::expected<std::vector<SheetEntry>, ParseRejection> read_workbook_sheets(
    const office::ZipArchive& archive, std::string_view workbook_xml, office::ZipBudget& budget);

// The shared-string texts of a "xl/sharedStrings.xml" text, in order.
std::vector<std::string> read_shared_strings(std::string_view xml);

}  // namespace lorvex::parser::xlsx
