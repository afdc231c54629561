/*
 * Pins small fragments of the package's XML texts and of the slide shape builders, so a test fails
 * on a changed id, order, unit or escape and not on unrelated wording. The PartTexts cases call
 * the text builders directly and search the returned string. The SlideShapes cases hand a
 * SlideWriter to the add_ functions, which append to its xml and advance its next_id; a fresh
 * writer is used wherever a check must not see earlier shapes. The last case covers the measuring
 * helpers, which need no writer.
 */
#include "infra/chat/pptx/part_texts.h"

#include <gtest/gtest.h>

#include <cmath>

#include "infra/chat/pptx/slide_shapes.h"

namespace lorvex::chat_pptx {
namespace {

// Plain substring search: a match anywhere counts, so needles carry enough surrounding markup to
// identify the element they mean.
bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(PartTexts, EscapingOfDeckText) {
  // Covers entities, whitespace turned into a space, and dropped characters. The form feed literal
  // is split in two because a hex escape would otherwise swallow the "fee" that follows it.
  const std::pair<std::string, std::string> cases[] = {
      {"a < b & c", "a &lt; b &amp; c"},
      {"two\nlines\tand\rmore", "two lines and more"},
      {"form\x0C"
       "feed",
       "formfeed"},
      {"\"q\" 'a' >", "&quot;q&quot; &apos;a&apos; &gt;"},
      {"汉字\xEF\xBF\xBE!", "汉字!"},  // U+FFFE dropped
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xml_escaped(in), out) << in;
}

TEST(PartTexts, PresentationListsSlidesAndTheNotesMaster) {
  // Slide ids start at 256 and relationship ids at rId2, because rId1 belongs to the slide master.
  // Three slides end at rId4, the theme takes rId5, and the notes master gets the rId6 passed
  // here.
  const std::string without = presentation_xml(3, false, 6);
  EXPECT_TRUE(contains(without, R"(<p:sldId id="256" r:id="rId2"/><p:sldId id="257" r:id="rId3"/>)"
                                R"(<p:sldId id="258" r:id="rId4"/>)"));
  EXPECT_FALSE(contains(without, "notesMasterIdLst"));
  EXPECT_TRUE(contains(presentation_xml(3, true, 6), R"(<p:notesMasterId r:id="rId6"/>)"));
  EXPECT_TRUE(without.starts_with(kXmlDeclaration));
  // 55 characters of declaration plus the line feed.
  EXPECT_EQ(kXmlDeclaration.size(), 56u);
}

TEST(PartTexts, MasterLayoutsAndTheme) {
  EXPECT_TRUE(
      contains(slide_master_xml(std::nullopt), R"(<p:bgRef idx="1001"><a:schemeClr val="bg1"/>)"));
  EXPECT_TRUE(contains(slide_master_xml(std::string("1A2B3C")), R"(<a:srgbClr val="1A2B3C"/>)"));
  // With no shapes the tree holds the group header alone, directly followed by its closing tag.
  const std::string empty = slide_layout_xml("Content", "", {});
  EXPECT_TRUE(
      contains(empty, std::string("<p:spTree>") + std::string(kGroupHeader) + "</p:spTree>"));
  const std::string hero = hero_layout_xml(*deck::look_by_name("banner"));
  EXPECT_TRUE(
      contains(hero, R"(<p:cSld name="Hero"><p:bg><p:bgPr><a:solidFill><a:schemeClr val="bg1"/>)"));
  // Id 1 is taken by the group header, so the first decor shape has id 2 and the third has id 4.
  EXPECT_TRUE(contains(hero, R"(<p:cNvPr id="2" name="Decor 1"/>)"));
  EXPECT_TRUE(contains(hero, R"(<p:cNvPr id="4" name="Decor 3"/>)"));
  // The fields are filled by position: accent1, accent2, dk2, lt2, accent5, accent3, dk1, then the
  // typefaces. The checks below show accent4 repeating dk2 and accent6 repeating dk1, and the
  // typeface being escaped.
  ThemeSpec t{"1F3A5F", "F28C28", "6B7280", "F1F4F9", "D9DEE7", "2B4C7E", "2B2B2B", "A&B", "黑体"};
  const std::string theme = theme_xml(t);
  EXPECT_TRUE(contains(theme, R"(<a:accent4><a:srgbClr val="6B7280"/></a:accent4>)"));
  EXPECT_TRUE(contains(theme, R"(<a:accent6><a:srgbClr val="2B2B2B"/></a:accent6>)"));
  EXPECT_TRUE(contains(theme, R"(<a:latin typeface="A&amp;B"/><a:ea typeface="黑体"/>)"));
}

TEST(PartTexts, ContentTypes) {
  const std::string base = content_types_xml(0, {}, {}, {}, 0);
  // Subtracting the three tags named at the end of the line leaves the nine entries an empty
  // package still declares.
  EXPECT_EQ(std::count(base.begin(), base.end(), '<') - 3, 2 + 7);  // declaration, Types, /Types
  const std::string_view images[] = {"jpeg", "png"};
  // Extensions are matched by case: "mov" maps to video/quicktime, while "MOV" gets video/mp4.
  const std::string videos[] = {"MOV", "mov", "mp4", "webm"};
  const std::uint64_t notes[] = {2, 5};
  const std::string full = content_types_xml(3, images, videos, notes, 2);
  EXPECT_TRUE(contains(full, R"(<Default Extension="jpeg" ContentType="image/jpeg"/>)"));
  EXPECT_TRUE(contains(full, R"(<Default Extension="MOV" ContentType="video/mp4"/>)"));
  EXPECT_TRUE(contains(full, R"(<Default Extension="mov" ContentType="video/quicktime"/>)"));
  EXPECT_TRUE(contains(full, R"(<Default Extension="webm" ContentType="video/webm"/>)"));
  // These comparisons fix the order of the entries: notes slides, notes master, its theme, then
  // the workbook extension.
  EXPECT_LT(full.find("notesSlide5.xml"), full.find("notesMaster1.xml"));
  EXPECT_LT(full.find("notesMaster1.xml"), full.find("theme2.xml"));
  EXPECT_LT(full.find("theme2.xml"), full.find(R"(Extension="xlsx")"));
  EXPECT_TRUE(contains(full, "/ppt/charts/chart2.xml"));
  EXPECT_FALSE(contains(base, "xlsx"));
}

TEST(PartTexts, CorePropertiesAndWorksheet) {
  EXPECT_TRUE(contains(core_properties_xml("a\nb & c"), "<dc:title>a b &amp; c</dc:title></cp:"));
  EXPECT_FALSE(contains(core_properties_xml("t"), "creator"));
  deck::body::Chart chart;
  chart.categories = {"Q1", "Q2"};
  // The second series has one value for two categories, so its cell C3 must come out as 0.
  chart.series = {{"Sales <&>", {3, 2.5}}, {"Short", {1}}};
  const std::string sheet = chart_sheet_xml(chart);
  EXPECT_TRUE(contains(
      sheet, R"(<row r="1"><c r="B1" t="inlineStr"><is><t>Sales &lt;&amp;&gt;</t></is></c>)"));
  EXPECT_TRUE(
      contains(sheet, R"(<c r="A2" t="inlineStr"><is><t>Q1</t></is></c><c r="B2"><v>3</v></c>)"));
  EXPECT_TRUE(contains(sheet, R"(<c r="B3"><v>2.5</v></c><c r="C3"><v>0</v></c>)"));
  // The corner cell is left out altogether, not written empty.
  EXPECT_FALSE(contains(sheet, R"(r="A1")"));
}

TEST(PartTexts, ChartNumbers) {
  // 1e15 is the first whole value past the integer branch, and 1e20 shows that large values still
  // get no exponent. Negative zero loses its sign.
  const std::pair<double, std::string> cases[] = {
      {3, "3"},
      {-2, "-2"},
      {2.5, "2.5"},
      {0.125, "0.125"},
      {1e15, "1000000000000000"},
      {-0.0, "0"},
      {123456789.25, "123456789.25"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(chart_number(v), text) << v;
}

TEST(SlideShapes, TextBoxShapeAndRun) {
  ThemeSpec theme{"1F3A5F", "", "", "", "", "", "", "Calibri", "Microsoft YaHei"};
  SlideWriter w(theme);
  // The writer hands out ids from 2 and appends the id to the name, giving "Title 2". The size is
  // in points and written in hundredths, so 30 becomes 3000.
  add_text_box(w, "Title", {838200, 320000, 10515600, 900000}, "b", "l", "Q&A", 30, true,
               "accent1");
  EXPECT_TRUE(contains(w.xml, R"(<p:cNvPr id="2" name="Title 2"/>)"));
  EXPECT_TRUE(contains(w.xml, R"(sz="3000" b="1")"));
  EXPECT_TRUE(contains(w.xml, "<a:t>Q&amp;A</a:t>"));
  EXPECT_TRUE(contains(w.xml, R"(anchor="b"><a:normAutofit/></a:bodyPr>)"));
  EXPECT_EQ(w.next_id, 3u);
  // Opacity is a percentage written in thousandths of a percent: 70 becomes 70000. At 100 the
  // alpha element is omitted, as the next writer shows.
  add_shape(w, "Card", "rect", {0, 0, 1, 1}, "accent1", 70);
  EXPECT_TRUE(contains(w.xml, R"(<a:alpha val="70000"/>)"));
  SlideWriter opaque(theme);
  add_shape(opaque, "Card", "ellipse", {0, 0, 1, 1}, "accent1", 100);
  EXPECT_FALSE(contains(opaque.xml, "alpha"));
  EXPECT_TRUE(contains(opaque.xml, R"(prst="ellipse")"));
  SlideWriter list(theme);
  const std::string items[] = {"a", "b"};
  add_bullet_list(list, {0, 0, 1, 1}, items, 20, "tx1");
  std::size_t paragraphs = 0;
  // The search position is assigned inside the condition; the increment then steps past the match
  // so the same paragraph is not counted twice.
  for (std::size_t at = 0; (at = list.xml.find("<a:p>", at)) != std::string::npos; ++at)
    ++paragraphs;
  EXPECT_EQ(paragraphs, 2u);
  EXPECT_TRUE(contains(list.xml, R"(name="Content 2")"));
  EXPECT_TRUE(contains(list.xml, R"(<a:spcPts val="1200"/>)"));
  EXPECT_TRUE(contains(list.xml, "<a:buChar char=\"\xE2\x96\xA0\"/>"));
  SlideWriter none(theme);
  add_bullet_list(none, {0, 0, 1, 1}, {}, 20, "tx1");
  EXPECT_FALSE(contains(none.xml, "<a:p>"));
}

TEST(SlideShapes, FillPictureCropsAndFooter) {
  ThemeSpec theme{"1F3A5F", "", "", "", "", "", "", "Calibri", "YaHei"};
  SlideWriter wide(theme);
  // A 16:9 picture in a box of ratio about 0.801 shows 0.801 / 1.778 = 45.046% of its width. The
  // other 54.954% is split over both sides, 27.477% each, written as 27477.
  add_fill_picture(wide, 1600, 900, "d", {6700000, 0, 5492000, 6858000});
  EXPECT_TRUE(contains(wide.xml, R"(<a:srcRect l="27477" t="0" r="27477" b="0"/>)"));
  SlideWriter tall(theme);
  // The upright case crops height instead: 0.5625 / 1.778 leaves 31.64% visible, so top and bottom
  // each lose 34.18%.
  add_fill_picture(tall, 900, 1600, "d", {0, 0, 12192000, 6858000});
  EXPECT_TRUE(contains(tall.xml, R"(<a:srcRect l="0" t="34180" r="0" b="34180"/>)"));
  // Forty characters is the longest footer kept whole; the 41-character one below is cut to forty
  // plus an ellipsis.
  SlideWriter f40(theme);
  add_footer(f40, std::string(40, 'x'), 7);
  EXPECT_TRUE(contains(f40.xml, "<a:t>" + std::string(40, 'x') + "</a:t>"));
  EXPECT_TRUE(contains(f40.xml, R"(type="slidenum")"));
  EXPECT_TRUE(contains(f40.xml, "<a:t>7</a:t></a:fld>"));
  EXPECT_EQ(f40.next_id, 4u);  // two shapes
  SlideWriter f41(theme);
  add_footer(f41, std::string(41, 'x'), 7);
  EXPECT_TRUE(contains(f41.xml, "<a:t>" + std::string(40, 'x') + "\xE2\x80\xA6</a:t>"));
}

TEST(SlideShapes, Measures) {
  // Separators, signs, currency marks, percent and outer spaces are accepted around digits, but a
  // currency mark alone or an empty text is not a number.
  const std::pair<const char*, bool> numeric[] = {
      {"1,200.50", true}, {"¥300", true}, {"-5%", true}, {" 3.5 ", true},
      {"a1", false},      {"3/4", false}, {"", false},   {"€", false},
  };
  for (const auto& [text, expected] : numeric) EXPECT_EQ(is_numeric_text(text), expected) << text;
  // Han characters count as two columns and Latin letters as one.
  EXPECT_EQ(display_width("word"), 4u);
  EXPECT_EQ(display_width("汉字"), 4u);
  EXPECT_EQ(display_width("a汉"), 3u);
  const std::string_view ten[] = {"0123456789"};
  // The height is in EMU, 12700 to the point, so 444500 is 35 points. An empty list gives a result
  // that tests false.
  EXPECT_EQ(max_text_height(ten, 20, 2905200), 444500);
  EXPECT_FALSE(max_text_height({}, 20, 100));
}

}  // namespace
}  // namespace lorvex::chat_pptx
