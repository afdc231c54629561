// Excel package parser. Invariants: every JSON object is keyed in ascending byte order (the JSON
// type sorts keys); a rejection returns nothing of what was gathered; hidden sheets are listed
// (they count in positions and in `sheet_count`) but never rendered.
#include "infra/parser/xlsx/xlsx_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <span>

#include "infra/parser/common/warning_code.h"
#include "infra/parser/office/office_text.h"
#include "infra/parser/office/package_parts.h"
#include "infra/parser/office/sheet_table.h"
#include "infra/parser/office/xml_events.h"
#include "infra/parser/xlsx/cell_format.h"
#include "infra/parser/xlsx/worksheet.h"

namespace lorvex::parser::xlsx {
namespace {

using office::XmlEvent;
using office::XmlEventKind;
using office::XmlEventReader;

// Passed to the package readers and rejections, where it names the format in their messages.
constexpr std::string_view kKind = "xlsx";
// Counts data rows only; the header comes on top, so a table of 101 rows still fits one block.
constexpr std::size_t kRowsPerBlock = 100;

// A value that does not resolve or is not UTF-8 counts as empty.
std::string resolved_or_empty(std::string_view raw) {
  // Callers treat the empty result like a missing attribute: a relationship without a usable Id or
  // Target is skipped, and a sheet without a usable name gets a numbered one.
  auto v = office::resolve_xml_references(raw);
  if (!v) return {};
  return office::attribute_text(*v).value_or(std::string{});
}

// Appends the section of one sheet. False when the Markdown passed kMaxCellTextBytes: empty grid
// cells and the header repeated above every block cost Markdown without costing cell text, and
// many sheet entries may name one part, so the Markdown itself is held to the text limit, tested
// after every block.
bool append_sheet_section(std::string& md, const std::string& name,
                          const std::optional<std::string>& title, const office::Table& rows) {
  md += "## Sheet: " + name + "\n\n";
  // The title stands above the table and is not one of its rows, so it does not appear in the row
  // counts of the outline.
  if (title) md += "**\xE8\xA1\xA8\xE6\xA0\xBC\xE6\xA0\x87\xE9\xA2\x98: " + *title + "**\n\n";
  // Must come before the header is split off: front() and subspan(1) both need at least one row. A
  // sheet whose part is absent or that holds only a title ends here with its heading.
  if (rows.empty()) return md.size() <= kMaxCellTextBytes;
  const std::span<const office::TableRow> data = std::span(rows).subspan(1);
  // One header and up to 100 data rows make a single table without block headings. The 101st data
  // row is the first to cause a split.
  if (rows.size() <= kRowsPerBlock + 1) {
    office::append_markdown_table(md, rows.front(), data);
    md += "\n\n";
    return md.size() <= kMaxCellTextBytes;
  }
  // Each block is written straight from the sheet's rows under the shared header.
  for (std::size_t start = 0; start < data.size(); start += kRowsPerBlock) {
    // The last block takes what is left. With 250 data rows the third block starts at 200 and
    // holds 50, and its heading reads 201-250. These numbers count data rows from one and are not
    // row numbers of the sheet.
    const std::size_t count = std::min(kRowsPerBlock, data.size() - start);
    // "### {sheet} (第 a-b 行)"
    fmt::format_to(std::back_inserter(md), "### {} (\xE7\xAC\xAC {}-{} \xE8\xA1\x8C)\n\n", name,
                   start + 1, start + count);
    office::append_markdown_table(md, rows.front(), data.subspan(start, count));
    md += "\n\n";
    // `md` holds the sections of earlier sheets too, so the limit applies to the whole document.
    // Stopping here means the text passes the limit by one block at most.
    if (md.size() > kMaxCellTextBytes) return false;
  }
  return md.size() <= kMaxCellTextBytes;
}

}  // namespace

// Cells name a shared string by its position, so the result must have one entry for each complete
// item, blank ones included. Losing an entry would shift every later string to the wrong cells.
// Malformed XML is no error: whatever was complete before the break is returned.
std::vector<std::string> read_shared_strings(std::string_view xml) {
  std::vector<std::string> strings;
  std::string current;
  bool in_item = false, in_text = false;
  XmlEventReader reader(xml, {});
  reader.walk([&](const XmlEvent& ev) {
    if (ev.kind == XmlEventKind::Text) {
      // Only text inside a t element of an item counts, which leaves out the white space between
      // elements. The runs of one item are appended to the same string.
      if (in_item && in_text) {
        office::append_resolved_xml_references(current, ev.text);
      }
      return true;
    }
    const std::string_view name = ev.element.local_name();
    if (name == "si") {
      if (ev.kind == XmlEventKind::Start) {
        current.clear();
        in_item = true;
      } else if (ev.kind == XmlEventKind::Empty) {
        // An item written as <si/> sends no End event, so its place in the list is taken here.
        strings.emplace_back();
      } else if (ev.kind == XmlEventKind::End) {
        // A moved-from string has an unspecified value, so it is cleared before reuse. An item cut
        // off by the end of the text never gets here and is not listed.
        strings.push_back(std::move(current));
        current.clear();
        in_item = false;
      }
    } else if (name == "t") {
      // An empty <t/> arrives as neither Start nor End and so leaves the flag alone.
      if (ev.kind == XmlEventKind::Start) in_text = true;
      if (ev.kind == XmlEventKind::End) in_text = false;
    }
    return true;
  });
  return strings;
}

// Works in two passes: the first maps relationship ids to part paths, the second walks the
// workbook's sheet elements and looks each id up. The map must be complete before the second pass,
// as an id that is not found falls back to a numbered path.
std::expected<std::vector<SheetEntry>, ParseRejection> read_workbook_sheets(
    const office::ZipArchive& archive, std::string_view workbook_xml, office::ZipBudget& budget) {
  std::map<std::string, std::string> rels;
  if (auto entry = archive.open_entry_by_name("xl/_rels/workbook.xml.rels")) {
    auto text = office::read_zip_entry_text(*entry, budget, kKind);
    // An absent relationships part is accepted and leaves the map empty, but one that is there and
    // cannot be read rejects the workbook.
    if (!text) return std::unexpected(std::move(text.error()));
    XmlEventReader reader(*text, {});
    reader.walk([&](const XmlEvent& ev) {
      if ((ev.kind != XmlEventKind::Start && ev.kind != XmlEventKind::Empty) ||
          ev.element.local_name() != "Relationship") {
        return true;
      }
      std::string id, target;
      ev.element.for_each_attribute([&](std::string_view name, std::string_view raw) {
        if (name == "Id") id = resolved_or_empty(raw);
        if (name == "Target") target = resolved_or_empty(raw);
      });
      if (id.empty() || target.empty()) return true;
      // A leading slash means the path starts at the package root, so "/xl/worksheets/first.xml"
      // loses only its slash. Other targets are relative to the folder of the workbook:
      // "worksheets/third.xml" becomes "xl/worksheets/third.xml". Dot segments are not folded, so
      // "../sheet1.xml" becomes "xl/../sheet1.xml". When an id is repeated, the last target
      // stands.
      if (target.front() == '/') {
        rels[id] = target.substr(target.find_first_not_of('/') == std::string::npos
                                     ? target.size()
                                     : target.find_first_not_of('/'));
      } else {
        rels[id] = "xl/" + target;
      }
      return true;
    });
  }

  std::vector<SheetEntry> sheets;
  XmlEventReader reader(workbook_xml, {});
  reader.walk([&](const XmlEvent& ev) {
    if ((ev.kind != XmlEventKind::Start && ev.kind != XmlEventKind::Empty) ||
        ev.element.local_name() != "sheet") {
      return true;
    }
    std::string id, name, state;
    ev.element.for_each_attribute([&](std::string_view attr, std::string_view raw) {
      // Attribute names are compared without their prefix: r:id matches here, while sheetId is a
      // different name.
      if (attr == "id") id = resolved_or_empty(raw);
      if (attr == "name") name = resolved_or_empty(raw);
      if (attr == "state") state = resolved_or_empty(raw);
    });
    // One-based position among all sheets, hidden ones included. An unnamed third sheet becomes
    // "Sheet3", and a second sheet with an unknown id is looked for in "xl/worksheets/sheet2.xml".
    const std::size_t m = sheets.size() + 1;
    SheetEntry entry;
    entry.name = name.empty() ? fmt::format("Sheet{}", m) : name;
    const auto rel = rels.find(id);
    entry.part_path = rel != rels.end() ? rel->second : fmt::format("xl/worksheets/sheet{}.xml", m);
    // The comparison is exact, so a state written "Hidden" leaves the sheet visible.
    entry.hidden = state == "hidden" || state == "veryHidden";
    sheets.push_back(std::move(entry));
    return true;
  });
  if (sheets.empty()) sheets.push_back({"Sheet1", "xl/worksheets/sheet1.xml", false});
  return sheets;
}

ParseResult parse_xlsx(std::string_view file_name, std::span<const std::uint8_t> bytes) {
  auto archive = office::open_package(bytes, kKind);
  if (!archive) return std::unexpected(std::move(archive.error()));
  office::ZipBudget budget;

  // The workbook part is required. Shared strings, relationships and sheet parts may be absent,
  // and the parse goes on without them.
  auto workbook_entry = archive->open_entry_by_name("xl/workbook.xml");
  if (!workbook_entry) {
    return std::unexpected(
        ParseRejection::corrupt(std::string(kKind), "missing xl/workbook.xml in archive"));
  }
  auto workbook = office::read_zip_entry_text(*workbook_entry, budget, kKind);
  if (!workbook) return std::unexpected(std::move(workbook.error()));

  ParsedDocument doc;
  // Without a usable title in the core properties the file name supplies one: "budget 2024.xlsx"
  // gives "budget 2024".
  doc.title =
      office::read_core_title(*archive, budget, kKind).value_or(office::file_stem_text(file_name));

  auto media = office::collect_container_media(*archive, "xl/media/", budget, kKind);
  if (!media) return std::unexpected(std::move(media.error()));
  doc.assets = std::move(*media);
  // Added before any sheet is read, so this warning comes ahead of those about hidden sheets and
  // rows.
  if (!doc.assets.empty()) {
    doc.warnings.push_back(warning_code_text(
        ParserWarningCode::unlinked_media_extracted(MediaContainer::Xl, doc.assets.size())));
  }

  std::vector<std::string> shared_strings;
  if (auto entry = archive->open_entry_by_name("xl/sharedStrings.xml")) {
    auto text = office::read_zip_entry_text(*entry, budget, kKind);
    if (!text) return std::unexpected(std::move(text.error()));
    shared_strings = read_shared_strings(*text);
  }

  auto sheets = read_workbook_sheets(*archive, *workbook, budget);
  if (!sheets) return std::unexpected(std::move(sheets.error()));
  // Must be read before the workbook text is dropped just below.
  const bool date1904 = workbook_uses_1904(*workbook);
  workbook->clear();
  // clear() alone keeps the capacity; this asks for the memory back before the sheets are read.
  workbook->shrink_to_fit();
  auto kinds = read_cell_format_kinds(*archive, budget);
  if (!kinds) return std::unexpected(std::move(kinds.error()));

  // Each visible sheet adds an outline entry and a location.
  const std::uint64_t entries =
      2 * static_cast<std::uint64_t>(std::count_if(sheets->begin(), sheets->end(),
                                                   [](const SheetEntry& e) { return !e.hidden; }));
  // Tested before any sheet part is opened. Three visible sheets count as six entries, and hidden
  // sheets count as none.
  if (entries > kMaxStructureEntries) {
    return std::unexpected(structure_limit_rejection(std::string(kKind)));
  }

  Json outline = Json::array();
  Json locations = Json::array();
  // Declared outside the loop so that the text of all sheets adds up against one limit.
  CellTextBudget text_budget;
  std::size_t position = 0;
  for (const SheetEntry& sheet : *sheets) {
    // Counted before the hidden test, so `sheet_index` is the place in the workbook: a visible
    // sheet after three others has index 4 even when some of those are hidden.
    ++position;
    if (sheet.hidden) {
      doc.warnings.push_back(
          warning_code_text(ParserWarningCode::hidden_sheet_skipped(sheet.name)));
      continue;
    }
    office::Table rows;
    std::optional<std::string> title;
    // A sheet whose part is absent still gets its heading, its outline entry and its location,
    // with zero rows.
    if (auto entry = archive->open_entry_by_name(sheet.part_path)) {
      auto text = office::read_zip_entry_text(*entry, budget, kKind);
      if (!text) return std::unexpected(std::move(text.error()));
      auto grid = read_worksheet(*text, shared_strings, *kinds, date1904, text_budget);
      if (!grid) return std::unexpected(std::move(grid.error()));
      if (grid->hidden_rows > 0) {
        doc.warnings.push_back(warning_code_text(
            ParserWarningCode::hidden_rows_skipped(sheet.name, grid->hidden_rows)));
      }
      // The merged header is new text: it draws on the workbook's cell-text budget.
      auto shaped =
          office::shape_sheet_table(std::move(grid->grid), kMaxCellTextBytes - text_budget.used);
      // A sheet that would pass the limit has already returned above, so `used` is at most the
      // limit and the subtraction cannot wrap.
      if (!shaped) return std::unexpected(cell_text_limit_rejection());
      title = std::move(shaped->title);
      rows = office::drop_empty_columns(std::move(shaped->rows));
    }
    // The whole workbook is refused; the Markdown is not cut short.
    if (!append_sheet_section(doc.markdown, sheet.name, title, rows)) {
      return std::unexpected(ParseRejection::resource_limit(
          std::string(kKind),
          fmt::format("workbook Markdown expands past {} bytes", kMaxCellTextBytes)));
    }
    // The row count includes the header but not a title taken off above.
    outline.push_back(Json{
        {"level", 2}, {"rows", rows.size()}, {"sheet_index", position}, {"title", sheet.name}});
    locations.push_back(Json{{"kind", "sheet"},
                             {"row_count", rows.size()},
                             {"sheet_file", sheet.part_path},
                             {"sheet_name", sheet.name}});
  }
  {
    // Trimmed in place: the Markdown of a large sheet is not copied again.
    const std::string_view trimmed = office::trim_unicode(doc.markdown);
    // `trimmed` is a view into the Markdown, and erase() invalidates it, so both numbers are taken
    // first.
    const std::size_t lead = static_cast<std::size_t>(trimmed.data() - doc.markdown.data());
    const std::size_t length = trimmed.size();
    doc.markdown.erase(0, lead);
    doc.markdown.resize(length);
  }
  doc.outline = std::move(outline);
  doc.source_location = std::move(locations);
  // The sheet count includes hidden sheets.
  doc.structure =
      Json{{"asset_count", doc.assets.size()}, {"format", "xlsx"}, {"sheet_count", sheets->size()}};
  doc.pending_ocr = false;
  return doc;
}

}  // namespace lorvex::parser::xlsx
