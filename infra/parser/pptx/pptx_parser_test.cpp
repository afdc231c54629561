// The PowerPoint parser on packages built in memory: slide order, titles and bullets, pictures
// and their bindings, warnings, records and the package rejections.
#include "infra/parser/pptx/pptx_parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/testing/office_package_builder.h"

namespace lorvex::parser::pptx {
namespace {

using office::testkit::PackageBuilder;

std::string slide(std::string_view shapes) {
  return "<p:sld xmlns:p=\"p\" xmlns:a=\"a\" xmlns:r=\"r\"><p:cSld><p:spTree>" +
         std::string(shapes) + "</p:spTree></p:cSld></p:sld>";
}

// Each string becomes its own paragraph with a single run. The text goes in unescaped, so a caller
// writes entities itself, as in "world &amp; more", and can also plant an unknown one.
std::string text_box(std::initializer_list<std::string_view> paragraphs) {
  std::string out = "<p:sp><p:txBody>";
  for (auto p : paragraphs) out += "<a:p><a:r><a:t>" + std::string(p) + "</a:t></a:r></a:p>";
  return out + "</p:txBody></p:sp>";
}

// The attributes follow name="Picture" directly, so `attrs` must begin with a space or be empty.
// `rel` has an effect only when the slide's .rels part defines that id.
std::string pic(std::string_view rel, std::string_view attrs) {
  return "<p:pic><p:nvPicPr><p:cNvPr id=\"4\" name=\"Picture\"" + std::string(attrs) +
         "/></p:nvPicPr><p:blipFill><a:blip r:embed=\"" + std::string(rel) +
         "\"/></p:blipFill></p:pic>";
}

// The smallest package the parser accepts: a presentation part and no slides. It counts as one
// entry in the limit check of Rejections.
PackageBuilder deck() {
  PackageBuilder b;
  b.add("ppt/presentation.xml", "<p:presentation/>");
  return b;
}

ParseResult parse(const PackageBuilder& b, std::string_view name = "Q3 review.pptx") {
  const std::string bytes = b.build();
  return parse_pptx(name, as_bytes(bytes));
}

TEST(PptxParser, SlideOrderAndSections) {
  PackageBuilder b = deck();
  // Parts are added out of order on purpose. Numbered slides come first by number (1, 2, 10, not
  // 1, 10, 2), then the lettered ones. The .bak copy and the layout must not count as slides.
  b.add("ppt/slides/slide10.xml", slide(text_box({"Ten"})))
      .add("ppt/slides/slideA.xml", slide(text_box({"Lettered A"})))
      .add("ppt/slides/slide2.xml",
           slide(text_box({"Agenda", "Point", "Agenda"}) + text_box({"  "})))
      .add("ppt/slides/slideB.xml", slide(""))
      .add("ppt/slides/slide1.xml", slide(text_box({"Hello ", "world &amp; more", "&bogus;"})))
      .add("ppt/slides/slide1.xml.bak", slide(text_box({"backup"})))
      .add("ppt/slideLayouts/slideLayout1.xml", slide(text_box({"layout"})));
  auto doc = parse(b);
  ASSERT_TRUE(doc.has_value()) << fmt_parse_rejection(doc.error());
  EXPECT_EQ(doc->title, "Q3 review");
  // The first paragraph with text becomes the title, trimmed, and later ones become bullets, even
  // a repeat of the title such as the second "Agenda". The blank box and the unknown entity add
  // nothing. The slide number is the position in the deck, so slide10.xml is slide 3.
  EXPECT_EQ(doc->markdown,
            "## Slide 1: Hello\n\n- world & more\n\n"
            "## Slide 2: Agenda\n\n- Point\n- Agenda\n\n"
            "## Slide 3: Ten\n\n\n"
            "## Slide 4: Lettered A\n\n\n"
            "## Slide 5: Slide 5");
  // slideB.xml has no text, so its title falls back to "Slide 5", here as in the Markdown heading.
  EXPECT_EQ((*doc->outline)[4], (Json{{"level", 2}, {"slide", 5}, {"title", "Slide 5"}}));
  EXPECT_EQ((*doc->source_location)[2], (Json{{"kind", "slide"},
                                              {"slide", 3},
                                              {"slide_file", "ppt/slides/slide10.xml"},
                                              {"title", "Ten"}}));
  EXPECT_EQ(compact_json(*doc->structure), R"({"asset_count":0,"format":"pptx","slide_count":5})");
  EXPECT_TRUE(doc->warnings.empty());
  EXPECT_FALSE(doc->pending_ocr);
}

// Five picture elements on two slides: four resolve to image1.png, rId9 has no relationship, and
// image2.png is in the package but no slide refers to it.
TEST(PptxParser, PicturesAndWarnings) {
  PackageBuilder b = deck();
  b.add("ppt/slides/slide1.xml",
        slide(text_box({"Logo slide"}) + pic("rId2", " descr=\"Logo\"") + pic("rId3", "") +
              pic("rId2", " title=\"T\" descr=\"\"") + pic("rId9", " descr=\"missing\"")))
      .add("ppt/slides/_rels/slide1.xml.rels",
           "<Relationships><Relationship Id=\"rId2\" Target=\"../media/image1.png\"/>"
           "<Relationship Id=\"rId3\" Target=\"../media/image1.png\"/></Relationships>")
      .add("ppt/slides/slide3.xml", slide(pic("rId1", " descr=\"a\" title=\"b\"")))
      .add("ppt/slides/_rels/slide3.xml.rels",
           "<Relationships><Relationship Id=\"rId1\" "
           "Target=\"../media/image1.png\"/></Relationships>")
      .add("ppt/media/image1.png", "\x89PNG\r\n\x1A\n")
      .add("ppt/media/image2.png", "unused");
  auto doc = parse(b);
  ASSERT_TRUE(doc.has_value());
  // The alt text is `descr` whenever that attribute exists, even when empty and whatever the
  // attribute order; `title` is not used in its place. Without `descr` the asset name is used. The
  // rId9 picture leaves no trace, and slide3.xml is numbered 2.
  EXPECT_EQ(doc->markdown,
            "## Slide 1: Logo slide\n\n\n![Logo](image1.png)\n\n\n![image1.png](image1.png)\n\n\n"
            "![](image1.png)\n\n\n## Slide 2: Slide 2\n\n\n![a](image1.png)");
  // The 1 counts image2.png alone. The dangling rId9 raises no warning.
  EXPECT_EQ(doc->warnings, std::vector<std::string>{"UNLINKED_MEDIA_EXTRACTED:1:ppt"});
  // The shared asset is bound three times on slide 1 and once on slide 2; its record keeps the
  // last binding.
  EXPECT_EQ(
      compact_json(*doc->assets[0].source_location),
      R"({"binding":"in_slide","rel_id":"rId1","slide":2,"zip_entry":"ppt/media/image1.png"})");
  EXPECT_EQ(doc->assets[0].mime, "image/png");
  // The three pictures of slide 1 take entries 0 to 2, ahead of that slide's own record at index
  // 3. An entry for rId9 would push the slide record further down.
  EXPECT_EQ((*doc->source_location)[0],
            (Json{{"asset", "image1.png"}, {"kind", "image"}, {"slide", 1}}));
  EXPECT_EQ((*doc->source_location)[3]["kind"], "slide");
}

TEST(PptxParser, DamagedSlideKeepsWhatWasRead) {
  PackageBuilder b = deck();
  // The XML breaks off inside the second paragraph: the finished paragraph survives as the title
  // and the open one is dropped. The paragraphs sit directly under the root, so no shape or text
  // body is needed for them to be read.
  b.add("ppt/slides/slide1.xml",
        "<p:sld><a:p><a:r><a:t>Kept</a:t></a:r></a:p><a:p><a:r><a:t>open paragraph");
  auto doc = parse(b);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->markdown, "## Slide 1: Kept");
}

TEST(PptxParser, Rejections) {
  PackageBuilder no_presentation;
  no_presentation.add("ppt/slides/slide1.xml", slide(text_box({"x"})));
  auto missing = parse(no_presentation);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(fmt_parse_rejection(missing.error()),
            "corrupt or invalid pptx document: missing ppt/presentation.xml in archive");

  PackageBuilder latin1 = deck();
  // The byte E9 opens a three-byte UTF-8 sequence, but the "<" of the closing tag follows it.
  // Unlike broken XML, bad encoding in one slide rejects the whole document.
  latin1.add("ppt/slides/slide1.xml", slide(text_box({"caf\xE9"})));
  auto bad = parse(latin1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().detail,
            "failed to read ZIP entry 'ppt/slides/slide1.xml': stream did not contain valid UTF-8");

  // A deck without slides is a valid, empty document, not a rejection.
  auto empty = parse(deck());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->markdown, "");
  EXPECT_EQ(compact_json(*empty->outline), "[]");
  EXPECT_EQ((*empty->structure)["slide_count"], 0);

  for (int entries : {1000, 1001}) {
    PackageBuilder many = deck();
    // deck() already holds one part, so starting at 1 adds entries - 1 fillers: 999 give the
    // accepted total of 1000, and 1000 give the refused 1001.
    for (int i = 1; i < entries; ++i) many.add("ppt/x" + std::to_string(i), "", false);
    EXPECT_EQ(parse(many).has_value(), entries == 1000);
  }
}

}  // namespace
}  // namespace lorvex::parser::pptx
