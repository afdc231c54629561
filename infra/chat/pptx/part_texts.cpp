// The package part texts; see part_texts.h.
#include "infra/chat/pptx/part_texts.h"

#include <charconv>
#include <cmath>

#include "core/base/utf8.h"

namespace lorvex::chat_pptx {
namespace {

// Builds the XML of a presentation package's parts as strings; nothing is written to disk and no
// state is kept between calls. The parts refer to each other by relationship ids and numbered part
// names, so the numbering in presentation_xml, slide_master_xml and content_types_xml must agree
// with the entries given to relationships_xml and with the names the parts are stored under.
// Titles, notes, typefaces and chart texts pass through xml_escape. Ids, colours, layout names and
// extensions are written as they stand, so they must already be valid inside an attribute.
constexpr std::string_view kOfficeTypes = "application/vnd.openxmlformats-officedocument";

// Leaves the start tag open on purpose: the caller adds further attributes, as slide_layout_xml
// does, or closes it with ">" itself.
void open_root(std::string& out, std::string_view element) {
  out += kXmlDeclaration;
  out += '<';
  out += element;
  out += " xmlns:a=\"";
  out += kNamespaceA;
  out += "\" xmlns:r=\"";
  out += kNamespaceR;
  out += "\" xmlns:p=\"";
  out += kNamespaceP;
  out += '"';
}

// Shared by the slide master and the notes master. It ties the logical names to theme slots: bg1
// means lt1, which theme_xml sets to FFFFFF, so a bg1 background comes out white.
constexpr std::string_view kColourMap =
    "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" "
    "accent2=\"accent2\" accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" "
    "accent6=\"accent6\" hlink=\"hlink\" folHlink=\"folHlink\"/>";

// An Override sets the type of one exact part name and takes precedence over the Default for its
// extension.
void override_part(std::string& out, std::string_view part, std::string_view type) {
  out += "<Override PartName=\"";
  out += part;
  out += "\" ContentType=\"";
  out += type;
  out += "\"/>";
}

void default_part(std::string& out, std::string_view extension, std::string_view type) {
  out += "<Default Extension=\"";
  out += extension;
  out += "\" ContentType=\"";
  out += type;
  out += "\"/>";
}

// The suffix brings its own leading dot: ".theme+xml" gives
// "application/vnd.openxmlformats-officedocument.theme+xml".
std::string office(std::string_view suffix) {
  return std::string(kOfficeTypes) + std::string(suffix);
}

// Column letter of series i: B, C, D ...
char series_column(std::size_t i) { return static_cast<char>('B' + i); }

// The text sits in the cell itself, so the sheet needs no shared string table.
void inline_string_cell(std::string& out, std::string_view ref, std::string_view text) {
  out += "<c r=\"";
  out += ref;
  out += "\" t=\"inlineStr\"><is><t>";
  xml_escape(out, text);
  out += "</t></is></c>";
}

}  // namespace

// Appends the text so that it fits both element content and quoted attributes, which is why both
// kinds of quote are escaped. Working by code point lets it drop characters XML 1.0 does not
// allow. For example, "a<b" followed by a line feed becomes "a&lt;b" and a space.
void xml_escape(std::string& out, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> c = base::utf8_next(text, pos);
    if (!c) {
      // Invalid UTF-8 cannot come from a JSON text; keep the byte rather than lose the text.
      out += text[start];
      // Steps one byte past the start of the failed sequence, so the loop moves on and the bytes
      // after it get their own chance to decode.
      pos = start + 1;
      continue;
    }
    switch (*c) {
      case U'&':
        out += "&amp;";
        break;
      case U'<':
        out += "&lt;";
        break;
      case U'>':
        out += "&gt;";
        break;
      case U'"':
        out += "&quot;";
        break;
      case U'\'':
        out += "&apos;";
        break;
      // Each of these becomes one space, so a CR LF pair gives two.
      case U'\t':
      case U'\n':
      case U'\r':
        out += ' ';
        break;
      default:
        // Drops the other control characters and two noncharacters: the break leaves the switch
        // with nothing appended.
        if (*c < 0x20 || *c == 0xFFFE || *c == 0xFFFF) break;
        // Copies the original bytes between start and the advanced pos, so nothing is encoded
        // again.
        out.append(text.substr(start, pos - start));
    }
  }
}

std::string xml_escaped(std::string_view text) {
  std::string out;
  xml_escape(out, text);
  return out;
}

// Keeps the order of the entries and does not escape their fields: a target containing "&" must
// arrive already escaped. No entries give an empty but well-formed list.
std::string relationships_xml(std::span<const RelationshipEntry> entries) {
  std::string out(kXmlDeclaration);
  out += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (const RelationshipEntry& e : entries) {
    out +=
        "<Relationship Id=\"" + e.id + "\" Type=\"" + e.type + "\" Target=\"" + e.target + "\"/>";
  }
  out += "</Relationships>";
  return out;
}

// Fixes the numbering for the presentation's relationships: rId1 is the slide master and slide k
// is rId(k+1). With 3 slides, rId1 to rId4 are taken, so the notes master needs a number outside
// that range.
std::string presentation_xml(std::uint64_t slide_count, bool notes_master,
                             std::uint64_t notes_master_relationship) {
  std::string out;
  open_root(out, "p:presentation");
  // 2147483648 is the lowest id the format allows for a master; the layout ids in slide_master_xml
  // continue from it, since masters and layouts share one id range.
  out += "><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/></p:sldMasterIdLst>";
  // The schema fixes the order of these lists, so the notes master list must stand between the
  // master list and the slide list.
  if (notes_master) {
    out += "<p:notesMasterIdLst><p:notesMasterId r:id=\"rId" +
           std::to_string(notes_master_relationship) + "\"/></p:notesMasterIdLst>";
  }
  out += "<p:sldIdLst>";
  for (std::uint64_t k = 1; k <= slide_count; ++k) {
    // Slide ids must be at least 256, hence 255 + k: slide 1 gets id 256 and rId2, slide 2 gets
    // 257 and rId3.
    out += "<p:sldId id=\"" + std::to_string(255 + k) + "\" r:id=\"rId" + std::to_string(k + 1) +
           "\"/>";
  }
  // Sizes are in EMU, 914,400 to the inch: 12192000 by 6858000 is 13.33 by 7.5 inches, a 16:9
  // slide; the notes page is 7.5 by 10 inches.
  out +=
      "</p:sldIdLst><p:sldSz cx=\"12192000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" "
      "cy=\"9144000\"/></p:presentation>";
  return out;
}

// The background, when given, is a hex RGB value for srgbClr. Without it the master refers to the
// theme's first background fill, coloured with bg1.
std::string slide_master_xml(const std::optional<std::string>& background) {
  std::string out;
  open_root(out, "p:sldMaster");
  out += "><p:cSld>";
  if (background) {
    out += "<p:bg><p:bgPr><a:solidFill><a:srgbClr val=\"" + *background +
           "\"/></a:solidFill><a:effectLst/></p:bgPr></p:bg>";
  } else {
    out += "<p:bg><p:bgRef idx=\"1001\"><a:schemeClr val=\"bg1\"/></p:bgRef></p:bg>";
  }
  out += "<p:spTree>";
  out += kGroupHeader;
  out += "</p:spTree></p:cSld>";
  out += kColourMap;
  // Here rId1 and rId2 belong to the master's own relationships, not the presentation's, and must
  // lead to the two layouts. Text sizes are in hundredths of a point, so 4400 is 44 pt.
  out +=
      "<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/><p:sldLayoutId "
      "id=\"2147483650\" r:id=\"rId2\"/></p:sldLayoutIdLst><p:txStyles><p:titleStyle><a:lvl1pPr>"
      "<a:defRPr sz=\"4400\"/></a:lvl1pPr></p:titleStyle><p:bodyStyle><a:lvl1pPr><a:defRPr "
      "sz=\"2000\"/></a:lvl1pPr></p:bodyStyle><p:otherStyle><a:lvl1pPr><a:defRPr "
      "sz=\"1800\"/></a:lvl1pPr></p:otherStyle></p:txStyles></p:sldMaster>";
  return out;
}

// The background is a theme colour name, unlike the hex value of slide_master_xml; when empty, no
// background is written and the master's shows through. Shapes are drawn in the order given, so
// later ones cover earlier ones.
std::string slide_layout_xml(std::string_view name, std::string_view background,
                             std::span<const deck::DecorShape> shapes) {
  std::string out;
  open_root(out, "p:sldLayout");
  // Continues the start tag that open_root left open.
  out += " type=\"blank\" preserve=\"1\"><p:cSld name=\"";
  out += name;
  out += "\">";
  if (!background.empty()) {
    out += "<p:bg><p:bgPr><a:solidFill><a:schemeClr val=\"";
    out += background;
    out += "\"/></a:solidFill><a:effectLst/></p:bgPr></p:bg>";
  }
  out += "<p:spTree>";
  out += kGroupHeader;
  // Ids run one ahead of the names: the first shape is id 2 and "Decor 1". Ids must stay unique
  // within the layout.
  for (std::size_t k = 0; k < shapes.size(); ++k) {
    const deck::DecorShape& s = shapes[k];
    out += "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(k + 2) + "\" name=\"Decor " +
           std::to_string(k + 1) +
           "\"/><p:cNvSpPr/><p:nvPr userDrawn=\"1\"/></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"" +
           std::to_string(s.x) + "\" y=\"" + std::to_string(s.y) + "\"/><a:ext cx=\"" +
           std::to_string(s.cx) + "\" cy=\"" + std::to_string(s.cy) +
           "\"/></a:xfrm><a:prstGeom prst=\"" + std::string(s.geometry) +
           "\"><a:avLst/></a:prstGeom><a:solidFill><a:schemeClr val=\"" + std::string(s.color) +
           "\"/></a:solidFill><a:ln><a:noFill/></a:ln></p:spPr></p:sp>";
  }
  out += "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>";
  return out;
}

std::string hero_layout_xml(const deck::DeckLook& look) {
  return slide_layout_xml("Hero", look.cover_fill, look.cover_shapes);
}

// Fills twelve colour slots from seven fields: accent4 repeats dk2, accent6 repeats dk1, and lt1
// and the two link colours are fixed. A change to dk1 or dk2 therefore changes an accent as well.
std::string theme_xml(const ThemeSpec& t) {
  std::string out(kXmlDeclaration);
  out += "<a:theme xmlns:a=\"";
  out += kNamespaceA;
  out += "\" name=\"LorVEX\"><a:themeElements><a:clrScheme name=\"LorVEX\">";
  // The loop writes the slots in array order, and the schema demands exactly this sequence.
  const std::pair<std::string_view, std::string_view> scheme[] = {
      {"dk1", t.dk1},         {"lt1", "FFFFFF"},      {"dk2", t.dk2},
      {"lt2", t.lt2},         {"accent1", t.accent1}, {"accent2", t.accent2},
      {"accent3", t.accent3}, {"accent4", t.dk2},     {"accent5", t.accent5},
      {"accent6", t.dk1},     {"hlink", "0563C1"},    {"folHlink", "954F72"},
  };
  for (const auto& [role, value] : scheme) {
    out += "<a:";
    out += role;
    out += "><a:srgbClr val=\"";
    out += value;
    out += "\"/></a:";
    out += role;
    out += '>';
  }
  out += "</a:clrScheme><a:fontScheme name=\"LorVEX\">";
  // Headings and body text get the same typefaces. Font names are escaped because they may hold
  // characters such as "&".
  for (const char* group : {"majorFont", "minorFont"}) {
    out += std::string("<a:") + group + "><a:latin typeface=\"";
    xml_escape(out, t.latin_typeface);
    out += "\"/><a:ea typeface=\"";
    xml_escape(out, t.east_asian_typeface);
    out += "\"/><a:cs typeface=\"\"/></a:" + std::string(group) + ">";
  }
  out += "</a:fontScheme><a:fmtScheme name=\"LorVEX\"><a:fillStyleLst>";
  // phClr stands for the colour supplied by whatever refers to the style, so these fills work with
  // any theme colour.
  constexpr std::string_view kPhFill = "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>";
  // The format requires at least three entries in each of the four style lists, so the same entry
  // is repeated.
  for (int i = 0; i < 3; ++i) out += kPhFill;
  out += "</a:fillStyleLst><a:lnStyleLst>";
  // Line widths are in EMU, 12,700 to the point: 0.5, 1 and 1.5 pt.
  for (const char* w : {"6350", "12700", "19050"}) {
    out += std::string("<a:ln w=\"") + w + "\">";
    out += kPhFill;
    out += "</a:ln>";
  }
  out += "</a:lnStyleLst><a:effectStyleLst>";
  for (int i = 0; i < 3; ++i) out += "<a:effectStyle><a:effectLst/></a:effectStyle>";
  out += "</a:effectStyleLst><a:bgFillStyleLst>";
  for (int i = 0; i < 3; ++i) out += kPhFill;
  out += "</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>";
  return out;
}

std::string notes_master_xml() {
  std::string out;
  open_root(out, "p:notesMaster");
  out +=
      "><p:cSld><p:bg><p:bgRef idx=\"1001\"><a:schemeClr val=\"bg1\"/></p:bgRef></p:bg><p:spTree>";
  out += kGroupHeader;
  // Both boxes are centred on the notes page of presentation_xml: 685800 + 5486400 + 685800 =
  // 6858000. The image box is 16:9 like the slide and ends at 4229100, above the notes box that
  // starts at 4400550.
  out +=
      "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Slide Image Placeholder 1\"/><p:cNvSpPr><a:spLocks "
      "noGrp=\"1\" noRot=\"1\" noChangeAspect=\"1\"/></p:cNvSpPr><p:nvPr><p:ph type=\"sldImg\" "
      "idx=\"2\"/></p:nvPr></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"685800\" y=\"1143000\"/><a:ext "
      "cx=\"5486400\" cy=\"3086100\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom>"
      "<a:noFill/><a:ln w=\"12700\"><a:solidFill><a:prstClr val=\"black\"/></a:solidFill></a:ln>"
      "</p:spPr><p:txBody><a:bodyPr vert=\"horz\" lIns=\"91440\" tIns=\"45720\" rIns=\"91440\" "
      "bIns=\"45720\" rtlCol=\"0\" anchor=\"ctr\"/><a:lstStyle/><a:p/></p:txBody></p:sp>"
      "<p:sp><p:nvSpPr><p:cNvPr id=\"3\" name=\"Notes Placeholder 2\"/><p:cNvSpPr><a:spLocks "
      "noGrp=\"1\"/></p:cNvSpPr><p:nvPr><p:ph type=\"body\" sz=\"quarter\" idx=\"3\"/></p:nvPr>"
      "</p:nvSpPr><p:spPr><a:xfrm><a:off x=\"685800\" y=\"4400550\"/><a:ext cx=\"5486400\" "
      "cy=\"3600450\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr>"
      "<p:txBody><a:bodyPr vert=\"horz\" lIns=\"91440\" tIns=\"45720\" rIns=\"91440\" "
      "bIns=\"45720\" rtlCol=\"0\"/><a:lstStyle/><a:p/></p:txBody></p:sp>";
  out += "</p:spTree></p:cSld>";
  out += kColourMap;
  out +=
      "<p:notesStyle><a:lvl1pPr><a:defRPr sz=\"1200\"/></a:lvl1pPr></p:notesStyle></p:notesMaster>";
  return out;
}

// The empty spPr elements leave position and size to the matching placeholders of the notes
// master.
std::string notes_slide_xml(std::string_view notes) {
  std::string out;
  open_root(out, "p:notes");
  out += "><p:cSld><p:spTree>";
  out += kGroupHeader;
  out +=
      "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Slide Image Placeholder 1\"/><p:cNvSpPr><a:spLocks "
      "noGrp=\"1\" noRot=\"1\" noChangeAspect=\"1\"/></p:cNvSpPr><p:nvPr><p:ph type=\"sldImg\"/>"
      "</p:nvPr></p:nvSpPr><p:spPr/></p:sp><p:sp><p:nvSpPr><p:cNvPr id=\"3\" name=\"Notes "
      "Placeholder 2\"/><p:cNvSpPr><a:spLocks noGrp=\"1\"/></p:cNvSpPr><p:nvPr><p:ph type=\"body\" "
      "idx=\"1\"/></p:nvPr></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r>"
      "<a:rPr lang=\"zh-CN\" sz=\"1200\" dirty=\"0\"/><a:t>";
  // All notes go into one run of one paragraph, and xml_escape turns line breaks into spaces, so
  // multi-line notes become a single line.
  xml_escape(out, notes);
  out +=
      "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/>"
      "</p:clrMapOvr></p:notes>";
  return out;
}

// Lists a type for the package's parts, by extension or by exact name. An extension may have only
// one Default entry and nothing here removes duplicates, so the two extension lists must hold
// distinct values.
std::string content_types_xml(std::uint64_t slide_count,
                              std::span<const std::string_view> image_extensions,
                              std::span<const std::string> video_extensions,
                              std::span<const std::uint64_t> notes_slides,
                              std::uint64_t chart_count) {
  std::string out(kXmlDeclaration);
  out +=
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
      "Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  // The extension doubles as the image subtype: "png" gives "image/png".
  for (std::string_view e : image_extensions) default_part(out, e, "image/" + std::string(e));
  for (const std::string& e : video_extensions) {
    // Any extension other than mov and webm is declared as MP4.
    default_part(out, e, e == "mov" ? "video/quicktime" : e == "webm" ? "video/webm" : "video/mp4");
  }
  override_part(out, "/ppt/presentation.xml", office(".presentationml.presentation.main+xml"));
  for (std::uint64_t k = 1; k <= slide_count; ++k) {
    override_part(out, "/ppt/slides/slide" + std::to_string(k) + ".xml",
                  office(".presentationml.slide+xml"));
  }
  override_part(out, "/ppt/slideMasters/slideMaster1.xml",
                office(".presentationml.slideMaster+xml"));
  override_part(out, "/ppt/slideLayouts/slideLayout1.xml",
                office(".presentationml.slideLayout+xml"));
  override_part(out, "/ppt/slideLayouts/slideLayout2.xml",
                office(".presentationml.slideLayout+xml"));
  override_part(out, "/ppt/theme/theme1.xml", office(".theme+xml"));
  override_part(out, "/docProps/core.xml",
                "application/vnd.openxmlformats-package.core-properties+xml");
  override_part(out, "/docProps/app.xml", office(".extended-properties+xml"));
  // The numbers may have gaps: 2 and 5 give notesSlide2.xml and notesSlide5.xml, and the stored
  // parts must bear the same numbers.
  for (std::uint64_t k : notes_slides) {
    override_part(out, "/ppt/notesSlides/notesSlide" + std::to_string(k) + ".xml",
                  office(".presentationml.notesSlide+xml"));
  }
  // The notes master and its own theme are declared once, and only when some slide has notes; the
  // notes_master flag of presentation_xml has to follow the same condition.
  if (!notes_slides.empty()) {
    override_part(out, "/ppt/notesMasters/notesMaster1.xml",
                  office(".presentationml.notesMaster+xml"));
    override_part(out, "/ppt/theme/theme2.xml", office(".theme+xml"));
  }
  // Charts, unlike notes, are numbered without gaps from 1. The xlsx type covers the embedded
  // workbooks and is left out when there is no chart.
  if (chart_count > 0) {
    default_part(out, "xlsx", office(".spreadsheetml.sheet"));
    for (std::uint64_t n = 1; n <= chart_count; ++n) {
      override_part(out, "/ppt/charts/chart" + std::to_string(n) + ".xml",
                    office(".drawingml.chart+xml"));
    }
  }
  out += "</Types>";
  return out;
}

std::string core_properties_xml(std::string_view title) {
  std::string out(kXmlDeclaration);
  out +=
      "<cp:coreProperties "
      "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>";
  xml_escape(out, title);
  out += "</dc:title></cp:coreProperties>";
  return out;
}

std::string app_properties_xml() {
  std::string out(kXmlDeclaration);
  out +=
      "<Properties "
      "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
      "<Application>LorVEX</Application></Properties>";
  return out;
}

// Lays the chart out as a grid: series names in row 1 from column B, categories in column A from
// row 2, A1 left out. The categories set the number of rows, so values beyond them are not
// written.
std::string chart_sheet_xml(const deck::body::Chart& chart) {
  std::string out(kXmlDeclaration);
  out +=
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>"
      "<row r=\"1\">";
  for (std::size_t i = 0; i < chart.series.size(); ++i) {
    inline_string_cell(out, std::string(1, series_column(i)) + "1", chart.series[i].name);
  }
  out += "</row>";
  for (std::size_t j = 0; j < chart.categories.size(); ++j) {
    // Row 1 holds the names and rows count from 1, so category 0 lands in row 2.
    const std::string r = std::to_string(j + 2);
    out += "<row r=\"" + r + "\">";
    inline_string_cell(out, "A" + r, chart.categories[j]);
    for (std::size_t i = 0; i < chart.series.size(); ++i) {
      // A series shorter than the categories is filled up with 0: for two categories and the
      // single value 5, B2 is 5 and B3 is 0.
      const auto& values = chart.series[i].values;
      out += "<c r=\"" + std::string(1, series_column(i)) + r + "\"><v>" +
             chart_number(j < values.size() ? values[j] : 0.0) + "</v></c>";
    }
    out += "</row>";
  }
  out += "</sheetData></worksheet>";
  return out;
}

// Whole numbers below 1e15 in size go through an integer, which is exact in that range and writes
// 3.0 as "3" and negative zero as "0".
std::string chart_number(double value) {
  if (std::isfinite(value) && std::fabs(value) < 1e15 && std::trunc(value) == value) {
    return std::to_string(static_cast<std::int64_t>(value));
  }
  // Fixed notation without a precision gives the shortest digits that read back as the same
  // double, so 0.1 stays "0.1" and no exponent appears. Even the largest double, with 309 digits,
  // fits the buffer.
  char buffer[512];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buffer, r.ptr);
}

}  // namespace lorvex::chat_pptx
