// The fixed and nearly fixed XML texts of a generated PowerPoint package that are not slides: the
// content types, core and extended properties, presentation part, slide master, the two slide
// layouts, the theme, the notes master and notes slides, relationship lists, the worksheet of a
// chart's embedded workbook, and the XML escaping every builder uses for deck text.
//
// Every part starts with the XML declaration and one line feed and is written without further
// line breaks. The builders cannot fail. Colours are six upper-case hex digits; numbers decimal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/deck/deck_design.h"
#include "core/deck/deck_validation.h"

namespace lorvex::chat_pptx {

inline constexpr std::string_view kXmlDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
inline constexpr std::string_view kNamespaceA =
    "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr std::string_view kNamespaceR =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kNamespaceP =
    "http://schemas.openxmlformats.org/presentationml/2006/main";
// Opens every shape tree.
inline constexpr std::string_view kGroupHeader =
    "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
    "<p:grpSpPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/><a:chOff x=\"0\" "
    "y=\"0\"/><a:chExt cx=\"0\" cy=\"0\"/></a:xfrm></p:grpSpPr>";
inline constexpr std::string_view kRelationshipBase =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// The colour slots and typefaces the theme, master, cover and slides are written with.
struct ThemeSpec {
  std::string accent1;
  std::string accent2;
  std::string dk2;
  std::string lt2;
  std::string accent5;
  std::string accent3;
  std::string dk1;
  std::string latin_typeface;
  std::string east_asian_typeface;
};

struct RelationshipEntry {
  std::string id;
  std::string type;  // the full relationship type URI
  std::string target;
};

// Appends `text` escaped: & < > " ' as entities, tab, line feed and carriage return as a space,
// other characters below U+0020 and U+FFFE, U+FFFF dropped.
void xml_escape(std::string& out, std::string_view text);
std::string xml_escaped(std::string_view text);

std::string relationships_xml(std::span<const RelationshipEntry> entries);
std::string presentation_xml(std::uint64_t slide_count, bool notes_master,
                             std::uint64_t notes_master_relationship);
std::string slide_master_xml(const std::optional<std::string>& background);
std::string slide_layout_xml(std::string_view name, std::string_view background,
                             std::span<const deck::DecorShape> shapes);
std::string hero_layout_xml(const deck::DeckLook& look);
std::string theme_xml(const ThemeSpec& theme);
std::string notes_master_xml();
std::string notes_slide_xml(std::string_view notes);

std::string content_types_xml(std::uint64_t slide_count,
                              std::span<const std::string_view> image_extensions,
                              std::span<const std::string> video_extensions,
                              std::span<const std::uint64_t> notes_slides,
                              std::uint64_t chart_count);
std::string core_properties_xml(std::string_view title);
std::string app_properties_xml();
// The worksheet of a chart's workbook: series names in row 1 (B1, C1 ...), categories in column A
// from row 2, values beside them (0 where a series is short).
std::string chart_sheet_xml(const deck::body::Chart& chart);

// A chart or worksheet number: a whole value below 10^15 as an integer, else the shortest decimal
// that reads back as the same double, never with an exponent.
std::string chart_number(double value);

}  // namespace lorvex::chat_pptx
