// The slide reader over small crafted packages (one rule per case) and over the decks the
// program's own writer makes (every page found, with its texts, table, chart and pictures).
#include "infra/slide_preview/pptx_slide_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/chat/pptx/pptx_writer.h"
#include "infra/slide_preview/shape_walk.h"
#include "infra/testing/deck_fixture.h"
#include "infra/testing/office_package_builder.h"

namespace lorvex::slide_preview {
namespace {

using nlohmann::json;
using parser::office::testkit::PackageBuilder;

// Builds small PowerPoint packages in memory and checks what parse_pptx_slide, and the package and
// colour routines below it, make of them. The string helpers write single parts, Package links
// them into a whole deck with default layout, master and theme, and preview or one runs the reader
// on the bytes. A case usually changes one part, builds again and compares the new preview, so
// state carries over between the steps of a test through its Package. The last case reads a deck
// made by write_pptx instead. This attribute text starts with a space because it is pasted
// straight after a tag name.
constexpr std::string_view kNs =
    R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";

// Each tuple is id, type and target. The type is only the last segment of the full Type, which is
// the piece the reader keeps as the kind.
std::string rels(std::vector<std::tuple<std::string, std::string, std::string>> list) {
  std::string out =
      R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (const auto& [id, type, target] : list) {
    out += "<Relationship Id=\"" + id +
           "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/" + type +
           "\" Target=\"" + target + "\"/>";
  }
  return out + "</Relationships>";
}

// A shape with a fill and, by default, a frame but no text. The fill is what gets it drawn, so
// tests use it as a countable decoration and recognise it by #112233.
std::string sp(
    std::string_view inner,
    std::string_view xfrm = R"(<a:xfrm><a:off x="10" y="20"/><a:ext cx="30" cy="40"/></a:xfrm>)") {
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"s\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr>" +
         std::string(xfrm) + "<a:solidFill><a:srgbClr val=\"112233\"/></a:solidFill></p:spPr>" +
         std::string(inner) + "</p:sp>";
}

// A text shape without a fill. With the default empty xfrm it has no frame of its own, so it shows
// up only if its placeholder finds one to inherit.
std::string text_sp(std::string_view text, std::string_view ph = "", std::string_view xfrm = "") {
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"3\" name=\"t\"/><p:cNvSpPr/><p:nvPr>" + std::string(ph) +
         "</p:nvPr></p:nvSpPr><p:spPr>" + std::string(xfrm) +
         "</p:spPr><p:txBody><a:bodyPr/><a:p><a:r><a:t>" + std::string(text) +
         "</a:t></a:r></a:p></p:txBody></p:sp>";
}

// Also used for layouts: the reader looks for cSld below the root and does not check the root's
// own name. The root_attrs text must bring its own leading space.
std::string slide_xml(std::string_view shapes, std::string_view root_attrs = "",
                      std::string_view bg = "") {
  return "<?xml version=\"1.0\"?><p:sld" + std::string(kNs) + std::string(root_attrs) +
         "><p:cSld>" + std::string(bg) + "<p:spTree>" + std::string(shapes) +
         "</p:spTree></p:cSld></p:sld>";
}

// A package of slides (each with a layout, the master and a theme), listed by sldIdLst.
struct Package {
  std::vector<std::string> slides;
  std::string layout = slide_xml("");
  // The background names bg2, which the clrMap turns into lt2, which the default theme sets to
  // EEECE1. A slide without a background of its own therefore previews with that colour.
  std::string master =
      "<?xml version=\"1.0\"?><p:sldMaster" + std::string(kNs) +
      R"(><p:cSld><p:bg><p:bgRef idx="1001"><a:schemeClr val="bg2"/></p:bgRef></p:bg><p:spTree/></p:cSld><p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2"/></p:sldMaster>)";
  // Only dk1, lt1, lt2 and accent1 have a value here, so a test that needs another slot has to
  // replace the theme.
  std::string theme =
      R"(<?xml version="1.0"?><a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><a:themeElements><a:clrScheme name="x"><a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1><a:lt1><a:srgbClr val="FFFFFF"/></a:lt1><a:lt2><a:srgbClr val="EEECE1"/></a:lt2><a:accent1><a:srgbClr val="4F81BD"/></a:accent1></a:clrScheme></a:themeElements></a:theme>)";
  std::string presentation_extra = R"(<p:sldSz cx="9144000" cy="6858000"/>)";
  bool list = true;

  // Writes the parts from the current field values, so a test can change a field and build again.
  // The slides share one layout, and the four relationship ids are the same for each slide.
  std::string build() const {
    PackageBuilder b;
    std::string ids;
    std::vector<std::tuple<std::string, std::string, std::string>> prel;
    for (std::size_t i = 0; i < slides.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      // The first slide gets id 256 and rId1, and prel holds the same rId with the slide's file
      // name; the reader joins the two by that rId.
      ids += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"rId" + n + "\"/>";
      prel.emplace_back("rId" + n, "slide", "slides/slide" + n + ".xml");
    }
    b.add("ppt/presentation.xml", "<?xml version=\"1.0\"?><p:presentation" + std::string(kNs) +
                                      ">" + (list ? "<p:sldIdLst>" + ids + "</p:sldIdLst>" : "") +
                                      presentation_extra + "</p:presentation>");
    b.add("ppt/_rels/presentation.xml.rels", rels(prel));
    for (std::size_t i = 0; i < slides.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      // Stored: the repetitive slides of some cases would pass the reader's compression ratio.
      b.add("ppt/slides/slide" + n + ".xml", slides[i], false);
      // The targets climb one folder, as in "../media/pic.png" from ppt/slides, so each build also
      // exercises the target resolution. No chart1.xml is added below, which makes rId4 a link to
      // a missing part.
      b.add("ppt/slides/_rels/slide" + n + ".xml.rels",
            rels({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"},
                  {"rId2", "image", "../media/pic.png"},
                  {"rId3", "image", "../media/pic.emf"},
                  {"rId4", "chart", "../charts/chart1.xml"}}));
    }
    b.add("ppt/slideLayouts/slideLayout1.xml", layout);
    b.add("ppt/slideLayouts/_rels/slideLayout1.xml.rels",
          rels({{"rId1", "slideMaster", "../slideMasters/slideMaster1.xml"}}));
    b.add("ppt/slideMasters/slideMaster1.xml", master);
    b.add("ppt/slideMasters/_rels/slideMaster1.xml.rels",
          rels({{"rId1", "theme", "../theme/theme1.xml"}}));
    b.add("ppt/theme/theme1.xml", theme);
    // The PNG signature alone, with its length given. The picture test compares the data URL made
    // from exactly these eight bytes.
    b.add("ppt/media/pic.png", std::string("\x89PNG\r\n\x1a\n", 8), false);
    b.add("ppt/media/pic.emf", "emf", false);
    return b.build();
  }
};

// The span only borrows the string. A temporary from build() lives until the end of the full
// expression, which covers the call.
std::expected<SlidePreview, SlidePreviewFailed> preview(const std::string& bytes, std::uint64_t i) {
  return parse_pptx_slide(
      "k", std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), i);
}

// Uses EXPECT because ASSERT returns without a value and so needs a void function. After a failure
// the empty preview lets the calling test go on to its own checks.
SlidePreview one(const Package& p) {
  auto r = preview(p.build(), 0);
  EXPECT_TRUE(r.has_value());
  return r ? *r : SlidePreview{};
}

// Each run ends with "|", so a test sees the run borders and the painting order in one string.
// Shapes other than text shapes, such as tables, add nothing.
std::string all_text(const SlidePreview& s) {
  std::string out;
  for (const PreviewShape& shape : s.shapes) {
    if (const auto* t = std::get_if<TextShape>(&shape.content)) {
      for (const auto& p : t->paragraphs)
        for (const auto& r : p.runs) out += r.text + "|";
    }
  }
  return out;
}

// Separates what fails the call from what only degrades: a bad index, an unreadable package or a
// missing presentation part fails, while an unusable size falls back to the default.
TEST(SlideReader, SlideListSizeAndFailures) {
  Package p;
  p.slides = {slide_xml(text_sp("one", "",
                                R"(<a:xfrm><a:off x="0" y="0"/><a:ext cx="1" cy="1"/></a:xfrm>)")),
              slide_xml("")};
  auto first = preview(p.build(), 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->slide_count, 2u);
  EXPECT_EQ(first->width, 9144000);
  EXPECT_EQ(first->key, "k");
  EXPECT_TRUE(preview(p.build(), 1).has_value());
  EXPECT_FALSE(preview(p.build(), 2).has_value());  // index equal to the count
  // A zero width makes the whole sldSz unusable, although its height is fine.
  p.presentation_extra = R"(<p:sldSz cx="0" cy="6858000"/>)";
  EXPECT_EQ(preview(p.build(), 0)->width, kDefaultSlideWidth);
  // An empty sldIdLst has no slides at all.
  Package empty;
  EXPECT_FALSE(preview(empty.build(), 0).has_value());
  EXPECT_FALSE(preview("not a zip", 0).has_value());
  // The slide part exists, but without a presentation part the reader does not go looking for
  // numbered slides.
  PackageBuilder no_presentation;
  no_presentation.add("ppt/slides/slide1.xml", slide_xml(""));
  EXPECT_FALSE(preview(no_presentation.build(), 0).has_value());
}

// The entries are added as 10, 2, A, 1, so neither archive order nor name order gives the expected
// result; only numeric order does. slideA has no number and is left out of both the order and the
// count.
TEST(SlideReader, NumberedSlidesWithoutAList) {
  PackageBuilder b;
  b.add("ppt/presentation.xml", "<?xml version=\"1.0\"?><p:presentation" + std::string(kNs) + "/>");
  // These slides have no layout to inherit from, so each text shape needs its own frame to be
  // drawn.
  const std::string box = R"(<a:xfrm><a:off x="0" y="0"/><a:ext cx="1" cy="1"/></a:xfrm>)";
  b.add("ppt/slides/slide10.xml", slide_xml(text_sp("ten", "", box)));
  b.add("ppt/slides/slide2.xml", slide_xml(text_sp("two", "", box)));
  b.add("ppt/slides/slideA.xml", slide_xml(text_sp("A", "", box)));
  b.add("ppt/slides/slide1.xml", slide_xml(text_sp("one", "", box)));
  const std::string bytes = b.build();
  std::vector<std::string> order;
  for (std::uint64_t i = 0; i < 3; ++i) order.push_back(all_text(*preview(bytes, i)));
  EXPECT_EQ(order, (std::vector<std::string>{"one|", "two|", "ten|"}));
  EXPECT_EQ(preview(bytes, 0)->slide_count, 3u);
  EXPECT_EQ(preview(bytes, 0)->background, "#FFFFFF");  // no layout, master or background
}

TEST(SlideReader, TooManyEntries) {
  Package p;
  p.slides = {slide_xml("")};
  PackageBuilder at_limit, over;
  // Rebuild the package with padding entries up to exactly 1000 and to 1001.
  const std::string base = p.build();
  auto padded = [&](std::size_t total) {
    PackageBuilder b;
    b.add("ppt/presentation.xml",
          "<?xml version=\"1.0\"?><p:presentation" + std::string(kNs) +
              "><p:sldIdLst><p:sldId id=\"256\" r:id=\"rId1\"/></p:sldIdLst></p:presentation>");
    b.add("ppt/_rels/presentation.xml.rels", rels({{"rId1", "slide", "slides/slide1.xml"}}));
    b.add("ppt/slides/slide1.xml", slide_xml(""));
    // The three real entries count towards the total, so padding starts at 3: a total of 1000 gets
    // 997 padding entries.
    for (std::size_t i = 3; i < total; ++i) b.add("pad/" + std::to_string(i), "x", false);
    return b.build();
  };
  EXPECT_TRUE(preview(padded(1000), 0).has_value());
  EXPECT_FALSE(preview(padded(1001), 0).has_value());
}

// Takes the background and the showMasterSp flag through slide, layout and master. The master and
// the layout each hold one filled shape, so the shape count tells which of the two trees was
// walked.
TEST(SlideReader, BackgroundsAndMasterShapes) {
  Package p;
  p.master =
      "<?xml version=\"1.0\"?><p:sldMaster" + std::string(kNs) +
      R"(><p:cSld><p:bg><p:bgRef idx="1001"><a:schemeClr val="bg2"/></p:bgRef></p:bg><p:spTree>)" +
      sp("") +
      R"(</p:spTree></p:cSld><p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2"/></p:sldMaster>)";
  p.layout = slide_xml(sp(""));
  p.slides = {slide_xml("")};
  SlidePreview s = one(p);
  EXPECT_EQ(s.background, "#EEECE1");  // the master's bgRef through the colour map
  EXPECT_EQ(s.shapes.size(), 2u);      // the master's and the layout's decorations
  // The flag on the slide switches off both trees, so the layout's shape goes as well.
  p.slides = {slide_xml("", R"( showMasterSp="0")")};
  EXPECT_EQ(one(p).shapes.size(), 0u);
  p.slides = {slide_xml("")};
  p.layout = slide_xml(sp(""), R"( showMasterSp="false")");
  EXPECT_EQ(one(p).shapes.size(), 2u);  // only "0" hides
  // On the layout the same flag hides only the master's shape, and the layout's own one stays.
  p.layout = slide_xml(sp(""), R"( showMasterSp="0")");
  EXPECT_EQ(one(p).shapes.size(), 1u);
  // The slide's own fill now comes before the master's bgRef. An alpha of 50000 is 50%, and half
  // of 255 rounds up to 128, hence the 80 at the end of the expected colour.
  p.slides = {slide_xml(
      "", "",
      R"(<p:bg><p:bgPr><a:solidFill><a:srgbClr val="ff0000"><a:alpha val="50000"/></a:srgbClr></a:solidFill></p:bgPr></p:bg>)")};
  EXPECT_EQ(one(p).background, "#FF000080");
}

TEST(SlideReader, GroupsAlternateContentAndDepth) {
  Package p;
  // The child space of 100 by 100 maps onto a 200 by 200 frame, a scale of 2. The inner x becomes
  // 100 + (10 - 0) * 2 = 120 and its width 50 * 2 = 100.
  const std::string group_open =
      R"(<p:grpSp><p:grpSpPr><a:xfrm><a:off x="100" y="100"/><a:ext cx="200" cy="200"/><a:chOff x="0" y="0"/><a:chExt cx="100" cy="100"/></a:xfrm></p:grpSpPr>)";
  const std::string inner =
      sp("", R"(<a:xfrm><a:off x="10" y="10"/><a:ext cx="50" cy="50"/></a:xfrm>)");
  p.slides = {slide_xml(group_open + inner + "</p:grpSp>")};
  SlidePreview s = one(p);
  ASSERT_EQ(s.shapes.size(), 1u);
  EXPECT_EQ(s.shapes[0].frame.x, 120);
  EXPECT_EQ(s.shapes[0].frame.cx, 100);
  // A child width of 0 would mean dividing by zero, so this axis must keep the inner width of 50.
  const std::string zero_ext =
      R"(<p:grpSp><p:grpSpPr><a:xfrm><a:off x="100" y="100"/><a:ext cx="200" cy="200"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="100"/></a:xfrm></p:grpSpPr>)";
  p.slides = {slide_xml(zero_ext + inner + "</p:grpSp>")};
  EXPECT_EQ(one(p).shapes[0].frame.cx, 50);  // scale 1 on that axis
  // These groups carry no transform, so only their number matters.
  auto nested = [&](int levels) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
      open += "<p:grpSp>";
      close += "</p:grpSp>";
    }
    return open + inner + close;
  };
  // Sixteen nested groups still draw the shape and seventeen do not. Seventeen stay far below the
  // 64 levels of the XML reader, so the limit met here is the one of the shape walk.
  p.slides = {slide_xml(nested(16))};
  EXPECT_EQ(one(p).shapes.size(), 1u);
  p.slides = {slide_xml(nested(17))};
  EXPECT_EQ(one(p).shapes.size(), 0u);
  // The Choice branch holds a picture and the Fallback a text shape; the text must come out, which
  // shows that the Fallback is walked.
  p.slides = {slide_xml(
      R"(<mc:AlternateContent xmlns:mc="m"><mc:Choice Requires="x"><p:pic/></mc:Choice><mc:Fallback>)" +
      text_sp("fallback", "", R"(<a:xfrm><a:off x="0" y="0"/><a:ext cx="1" cy="1"/></a:xfrm>)") +
      "</mc:Fallback></mc:AlternateContent>")};
  EXPECT_EQ(all_text(one(p)), "fallback|");
}

// Slide placeholders without a frame take one from the layout. The layout offers two candidates
// for the body: one with the same idx but another type at x 50, and one with the same type but no
// idx at x 60.
TEST(SlideReader, PlaceholderInheritance) {
  Package p;
  p.layout = slide_xml(text_sp("layout title", R"(<p:ph type="title"/>)",
                               R"(<a:xfrm><a:off x="5" y="6"/><a:ext cx="7" cy="8"/></a:xfrm>)") +
                       text_sp("by idx", R"(<p:ph type="pic" idx="1"/>)",
                               R"(<a:xfrm><a:off x="50" y="0"/><a:ext cx="1" cy="1"/></a:xfrm>)") +
                       text_sp("by type", R"(<p:ph type="body"/>)",
                               R"(<a:xfrm><a:off x="60" y="0"/><a:ext cx="1" cy="1"/></a:xfrm>)") +
                       sp(""));
  // The title matches by type and the body by idx. The layout has no "dt" placeholder, so the
  // third shape finds no frame and is dropped with its text.
  p.slides = {slide_xml(text_sp("Title", R"(<p:ph type="title"/>)") +
                        text_sp("Body", R"(<p:ph type="body" idx="1"/>)") +
                        text_sp("lost", R"(<p:ph type="dt"/>)"))};
  SlidePreview s = one(p);
  // The layout's placeholders are not drawn, its plain shape is; the slide's date has no frame.
  ASSERT_EQ(s.shapes.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<TextShape>(s.shapes[0].content));
  EXPECT_EQ(std::get<TextShape>(s.shapes[0].content).fill, "#112233");
  EXPECT_EQ(s.shapes[1].frame.x, 5);
  EXPECT_EQ(s.shapes[2].frame.x, 50);  // idx 1 wins over the body placeholder
  // Only the slide's texts appear: a layout placeholder lends its frame, not its sample text.
  EXPECT_EQ(all_text(s), "Title|Body|");
}

// Stacks three sources of style, the master's otherStyle, the shape's lstStyle and the run's rPr,
// and gives them conflicting values so that each expectation shows which source won.
TEST(SlideReader, TextRunsAndTheirStyles) {
  Package p;
  // The test shape is no placeholder, so otherStyle is the master style that applies. It sets
  // right alignment, size 3200 and bold, of which only the alignment survives unchanged in the
  // first run.
  p.master =
      "<?xml version=\"1.0\"?><p:sldMaster" + std::string(kNs) +
      R"(><p:cSld><p:spTree/></p:cSld><p:clrMap bg1="lt1" tx1="dk1"/><p:txStyles><p:otherStyle><a:lvl1pPr algn="r"><a:defRPr sz="3200" b="1"><a:solidFill><a:schemeClr val="tx1"/></a:solidFill><a:latin typeface="+mn-lt"/></a:defRPr></a:lvl1pPr></p:otherStyle></p:txStyles></p:sldMaster>)";
  const std::string box = R"(<a:xfrm><a:off x="0" y="0"/><a:ext cx="1" cy="1"/></a:xfrm>)";
  const std::string body =
      "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"t\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr>" +
      box +
      R"(</p:spPr><p:txBody><a:bodyPr anchor="ctr" lIns="0"><a:normAutofit fontScale="62500"/></a:bodyPr><a:lstStyle><a:lvl1pPr><a:defRPr sz="2400"/></a:lvl1pPr></a:lstStyle>)"
      R"(<a:p><a:r><a:rPr b="false" i="1"><a:latin typeface="Arial"/></a:rPr><a:t>A &amp; B</a:t></a:r><a:br/><a:fld type="slidenum"><a:t>3</a:t></a:fld><a:endParaRPr/></a:p>)"
      R"(<a:p><a:pPr lvl="12"><a:buChar char="•"/></a:pPr></a:p></p:txBody></p:sp>)";
  p.slides = {slide_xml(body)};
  SlidePreview s = one(p);
  ASSERT_EQ(s.shapes.size(), 1u);
  const TextShape& t = std::get<TextShape>(s.shapes[0].content);
  EXPECT_EQ(t.anchor, "ctr");
  EXPECT_EQ(t.insets[0], 0);
  // The shape sets only lIns, so the second inset keeps its default.
  EXPECT_EQ(t.insets[1], 45720);
  // The scale is written in thousandths of a percent: 62500 is 62.5%, or 0.625.
  EXPECT_FLOAT_EQ(t.font_scale, 0.625f);
  ASSERT_EQ(t.paragraphs.size(), 2u);
  const PreviewParagraph& p0 = t.paragraphs[0];
  EXPECT_EQ(p0.align, "r");  // from the master's other style
  // Text run, line break and field each make a run; endParaRPr makes none.
  ASSERT_EQ(p0.runs.size(), 3u);
  EXPECT_EQ(p0.runs[0].text, "A & B");
  // Sizes are in hundredths of a point, so the shape's 2400 is 24 and beats the master's 3200.
  EXPECT_FLOAT_EQ(p0.runs[0].size_pt, 24);  // the shape's own list style first
  EXPECT_FALSE(p0.runs[0].bold);            // b="false" on the run wins
  EXPECT_TRUE(p0.runs[0].italic);
  EXPECT_EQ(p0.runs[0].font, "Arial");
  // The colour comes from the master's tx1, mapped to dk1, whose system colour in the theme
  // supplies lastClr 000000.
  EXPECT_EQ(p0.runs[0].color, "#000000");
  EXPECT_EQ(p0.runs[1].text, "\n");
  EXPECT_EQ(p0.runs[2].text, "3");
  EXPECT_FALSE(p0.runs[2].font);  // theme font references are not resolved
  // The paragraph asks for level 12, which is held to the highest level, 8.
  EXPECT_EQ(t.paragraphs[1].level, 8);
  EXPECT_TRUE(t.paragraphs[1].bullet);
  EXPECT_TRUE(t.paragraphs[1].runs.empty());
}

TEST(SlideReader, TextBudgetAndShapeCap) {
  Package p;
  const std::string box = R"(<a:xfrm><a:off x="0" y="0"/><a:ext cx="1" cy="1"/></a:xfrm>)";
  // The first text uses 15000 of the 20000 characters and the second gets the 5000 that are left.
  // The third gets no run and, having no fill, is not kept as a shape.
  p.slides = {slide_xml(text_sp(std::string(15000, 'a'), "", box) +
                        text_sp(std::string(15000, 'b'), "", box) + text_sp("late", "", box))};
  SlidePreview s = one(p);
  EXPECT_TRUE(s.truncated);
  std::size_t chars = 0;
  for (const auto& shape : s.shapes)
    for (const auto& para : std::get<TextShape>(shape.content).paragraphs)
      for (const auto& run : para.runs) chars += run.text.size();
  EXPECT_EQ(chars, 20000u);
  EXPECT_EQ(s.shapes.size(), 2u);  // the third shape has neither fill nor runs
  std::string many;
  // These shapes have no text, so the truncated flag below can come only from the shape cap.
  for (int i = 0; i < 600; ++i) many += sp("");
  p.slides = {slide_xml(many)};
  s = one(p);
  EXPECT_EQ(s.shapes.size(), 500u);
  EXPECT_TRUE(s.truncated);
  // An empty slide after two truncated ones shows that the limits start afresh on each call.
  p.slides = {slide_xml("")};
  s = one(p);
  EXPECT_TRUE(s.shapes.empty());
  EXPECT_FALSE(s.truncated);
}

TEST(SlideReader, PicturesTablesAndCharts) {
  Package p;
  const std::string frame =
      R"(<p:spPr><a:xfrm><a:off x="1" y="2"/><a:ext cx="3" cy="4"/></a:xfrm></p:spPr>)";
  // Writes a picture for a relationship id, with an optional crop. The frame is the same each
  // time, so only the id and the crop decide the outcome.
  auto pic = [&](std::string_view embed, std::string_view src_rect = "") {
    return "<p:pic><p:blipFill><a:blip r:embed=\"" + std::string(embed) + "\"/>" +
           std::string(src_rect) + "</p:blipFill>" + frame + "</p:pic>";
  };
  // The grid has a middle column without a width, the first row a cell spanning two columns
  // followed by its merged partner, and the second row no height. Each of these has its own
  // expectation below.
  const std::string table =
      R"(<p:graphicFrame><p:xfrm><a:off x="0" y="0"/><a:ext cx="10" cy="10"/></p:xfrm><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/table"><a:tbl><a:tblGrid><a:gridCol w="100"/><a:gridCol/><a:gridCol w="300"/></a:tblGrid>)"
      R"(<a:tr h="500"><a:tc gridSpan="2"><a:txBody><a:p><a:r><a:t>x</a:t></a:r></a:p></a:txBody><a:tcPr><a:solidFill><a:schemeClr val="accent1"/></a:solidFill></a:tcPr></a:tc><a:tc hMerge="1"/><a:tc/></a:tr><a:tr><a:tc/><a:tc/><a:tc/></a:tr></a:tbl></a:graphicData></a:graphic></p:graphicFrame>)";
  const std::string diagram =
      R"(<p:graphicFrame><p:xfrm><a:off x="0" y="0"/><a:ext cx="10" cy="10"/></p:xfrm><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/diagram"/></a:graphic></p:graphicFrame>)";
  const std::string missing_chart =
      R"(<p:graphicFrame><p:xfrm><a:off x="0" y="0"/><a:ext cx="10" cy="10"/></p:xfrm><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/chart"><c:chart xmlns:c="c" r:id="rId4"/></a:graphicData></a:graphic></p:graphicFrame>)";
  // Eight elements go in. The fifth, a picture without spPr, has no frame and is dropped, so the
  // table that follows it is shape 4 and not 5.
  p.slides = {slide_xml(pic("rId2", R"(<a:srcRect l="25000" r="25000"/>)") + pic("rId3") +
                        pic("rId9") + pic("rId2", R"(<a:srcRect l="60000" r="50000"/>)") +
                        "<p:pic><p:blipFill><a:blip r:embed=\"rId2\"/></p:blipFill></p:pic>" +
                        table + diagram + missing_chart)};
  SlidePreview s = one(p);
  ASSERT_EQ(s.shapes.size(), 7u);  // the picture without a frame leaves nothing
  const auto& image = std::get<ImageShape>(s.shapes[0].content);
  EXPECT_EQ(image.data_url, "data:image/png;base64,iVBORw0KGgo=");
  ASSERT_TRUE(image.crop.has_value());
  // Crop values are in thousandths of a percent, so 25000 becomes 0.25.
  EXPECT_FLOAT_EQ(image.crop->l, 0.25f);
  EXPECT_EQ(std::get<PlaceholderShape>(s.shapes[1].content).what, "image");  // emf
  EXPECT_EQ(std::get<PlaceholderShape>(s.shapes[2].content).what, "image");  // no relationship
  // The left and right crops add up to 60% + 50% = 110%, so the crop is dropped and the whole
  // picture is shown.
  EXPECT_FALSE(std::get<ImageShape>(s.shapes[3].content).crop);  // would leave nothing visible
  const auto& t = std::get<TableShape>(s.shapes[4].content);
  // The column without a width is left out.
  EXPECT_EQ(t.columns, (std::vector<std::int64_t>{100, 300}));
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0].height, 500);
  // A row without a height gets the default of 370840.
  EXPECT_EQ(t.rows[1].height, 370840);
  // Three cells in the XML give two here: the hMerge cell is already covered by the span of the
  // first.
  ASSERT_EQ(t.rows[0].cells.size(), 2u);
  EXPECT_EQ(t.rows[0].cells[0].col_span, 2u);
  EXPECT_EQ(t.rows[0].cells[0].fill, "#4F81BD");
  EXPECT_EQ(t.rows[1].cells.size(), 3u);
  EXPECT_EQ(std::get<PlaceholderShape>(s.shapes[5].content).what, "smartart");
  EXPECT_EQ(std::get<PlaceholderShape>(s.shapes[6].content).what, "chart");  // part missing
  // The JSON form: a placeholder has only kind, frame and what; an uncropped image has crop null.
  const json j = slide_preview_json(s);
  EXPECT_EQ(j["shapes"][5].size(), 3u);
  EXPECT_TRUE(j["shapes"][3]["crop"].is_null());
  EXPECT_EQ(j["shapes"][0]["frame"]["rot"], 0.0);
}

// The refused entry is the slide's own part, which the reader cannot do without, so a broken limit
// shows as a failed preview.
TEST(SlideReader, HostileEntriesAreRefusedByTheBudget) {
  auto with_slide = [](parser::office::testkit::PackageEntry slide) {
    PackageBuilder b;
    b.add("ppt/presentation.xml",
          "<?xml version=\"1.0\"?><p:presentation" + std::string(kNs) +
              "><p:sldIdLst><p:sldId id=\"256\" r:id=\"rId1\"/></p:sldIdLst></p:presentation>");
    b.add("ppt/_rels/presentation.xml.rels", rels({{"rId1", "slide", "slides/slide1.xml"}}));
    slide.name = "ppt/slides/slide1.xml";
    b.add(std::move(slide));
    return b.build();
  };
  // A slide that inflates more than 100 times its compressed size is not read.
  parser::office::testkit::PackageEntry bomb;
  // Two million spaces deflate to a tiny fraction of their size, which breaks the ratio while
  // staying well below 16 MiB.
  bomb.data = slide_xml(std::string(2'000'000, ' '));
  EXPECT_FALSE(preview(with_slide(bomb), 0).has_value());
  // Nor one whose directory claims more than 16 MiB.
  parser::office::testkit::PackageEntry lying;
  lying.data = slide_xml("");
  lying.deflate = false;
  // One byte more than 16 MiB, which is 16777216. The real data is tiny and stored, so only the
  // claimed size can be the reason for refusal.
  lying.declared_size = 16'777'217;
  EXPECT_FALSE(preview(with_slide(lying), 0).has_value());
  // The same helper with an ordinary slide succeeds, so the two refusals above come from the sizes
  // and not from the way the package is built.
  parser::office::testkit::PackageEntry plain;
  plain.data = slide_xml("");
  EXPECT_TRUE(preview(with_slide(plain), 0).has_value());
}

TEST(SlideReader, PackageReaderRules) {
  XmlNode node;
  // The values sit on the edges of attr_i64. The magnitude in g and h is the same, one more than
  // INT64_MAX, so it fits only with the minus sign.
  node.attributes = {{"a", "+12"},
                     {"b", "-0"},
                     {"c", " 1"},
                     {"d", "1px"},
                     {"e", ""},
                     {"f", "-"},
                     {"g", "9223372036854775808"},
                     {"h", "-9223372036854775808"}};
  EXPECT_EQ(attr_i64(node, "a"), 12);
  EXPECT_EQ(attr_i64(node, "b"), 0);
  for (const char* bad : {"c", "d", "e", "f", "g", "missing"})
    EXPECT_FALSE(attr_i64(node, bad)) << bad;
  EXPECT_EQ(attr_i64(node, "h"), INT64_MIN);
  // Relationship targets: relative, absolute, climbing, external, and never above the root.
  PackageBuilder b;
  // The slide part itself is not in the package. read_part_relationships uses the part's name only
  // to find the .rels entry and the folder, so it works without it.
  b.add(
      "ppt/slides/_rels/slide1.xml.rels",
      R"(<Relationships><Relationship Id="a" Type="x/image" Target="../media/image2.png"/>)"
      R"(<Relationship Id="b" Type="x/theme" Target="/ppt/theme/theme1.xml"/>)"
      R"(<Relationship Id="c" Type="x/y" Target="../../../../x.xml"/>)"
      R"(<Relationship Id="d" Type="x/link" Target="http://example.invalid/" TargetMode="External"/>)"
      R"(<Relationship Id="e" Type="x/z" Target="./a/./b.xml" TargetMode="Internal"/>)"
      R"(<Relationship Type="x/nope" Target="x"/></Relationships>)");
  b.add("deep.xml", std::string(64 * 5, ' '));
  const std::string bytes = b.build();
  auto package = PackageReader::open(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(package);
  const auto r = read_part_relationships(*package, "ppt/slides/slide1.xml");
  // Of six relationships, the external one and the one without an Id are dropped, so r[3] is the
  // entry "e".
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].target, "ppt/media/image2.png");
  EXPECT_EQ(r[0].kind, "image");
  EXPECT_EQ(r[1].target, "ppt/theme/theme1.xml");
  // The target climbs four folders from ppt/slides. The first two steps empty the path and the
  // other two do nothing.
  EXPECT_EQ(r[2].target, "x.xml");
  EXPECT_EQ(r[3].target, "ppt/slides/a/b.xml");
}

// Checks both sides of each XML limit, then the ways in which a part counts as malformed.
TEST(SlideReader, XmlLimits) {
  auto part_of = [](const std::string& xml) {
    PackageBuilder b;
    // Stored, because such repetitive XML could otherwise be refused for its compression ratio
    // before the XML limits are reached.
    b.add("p.xml", xml, false);
    const std::string bytes = b.build();
    auto package = PackageReader::open(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // The tree owns its strings, so it can be returned although the package bytes end with this
    // function.
    return read_xml_part(*package, "p.xml");
  };
  auto nest = [](int depth, std::string_view leaf) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<e>";
    s += leaf;
    for (int i = 0; i < depth; ++i) s += "</e>";
    return s;
  };
  EXPECT_TRUE(part_of(nest(64, "")));
  EXPECT_TRUE(part_of(nest(64, "<leaf/>")));  // an empty tag is no level
  EXPECT_FALSE(part_of(nest(65, "")));
  std::string flat = "<r>";
  // With the root, 199,999 empty tags make exactly 200,000 elements; the extra tag below goes
  // over.
  for (int i = 0; i < 199'999; ++i) flat += "<x/>";
  EXPECT_TRUE(part_of(flat + "</r>"));
  EXPECT_FALSE(part_of(flat + "<x/></r>"));
  EXPECT_EQ(part_of("<r>a &amp; b</r>")->text, "a & b");
  // The same unknown reference refuses the part when it stands in text, but in an attribute, as
  // below, costs only that attribute.
  EXPECT_FALSE(part_of("<r>&nope;</r>"));
  auto attr = part_of(R"(<r a="&nope;" b="1"/>)");
  ASSERT_TRUE(attr);
  EXPECT_EQ(attr->attributes.size(), 1u);
  // The extra end tag arrives when only the document node is open.
  EXPECT_FALSE(part_of("<r></r></x>"));
  // The root is never closed, so the stack still holds two nodes at the end.
  EXPECT_FALSE(part_of("<r>"));
}

TEST(SlideReader, ColourResolution) {
  ColourContext c;
  c.theme_colours = {{"lt1", "FFFFFF"}, {"accent1", "4F81BD"}};
  c.colour_map = {{"bg1", "lt1"}};
  // Wraps the colour elements in a root and hands its children to resolve_colour, the same form in
  // which background_of passes a fill.
  auto colour = [&](const std::string& xml) {
    PackageBuilder b;
    b.add("c.xml", "<f xmlns:a=\"a\">" + xml + "</f>");
    const std::string bytes = b.build();
    auto package = PackageReader::open(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return resolve_colour(c, read_xml_part(*package, "c.xml")->children);
  };
  EXPECT_EQ(colour(R"(<a:srgbClr val="1f497d"/>)"), "#1F497D");
  EXPECT_EQ(colour(R"(<a:srgbClr val="#1f497d"/>)"), "#1F497D");
  EXPECT_FALSE(colour(R"(<a:srgbClr val=""/>)"));
  EXPECT_FALSE(colour(R"(<a:srgbClr val="1000000"/>)"));
  // An scrgbClr is passed over and the next element is used. A schemeClr that does not resolve, as
  // in the next check, ends the search with no colour even though a usable one follows.
  EXPECT_EQ(colour(R"(<a:scrgbClr r="1"/><a:srgbClr val="00FF00"/>)"), "#00FF00");
  EXPECT_FALSE(colour(R"(<a:schemeClr val="accent6"/><a:srgbClr val="00FF00"/>)"));
  // Goes through both maps: bg1 to lt1, then lt1 to FFFFFF.
  EXPECT_EQ(colour(R"(<a:schemeClr val="bg1"/>)"), "#FFFFFF");
  EXPECT_EQ(colour(R"(<a:sysClr val="windowText" lastClr="000000"/>)"), "#000000");
  EXPECT_FALSE(colour(R"(<a:sysClr val="windowText"/>)"));
  EXPECT_FALSE(colour(R"(<a:prstClr val="Red"/>)"));
  EXPECT_EQ(colour(R"(<a:prstClr val="grey"/>)"), "#808080");
  EXPECT_EQ(colour(R"(<a:srgbClr val="FF0000"><a:alpha val="50000"/></a:srgbClr>)"), "#FF000080");
  // An alpha without a value counts as 0, fully transparent, while the 120% below is held to
  // opaque, which is written without an alpha part.
  EXPECT_EQ(colour(R"(<a:srgbClr val="FF0000"><a:alpha/></a:srgbClr>)"), "#FF000000");
  EXPECT_EQ(colour(R"(<a:srgbClr val="FF0000"><a:alpha val="120000"/></a:srgbClr>)"), "#FF0000");
  // The change is made to the lightness in HSL: about 0.525 * 0.75 gives 0.394, with hue and
  // saturation kept. In the next case 0.525 * 0.2 + 0.8 gives about 0.905.
  EXPECT_EQ(colour(R"(<a:srgbClr val="4F81BD"><a:lumMod val="75000"/></a:srgbClr>)"), "#376092");
  EXPECT_EQ(
      colour(
          R"(<a:srgbClr val="4F81BD"><a:lumMod val="20000"/><a:lumOff val="80000"/></a:srgbClr>)"),
      "#DCE6F2");
  // A tint is not applied, so the base colour comes back as it was.
  EXPECT_EQ(colour(R"(<a:srgbClr val="4F81BD"><a:tint val="50000"/></a:srgbClr>)"), "#4F81BD");
}

// Reads back what write_pptx makes, so the writer and the reader have to agree on each page of the
// sample deck. A change to either side can break this test.
TEST(SlideReader, EveryPageOfAGeneratedDeck) {
  const auto pictures = deck::testkit::sample_pictures();
  const deck::ResolvedDeck d =
      deck::testkit::resolve_sample(deck::testkit::sample_deck_json(), pictures);
  auto package = chat_pptx::write_pptx(d, *d.palette, std::nullopt);
  ASSERT_TRUE(package.has_value());
  // The cover is a page of its own before the slides, so page i shows d.slides[i - 1] and the last
  // valid index is d.slides.size().
  const std::uint64_t pages = d.slides.size() + 1;
  for (std::uint64_t i = 0; i < pages; ++i) {
    auto s = parse_pptx_slide("deck", *package, i);
    ASSERT_TRUE(s.has_value()) << i;
    EXPECT_EQ(s->slide_count, pages);
    EXPECT_EQ(s->width, 12192000);
    EXPECT_FALSE(s->truncated);
    const std::string text = all_text(*s);
    if (i == 0) {
      EXPECT_NE(text.find(d.title), std::string::npos);
      // The cover's layout fill (accent1) and its picture.
      EXPECT_EQ(s->background, "#1F3A5F");
      EXPECT_TRUE(std::any_of(s->shapes.begin(), s->shapes.end(), [](const PreviewShape& sh) {
        return std::holds_alternative<ImageShape>(sh.content);
      }));
      continue;
    }
    const deck::ResolvedSlide& slide = d.slides[i - 1];
    const auto* quote = std::get_if<deck::body::Quote>(&slide.body);
    // On a quote page the quote's text is looked for in place of the slide title.
    EXPECT_NE(text.find(quote ? quote->text : slide.title), std::string::npos) << i << " " << text;
    if (const auto* chart = std::get_if<deck::body::Chart>(&slide.body)) {
      const auto found = std::find_if(
          s->shapes.begin(), s->shapes.end(),
          [](const PreviewShape& sh) { return std::holds_alternative<ChartShape>(sh.content); });
      ASSERT_NE(found, s->shapes.end()) << i;
      const PreviewChart& c = std::get<ChartShape>(found->content).chart;
      EXPECT_EQ(c.categories, chart->categories);
      ASSERT_EQ(c.series.size(), chart->series.size());
      EXPECT_EQ(c.series[0].values, chart->series[0].values);
      EXPECT_EQ(c.kind, chart->kind == deck::ChartKind::pie    ? "pie"
                        : chart->kind == deck::ChartKind::line ? "line"
                                                               : "bar");
      // Only charts other than pies are checked for a unit; a pie has one colour per category
      // instead.
      if (chart->kind != deck::ChartKind::pie) {
        EXPECT_EQ(c.unit, "万元");
      } else {
        EXPECT_EQ(c.point_colors.size(), chart->categories.size());
      }
    }
    if (const auto* table = std::get_if<deck::body::Table>(&slide.body)) {
      const auto found = std::find_if(
          s->shapes.begin(), s->shapes.end(),
          [](const PreviewShape& sh) { return std::holds_alternative<TableShape>(sh.content); });
      ASSERT_NE(found, s->shapes.end());
      const TableShape& t = std::get<TableShape>(found->content);
      // The header is a row of its own, so the table's first data row is row 1 of the preview.
      EXPECT_EQ(t.rows.size(), table->rows.size() + 1);
      EXPECT_EQ(t.rows[0].cells[0].fill, "#1F3A5F");  // the header band in accent1
      EXPECT_EQ(t.rows[1].cells[0].paragraphs[0].runs[0].text, table->rows[0][0]);
    }
  }
  EXPECT_FALSE(parse_pptx_slide("deck", *package, pages).has_value());
}

}  // namespace
}  // namespace lorvex::slide_preview
