// Excel number formats: the class of every cell format of a workbook, the date system, and the
// rule that writes a cell's stored text as the text a reader expects.
//
// Numbers are always written exactly in plain decimal (no grouping, currency or rounding to the
// format's decimal places); percentages are shifted on the decimal digits, dates and times are
// computed from the day serial in the workbook's date system. Nothing here fails: a text that does
// not read as its type is written as it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/parser/office/xml_events.h"
#include "infra/parser/office/zip_package.h"

namespace lorvex::parser::xlsx {

enum class CellFormatKind : std::uint8_t {
  General = 0,
  Percent = 1,
  Date = 2,
  DateTime = 3,
  Time = 4,
  Text = 5,
};

inline constexpr std::int64_t kMaxDateSerial1900 = 2'958'465;
inline constexpr std::int64_t kMaxDateSerial1904 = 2'957'003;

// True when the first "workbookPr" element has date1904 "1" or "true".
bool workbook_uses_1904(std::string_view workbook_xml);

// The class of each "xf" of "cellXfs" in "xl/styles.xml", in order; empty when that file is missing
// or cannot be opened; the reader's rejection when it is refused.
std::expected<std::vector<CellFormatKind>, ParseRejection> read_cell_format_kinds(
    const office::ZipArchive& archive, office::ZipBudget& budget);

// The classes of a styles part's text (what `read_cell_format_kinds` does after reading it).
std::vector<CellFormatKind> cell_format_kinds_of(std::string_view styles_xml);

// The class of a custom format code such as "yyyy-mm-dd hh:mm" or "0.00%".
CellFormatKind classify_format_code(std::string_view code);

// The class of a built-in format id below 164, or nothing for ids classed by their code.
std::optional<CellFormatKind> builtin_format_kind(std::uint32_t id);

// The written text of one cell from its collected value text, its "t" attribute, its class, the
// shared strings and the date system.
std::string format_cell_value(std::string_view collected, std::optional<std::string_view> type,
                              CellFormatKind kind, const std::vector<std::string>& shared_strings,
                              bool date1904);

// The first attribute with this local name, references resolved.
inline std::optional<std::string> attribute_value(const office::XmlElement& element,
                                                  std::string_view local) {
  return element.attribute_value(local);
}

}  // namespace lorvex::parser::xlsx
