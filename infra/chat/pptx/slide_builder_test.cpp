/*
 * Checks the slide builder by searching its XML text for exact fragments such as font sizes,
 * frames, fills and relationship entries. Decks start as JSON and pass through the real parser and
 * validator in `resolved`; `build` then turns one slide into XML with the arguments that slide
 * needs. Font sizes appear as hundredths of a point and frames in EMU, so a change to a layout
 * constant shows up here as a missing fragment. The tests share one default theme and otherwise
 * build their own decks, so they can run in any order.
 */
#include "infra/chat/pptx/slide_builder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/chat/pptx/pptx_writer.h"

namespace lorvex::chat_pptx {
namespace {

using nlohmann::json;
using namespace deck;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A JSON array of n strings of len characters each. Size rules that look at the total text see n *
// len, so `list(5, 50)` stands for 250 characters.
json list(std::size_t n, std::size_t len) {
  json out = json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(repeat("x", len));
  return out;
}

// A resolved deck around the given slides (and deck fields), with one 1000 x 500 picture and a
// video "vid".
ResolvedDeck resolved(json slides, json extra = json::object()) {
  // Fields in `extra` go in first, and a title given there survives; "Deck" is used only when
  // there is none. Slides are set last and replace any in `extra`.
  json deck = extra;
  deck["title"] = deck.value("title", "Deck");
  deck["slides"] = std::move(slides);
  DeckPicture pic{"img", "image/png",
                  std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1}),
                  1000, 500};
  DeckVideo video{"vid", "mp4",
                  std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{2})};
  auto parsed = parse_deck(deck);
  EXPECT_TRUE(parsed.has_value());
  auto r = validate_deck(std::move(*parsed), std::span(&pic, 1), &video, 200);
  EXPECT_TRUE(r.has_value()) << (r ? "" : deck_error_message(r.error()));
  return std::move(*r);
}

// Built once from the default palette and shared by the tests. A deck that brings its own palette
// is still drawn with this theme, because the builders take the theme as a separate argument.
const ThemeSpec& theme() {
  static const ThemeSpec t = theme_spec(default_palette(), std::nullopt);
  return t;
}

// The page number is i + 2 because the cover is slide 1, so deck slide 0 is page 2. Only a chart
// body gets a chart relationship. The poster span is empty, so a video has a picture only when its
// own slide gives one.
BuiltSlide build(const ResolvedDeck& d, std::size_t i = 0) {
  return build_slide(d.slides[i], d, i + 2,
                     std::holds_alternative<body::Chart>(d.slides[i].body)
                         ? std::optional<std::string_view>("rId2")
                         : std::nullopt,
                     slide_picture(d.slides, {}, i), theme());
}

// One row of the composition table: each `present` fragment must occur in the slide's XML and no
// `absent` fragment may. `layout` defaults to the content layout, so only slides on the hero
// layout name it.
struct SlideCase {
  const char* name;
  json slide;
  std::vector<std::string> present;
  std::vector<std::string> absent = {};
  int layout = 1;
};

TEST(SlideBuilder, CompositionsAndTheirSizes) {
  // Five short bullets, a count that gives 24 points on a full-width slide (see "bullets 250").
  // Getting 20 in the two-column case therefore shows the column's cap and not the normal list
  // size.
  const json column4 = {{"heading", "h"}, {"bullets", list(5, 3)}};
  auto cards = [](int n) {
    json out = json::array();
    for (int i = 0; i < n; ++i) out.push_back({{"title", "t"}, {"text", "x"}});
    return out;
  };
  // The value text is a parameter because its length drives the font size: with two stats, "85%"
  // gives 60 points and nine characters give 32, while four short ones give 48.
  auto stats = [](int n, const std::string& value) {
    json out = json::array();
    for (int i = 0; i < n; ++i) out.push_back({{"value", value}, {"label", "l"}});
    return out;
  };
  // Many cases come in pairs around a threshold: 250 characters in five bullets keep 24 points and
  // 251 drop to 22; nine bullets with 41 + 8 * 45 = 401 characters get 18 - 4 = 14. Card widths
  // share 10515600 with gaps of 300000, so three cards are (10515600 - 600000) / 3 = 3305200 wide.
  // Pictures keep their shape: the 2:1 test picture becomes 9000000 x 4500000, while a video frame
  // is 16:9 whatever its poster's ratio.
  const std::vector<SlideCase> cases = {
      {"divider 12", {{"title", repeat("x", 12)}}, {R"(sz="4400")"}, {"Footer"}, 2},
      {"divider 13", {{"title", repeat("x", 13)}}, {R"(sz="3600")"}, {}, 2},
      {"divider 25", {{"title", repeat("x", 25)}}, {R"(sz="2800")"}, {}, 2},
      {"content title 26",
       {{"title", repeat("x", 26)}, {"bullets", {"a"}}},
       {R"(sz="3000" b="1")", "Footer"}},
      {"content title 27",
       {{"title", repeat("x", 27)}, {"bullets", {"a"}}},
       {R"(sz="2400" b="1")"}},
      {"bullets 250", {{"title", "t"}, {"bullets", list(5, 50)}}, {R"(sz="2400" b="0")"}},
      {"bullets 251",
       {{"title", "t"},
        {"bullets", json::array({repeat("x", 51), repeat("x", 50), repeat("x", 50), repeat("x", 50),
                                 repeat("x", 50)})}},
       {R"(sz="2200" b="0")"}},
      {"bullets 9 x 401",
       {{"title", "t"},
        {"bullets", json::array({repeat("x", 41), repeat("x", 45), repeat("x", 45), repeat("x", 45),
                                 repeat("x", 45), repeat("x", 45), repeat("x", 45), repeat("x", 45),
                                 repeat("x", 45)})}},
       {R"(sz="1400" b="0")"}},
      {"two columns cap 20",
       {{"title", "t"}, {"two_column", {{"left", column4}, {"right", column4}}}},
       {R"(<a:off x="929640" y="2140000"/>)", R"(<a:off x="6337440" y="2140000"/>)",
        R"(sz="2000" b="0")"}},
      {"split picture cap 18",
       {{"title", "t"}, {"image", {{"ref", "img"}, {"layout", "split"}}}, {"bullets", list(2, 3)}},
       {R"(sz="1800" b="0")", R"(<a:off x="6700000" y="0"/><a:ext cx="5492000" cy="6858000"/>)"},
       {"Footer"},
       2},
      {"cards 4",
       {{"title", "t"}, {"cards", cards(4)}},
       {R"(cx="2403900")", R"(sz="1800" b="1")", R"(sz="1400" b="0")"}},
      {"cards 3",
       {{"title", "t"}, {"cards", cards(3)}},
       {R"(cx="3305200")", R"(sz="2000" b="1")", R"(sz="1600" b="0")"}},
      // Title and text heights of one line each, plus the fixed parts, centred in the band.
      {"cards 2",
       {{"title", "t"}, {"cards", cards(2)}},
       {R"(cx="5107800" cy="2180100")", R"(<a:off x="838200" y="2759950"/>)"}},
      {"stats 2 short", {{"title", "t"}, {"stats", stats(2, "85%")}}, {R"(sz="6000")"}},
      {"stats 2 nine", {{"title", "t"}, {"stats", stats(2, "123456789")}}, {R"(sz="3200")"}},
      {"stats 4 short", {{"title", "t"}, {"stats", stats(4, "85%")}}, {R"(sz="4800")"}},
      {"inset picture",
       {{"title", "t"}, {"image", {{"ref", "img"}}}},
       {R"(<a:off x="1596000" y="1600000"/><a:ext cx="9000000" cy="4500000"/>)", R"(descr="t")"}},
      {"video plain",
       {{"title", "t"}, {"video", {{"ref", "vid"}}}, {"image", {{"ref", "img"}}}},
       {R"(<a:off x="2096000" y="1600000"/><a:ext cx="8000000" cy="4500000"/>)",
        R"(descr="视频")"}},
      {"video with bullets and caption",
       {{"title", "t"},
        {"video", {{"ref", "vid"}}},
        {"image", {{"ref", "img"}, {"caption", "c"}}},
        {"bullets", {"a"}}},
       {R"(<a:off x="5344440" y="1984867"/><a:ext cx="6009360" cy="3380265"/>)",
        R"(<a:off x="5344440" y="5750000"/><a:ext cx="6009360" cy="350000"/>)"}},
      {"video without poster",
       {{"title", "t"}, {"video", {{"ref", "vid"}}}},
       {"Footer"},
       {"Video"}},
      {"quote",
       {{"title", "t"}, {"quote", {{"text", "q"}, {"source", "s"}}}},
       {"<a:t>\xE2\x80\x94 s</a:t>", R"(sz="3600")"},
       {"<a:t>t</a:t>"},
       2},
      {"chart",
       {{"title", "t"},
        {"chart", {{"categories", {"a", "b"}}, {"series", {{{"name", "s"}, {"values", {1, 2}}}}}}}},
       {R"(<c:chart xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart" r:id="rId2"/>)"}},
  };
  for (const SlideCase& c : cases) {
    // Each case is the only slide of its own deck, so nothing carries over from the case before
    // it.
    const ResolvedDeck d = resolved(json::array({c.slide}));
    const BuiltSlide b = build(d);
    EXPECT_EQ(b.layout, c.layout) << c.name;
    // A fragment may match anywhere in the slide. Where title and body text could be confused, the
    // cases include the bold flag as well: `b="1"` for the title, `b="0"` for the body.
    for (const std::string& s : c.present)
      EXPECT_NE(b.xml.find(s), std::string::npos) << c.name << ": " << s;
    for (const std::string& s : c.absent)
      EXPECT_EQ(b.xml.find(s), std::string::npos) << c.name << ": " << s;
  }
}

TEST(SlideBuilder, TableLayout) {
  // Validates a slide with only a title, then replaces its resolved body with the table. The cells
  // thus reach the builder exactly as written here, without passing through table validation.
  auto table_deck = [](std::vector<std::string> header,
                       std::vector<std::vector<std::string>> rows) {
    ResolvedDeck d = resolved(json::array({{{"title", "t"}}}));
    d.slides[0].body = body::Table{std::move(header), std::move(rows)};
    return d;
  };
  {
    const ResolvedDeck d = table_deck({"h"}, {{"v"}});
    const std::string xml = build(d).xml;
    EXPECT_NE(xml.find(R"(<a:gridCol w="10515600"/>)"), std::string::npos);  // one column, all
    EXPECT_NE(xml.find(R"(<a:tr h="560000">)"), std::string::npos);
    // The frame height is the sum of the rows: one header and one body row at 560000 each make
    // 1120000.
    EXPECT_NE(xml.find(R"(cy="1120000")"), std::string::npos);
    EXPECT_NE(xml.find(R"(sz="1600")"), std::string::npos);
  }
  {
    // Twenty body rows shrink both measures: the row height falls from 560000 to 290000 and the
    // text from 16 to 12 points.
    std::vector<std::vector<std::string>> rows(20, std::vector<std::string>{"v"});
    const std::string xml = build(table_deck({"h"}, rows)).xml;
    EXPECT_NE(xml.find(R"(<a:tr h="290000">)"), std::string::npos);
    EXPECT_NE(xml.find(R"(sz="1200")"), std::string::npos);
  }
  {
    // Seven body rows land on the middle font size, between the 16 points of a short table and the
    // 12 of a long one.
    std::vector<std::vector<std::string>> rows(7, std::vector<std::string>{"v"});
    EXPECT_NE(build(table_deck({"h"}, rows)).xml.find(R"(sz="1400")"), std::string::npos);
  }
  {
    // Numeric columns: 12, " 3.5 " and an empty cell right-align; "n/a" does not; all-empty not.
    const ResolvedDeck d =
        table_deck({"a", "b", "c"}, {{"12", "12", ""}, {"3.5", "n/a", ""}, {"", "1", ""}});
    const std::string xml = build(d).xml;
    // Skips the header by searching from the end of the first row. The closing tag itself cannot
    // match, since it starts with `</`, so the hit is the opening of the first body row.
    const std::size_t body = xml.find("<a:tr", xml.find("</a:tr>"));
    const std::string row = xml.substr(body, xml.find("</a:tr>", body) - body);
    std::vector<bool> right;
    // Alignment is tested as the exact opening of a cell, so a right-aligned paragraph in a later
    // cell cannot be credited to this one.
    const std::string aligned = R"(<a:tc><a:txBody><a:bodyPr/><a:lstStyle/><a:p><a:pPr algn="r"/>)";
    // `<a:tc>` with its closing bracket does not match `<a:tcPr`, so each hit is one cell. The
    // increment moves past the current hit; without it the search would find the same cell
    // forever.
    for (std::size_t at = 0; (at = row.find("<a:tc>", at)) != std::string::npos; ++at) {
      right.push_back(row.compare(at, aligned.size(), aligned) == 0);
    }
    EXPECT_EQ(right, (std::vector<bool>{true, false, false}));
    // The header band, the banded second body row and the plain first one.
    EXPECT_NE(xml.find(R"(<a:schemeClr val="bg1"/>)"), std::string::npos);
    // Odd body indexes are banded, so of the three body rows only the second (index 1) takes this
    // fill.
    EXPECT_NE(xml.find(R"(<a:solidFill><a:schemeClr val="bg2"/></a:solidFill></a:tcPr>)"),
              std::string::npos);
    // An empty cell has no run, but its paragraph still carries the table's font size.
    EXPECT_NE(xml.find(R"(<a:endParaRPr lang="zh-CN" sz="1600"/>)"), std::string::npos);
  }
}

TEST(SlideBuilder, CoverVariants) {
  const json one = json::array({{{"title", "p"}}});
  const json palette = {{"primary", "1F3A5F"}, {"accent", "F28C28"}, {"text", "2B2B2B"}};
  // With no picture the title box is 7000000 wide; the pictured cover below narrows it to 5500000
  // to leave room for the panel that starts at x = 6700000.
  const std::string plain_cinema =
      build_cover_slide(resolved(one, {{"palette", palette}, {"look", "cinema"}}), theme());
  EXPECT_NE(plain_cinema.find(R"(<a:ext cx="7000000" cy="1500000"/>)"), std::string::npos);
  EXPECT_EQ(plain_cinema.find("Cover picture"), std::string::npos);
  const std::string pictured =
      build_cover_slide(resolved(one, {{"cover_image", {{"ref", "img"}}}}), theme());
  EXPECT_NE(pictured.find(R"(<a:ext cx="5500000" cy="1500000"/>)"), std::string::npos);
  EXPECT_NE(pictured.find(R"(<a:off x="6700000" y="0"/>)"), std::string::npos);
  const std::string bleed = build_cover_slide(resolved(one, {{"palette", palette},
                                                             {"look", "cinema"},
                                                             {"cover_image", {{"ref", "img"}}},
                                                             {"subtitle", "s"}}),
                                              theme());
  // Shapes are painted in document order, so the picture must come before the card or it would
  // cover the card and its text.
  EXPECT_LT(bleed.find("Cover picture"), bleed.find("Cover card"));
  // An opacity of 70 percent, written in thousandths of a percent, lets the picture show through
  // the card.
  EXPECT_NE(bleed.find(R"(<a:alpha val="70000"/>)"), std::string::npos);
  EXPECT_NE(bleed.find(R"(sz="2000" b="0")"), std::string::npos);  // the subtitle
}

TEST(SlideBuilder, RelationshipOrder) {
  // The ids depend on this order: `add_video` writes rId2 for the linked video, rId3 for the
  // embedded media and rId4 for the poster as fixed text. Notes come after them and take rId5.
  const std::string rels =
      slide_relationships(1, "video6.mp4", "image6.png", std::nullopt, true, 6);
  const char* expected[] = {
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideLayout" Target="../slideLayouts/slideLayout1.xml"/>)",
      R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/video" Target="../media/video6.mp4"/>)",
      R"(<Relationship Id="rId3" Type="http://schemas.microsoft.com/office/2007/relationships/media" Target="../media/video6.mp4"/>)",
      R"(<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="../media/image6.png"/>)",
      R"(<Relationship Id="rId5" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/notesSlide" Target="../notesSlides/notesSlide6.xml"/>)",
  };
  std::size_t at = 0;
  for (const char* e : expected) {
    // Each search starts where the previous entry was found, so entries that are all present but
    // in another order still fail. The assertion stops at the first miss because `at` would no
    // longer be a usable position.
    const std::size_t found = rels.find(e, at);
    ASSERT_NE(found, std::string::npos) << e;
    at = found;
  }
}

}  // namespace
}  // namespace lorvex::chat_pptx
