/*
 * Checks how a JSON deck becomes a resolved deck or a precise error. Most tests build JSON and
 * pass it through check(), which parses it and hands the result to validate_deck together with the
 * pictures, the video and the page limit. The tables of cases then compare the error kind and
 * text, or the variant index of the slide body and the count of missing media. The first two tests
 * look at the colour arithmetic and the fixed palettes and looks that validation relies on. Limits
 * are mostly tested in pairs, with the largest accepted value beside the smallest refused one.
 */
#include "core/deck/deck_validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"

namespace lorvex::deck {
namespace {

using nlohmann::json;

// Builds a picture whose three bytes are no real image, so the type and the size that tests expect
// back come from these fields and not from decoding.
DeckPicture picture(std::string id, std::string mime = "image/png", std::uint32_t w = 40,
                    std::uint32_t h = 20) {
  DeckPicture p;
  p.id = std::move(id);
  p.mime = std::move(mime);
  p.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  p.width = w;
  p.height = h;
  return p;
}

// Parsing must succeed here, so each failure a test expects has to come from validate_deck. The
// page limit defaults to 20, which is the number the expected slide count messages contain.
std::expected<ResolvedDeck, DeckError> check(const json& deck,
                                             std::span<const DeckPicture> pictures = {},
                                             const DeckVideo* video = nullptr,
                                             std::uint64_t max = 20) {
  auto parsed = parse_deck(deck);
  // EXPECT is used because a fatal gtest assertion needs a function returning void. The early
  // return below then keeps the empty result from being dereferenced.
  EXPECT_TRUE(parsed.has_value()) << deck.dump();
  if (!parsed) return std::unexpected(DeckError{});
  return validate_deck(std::move(*parsed), pictures, video, max);
}

// json::array keeps the single slide wrapped in a list, and the valid title leaves the slide as
// the only thing that can fail.
json one_slide(json slide) { return json{{"title", "T"}, {"slides", json::array({slide})}}; }

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Makes n strings of len characters each. The character takes three bytes in UTF-8, so a limit
// counted in bytes would show up: 300 characters are 900 bytes and must still pass.
json items(std::size_t n, std::size_t len) {
  json out = json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(repeat("字", len));
  return out;
}

TEST(DeckColours, ContrastAndMixingOfTheReferenceValues) {
  // Black against white is the largest possible ratio: (1 + 0.05) / (0 + 0.05) = 21. A colour
  // against itself gives 1.
  EXPECT_NEAR(contrast_ratio("000000", "FFFFFF"), 21.0, 1e-9);
  EXPECT_DOUBLE_EQ(contrast_ratio("1F3A5F", "1F3A5F"), 1.0);
  // These two neighbouring greys lie on either side of the 4.5 limit that the palette checks use,
  // so the later cases take 767676 as passing on white and 777777 as failing.
  EXPECT_NEAR(contrast_ratio("FFFFFF", "767676"), 4.54, 0.01);
  EXPECT_NEAR(contrast_ratio("FFFFFF", "777777"), 4.48, 0.01);
  // The last argument is the share of the second colour. For red, 255 - 0.06 * (255 - 31) =
  // 241.56, which rounds to 242, or F2.
  EXPECT_EQ(mix_colors("FFFFFF", "1F3A5F", 0.06), "F2F3F5");
  EXPECT_EQ(normalize_hex_color(" 1f3a5f "), "1F3A5F");
  // This function trims and upper-cases but refuses a leading #. Deck validation does accept one
  // in a palette, as the resolution test below shows.
  EXPECT_FALSE(normalize_hex_color("#1F3A5F"));
  EXPECT_FALSE(normalize_hex_color("1F3A5"));
  // The theme of the reference custom palette.
  const TemplateTheme t = custom_palette_theme("1F3A5F", "F28C28", "2B2B2B");
  // The derived colours agree with simple mixes: lt2 is 6% of the primary on white, and accent5
  // equals 18% of it. accent3 equals the primary moved 12% towards white, and dk2 the text colour
  // moved 35%.
  EXPECT_EQ(t.lt2, "F2F3F5");
  EXPECT_EQ(t.accent5, "D7DCE2");
  EXPECT_EQ(t.accent3, "3A5272");
  EXPECT_EQ(t.dk2, "757575");
  EXPECT_EQ(t.latin_typeface, "Calibri");
  EXPECT_EQ(t.ea_typeface, "Microsoft YaHei");
  EXPECT_FALSE(t.background);
}

TEST(DeckTables, PalettesAndLooksAreTheFixedOnes) {
  ASSERT_EQ(builtin_palettes().size(), 3u);
  EXPECT_EQ(default_palette().name, "business");
  EXPECT_EQ(palette_by_name("tech")->text, palette_by_name("tech")->secondary);
  // Lookup is case-sensitive and returns null for an unknown name, so a caller must test the
  // pointer before using it.
  EXPECT_EQ(palette_by_name("Business"), nullptr);
  std::vector<std::string_view> names;
  for (const DeckLook& l : deck_looks()) {
    names.push_back(l.name);
    // Every look has the short accent bar on the cover and the two rules on each page.
    bool bar = false;
    for (const DecorShape& s : l.cover_shapes) bar |= s.x == 838200 && s.y == 3800000;
    EXPECT_TRUE(bar) << l.name;
    // This has to be a fatal assertion, since the next line indexes the third shape.
    ASSERT_EQ(l.page_shapes.size(), 3u);
    EXPECT_EQ(l.page_shapes[2].y, 6330000);
  }
  // The order matters as well as the names, because the unknown look message lists them in this
  // same order.
  EXPECT_EQ(names, (std::vector<std::string_view>{"classic", "fresh", "banner", "bold", "cinema"}));
  EXPECT_TRUE(look_by_name("cinema")->full_bleed_cover);
  // Comparing data() proves that the looks share one array of shapes. A copy with equal contents
  // would fail here.
  EXPECT_EQ(look_by_name("cinema")->cover_shapes.data(),
            look_by_name("classic")->cover_shapes.data());
  EXPECT_EQ(look_by_name("cinema")->page_shapes.data(), look_by_name("fresh")->page_shapes.data());
  EXPECT_EQ(look_by_name("Fresh"), nullptr);
}

// One refused deck with the kind and the text of its error. The name is printed when the case
// fails.
struct ErrorCase {
  const char* name;
  json deck;
  DeckErrorKind kind;
  std::string message;  // the exact text, or a prefix ending in "…"
};

TEST(ValidateDeck, ErrorsAndTheirTexts) {
  json slides25 = json::array();
  for (int i = 0; i < 25; ++i) slides25.push_back({{"title", "p"}});
  // The title and the single slide are valid, so only the three colours decide the outcome.
  auto palette = [](const char* p, const char* a, const char* t) {
    return json{{"title", "T"},
                {"palette", {{"primary", p}, {"accent", a}, {"text", t}}},
                {"slides", json::array({{{"title", "p"}}})}};
  };
  // The table also fixes the order of the palette checks: with the primary 777777 too pale and the
  // accent XYZ malformed, the accent is reported, so formats come before contrast. A format error
  // quotes the input as given, while a contrast error quotes the normalized colour, so ffff00
  // appears as FFFF00. Page numbers in messages start at 1.
  const std::vector<ErrorCase> cases = {
      {"no slides",
       {{"title", "T"}, {"slides", json::array()}},
       DeckErrorKind::slide_count_out_of_range,
       "slides 必须为 1 到 20 页，本次为 0 页。请压缩到 20 页以内后重新调用。"},
      {"25 slides",
       {{"title", "T"}, {"slides", slides25}},
       DeckErrorKind::slide_count_out_of_range,
       "slides 必须为 1 到 20 页，本次为 25 页。请压缩到 20 页以内后重新调用。"},
      {"five digits", palette("1F3A5", "F28C28", "2B2B2B"), DeckErrorKind::palette_rejected,
       "palette.primary「1F3A5」不是 6 位十六进制颜色（如 1F3A5F）。"},
      {"G digit", palette("#1G3A5F", "F28C28", "2B2B2B"), DeckErrorKind::palette_rejected,
       "palette.primary「#1G3A5F」不是 6 位十六进制颜色（如 1F3A5F）。"},
      {"bad accent first among formats", palette("777777", "XYZ", "2B2B2B"),
       DeckErrorKind::palette_rejected,
       "palette.accent「XYZ」不是 6 位十六进制颜色（如 1F3A5F）。"},
      {"pale primary", palette("777777", "F28C28", "2B2B2B"), DeckErrorKind::palette_rejected,
       "palette.primary「777777」太浅：封面和表头在它上面写白字，对比度需 ≥ "
       "4.5。请换成更深的颜色。"},
      {"pale accent", palette("1F3A5F", "ffff00", "2B2B2B"), DeckErrorKind::palette_rejected,
       "palette.accent「FFFF00」太浅：点缀色在白底上对比度需 ≥ 2。请换成更饱和或更深的颜色。"},
      // 767676 passes on white (4.54) but not on the pale tint of a dark primary.
      {"text pale on the tint", palette("1F3A5F", "F28C28", "767676"),
       DeckErrorKind::palette_rejected,
       "palette.text「767676」太浅：正文压在浅色底上，对比度需 ≥ 4.5。请换成更深的颜色。"},
      {"look Fresh",
       {{"title", "T"}, {"look", "Fresh"}, {"slides", json::array({{{"title", "p"}}})}},
       DeckErrorKind::unknown_look,
       "look「Fresh」不可用，只能是 classic/fresh/banner/bold/cinema 之一。"},
      {"theme Tech",
       {{"title", "T"}, {"theme", "Tech"}, {"slides", json::array({{{"title", "p"}}})}},
       DeckErrorKind::unknown_theme,
       "theme「Tech」不可用，只能是 business/tech/warm 之一。"},
      {"theme blank",
       {{"title", "T"}, {"theme", " "}, {"slides", json::array({{{"title", "p"}}})}},
       DeckErrorKind::unknown_theme,
       "theme「 」不可用，只能是 business/tech/warm 之一。"},
      {"title 101",
       {{"title", repeat("字", 101)}, {"slides", json::array({{{"title", "p"}}})}},
       DeckErrorKind::title_invalid,
       "title 不能为空，且不超过 100 个字。"},
      {"slide 3 bad",
       {{"title", "T"},
        {"slides", json::array({{{"title", "a"}}, {{"title", "b"}}, {{"title", " "}}})}},
       DeckErrorKind::slide_invalid,
       "第 3 页不符合要求：…"},
  };
  for (const ErrorCase& c : cases) {
    auto r = check(c.deck);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    const std::string text = deck_error_message(r.error());
    if (c.message.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is measured instead of assumed to
      // be one.
      const std::string prefix = c.message.substr(0, c.message.size() - std::string("…").size());
      EXPECT_TRUE(text.starts_with(prefix)) << c.name << ": " << text;
      // A slide error closes with the usage example, so the middle part, which explains the fault,
      // is left unchecked.
      EXPECT_TRUE(text.ends_with(std::string(deck_usage_example()))) << c.name;
    } else {
      EXPECT_EQ(text, c.message) << c.name;
    }
  }
  // The precedence: the slide count before a bad palette and a bad look.
  json both = palette("1F3A5", "F28C28", "2B2B2B");
  both["look"] = "nope";
  // The deck now has three faults at once: no slides, a malformed primary and an unknown look.
  both["slides"] = json::array();
  EXPECT_EQ(check(both).error().kind, DeckErrorKind::slide_count_out_of_range);
  // Mending only the slide count brings out the palette error, although the look is still unknown.
  both["slides"] = json::array({{{"title", "p"}}});
  EXPECT_EQ(check(both).error().kind, DeckErrorKind::palette_rejected);
  // Even a default-constructed error yields a message that ends in the usage example.
  EXPECT_TRUE(deck_error_message(DeckError{}).ends_with(std::string(deck_usage_example())));
}

TEST(ValidateDeck, DeckLevelResolution) {
  auto r = check({{"title", " Deck "},
                  {"subtitle", "  "},
                  {"theme", " tech "},
                  {"look", "fresh"},
                  {"slides", json::array({{{"title", "p"}}})}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->title, "Deck");
  // A blank subtitle counts as absent, whereas a blank theme is an error in the table above.
  EXPECT_FALSE(r->subtitle);
  EXPECT_EQ(r->palette->name, "tech");
  // The name is still checked without a palette: an unknown look fails, while a known one gives
  // way to classic.
  EXPECT_EQ(r->look->name, "classic");  // a look needs the deck's own palette
  EXPECT_FALSE(r->custom_theme);
  // The title has exactly 100 characters, the longest accepted. The colours show that leading #
  // signs and surrounding spaces are removed before the format check.
  auto custom =
      check({{"title", repeat("字", 100)},
             {"palette", {{"primary", "##1f3a5f"}, {"accent", " F28C28 "}, {"text", "2B2B2B"}}},
             {"look", "fresh"},
             {"slides", json::array({{{"title", "p"}}})}});
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(custom->look->name, "fresh");
  // The named palette stays at the default even when the deck brings its own colours. Those are
  // carried by custom_theme, with the primary as accent1 and the accent as accent2.
  EXPECT_EQ(custom->palette->name, "business");
  ASSERT_TRUE(custom->custom_theme);
  EXPECT_EQ(custom->custom_theme->accent1, "1F3A5F");
  EXPECT_EQ(custom->custom_theme->accent2, "F28C28");
  // The primary 767676 has exactly enough contrast for white text.
  auto edge = check({{"title", "T"},
                     {"palette", {{"primary", "767676"}, {"accent", "F28C28"}, {"text", "000000"}}},
                     {"slides", json::array({{{"title", "p"}}})}});
  // The text is black here, so the result hangs on the primary and not on the contrast of the
  // text.
  EXPECT_TRUE(edge.has_value());
}

// Slide bodies: whether the slide passes, and the tag of its body.
struct BodyCase {
  const char* name;
  json slide;
  // The number is the position of the alternative in the body variant, so reordering those
  // alternatives means renumbering this table.
  int tag;  // -1: the slide fails
  // Expected missing_media of a slide that passes. The loop doesn't read it when the tag is -1.
  std::uint64_t missing = 0;
};

// Covers the size limits, the bodies that exclude each other and the handling of absent media. A
// picture or video that can't be used is dropped and counted, and the slide falls back to its
// bullets or to a divider. Dropping doesn't excuse the rest: seven bullets beside an unknown
// picture fail, although twelve are fine on a slide that names no media.
TEST(ValidateDeck, SlideBodies) {
  const json table8{{"header", items(8, 3)}, {"rows", json::array()}};
  // Fifteen rows of eight cells form the largest table accepted. The copy with one more row must
  // fail.
  json rows15 = json::array();
  for (int i = 0; i < 15; ++i) rows15.push_back(items(8, 3));
  json rows16 = rows15;
  rows16.push_back(items(8, 3));
  const json column{{"heading", "h"}, {"bullets", {"x"}}};
  // Two cards are enough, and the case with one card takes just the first of these.
  const json cards2 =
      json::array({{{"title", "a"}, {"text", "t"}}, {{"title", "b"}, {"text", "t"}}});
  const json stats2 =
      json::array({{{"value", "1"}, {"label", "a"}}, {{"value", "2"}, {"label", "b"}}});
  // Gives each series as many values as there are categories, so a failing chart is refused for
  // its type, its counts or the sign of its values and not for uneven lengths.
  auto chart = [](json type, std::size_t categories, std::size_t series, double value = 1) {
    json c{{"categories", items(categories, 2)}, {"series", json::array()}};
    // A null type leaves the key out of the JSON, which tests the default kind.
    if (!type.is_null()) c["type"] = type;
    for (std::size_t s = 0; s < series; ++s) {
      c["series"].push_back(
          {{"name", "s"}, {"values", json(std::vector<double>(categories, value))}});
    }
    return c;
  };
  // Enumerated words are trimmed but case-sensitive: " pie " passes, while Bar and Split fail.
  // Picture indexes start at 1, so index 0 finds nothing. A caption of 81 characters costs a
  // picture slide only its picture, but it fails the slide when the picture accompanies a video
  // that was found.
  const std::vector<BodyCase> cases = {
      {"divider", {{"title", "p"}}, 0},
      {"empty bullets", {{"title", "p"}, {"bullets", json::array()}}, 0},
      {"12 x 300", {{"title", "p"}, {"bullets", items(12, 300)}}, 1},
      {"13 bullets", {{"title", "p"}, {"bullets", items(13, 3)}}, -1},
      {"301 characters", {{"title", "p"}, {"bullets", items(1, 301)}}, -1},
      {"blank bullet", {{"title", "p"}, {"bullets", {"a", " "}}}, -1},
      {"bullets and table", {{"title", "p"}, {"bullets", {"a"}}, {"table", table8}}, -1},
      {"table 8 x 15", {{"title", "p"}, {"table", {{"header", items(8, 3)}, {"rows", rows15}}}}, 2},
      {"table 16 rows",
       {{"title", "p"}, {"table", {{"header", items(8, 3)}, {"rows", rows16}}}},
       -1},
      {"table 9 header",
       {{"title", "p"}, {"table", {{"header", items(9, 3)}, {"rows", json::array()}}}},
       -1},
      {"table short row",
       {{"title", "p"}, {"table", {{"header", items(8, 3)}, {"rows", {items(7, 3)}}}}},
       -1},
      {"table blank cell", {{"title", "p"}, {"table", {{"header", {"h"}}, {"rows", {{" "}}}}}}, 2},
      {"two columns", {{"title", "p"}, {"two_column", {{"left", column}, {"right", column}}}}, 3},
      {"empty column",
       {{"title", "p"},
        {"two_column",
         {{"left", column}, {"right", {{"heading", "h"}, {"bullets", json::array()}}}}}},
       -1},
      {"cards 2", {{"title", "p"}, {"cards", cards2}}, 4},
      {"cards 1", {{"title", "p"}, {"cards", json::array({cards2[0]})}}, -1},
      {"stats 2", {{"title", "p"}, {"stats", stats2}}, 5},
      {"stat value 13",
       {{"title", "p"}, {"stats", {{{"value", repeat("9", 13)}, {"label", "a"}}, stats2[1]}}},
       -1},
      {"quote", {{"title", "p"}, {"quote", {{"text", "q"}, {"source", " "}}}}, 6},
      {"quote source 61",
       {{"title", "p"}, {"quote", {{"text", "q"}, {"source", repeat("a", 61)}}}},
       -1},
      {"pie two series", {{"title", "p"}, {"chart", chart("pie", 3, 2)}}, -1},
      {"pie with spaces", {{"title", "p"}, {"chart", chart(" pie ", 3, 1)}}, 9},
      {"stackedBar 3 x 8", {{"title", "p"}, {"chart", chart("stackedBar", 8, 3)}}, 9},
      {"chart Bar", {{"title", "p"}, {"chart", chart("Bar", 3, 1)}}, -1},
      {"chart column", {{"title", "p"}, {"chart", chart("column", 3, 1)}}, -1},
      {"chart negative", {{"title", "p"}, {"chart", chart(nullptr, 3, 1, -1)}}, -1},
      {"chart 9 categories", {{"title", "p"}, {"chart", chart(nullptr, 9, 1)}}, -1},
      {"chart 4 series", {{"title", "p"}, {"chart", chart(nullptr, 3, 4)}}, -1},
      {"image by index", {{"title", "p"}, {"image", {{"index", 1}}}, {"bullets", {"a"}}}, 7},
      {"image index 0 dropped", {{"title", "p"}, {"image", {{"index", 0}}}}, 0, 1},
      {"image ref unknown, bullets kept",
       {{"title", "p"}, {"image", {{"ref", "nope"}}}, {"bullets", {"a"}}},
       1,
       1},
      {"image ref unknown, 7 bullets",
       {{"title", "p"}, {"image", {{"ref", "nope"}}}, {"bullets", items(7, 3)}},
       -1},
      {"image and table", {{"title", "p"}, {"image", {{"index", 1}}}, {"table", table8}}, -1},
      {"layout Split", {{"title", "p"}, {"image", {{"index", 1}, {"layout", "Split"}}}}, -1},
      {"caption 81 drops the picture",
       {{"title", "p"}, {"image", {{"index", 1}, {"caption", repeat("c", 81)}}}},
       0,
       1},
      {"webp is missing", {{"title", "p"}, {"image", {{"ref", "webp"}}}}, 0, 1},
      {"video matching",
       {{"title", "p"},
        {"video", {{"ref", "vid_0"}}},
        {"image", {{"index", 1}}},
        {"bullets", {"a"}}},
       8},
      {"video with a table",
       {{"title", "p"}, {"video", {{"ref", "vid_0"}}}, {"table", table8}},
       -1},
      {"video caption 81",
       {{"title", "p"},
        {"video", {{"ref", "vid_0"}}},
        {"image", {{"index", 1}, {"caption", repeat("c", 81)}}}},
       -1},
      {"unknown video, 7 bullets",
       {{"title", "p"}, {"video", {{"ref", "x"}}}, {"bullets", items(7, 3)}},
       -1},
      {"unknown video, 6 bullets",
       {{"title", "p"}, {"video", {{"ref", "x"}}}, {"bullets", items(6, 3)}},
       1,
       1},
  };
  // Index 1 means img_0. The second picture can be found by its id but has a type that isn't
  // accepted, so it counts as missing just like an unknown id.
  const std::vector<DeckPicture> pictures = {picture("img_0"), picture("webp", "image/webp")};
  DeckVideo video{"vid_0", "mp4",
                  std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9})};
  for (const BodyCase& c : cases) {
    auto r = check(one_slide(c.slide), pictures, &video);
    if (c.tag < 0) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind, DeckErrorKind::slide_invalid) << c.name;
      // The index in the error counts from zero, unlike the page number in the message.
      EXPECT_EQ(r.error().index, 0u) << c.name;
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() isn't called on a
    // result that holds a value.
    ASSERT_TRUE(r.has_value()) << c.name << " " << deck_error_message(r.error());
    EXPECT_EQ(static_cast<int>(r->slides[0].body.index()), c.tag) << c.name;
    EXPECT_EQ(r->missing_media, c.missing) << c.name;
  }
}

TEST(ValidateDeck, ResolvedValuesOfTheBodies) {
  const std::vector<DeckPicture> pictures = {picture("img_0", "image/jpeg", 1000, 500)};
  DeckVideo video{"vid_0", "mov",
                  std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9})};
  // Each slide covers a different conversion: a picture with texts to trim and cut, a video
  // without a poster, a video with one, and a chart with a blank unit and a negative zero.
  json deck{
      {"title", "T"},
      {"cover_image", {{"ref", "gone"}}},
      {"slides", json::array({
                     {{"title", " A "},
                      {"notes", repeat("n", 500)},
                      {"source", repeat("s", 41)},
                      {"image", {{"ref", "img_0"}, {"layout", " split "}, {"caption", " c "}}}},
                     {{"title", "B"}, {"video", {{"ref", "vid_0"}}}},
                     {{"title", "C"}, {"video", {{"ref", "vid_0"}}}, {"image", {{"index", 1}}}},
                     {{"title", "D"},
                      {"chart",
                       {{"unit", " "},
                        {"categories", {"a", "b"}},
                        {"series", {{{"name", "s"}, {"values", {-0.0, 2}}}}}}}},
                 })}};
  auto r = check(deck, pictures, &video);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->missing_media, 1u);  // the cover
  EXPECT_FALSE(r->cover_picture);
  const ResolvedSlide& a = r->slides[0];
  EXPECT_EQ(a.title, "A");
  // Overlong notes and slide sources are cut, to 120 and 40 characters, and don't fail the slide.
  // The source of a quote is stricter and fails when it is too long.
  EXPECT_EQ(base::utf8_char_count(*a.notes), 120u);
  EXPECT_EQ(*a.source, repeat("s", 40));
  const auto& pic = std::get<body::Picture>(a.body);
  EXPECT_TRUE(pic.split);
  EXPECT_EQ(pic.caption, "c");
  // The extension follows the MIME subtype, so image/jpeg gives jpeg and not jpg.
  EXPECT_EQ(pic.picture.extension, "jpeg");
  EXPECT_EQ(pic.picture.width, 1000u);
  // std::get throws if the slide resolved to another kind of body, so these lines also check the
  // kind.
  const auto& b = std::get<body::Video>(r->slides[1].body);
  const auto& c = std::get<body::Video>(r->slides[2].body);
  EXPECT_FALSE(b.poster);
  // A picture on a video slide becomes the poster of the video. Without one the poster stays
  // empty.
  ASSERT_TRUE(c.poster);
  EXPECT_EQ(b.extension, "mov");
  EXPECT_EQ(b.bytes.get(), video.bytes.get());  // shared, not copied
  EXPECT_EQ(c.bytes.get(), video.bytes.get());
  const auto& chart = std::get<body::Chart>(r->slides[3].body);
  EXPECT_FALSE(chart.unit);
  // Negative zero equals zero in a comparison, so only the sign bit shows that it was turned into
  // plain zero.
  EXPECT_FALSE(std::signbit(chart.series[0].values[0]));
  EXPECT_EQ(chart.kind, ChartKind::bar);
  // Infinity and NaN fail (they cannot come from JSON text, but may from a built value).
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    // The deck is built directly, without parse_deck, to get such values as far as validation.
    Deck d;
    d.title = "T";
    SlideArgs s;
    s.title = "p";
    // The other value is valid, so the bad one alone must cause the failure. NaN compares false
    // with any number, so a mere test for values below zero would let it through.
    s.chart = ChartArgs{std::nullopt, std::nullopt, {"a", "b"}, {{"s", {1, bad}}}};
    d.slides.push_back(s);
    EXPECT_FALSE(validate_deck(std::move(d), {}, nullptr, 5).has_value());
  }
}

}  // namespace
}  // namespace lorvex::deck
