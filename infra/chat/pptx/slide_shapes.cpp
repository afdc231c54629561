// The shape primitives; see slide_shapes.h.
#include "infra/chat/pptx/slide_shapes.h"

#include <cmath>
#include <limits>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::chat_pptx {
namespace {

std::string num(std::int64_t v) { return std::to_string(v); }

// Position and size in EMU, 12700 to the point. `cx` and `cy` are the width and height, not the
// far corner.
void append_xfrm(std::string& out, const Rect& f) {
  out += "<a:xfrm><a:off x=\"" + num(f.x) + "\" y=\"" + num(f.y) + "\"/><a:ext cx=\"" + num(f.cx) +
         "\" cy=\"" + num(f.cy) + "\"/></a:xfrm>";
}

// The text box shape around its paragraphs.
void text_box_shape(SlideWriter& w, std::string_view name, const Rect& frame,
                    std::string_view anchor, std::string_view autofit,
                    std::string_view paragraphs) {
  // Shape ids must be unique within a slide, so each shape takes the next one from the writer. The
  // id is also added to the name, giving for example "Footer 7". Only the name is escaped here;
  // anchor, autofit and paragraphs go in as they are and must already be valid markup.
  const std::string id = std::to_string(w.next_id++);
  std::string& out = w.xml;
  out += "<p:sp><p:nvSpPr><p:cNvPr id=\"" + id + "\" name=\"";
  xml_escape(out, name);
  out += " " + id + "\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr>";
  append_xfrm(out, frame);
  out +=
      "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:noFill/></p:spPr><p:txBody><a:bodyPr "
      "wrap=\"square\" rtlCol=\"0\" anchor=\"";
  out += anchor;
  out += "\">";
  out += autofit;
  out += "</a:bodyPr><a:lstStyle/>";
  out += paragraphs;
  out += "</p:txBody></p:sp>";
}

// Asks the presentation program to shrink text that overflows its box. The page number box passes
// an empty string instead and so has no such element.
constexpr std::string_view kNormAutofit = "<a:normAutofit/>";

// Round half away from zero to a 64-bit integer, saturating; NaN gives 0.
std::int64_t round_saturate(double v) {
  // NaN has to be caught first: it fails both range comparisons below and would reach the cast,
  // where the result is undefined.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The limit is 2^63, one above the largest 64-bit integer, because that integer has no exact
  // double. The comparison must include equality, since casting 2^63 itself would already
  // overflow.
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Code points drawn about twice as wide as a Latin letter: Hangul, CJK ideographs and kana,
// fullwidth forms, and the emoji blocks. `display_width` counts these as 2.
bool is_wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
         (c >= 0x20000 && c <= 0x3FFFD);
}

}  // namespace

// Appends one run to whatever `w.xml` currently holds, which lets callers redirect it by swapping
// that string. `size` is in points and is written in hundredths, so 24 becomes 2400. `colour` is a
// theme colour name such as "tx1", not a hex value, and is not escaped.
void add_run(SlideWriter& w, std::string_view text, int size, bool bold, std::string_view colour) {
  std::string& out = w.xml;
  out += "<a:r><a:rPr lang=\"zh-CN\" sz=\"" + std::to_string(size * 100) + "\" b=\"" +
         (bold ? "1" : "0") + "\" dirty=\"0\"><a:solidFill><a:schemeClr val=\"";
  out += colour;
  out += "\"/></a:solidFill><a:latin typeface=\"";
  xml_escape(out, w.theme.latin_typeface);
  out += "\"/><a:ea typeface=\"";
  xml_escape(out, w.theme.east_asian_typeface);
  out += "\"/></a:rPr><a:t>";
  xml_escape(out, text);
  out += "</a:t></a:r>";
}

void add_text_box(SlideWriter& w, std::string_view name, const Rect& frame, std::string_view anchor,
                  std::string_view alignment, std::string_view text, int size, bool bold,
                  std::string_view colour) {
  std::string paragraph = "<a:p><a:pPr algn=\"" + std::string(alignment) + "\"/>";
  // After this swap `w.xml` is the open paragraph and `paragraph` holds the slide so far. The
  // second swap must come before `text_box_shape`, which appends to the slide through `w.xml`.
  std::swap(paragraph, w.xml);  // build the run into the paragraph text
  add_run(w, text, size, bold, colour);
  std::swap(paragraph, w.xml);
  paragraph += "</a:p>";
  text_box_shape(w, name, frame, anchor, kNormAutofit, paragraph);
}

// One paragraph per item. The left margin and an equal negative indent make a hanging bullet, so
// wrapped lines align with the text and not with the square. The space before each item is 0.6 of
// the font size: at 20 points, 20 * 60 = 1200 hundredths, or 12 points.
void add_bullet_list(SlideWriter& w, const Rect& frame, std::span<const std::string> items,
                     int size, std::string_view colour) {
  std::string paragraphs;
  for (const std::string& item : items) {
    std::string p =
        "<a:p><a:pPr marL=\"342900\" indent=\"-342900\"><a:lnSpc><a:spcPct "
        "val=\"115000\"/></a:lnSpc><a:spcBef><a:spcPts val=\"" +
        std::to_string(size * 60) +
        "\"/></a:spcBef><a:buClr><a:schemeClr val=\"accent2\"/></a:buClr><a:buSzPct "
        "val=\"70000\"/><a:buFont typeface=\"Arial\"/><a:buChar char=\"\xE2\x96\xA0\"/></a:pPr>";
    // The same swap as in `add_text_box`, done per item, so the slide text is back in place before
    // the next item and before the box is written.
    std::swap(p, w.xml);
    add_run(w, item, size, false, colour);
    std::swap(p, w.xml);
    paragraphs += p;
    paragraphs += "</a:p>";
  }
  text_box_shape(w, "Content", frame, "t", kNormAutofit, paragraphs);
}

void add_shape(SlideWriter& w, std::string_view name, std::string_view geometry, const Rect& frame,
               std::string_view colour, int opacity) {
  const std::string id = std::to_string(w.next_id++);
  std::string& out = w.xml;
  out += "<p:sp><p:nvSpPr><p:cNvPr id=\"" + id + "\" name=\"";
  xml_escape(out, name);
  out += " " + id + "\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr>";
  append_xfrm(out, frame);
  out += "<a:prstGeom prst=\"";
  out += geometry;
  out += "\"><a:avLst/></a:prstGeom><a:solidFill>";
  // Full opacity leaves the alpha element out. Below that the percentage is written in
  // thousandths, so 70 becomes 70000.
  if (opacity >= 100) {
    out += "<a:schemeClr val=\"" + std::string(colour) + "\"/>";
  } else {
    out += "<a:schemeClr val=\"" + std::string(colour) + "\"><a:alpha val=\"" +
           std::to_string(opacity * 1000) + "\"/></a:schemeClr>";
  }
  out += "</a:solidFill><a:ln><a:noFill/></a:ln></p:spPr></p:sp>";
}

void add_fill_picture(SlideWriter& w, std::uint32_t pixel_width, std::uint32_t pixel_height,
                      std::string_view description, const Rect& frame) {
  // A missing pixel size counts as 1, which keeps the ratio finite and avoids dividing by zero.
  const double a = static_cast<double>(pixel_width == 0 ? 1 : pixel_width) /
                   static_cast<double>(pixel_height == 0 ? 1 : pixel_height);
  const double f = static_cast<double>(frame.cx) / static_cast<double>(frame.cy);
  std::int64_t l = 0;
  std::int64_t t = 0;
  // Crops the picture so that it fills the frame undistorted. One wider than the frame loses equal
  // parts left and right, otherwise top and bottom; equal ratios give zero. Crops are in 1/100000
  // of the picture: a 1000 x 500 picture (a = 2) in a 5492000 x 6858000 frame (f = 0.8008) gives
  // (1 - 0.4004) * 0.5, so l = 29980 on each side.
  if (a > f) {
    l = round_saturate((1.0 - f / a) * 0.5 * 100000.0);
  } else {
    t = round_saturate((1.0 - a / f) * 0.5 * 100000.0);
  }
  const std::string id = std::to_string(w.next_id++);
  std::string& out = w.xml;
  out += "<p:pic><p:nvPicPr><p:cNvPr id=\"" + id + "\" name=\"Cover picture\" descr=\"";
  xml_escape(out, description);
  out +=
      "\"/><p:cNvPicPr><a:picLocks noChangeAspect=\"1\"/></p:cNvPicPr><p:nvPr/></p:nvPicPr>"
      "<p:blipFill><a:blip r:embed=\"rId2\"/><a:srcRect l=\"" +
      num(l) + "\" t=\"" + num(t) + "\" r=\"" + num(l) + "\" b=\"" + num(t) +
      "\"/><a:stretch><a:fillRect/></a:stretch></p:blipFill><p:spPr>";
  append_xfrm(out, frame);
  out += "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>";
}

// Stretches the whole picture to the frame with no crop, so the caller must pass a frame with the
// picture's own ratio or the image is distorted. The picture must be the slide's rId2
// relationship.
void add_picture(SlideWriter& w, std::string_view description, const Rect& frame) {
  const std::string id = std::to_string(w.next_id++);
  std::string& out = w.xml;
  out += "<p:pic><p:nvPicPr><p:cNvPr id=\"" + id + "\" name=\"Picture " + id + "\" descr=\"";
  xml_escape(out, description);
  out +=
      "\"/><p:cNvPicPr><a:picLocks noChangeAspect=\"1\"/></p:cNvPicPr><p:nvPr/></p:nvPicPr>"
      "<p:blipFill><a:blip r:embed=\"rId2\"/><a:stretch><a:fillRect/></a:stretch></p:blipFill>"
      "<p:spPr>";
  append_xfrm(out, frame);
  out += "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>";
}

// Refers to the video twice, as a link (rId2) and as the embedded media of the PowerPoint 2010
// extension (rId3), with the poster as rId4. These ids are fixed and must match the order in
// `slide_relationships`. The poster reference is unconditional, so a slide without one must not
// call this.
void add_video(SlideWriter& w, std::string_view description, const Rect& frame) {
  const std::string id = std::to_string(w.next_id++);
  std::string& out = w.xml;
  out += "<p:pic><p:nvPicPr><p:cNvPr id=\"" + id + "\" name=\"Video " + id + "\" descr=\"";
  xml_escape(out, description);
  out +=
      "\"/><p:cNvPicPr><a:picLocks noChangeAspect=\"1\"/></p:cNvPicPr><p:nvPr><a:videoFile "
      "r:link=\"rId2\"/><p14:media "
      "xmlns:p14=\"http://schemas.microsoft.com/office/powerpoint/2010/main\" "
      "r:embed=\"rId3\"/></p:nvPr></p:nvPicPr><p:blipFill><a:blip r:embed=\"rId4\"/><a:stretch>"
      "<a:fillRect/></a:stretch></p:blipFill><p:spPr>";
  append_xfrm(out, frame);
  out += "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>";
}

void add_footer(SlideWriter& w, std::string_view deck_title, std::uint64_t page_number) {
  std::string footer(deck_title);
  // Counts characters, not bytes, so a Chinese title is not cut inside a character. Forty
  // characters stay as they are; 41 become the first 40 and an ellipsis.
  if (base::utf8_char_count(deck_title) > 40) {
    footer = std::string(base::utf8_prefix_chars(deck_title, 40)) + "\xE2\x80\xA6";
  }
  // The box ends at 838200 + 9515600 = 10353800, exactly where the page number box begins, so a
  // long title cannot run under the number.
  add_text_box(w, "Footer", {838200, 6390000, 9515600, 300000}, "ctr", "l", footer, 11, false,
               "tx2");
  // The number is a slide number field, so the program updates it when slides are moved; the text
  // inside is only the initial value. It is built by hand because `add_run` writes plain runs.
  std::string paragraph =
      "<a:p><a:pPr algn=\"r\"/><a:fld id=\"{B6F15528-21DE-4FAA-801E-634DDDAF4B2B}\" "
      "type=\"slidenum\"><a:rPr lang=\"en-US\" sz=\"1100\" dirty=\"0\"><a:solidFill><a:schemeClr "
      "val=\"tx2\"/></a:solidFill><a:latin typeface=\"";
  xml_escape(paragraph, w.theme.latin_typeface);
  paragraph += "\"/></a:rPr><a:t>" + std::to_string(page_number) + "</a:t></a:fld></a:p>";
  text_box_shape(w, "Page number", {10353800, 6390000, 1000000, 300000}, "ctr", "", paragraph);
}

// Writes one row, header or body. `body_row_index` counts body rows from 0 and matters only for
// banding, so its value is ignored for the header.
void add_table_row(SlideWriter& w, std::span<const std::string> cells, const TableStyle& style,
                   bool body_row, std::size_t body_row_index) {
  std::string& out = w.xml;
  out += "<a:tr h=\"" + num(style.row_height) + "\">";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    out += "<a:tc><a:txBody><a:bodyPr/><a:lstStyle/><a:p>";
    // Alignment goes by column and applies to the header cell too. Columns past the end of
    // `numeric` keep the default alignment.
    if (i < style.numeric.size() && style.numeric[i]) out += "<a:pPr algn=\"r\"/>";
    if (!cells[i].empty()) {
      add_run(w, cells[i], style.font_size, !body_row, body_row ? "tx1" : "bg1");
    } else {
      // An empty paragraph still takes up a line. Without this size it would use the default text
      // size, which could make the row taller than its set height.
      out += "<a:endParaRPr lang=\"zh-CN\" sz=\"" + std::to_string(style.font_size * 100) + "\"/>";
    }
    out +=
        "</a:p></a:txBody><a:tcPr anchor=\"ctr\"><a:lnL w=\"0\"><a:noFill/></a:lnL><a:lnR "
        "w=\"0\"><a:noFill/></a:lnR><a:lnT w=\"0\"><a:noFill/></a:lnT><a:lnB "
        "w=\"9525\"><a:solidFill><a:schemeClr val=\"accent5\"/></a:solidFill></a:lnB>";
    // The fill has to follow the border lines, as the schema fixes the order of elements in the
    // cell properties. The header takes accent1 behind its bg1 text; body rows 1, 3, 5 take bg2
    // and the even ones stay clear.
    if (!body_row) {
      out += "<a:solidFill><a:schemeClr val=\"accent1\"/></a:solidFill>";
    } else if (body_row_index % 2 == 1) {
      out += "<a:solidFill><a:schemeClr val=\"bg2\"/></a:solidFill>";
    } else {
      out += "<a:noFill/>";
    }
    out += "</a:tcPr></a:tc>";
  }
  out += "</a:tr>";
}

// A loose test for right alignment, not a number parser: digits, signs, separators and currency
// marks may come in any order, so "1-2" passes. Letters, fullwidth digits and malformed UTF-8
// fail.
bool is_numeric_text(std::string_view text) {
  const std::string_view t = helpers::trim_white_space(text);
  bool digit = false;
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::optional<char32_t> c = base::utf8_next(t, pos);
    if (!c) return false;
    if (*c >= U'0' && *c <= U'9') {
      digit = true;
      continue;
    }
    switch (*c) {
      case U' ':
      case U'$':
      case U'%':
      case U'+':
      case U',':
      case U'-':
      case U'.':
      case U'\u20AC':  // €
      case U'\u00A5':  // ¥
        continue;
      default:
        return false;
    }
  }
  // At least one digit is required, so empty text, "-" and "%" are not numeric.
  return digit;
}

std::uint64_t display_width(std::string_view text) {
  std::uint64_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::optional<char32_t> c = base::utf8_next(text, pos);
    // A byte that cannot be decoded counts as one narrow character, and stepping over it keeps the
    // loop moving.
    if (!c) {
      ++pos;
      ++width;
      continue;
    }
    width += is_wide(*c) ? 2 : 1;
  }
  return width;
}

// Estimates the height in EMU of the tallest text when wrapped at `width`. With size 16 and width
// 2032000, one em is 203200 and the capacity 10; 25 Latin letters need ceil(2.5) = 3 lines of
// 233680, plus 16 * 7620 = 121920 of spacing, which makes 822960. No texts give no value, while an
// empty string still counts as one line.
std::optional<std::int64_t> max_text_height(std::span<const std::string_view> texts, int size,
                                            std::int64_t width) {
  if (texts.empty()) return std::nullopt;
  const double w = width < 2 ? 1.0 : static_cast<double>(width);
  const double em = size * 12700.0;
  // At least one unit fits on a line, so a very narrow box gives many lines rather than a division
  // by a tiny number.
  const double capacity = std::max(w / em, 1.0);
  const std::int64_t line_height = round_saturate(size * 12700.0 * 1.15);
  std::int64_t best = 0;
  for (std::string_view text : texts) {
    const double lines =
        std::max(std::ceil(static_cast<double>(display_width(text)) / capacity), 1.0);
    // The added `size * 7620` is 0.6 of the font size in EMU, the same proportion as the space
    // before a bullet.
    const std::int64_t h = static_cast<std::int64_t>(lines) * line_height + size * 7620;
    best = std::max(best, h);
  }
  return best;
}

}  // namespace lorvex::chat_pptx
