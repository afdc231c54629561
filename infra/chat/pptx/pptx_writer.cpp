// The package writer; see pptx_writer.h.
#include "infra/chat/pptx/pptx_writer.h"

#include <algorithm>

#include "infra/chat/pptx/slide_builder.h"
#include "infra/image_decode/png_encode.h"

namespace lorvex::chat_pptx {
namespace {

using namespace deck;
using archive::ZipMethod;
using archive::ZipWriteError;
using archive::ZipWriter;

// Shared by every deflated entry, both in the package and in the chart workbooks inside it.
constexpr int kLevel = archive::kDefaultDeflateLevel;

// Accepts either letter case and returns -1 for anything else, which channel() tests for before
// combining two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Channel i (0 red, 1 green, 2 blue) of an RRGGBB text; `fallback` when the pair is missing or
// not hexadecimal.
int channel(std::string_view colour, std::size_t i, int fallback) {
  // Channel i occupies characters 2i and 2i+1, so blue needs a length of at least 6. A short text
  // falls back only for the channels it lacks.
  if (colour.size() < 2 * i + 2) return fallback;
  const int hi = hex_value(colour[2 * i]);
  const int lo = hex_value(colour[2 * i + 1]);
  return hi < 0 || lo < 0 ? fallback : hi * 16 + lo;
}

// Uses the low eight bits only and always gives two upper-case digits: 109 becomes "6D", 5 becomes
// "05".
std::string hex2(int v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {kHex[(v >> 4) & 15], kHex[v & 15]};
}

std::string series_colour(const ThemeSpec& t, std::size_t i) {
  // The three colours repeat, so series 3 looks like series 0 again.
  switch (i % 3) {
    case 0:
      return t.accent1;
    case 1:
      return t.accent2;
    default:
      return t.dk2;
  }
}

// Pie slices 0..2 take the three series colours; later slices the same colours lightened once.
std::string slice_colour(const ThemeSpec& t, std::size_t j) {
  const std::string base = series_colour(t, j);
  if (j < 3) return base;
  std::string out;
  for (std::size_t c = 0; c < 3; ++c) {
    // Moves each channel 35% of the way to white in whole numbers, which cannot pass 255. For 1F,
    // 31 + 224 * 35 / 100 = 31 + 78 = 109, written 6D. An unreadable channel starts from 80 hex.
    // Slice 6 gets the same colour as slice 3, since the lightening does not grow with j.
    const int v = channel(base, c, 0x80);
    out += hex2(v + (255 - v) * 35 / 100);
  }
  return out;
}

// A flat 320 x 180 picture in the theme's accent1, standing in for a video without a poster.
ResolvedPicture generated_poster(const ThemeSpec& t) {
  constexpr std::uint32_t kWidth = 320;
  constexpr std::uint32_t kHeight = 180;
  // Three bytes per pixel without row padding, 172800 in all. The cast makes the product be
  // computed as size_t.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kWidth) * kHeight * 3);
  // A channel that cannot be read becomes 0, so an unusable accent1 gives a black poster.
  const std::uint8_t rgb[3] = {static_cast<std::uint8_t>(channel(t.accent1, 0, 0)),
                               static_cast<std::uint8_t>(channel(t.accent1, 1, 0)),
                               static_cast<std::uint8_t>(channel(t.accent1, 2, 0))};
  // Red, green and blue alternate byte by byte, so i % 3 picks the channel.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = rgb[i % 3];
  ResolvedPicture p;
  // If encoding fails the bytes stay empty while extension and size are still set, so the names
  // and relationships built from them do not change.
  p.bytes = image_decode::encode_png(kWidth, kHeight, image_decode::PngColor::Rgb, pixels)
                .value_or(std::vector<std::uint8_t>{});
  p.extension = "png";
  p.width = kWidth;
  p.height = kHeight;
  return p;
}

// Works only for types under the office document base; the core properties type lives elsewhere
// and is spelled out in full where it is used.
std::string rel(std::string_view last_segment) {
  return std::string(kRelationshipBase) + std::string(last_segment);
}

// Opens the plot element that close_group() must close for the same kind; the series go in
// between. Both bar kinds use barChart and differ here only in the grouping.
std::string open_group(ChartKind kind) {
  switch (kind) {
    case ChartKind::bar:
      return "<c:barChart><c:barDir val=\"col\"/><c:grouping val=\"clustered\"/><c:varyColors "
             "val=\"0\"/>";
    case ChartKind::stacked_bar:
      return "<c:barChart><c:barDir val=\"col\"/><c:grouping val=\"stacked\"/><c:varyColors "
             "val=\"0\"/>";
    case ChartKind::line:
      return "<c:lineChart><c:grouping val=\"standard\"/><c:varyColors val=\"0\"/>";
    case ChartKind::area:
      return "<c:areaChart><c:grouping val=\"standard\"/><c:varyColors val=\"0\"/>";
    case ChartKind::pie:
      return "<c:pieChart><c:varyColors val=\"1\"/>";
  }
  return {};
}

// Writes what the schema wants after the series. Stacked bars need the overlap of 100 so the
// segments sit on one another, not side by side. The axis ids 1001 and 1002 must match the axes
// chart_part_xml() writes; a pie has none.
std::string close_group(ChartKind kind) {
  switch (kind) {
    case ChartKind::bar:
      return "<c:axId val=\"1001\"/><c:axId val=\"1002\"/></c:barChart>";
    case ChartKind::stacked_bar:
      return "<c:overlap val=\"100\"/><c:axId val=\"1001\"/><c:axId val=\"1002\"/></c:barChart>";
    case ChartKind::line:
      return "<c:marker val=\"1\"/><c:axId val=\"1001\"/><c:axId val=\"1002\"/></c:lineChart>";
    case ChartKind::area:
      return "<c:axId val=\"1001\"/><c:axId val=\"1002\"/></c:areaChart>";
    case ChartKind::pie:
      return "<c:firstSliceAng val=\"0\"/></c:pieChart>";
  }
  return {};
}

std::string solid_fill(std::string_view colour) {
  return "<c:spPr><a:solidFill><a:srgbClr val=\"" + std::string(colour) +
         "\"/></a:solidFill></c:spPr>";
}

// One deck slide with what the package holds for it.
struct SlideParts {
  // The pointers here own nothing: they refer to the deck and to the posters of write_pptx(),
  // which must both outlive this record.
  const ResolvedSlide* slide = nullptr;
  // Position in the finished deck, counted from 1 with the cover as page 1. It numbers the slide,
  // its notes and its media.
  std::uint64_t page = 0;
  // Null when the slide has no picture part to write.
  const ResolvedPicture* picture = nullptr;
  const body::Video* video = nullptr;
  // Number of the chart part, counted from 1 over the chart slides only, so it usually differs
  // from the page.
  std::optional<std::uint64_t> chart;
};

}  // namespace

ThemeSpec theme_spec(const BuiltinPalette& palette,
                     const std::optional<TemplateTheme>& override_theme) {
  ThemeSpec t;
  // A template theme replaces the palette completely; its fields are not mixed with palette
  // values.
  if (override_theme) {
    t.accent1 = override_theme->accent1;
    t.accent2 = override_theme->accent2;
    t.dk2 = override_theme->dk2;
    t.lt2 = override_theme->lt2;
    t.accent5 = override_theme->accent5;
    t.accent3 = override_theme->accent3;
    t.dk1 = override_theme->dk1;
    t.latin_typeface = override_theme->latin_typeface;
    t.east_asian_typeface = override_theme->ea_typeface;
    return t;
  }
  // The palette names do not follow the slot order: secondary goes to accent3, muted to dk2 and
  // border to accent5. Reordering these changes slide colours, since the builders address the
  // slots.
  t.accent1 = std::string(palette.primary);
  t.accent2 = std::string(palette.accent);
  t.dk2 = std::string(palette.muted);
  t.lt2 = std::string(palette.light);
  t.accent5 = std::string(palette.border);
  t.accent3 = std::string(palette.secondary);
  t.dk1 = std::string(palette.text);
  t.latin_typeface = std::string(kDefaultLatinTypeface);
  t.east_asian_typeface = std::string(kDefaultEastAsianTypeface);
  return t;
}

// Writes the chart with its data twice: as references into Sheet1 of the embedded workbook and as
// cached copies that a viewer can draw without opening it. The references must agree with the cell
// layout of chart_sheet_xml().
std::string chart_part_xml(const body::Chart& chart, const ThemeSpec& theme) {
  const std::size_t categories = chart.categories.size();
  // Row 1 holds the series names, so the categories fill rows 2 to n + 1. Two categories end at
  // row 3.
  const std::string last_row = std::to_string(categories + 1);
  std::string out(kXmlDeclaration);
  out +=
      "<c:chartSpace xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><c:chart>"
      "<c:plotArea><c:layout/>";
  out += open_group(chart.kind);
  for (std::size_t i = 0; i < chart.series.size(); ++i) {
    const body::Series& s = chart.series[i];
    // Column A is taken by the categories, so series 0 is in B and series 1 in C.
    const std::string column(1, static_cast<char>('B' + i));
    const std::string idx = std::to_string(i);
    out += "<c:ser><c:idx val=\"" + idx + "\"/><c:order val=\"" + idx +
           "\"/><c:tx><c:strRef><c:f>Sheet1!$" + column +
           "$1</c:f><c:strCache><c:ptCount val=\"1\"/><c:pt idx=\"0\"><c:v>";
    // Appends to the text in place, so the call has to stay between the opening and closing tags.
    xml_escape(out, s.name);
    out += "</c:v></c:pt></c:strCache></c:strRef></c:tx>";
    // A pie colours each slice through its own data point, while the other kinds use one fill for
    // the whole series.
    if (chart.kind == ChartKind::pie) {
      for (std::size_t j = 0; j < categories; ++j) {
        out += "<c:dPt><c:idx val=\"" + std::to_string(j) + "\"/><c:bubble3D val=\"0\"/>" +
               solid_fill(slice_colour(theme, j)) + "</c:dPt>";
      }
    } else {
      out += solid_fill(series_colour(theme, i));
    }
    // The category range is repeated in every series, as each one carries its own reference and
    // cache.
    out += "<c:cat><c:strRef><c:f>Sheet1!$A$2:$A$" + last_row +
           "</c:f><c:strCache><c:ptCount val=\"" + std::to_string(categories) + "\"/>";
    for (std::size_t j = 0; j < categories; ++j) {
      out += "<c:pt idx=\"" + std::to_string(j) + "\"><c:v>";
      xml_escape(out, chart.categories[j]);
      out += "</c:v></c:pt>";
    }
    // For series 0 and two categories the reference reads Sheet1!$B$2:$B$3.
    out += "</c:strCache></c:strRef></c:cat><c:val><c:numRef><c:f>Sheet1!$" + column + "$2:$" +
           column + "$" + last_row +
           "</c:f><c:numCache><c:formatCode>General</c:formatCode><c:ptCount val=\"" +
           std::to_string(s.values.size()) + "\"/>";
    for (std::size_t j = 0; j < s.values.size(); ++j) {
      // chart_number() gives the same digits the worksheet cell gets, so cache and workbook agree.
      out += "<c:pt idx=\"" + std::to_string(j) + "\"><c:v>" + chart_number(s.values[j]) +
             "</c:v></c:pt>";
    }
    out += "</c:numCache></c:numRef></c:val></c:ser>";
  }
  out += close_group(chart.kind);
  // A pie has no axes. For the other kinds the category axis 1001 and the value axis 1002 each
  // name the other as the axis they cross.
  if (chart.kind != ChartKind::pie) {
    out +=
        "<c:catAx><c:axId val=\"1001\"/><c:scaling><c:orientation val=\"minMax\"/></c:scaling>"
        "<c:delete val=\"0\"/><c:axPos val=\"b\"/><c:crossAx val=\"1002\"/></c:catAx><c:valAx>"
        "<c:axId val=\"1002\"/><c:scaling><c:orientation val=\"minMax\"/></c:scaling><c:delete "
        "val=\"0\"/><c:axPos val=\"l\"/><c:majorGridlines/>";
    // The unit becomes the title of the value axis, so it is written for charts with axes only.
    if (chart.unit) {
      out +=
          "<c:title><c:tx><c:rich><a:bodyPr/><a:lstStyle/><a:p><a:r><a:rPr lang=\"zh-CN\"/><a:t>";
      xml_escape(out, *chart.unit);
      out += "</a:t></a:r></a:p></c:rich></c:tx><c:overlay val=\"0\"/></c:title>";
    }
    out += "<c:crossAx val=\"1001\"/></c:valAx>";
  }
  // rId1 is the workbook relationship that write_pptx() puts in the chart's relationship list.
  out +=
      "</c:plotArea><c:legend><c:legendPos val=\"b\"/><c:overlay val=\"0\"/></c:legend>"
      "<c:plotVisOnly val=\"1\"/></c:chart><c:externalData r:id=\"rId1\"><c:autoUpdate "
      "val=\"0\"/></c:externalData></c:chartSpace>";
  return out;
}

// Builds a minimal xlsx in memory: content types, relationships, workbook, one style and one
// sheet. The sheet must be called Sheet1, because the chart's formulas use that name.
std::expected<std::vector<std::uint8_t>, ZipWriteError> chart_workbook(const body::Chart& chart) {
  // Same declaration as kXmlDeclaration but without the line feed.
  constexpr std::string_view kDecl =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
  const std::pair<std::string_view, std::string> parts[] = {
      {"[Content_Types].xml",
       std::string(kDecl) +
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
           "Extension=\"rels\" "
           "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default "
           "Extension=\"xml\" ContentType=\"application/xml\"/><Override "
           "PartName=\"/xl/workbook.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+"
           "xml\"/><Override PartName=\"/xl/worksheets/sheet1.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+"
           "xml\"/><Override PartName=\"/xl/styles.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/"
           ">"
           "</Types>"},
      {"_rels/.rels",
       std::string(kDecl) +
           "<Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
           "Id=\"rId1\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
           "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml",
       std::string(kDecl) +
           "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
           "<sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       std::string(kDecl) +
           "<Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
           "Id=\"rId1\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
           "Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
           "Target=\"styles.xml\"/></Relationships>"},
      {"xl/styles.xml",
       std::string(kDecl) +
           "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><fonts "
           "count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts><fills "
           "count=\"1\"><fill><patternFill patternType=\"none\"/></fill></fills><borders "
           "count=\"1\"><border/></borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" "
           "fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs><cellXfs count=\"1\"><xf "
           "numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
           "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/>"
           "</cellStyles></styleSheet>"},
      {"xl/worksheets/sheet1.xml", chart_sheet_xml(chart)},
  };
  ZipWriter zip = ZipWriter::in_memory();
  for (const auto& [name, text] : parts) {
    // The first entry that fails ends the build, and its error goes to the caller.
    if (auto r = zip.add_entry(name, ZipMethod::Deflate, kLevel, text); !r) {
      return std::unexpected(r.error());
    }
  }
  return zip.finish_in_memory();
}

// Works in two stages: one pass over the slides collects everything the content types must list,
// then the parts are written in order. Deck slide i becomes page i + 2, because the cover is page
// 1 and indexes start at 0. The same page number must reach the slide, relationship, media and
// notes names, or the parts stop finding each other.
std::expected<std::vector<std::uint8_t>, ZipWriteError> write_pptx(
    const ResolvedDeck& deck, const BuiltinPalette& palette,
    const std::optional<TemplateTheme>& override_theme) {
  const ThemeSpec theme = theme_spec(palette, override_theme);
  const std::size_t count = deck.slides.size();
  // One more than the deck's own slides, for the cover.
  const std::uint64_t slide_count = count + 1;

  // The lists settled before the first entry: posters, notes, charts, media extensions.
  std::vector<std::optional<ResolvedPicture>> posters(count);
  // Holds page numbers, not slide indexes.
  std::vector<std::uint64_t> notes;
  std::vector<const body::Chart*> charts;
  std::vector<std::string_view> image_extensions;
  std::vector<std::string> video_extensions;
  if (deck.cover_picture) image_extensions.push_back(deck.cover_picture->extension);
  std::vector<SlideParts> slides(count);
  for (std::size_t i = 0; i < count; ++i) {
    const ResolvedSlide& s = deck.slides[i];
    if (const auto* v = std::get_if<body::Video>(&s.body)) {
      // The missing poster is generated as a PNG, so "png" has to be listed below even if no other
      // picture uses it.
      if (!v->poster) posters[i] = generated_poster(theme);
      image_extensions.push_back(v->poster ? v->poster->extension : std::string_view("png"));
      video_extensions.push_back(v->extension);
      slides[i].video = v;
    } else if (const auto* p = std::get_if<body::Picture>(&s.body)) {
      image_extensions.push_back(p->picture.extension);
    } else if (const auto* c = std::get_if<body::Chart>(&s.body)) {
      charts.push_back(c);
      // Read after the push, which makes the number start at 1 and match the chart file name.
      slides[i].chart = charts.size();
    }
    slides[i].slide = &s;
    slides[i].page = i + 2;
    if (s.notes) notes.push_back(i + 2);
  }
  // Runs after the first loop so that slide_picture() sees every generated poster. The poster list
  // keeps its size from here on, so pointers into it stay valid.
  for (std::size_t i = 0; i < count; ++i)
    slides[i].picture = slide_picture(deck.slides, posters, i);
  // Sorting comes first because unique() only removes neighbours: png, jpeg, png becomes jpeg,
  // png. The content types may declare an extension once only.
  std::sort(image_extensions.begin(), image_extensions.end());
  image_extensions.erase(std::unique(image_extensions.begin(), image_extensions.end()),
                         image_extensions.end());
  std::sort(video_extensions.begin(), video_extensions.end());
  video_extensions.erase(std::unique(video_extensions.begin(), video_extensions.end()),
                         video_extensions.end());
  // Without notes, the notes master, its theme and its relationship are all left out.
  const bool notes_master = !notes.empty();

  ZipWriter zip = ZipWriter::in_memory();
  // Keeps the first write error. The two helpers below then do nothing, so the long list of parts
  // needs no check after each call.
  std::optional<ZipWriteError> failure;
  auto xml = [&](std::string_view name, const std::string& text) {
    if (failure) return;
    if (auto r = zip.add_entry(name, ZipMethod::Deflate, kLevel, text); !r) failure = r.error();
  };
  // For media and workbooks, which are compressed formats already and would gain little from
  // deflating.
  auto stored = [&](std::string_view name, std::span<const std::uint8_t> bytes) {
    if (failure) return;
    if (auto r = zip.add_entry(name, ZipMethod::Store, 0, bytes); !r) failure = r.error();
  };

  // Goes in first, which is why the lists above had to be complete by now.
  xml("[Content_Types].xml",
      content_types_xml(slide_count, image_extensions, video_extensions, notes, charts.size()));
  const RelationshipEntry root[] = {
      {"rId1", rel("officeDocument"), "ppt/presentation.xml"},
      {"rId2",
       "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties",
       "docProps/core.xml"},
      {"rId3", rel("extended-properties"), "docProps/app.xml"},
  };
  xml("_rels/.rels", relationships_xml(root));
  xml("docProps/core.xml", core_properties_xml(deck.title));
  xml("docProps/app.xml", app_properties_xml());
  // The last argument is the relationship id kept for the notes master. With four slides, rId1 is
  // the slide master, rId2 to rId5 the slides, rId6 the theme and rId7 the notes master.
  xml("ppt/presentation.xml", presentation_xml(slide_count, notes_master, slide_count + 3));
  for (std::size_t n = 1; n <= charts.size(); ++n) {
    const std::string k = std::to_string(n);
    xml("ppt/charts/chart" + k + ".xml", chart_part_xml(*charts[n - 1], theme));
    // The target is relative to the charts folder and must name the workbook stored below.
    const RelationshipEntry workbook[] = {
        {"rId1", rel("package"), "../embeddings/Microsoft_Excel_Sheet" + k + ".xlsx"}};
    xml("ppt/charts/_rels/chart" + k + ".xml.rels", relationships_xml(workbook));
    auto book = chart_workbook(*charts[n - 1]);
    // A workbook error returns at once, because there are no bytes to store.
    if (!book) return std::unexpected(book.error());
    stored("ppt/embeddings/Microsoft_Excel_Sheet" + k + ".xlsx", *book);
  }
  std::vector<RelationshipEntry> presentation_rels;
  presentation_rels.push_back({"rId1", rel("slideMaster"), "slideMasters/slideMaster1.xml"});
  for (std::uint64_t k = 1; k <= slide_count; ++k) {
    // Slide k gets rId(k + 1), the same numbering presentation_xml() uses.
    presentation_rels.push_back(
        {"rId" + std::to_string(k + 1), rel("slide"), "slides/slide" + std::to_string(k) + ".xml"});
  }
  presentation_rels.push_back(
      {"rId" + std::to_string(slide_count + 2), rel("theme"), "theme/theme1.xml"});
  if (notes_master) {
    presentation_rels.push_back({"rId" + std::to_string(slide_count + 3), rel("notesMaster"),
                                 "notesMasters/notesMaster1.xml"});
  }
  xml("ppt/_rels/presentation.xml.rels", relationships_xml(presentation_rels));
  // Only a template theme can bring a background; the palette has none to give.
  xml("ppt/slideMasters/slideMaster1.xml",
      slide_master_xml(override_theme ? override_theme->background : std::nullopt));
  // Layout 1 is for content and layout 2 is the hero layout; slide relationships refer to them by
  // these numbers.
  const RelationshipEntry master_rels[] = {
      {"rId1", rel("slideLayout"), "../slideLayouts/slideLayout1.xml"},
      {"rId2", rel("slideLayout"), "../slideLayouts/slideLayout2.xml"},
      {"rId3", rel("theme"), "../theme/theme1.xml"},
  };
  xml("ppt/slideMasters/_rels/slideMaster1.xml.rels", relationships_xml(master_rels));
  // Both layouts belong to the same master, so they share this list.
  const RelationshipEntry layout_rels[] = {
      {"rId1", rel("slideMaster"), "../slideMasters/slideMaster1.xml"}};
  xml("ppt/slideLayouts/slideLayout1.xml", slide_layout_xml("Content", "", deck.look->page_shapes));
  xml("ppt/slideLayouts/_rels/slideLayout1.xml.rels", relationships_xml(layout_rels));
  xml("ppt/slideLayouts/slideLayout2.xml", hero_layout_xml(*deck.look));
  xml("ppt/slideLayouts/_rels/slideLayout2.xml.rels", relationships_xml(layout_rels));
  // Kept in a variable because the notes master gets a second copy of the same theme.
  const std::string theme_text = theme_xml(theme);
  xml("ppt/theme/theme1.xml", theme_text);
  xml("ppt/slides/slide1.xml", build_cover_slide(deck, theme));
  std::optional<std::string> cover_media;
  if (deck.cover_picture) cover_media = "image1." + std::string(deck.cover_picture->extension);
  // The cover uses layout 2 and has no video, chart or notes; its picture is image1 because it is
  // page 1.
  xml("ppt/slides/_rels/slide1.xml.rels",
      slide_relationships(2, std::nullopt, cover_media, std::nullopt, false, 1));
  if (deck.cover_picture) stored("ppt/media/" + *cover_media, deck.cover_picture->bytes);
  for (const SlideParts& part : slides) {
    const std::string k = std::to_string(part.page);
    // The slide's chart frame points at rId2, so slide_relationships() has to give the chart that
    // id.
    const BuiltSlide built = build_slide(
        *part.slide, deck, part.page,
        part.chart ? std::optional<std::string_view>("rId2") : std::nullopt, part.picture, theme);
    std::optional<std::string> picture_media;
    // Names come from the page, so page 5 has image5 and video5 and no two slides share a name. A
    // picture used on two slides is stored twice.
    if (part.picture) picture_media = "image" + k + "." + std::string(part.picture->extension);
    std::optional<std::string> video_media;
    if (part.video) video_media = "video" + k + "." + part.video->extension;
    xml("ppt/slides/slide" + k + ".xml", built.xml);
    xml("ppt/slides/_rels/slide" + k + ".xml.rels",
        slide_relationships(built.layout, video_media, picture_media, part.chart,
                            part.slide->notes.has_value(), part.page));
    if (part.picture) stored("ppt/media/" + *picture_media, part.picture->bytes);
    if (part.video) {
      // A video without bytes still gets an empty entry, because the slide's relationships already
      // name the file.
      const std::vector<std::uint8_t> none;
      stored("ppt/media/" + *video_media, part.video->bytes ? *part.video->bytes : none);
    }
    if (part.slide->notes) {
      // Notes files take the page number too, so the numbering may have gaps: notes on pages 2 and
      // 5 give notesSlide2 and notesSlide5.
      xml("ppt/notesSlides/notesSlide" + k + ".xml", notes_slide_xml(*part.slide->notes));
      // The link back to the slide; slide_relationships() was told above that notes exist and
      // covers the other direction.
      const RelationshipEntry notes_rels[] = {
          {"rId1", rel("notesMaster"), "../notesMasters/notesMaster1.xml"},
          {"rId2", rel("slide"), "../slides/slide" + k + ".xml"},
      };
      xml("ppt/notesSlides/_rels/notesSlide" + k + ".xml.rels", relationships_xml(notes_rels));
    }
  }
  if (notes_master) {
    // The notes master refers to a theme part of its own, not to theme1.
    xml("ppt/theme/theme2.xml", theme_text);
    xml("ppt/notesMasters/notesMaster1.xml", notes_master_xml());
    const RelationshipEntry notes_master_rels[] = {{"rId1", rel("theme"), "../theme/theme2.xml"}};
    xml("ppt/notesMasters/_rels/notesMaster1.xml.rels", relationships_xml(notes_master_rels));
  }
  // Must come before finishing, or a package lacking the failed part and all later ones would be
  // returned as complete.
  if (failure) return std::unexpected(*failure);
  return zip.finish_in_memory();
}

}  // namespace lorvex::chat_pptx
