// The slide builders; see slide_builder.h. Geometry is EMU on the 12192000 x 6858000 slide;
// frames are (x, y, cx, cy).
#include "infra/chat/pptx/slide_builder.h"

#include <algorithm>
#include <cmath>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/pptx/slide_shapes.h"

namespace lorvex::chat_pptx {
namespace {

using namespace deck;

// Counts characters, not bytes, so the size thresholds below treat Chinese and Latin text alike:
// "万元" counts as 2 although it takes 6 bytes.
std::size_t chars(std::string_view s) { return base::utf8_char_count(s); }

// Call this last: it copies the shapes gathered in `w.xml` into the slide wrapper, so shapes added
// later are lost. The root declares the prefixes a, r and p that the shapes rely on, and the group
// header must come before the first shape. The colour mapping is the master's, which is how names
// such as accent1 or tx1 resolve through the theme.
std::string finish_slide(const SlideWriter& w) {
  std::string out(kXmlDeclaration);
  out += "<p:sld xmlns:a=\"";
  out += kNamespaceA;
  out += "\" xmlns:r=\"";
  out += kNamespaceR;
  out += "\" xmlns:p=\"";
  out += kNamespaceP;
  out += "\"><p:cSld><p:spTree>";
  out += kGroupHeader;
  out += w.xml;
  out += "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
  return out;
}

// Shorter titles are set larger: 12 characters give 44, 13 to 24 give 36, and 25 or more give 28.
int hero_title_size(std::string_view title) {
  const std::size_t n = chars(title);
  return n < 13 ? 44 : n < 25 ? 36 : 28;
}

// The box ends at y = 1220000 with its text anchored to the bottom, so a one-line title sits close
// to the content, which starts at 1600000 on most pages. Up to 26 characters use size 30, longer
// titles 24.
void content_title(SlideWriter& w, std::string_view title) {
  add_text_box(w, "Title", {838200, 320000, 10515600, 900000}, "b", "l", title,
               chars(title) < 27 ? 30 : 24, true, "accent1");
}

// Width of each of n side-by-side cards or figures that fill the content width with gaps.
std::int64_t tile_width(std::size_t count) {
  // A count of zero is treated as one to avoid dividing by zero.
  const auto n = static_cast<std::int64_t>(std::max<std::size_t>(count, 1));
  // 10815600 is the content width of 10515600 plus one gap, because n tiles have only n - 1 gaps
  // between them. For n = 3 the width is 3305200, and 3 * 3305200 + 2 * 300000 = 10515600. Up to
  // 15 tiles the result stays above the 400000 that cards() subtracts for its margins.
  return (10815600 - 300000 * n) / n;
}

// The left column ends at 838200 + 5107800 = 5946000, a gap of 300000 follows, and the right one
// ends at 11353800, the right edge of the content. The pairs hold pointers so the columns are not
// copied.
void two_column(SlideWriter& w, const body::TwoColumn& b) {
  for (const auto& [x0, column] :
       {std::pair<std::int64_t, const body::Column*>{838200, &b.left}, {6246000, &b.right}}) {
    add_text_box(w, "Heading", {x0, 1600000, 5107800, 500000}, "b", "l", column->heading, 22, true,
                 "accent1");
    add_shape(w, "Rule", "rect", {x0 + 91440, 2140000, 548640, 36576}, "accent2", 100);
    // Each column picks its own size, capped at 20 because it has about half the slide width.
    // Three short bullets would get 24 and are held to 20, while nine on the other side get 18.
    add_bullet_list(w, {x0, 2280000, 5107800, 3820000}, column->bullets,
                    std::min(bullet_size(column->bullets), 20), "tx1");
  }
}

// Measures the texts first, then draws: each card takes the height needed by the longest title and
// the longest text, so the cards line up in one row. With no cards nothing is drawn.
void cards(SlideWriter& w, const body::Cards& b) {
  const std::size_t n = b.cards.size();
  const std::int64_t width = tile_width(n);
  const int title_size = n < 4 ? 20 : 18;
  const int text_size = n < 4 ? 16 : 14;
  std::vector<std::string_view> titles;
  std::vector<std::string_view> texts;
  for (const body::Card& c : b.cards) {
    titles.push_back(c.title);
    texts.push_back(c.text);
  }
  // The measuring width and font size must match those of the text boxes drawn below, or the
  // estimate won't fit them. When no height can be estimated, 0 is used and the minimum takes
  // over.
  const std::int64_t h1 = std::max<std::int64_t>(
      max_text_height(titles, title_size, width - 400000).value_or(0), 420000);
  const std::int64_t h2 =
      std::max<std::int64_t>(max_text_height(texts, text_size, width - 400000).value_or(0), 300000);
  // The 1380000 is the space around the two texts: 960000 above the title for the badge, 120000
  // between title and text, and 300000 below. The minimum heights alone give 420000 + 300000 +
  // 1380000 = 2100000, so in practice the upper bound is the one that acts; 4500000 is the height
  // of the content area.
  const std::int64_t h = std::clamp<std::int64_t>(h1 + h2 + 1380000, 2000000, 4500000);
  // Centres the row in the content area, which runs from 1600000 to 6100000. A height of 2100000
  // gives y = 2800000.
  const std::int64_t y = (4500000 - h) / 2 + 1600000;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = 838200 + static_cast<std::int64_t>(i) * (width + 300000);
    // Later shapes are painted over earlier ones, so the background comes first, and the number
    // follows the badge whose rectangle it shares.
    add_shape(w, "Card", "rect", {x, y, width, h}, "bg2", 100);
    add_shape(w, "Card rule", "rect", {x, y, width, 54864}, "accent2", 100);
    const Rect badge{x + 200000, y + 260000, 560000, 560000};
    add_shape(w, "Badge", "ellipse", badge, "accent1", 100);
    add_text_box(w, "Number", badge, "ctr", "ctr", std::to_string(i + 1), 20, true, "bg1");
    add_text_box(w, "Card title", {x + 200000, y + 960000, width - 400000, h1}, "t", "l",
                 b.cards[i].title, title_size, true, "accent1");
    add_text_box(w, "Card text", {x + 200000, y + h1 + 1080000, width - 400000, h2}, "t", "l",
                 b.cards[i].text, text_size, false, "tx1");
  }
}

// With more than three figures the tiles are narrower and a smaller scale applies: a
// five-character value is set at 60 among three figures and at 48 among four.
int stat_value_size(std::string_view value, std::size_t figures) {
  const std::size_t n = chars(value);
  if (figures > 3) return n < 7 ? 48 : n < 10 ? 36 : 28;
  return n < 6 ? 60 : n < 9 ? 44 : 32;
}

// Unlike cards(), this uses a fixed band from y = 2350000 to 5350000 and doesn't measure the text.
// The value keeps the full tile width and is fitted by its font size; the label is inset by 150000
// on both sides.
void stats(SlideWriter& w, const body::Stats& b) {
  const std::size_t n = b.stats.size();
  const std::int64_t width = tile_width(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = 838200 + static_cast<std::int64_t>(i) * (width + 300000);
    add_shape(w, "Stat", "rect", {x, 2350000, width, 3000000}, "bg2", 100);
    add_shape(w, "Stat rule", "rect", {x, 2350000, width, 54864}, "accent2", 100);
    add_text_box(w, "Value", {x, 2850000, width, 1200000}, "ctr", "ctr", b.stats[i].value,
                 stat_value_size(b.stats[i].value, n), true, "accent1");
    add_text_box(w, "Label", {x + 150000, 4200000, width - 300000, 900000}, "t", "ctr",
                 b.stats[i].label, 16, false, "tx2");
  }
}

// Round half away from zero.
std::int64_t round_half(double v) { return static_cast<std::int64_t>(std::round(v)); }

// Lays out the table in three steps: column widths from the widest cell, row height and font size
// from the number of rows, then the XML. The header fixes the number of columns, with at least one
// so that the last-column arithmetic holds. Cells beyond that number don't affect the layout, and
// short rows are accepted.
void table(SlideWriter& w, const body::Table& b) {
  const std::size_t columns = std::max<std::size_t>(b.header.size(), 1);
  const std::size_t rows = b.rows.size();
  std::vector<double> widths(columns, 4.0);
  for (std::size_t j = 0; j < columns; ++j) {
    std::uint64_t natural = j < b.header.size() ? display_width(b.header[j]) : 0;
    for (const auto& row : b.rows) {
      if (j < row.size()) natural = std::max(natural, display_width(row[j]));
    }
    widths[j] = std::max<double>(static_cast<double>(natural), 4.0);
  }
  // Keeps one long column from squeezing the others. Each pass changes the sum, so the limits are
  // recomputed once and hold only roughly. Widths 4, 4, 40 become 5.76, 5.76, 19.2 in the first
  // pass (sum 48) and 5.76, 5.76, 12.288 in the second (sum 30.72).
  for (int pass = 0; pass < 2; ++pass) {
    double sum = 0;
    for (double v : widths) sum += v;
    for (double& v : widths) v = std::clamp(v, 0.12 * sum, 0.4 * sum);
  }
  double sum = 0;
  for (double v : widths) sum += v;
  std::vector<std::int64_t> emu(columns);
  std::int64_t used = 0;
  // The last column takes what the others leave, so rounding can't make the total differ from
  // 10515600. With the widths 5.76, 5.76, 12.288 the columns are 2544097, 2544097 and 5427406.
  for (std::size_t j = 0; j + 1 < columns; ++j) {
    emu[j] = round_half(widths[j] * 10515600.0 / sum);
    used += emu[j];
  }
  emu[columns - 1] = 10515600 - used;
  // The header counts as one more row. With 5 data rows 4500000 / 6 = 750000 is cut to 560000; 10
  // rows give 409090; 20 rows give 214285, raised to 290000.
  const std::int64_t units = static_cast<std::int64_t>(rows) + 1;
  std::int64_t row_height = units > 4500000 ? 0 : 4500000 / units;
  row_height = std::clamp<std::int64_t>(row_height, 290000, 560000);
  TableStyle style;
  style.columns = columns;
  style.row_height = row_height;
  style.font_size = rows < 7 ? 16 : rows < 11 ? 14 : 12;
  style.numeric.assign(columns, false);
  for (std::size_t j = 0; j < columns; ++j) {
    // A column is numeric when it has at least one non-blank cell and all its non-blank cells are
    // numeric. Blank cells are passed over, the header has no say, and an entirely blank column is
    // not numeric.
    bool any = false;
    bool all = true;
    for (const auto& row : b.rows) {
      if (j >= row.size()) continue;
      if (helpers::trim_white_space(row[j]).empty()) continue;
      any = true;
      all = all && is_numeric_text(row[j]);
    }
    style.numeric[j] = any && all;
  }
  // Ids come from the writer's counter, which has to advance for each frame built by hand so that
  // shape ids stay unique on the slide.
  const std::string id = std::to_string(w.next_id++);
  // `out` is another name for `w.xml`, not a copy, so the rows that add_table_row appends through
  // `w` land between the opening and closing tags.
  std::string& out = w.xml;
  out +=
      "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"" + id + "\" name=\"Table " + id +
      "\"/><p:cNvGraphicFramePr><a:graphicFrameLocks noGrp=\"1\"/></p:cNvGraphicFramePr><p:nvPr/>"
      "</p:nvGraphicFramePr><p:xfrm><a:off x=\"838200\" y=\"1600000\"/><a:ext cx=\"10515600\" "
      "cy=\"" +
      std::to_string(units * row_height) +
      "\"/></p:xfrm><a:graphic><a:graphicData "
      "uri=\"http://schemas.openxmlformats.org/drawingml/2006/table\"><a:tbl><a:tblPr "
      "firstRow=\"1\" bandRow=\"1\"/><a:tblGrid>";
  for (std::int64_t width : emu) out += "<a:gridCol w=\"" + std::to_string(width) + "\"/>";
  out += "</a:tblGrid>";
  add_table_row(w, b.header, style, false, 0);
  for (std::size_t r = 0; r < rows; ++r) add_table_row(w, b.rows[r], style, true, r);
  w.xml += "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
}

// The left column of a picture or video page: its bullets, and where the media area starts.
std::int64_t media_column(SlideWriter& w, const std::vector<std::string>& bullets) {
  // Without bullets the media area takes the whole content width.
  if (bullets.empty()) return 838200;
  add_bullet_list(w, {838200, 1600000, 4206240, 4500000}, bullets,
                  std::min(bullet_size(bullets), 20), "tx1");
  // The bullets end at 838200 + 4206240 = 5044440, and the usual gap of 300000 follows.
  return 5344440;
}

// Fills the strip from 5750000 to 6100000 that the callers free by lowering the media height from
// 4500000 to 4150000.
void caption_box(SlideWriter& w, std::int64_t x0, std::int64_t width, const std::string& caption) {
  add_text_box(w, "Caption", {x0, 5750000, width, 350000}, "ctr", "ctr", caption, 14, false, "tx2");
}

void inset_picture(SlideWriter& w, const body::Picture& b, std::string_view title) {
  const std::int64_t x0 = media_column(w, b.bullets);
  const std::int64_t width = 11353800 - x0;
  const std::int64_t height = b.caption ? 4150000 : 4500000;
  // A zero dimension is replaced by 1 only for the divisions; the frame below still uses the real
  // value.
  const double pw = b.picture.width == 0 ? 1.0 : b.picture.width;
  const double ph = b.picture.height == 0 ? 1.0 : b.picture.height;
  // The smaller ratio makes the whole picture fit without distortion, and the rest is split evenly
  // on both sides. An 800 x 600 picture with a caption and no bullets gets s = min(13144.5,
  // 6916.7), so it is about 5533333 x 4150000.
  const double s = std::min(static_cast<double>(width) / pw, static_cast<double>(height) / ph);
  const auto cx = static_cast<std::int64_t>(b.picture.width * s);
  const auto cy = static_cast<std::int64_t>(b.picture.height * s);
  add_picture(w, b.caption ? std::string_view(*b.caption) : title,
              {x0 + (width - cx) / 2, 1600000 + (height - cy) / 2, cx, cy});
  if (b.caption) caption_box(w, x0, width, *b.caption);
}

void video(SlideWriter& w, const body::Video& b) {
  const std::int64_t x0 = media_column(w, b.bullets);
  const std::int64_t width = 11353800 - x0;
  const std::int64_t height = b.caption ? 4150000 : 4500000;
  // The frame is 16:9 whatever the video's own size. With no bullets or caption s is 500000,
  // giving 8000000 x 4500000. Beside bullets the width decides: 6009360 / 16 = 375585, giving
  // 6009360 x 3380265.
  const double s = std::min(static_cast<double>(height) / 9.0, static_cast<double>(width) / 16.0);
  const auto cx = static_cast<std::int64_t>(16.0 * s);
  const auto cy = static_cast<std::int64_t>(9.0 * s);
  add_video(w, b.caption ? std::string_view(*b.caption) : std::string_view("视频"),
            {x0 + (width - cx) / 2, 1600000 + (height - cy) / 2, cx, cy});
  if (b.caption) caption_box(w, x0, width, *b.caption);
}

// The frame only points at the chart part, so `relationship` must be the id that
// slide_relationships gives the chart. The c prefix is declared here because the slide root
// doesn't declare it.
void chart_frame(SlideWriter& w, std::string_view relationship) {
  const std::string id = std::to_string(w.next_id++);
  w.xml += "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"" + id + "\" name=\"Chart " + id +
           "\"/><p:cNvGraphicFramePr><a:graphicFrameLocks noGrp=\"1\"/></p:cNvGraphicFramePr>"
           "<p:nvPr/></p:nvGraphicFramePr><p:xfrm><a:off x=\"838200\" y=\"1600000\"/><a:ext "
           "cx=\"10515600\" cy=\"4500000\"/></p:xfrm><a:graphic><a:graphicData "
           "uri=\"http://schemas.openxmlformats.org/drawingml/2006/chart\"><c:chart "
           "xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" r:id=\"" +
           std::string(relationship) + "\"/></a:graphicData></a:graphic></p:graphicFrame>";
}

}  // namespace

// The number of items sets the base and the total length lowers it: six items with 300 characters
// give 20 - 2 = 18. An empty list gives 24, and the smallest result is 14. Callers with narrower
// boxes cap it further.
int bullet_size(std::span<const std::string> items) {
  const int base = items.size() < 6 ? 24 : items.size() < 9 ? 20 : 18;
  std::size_t total = 0;
  for (const std::string& item : items) total += chars(item);
  return base - (total <= 250 ? 0 : total <= 400 ? 2 : 4);
}

std::string build_cover_slide(const ResolvedDeck& deck, const ThemeSpec& theme) {
  SlideWriter w(theme);
  const std::string_view title_colour = deck.look->cover_title_color;
  const std::string_view subtitle_colour = deck.look->cover_subtitle_color;
  const std::string& t = deck.title;
  // The full-bleed layout needs both a picture and a look that asks for it. The picture goes in
  // first, as the card and texts have to be painted over it.
  if (deck.cover_picture && deck.look->full_bleed_cover) {
    add_fill_picture(w, deck.cover_picture->width, deck.cover_picture->height, t,
                     {0, 0, 12192000, 6858000});
    add_shape(w, "Cover card", "rect", {600000, 3908000, 6400000, 2500000}, "accent1", 70);
    add_text_box(w, "Title", {900000, 4058000, 5800000, 1100000}, "b", "l", t,
                 chars(t) < 25 ? 36 : 28, true, title_colour);
    add_shape(w, "Cover rule", "rect", {900000, 5238000, 1280160, 73152}, "accent2", 100);
    if (deck.subtitle) {
      add_text_box(w, "Subtitle", {900000, 5358000, 5800000, 900000}, "t", "l", *deck.subtitle,
                   chars(*deck.subtitle) < 41 ? 20 : 16, false, subtitle_colour);
    }
    return finish_slide(w);
  }
  // With a picture the text ends at 6338200, clear of the picture that starts at 6700000 and
  // reaches the right edge at 12192000. Without one the text may be wider.
  const std::int64_t width = deck.cover_picture ? 5500000 : 7000000;
  add_text_box(w, "Title", {838200, 2200000, width, 1500000}, "b", "l", t, hero_title_size(t), true,
               title_colour);
  if (deck.subtitle) {
    add_text_box(w, "Subtitle", {838200, 4000000, width, 900000}, "t", "l", *deck.subtitle,
                 chars(*deck.subtitle) < 41 ? 22 : 18, false, subtitle_colour);
  }
  if (deck.cover_picture) {
    add_fill_picture(w, deck.cover_picture->width, deck.cover_picture->height, t,
                     {6700000, 0, 5492000, 6858000});
  }
  return finish_slide(w);
}

// The number returned with the XML is the slide layout: 2 for pages built without a content title
// and footer, 1 for the others. The relationships of the slide have to name the same layout.
BuiltSlide build_slide(const ResolvedSlide& slide, const ResolvedDeck& deck,
                       std::uint64_t page_number,
                       std::optional<std::string_view> chart_relationship,
                       const ResolvedPicture* picture, const ThemeSpec& theme) {
  SlideWriter w(theme);
  const std::string_view title_colour = deck.look->cover_title_color;
  const std::string_view subtitle_colour = deck.look->cover_subtitle_color;
  const std::string& s = slide.title;
  // The hero slides: no content title and no footer.
  if (std::holds_alternative<body::Divider>(slide.body)) {
    add_text_box(w, "Title", {838200, 2200000, 7000000, 1500000}, "b", "l", s, hero_title_size(s),
                 true, title_colour);
    return {finish_slide(w), 2};
  }
  // The slide's own title is not drawn on a quote page; the quote stands in its place, with its
  // size chosen from its length.
  if (const auto* q = std::get_if<body::Quote>(&slide.body)) {
    const std::size_t n = chars(q->text);
    add_text_box(w, "Quote", {838200, 1950000, 7000000, 1750000}, "b", "l", q->text,
                 n < 25   ? 36
                 : n < 49 ? 28
                 : n < 91 ? 22
                          : 18,
                 true, title_colour);
    if (q->source) {
      add_text_box(w, "Source", {838200, 4000000, 7000000, 900000}, "t", "l",
                   "\xE2\x80\x94 " + *q->source, 18, false, subtitle_colour);
    }
    return {finish_slide(w), 2};
  }
  // Only a split picture is handled here. One without the flag goes on to the titled layout and is
  // drawn by inset_picture.
  if (const auto* p = std::get_if<body::Picture>(&slide.body); p != nullptr && p->split) {
    add_text_box(w, "Title", {838200, 2200000, 5500000, 1500000}, "b", "l", s, hero_title_size(s),
                 true, title_colour);
    if (!p->bullets.empty()) {
      add_bullet_list(w, {838200, 4000000, 5500000, 2400000}, p->bullets,
                      std::min(bullet_size(p->bullets), 18), subtitle_colour);
    }
    add_fill_picture(w, p->picture.width, p->picture.height,
                     p->caption ? std::string_view(*p->caption) : std::string_view(s),
                     {6700000, 0, 5492000, 6858000});
    return {finish_slide(w), 2};
  }
  content_title(w, s);
  if (const auto* b = std::get_if<body::Bullets>(&slide.body)) {
    add_bullet_list(w, {838200, 1600000, 10515600, 4500000}, b->items, bullet_size(b->items),
                    "tx1");
  } else if (const auto* t = std::get_if<body::TwoColumn>(&slide.body)) {
    two_column(w, *t);
  } else if (const auto* c = std::get_if<body::Cards>(&slide.body)) {
    cards(w, *c);
  } else if (const auto* st = std::get_if<body::Stats>(&slide.body)) {
    stats(w, *st);
  } else if (const auto* tb = std::get_if<body::Table>(&slide.body)) {
    table(w, *tb);
  } else if (const auto* p = std::get_if<body::Picture>(&slide.body)) {
    inset_picture(w, *p, s);
  } else if (const auto* v = std::get_if<body::Video>(&slide.body)) {
    // A video needs a poster picture to be drawn. Without one the whole body is left out, bullets
    // and caption included, and the page keeps its title and footer.
    if (picture != nullptr) video(w, *v);
  } else if (std::holds_alternative<body::Chart>(slide.body)) {
    // The default matches slide_relationships: on a slide with no video or picture the layout is
    // rId1 and the chart comes next.
    chart_frame(w, chart_relationship.value_or("rId2"));
  }
  add_footer(w, deck.title, page_number);
  return {finish_slide(w), 1};
}

// Ids follow the order of the calls, so that order is a contract with the ids used in the slide
// XML. A video slide gets the layout as rId1, the video as rId2 and rId3, and its poster as rId4;
// a picture slide gets its image as rId2. Notes come last and so shift none of the others.
std::string slide_relationships(int layout, std::optional<std::string_view> video_media,
                                std::optional<std::string_view> picture_media,
                                std::optional<std::uint64_t> chart_number, bool notes,
                                std::uint64_t page_number) {
  std::vector<RelationshipEntry> list;
  auto add = [&list](std::string type, std::string target) {
    list.push_back({"rId" + std::to_string(list.size() + 1), std::move(type), std::move(target)});
  };
  const std::string base(kRelationshipBase);
  add(base + "slideLayout", "../slideLayouts/slideLayout" + std::to_string(layout) + ".xml");
  if (video_media) {
    add(base + "video", "../media/" + std::string(*video_media));
    // The same file is linked twice: once by the standard video relationship and once by
    // Microsoft's media extension.
    add("http://schemas.microsoft.com/office/2007/relationships/media",
        "../media/" + std::string(*video_media));
  }
  if (picture_media) add(base + "image", "../media/" + std::string(*picture_media));
  if (chart_number) add(base + "chart", "../charts/chart" + std::to_string(*chart_number) + ".xml");
  if (notes) {
    add(base + "notesSlide", "../notesSlides/notesSlide" + std::to_string(page_number) + ".xml");
  }
  return relationships_xml(list);
}

// Finds the image a slide needs: its picture, or the poster of its video. A poster set on the
// video wins over `posters[i]`, and `posters` may be shorter than `slides`. The pointer refers
// into one of the two spans, so their storage must outlive it. Null means no image, which for a
// video makes build_slide leave out the body.
const ResolvedPicture* slide_picture(std::span<const ResolvedSlide> slides,
                                     std::span<const std::optional<ResolvedPicture>> posters,
                                     std::size_t i) {
  if (i >= slides.size()) return nullptr;
  if (const auto* p = std::get_if<body::Picture>(&slides[i].body)) return &p->picture;
  if (const auto* v = std::get_if<body::Video>(&slides[i].body)) {
    if (v->poster) return &*v->poster;
    if (i < posters.size() && posters[i]) return &*posters[i];
  }
  return nullptr;
}

}  // namespace lorvex::chat_pptx
