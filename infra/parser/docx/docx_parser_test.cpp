// The Word parser on packages built in memory: body conversion rules, pictures and their
// bindings, code blocks, tables, titles, the image-only case and the package rejections.
#include "infra/parser/docx/docx_parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/testing/office_package_builder.h"

namespace lorvex::parser::docx {
namespace {

using office::testkit::PackageBuilder;

// Feeds small Word packages, assembled in memory, to parse_docx and compares the Markdown,
// locations, structure counts, assets and warnings with exact values. The helpers nest: para and
// picture produce fragments, body wraps them in a document element, and parse packs that as
// word/document.xml and runs the parser. Fragments are pasted in as raw XML without escaping, so a
// test that wants an ampersand has to write the entity. Tests that need further parts pass a
// prepared PackageBuilder.
std::string body(std::string_view inner) {
  return "<w:document xmlns:w=\"w\" xmlns:r=\"r\" xmlns:a=\"a\" xmlns:wp=\"wp\"><w:body>" +
         std::string(inner) + "</w:body></w:document>";
}

// An empty style leaves out the paragraph properties altogether, which is how the tests get an
// unstyled paragraph.
std::string para(std::string_view text, std::string_view style = "") {
  std::string p = "<w:p>";
  if (!style.empty()) p += "<w:pPr><w:pStyle w:val=\"" + std::string(style) + "\"/></w:pPr>";
  return p + "<w:r><w:t xml:space=\"preserve\">" + std::string(text) + "</w:t></w:r></w:p>";
}

// descr_attr is raw attribute text and needs its own leading space, as in " descr=\"x\"", because
// it follows the name attribute directly.
std::string picture(std::string_view rel, std::string_view descr_attr = "") {
  return "<w:r><w:drawing><wp:inline><wp:docPr id=\"1\" name=\"Picture 1\"" +
         std::string(descr_attr) + "/><a:graphic><a:blip r:embed=\"" + std::string(rel) +
         "\"/></a:graphic></wp:inline></w:drawing></w:r>";
}

// The ids run against the file order, rId5 to image2 and rId6 to image1, so a binding made by
// position would fail. The rId5 target starts with "../" and is still expected to reach
// word/media/image2.png.
const std::string kRels =
    "<Relationships><Relationship Id=\"rId5\" Target=\"../media/image2.png\"/>"
    "<Relationship Id=\"rId6\" Target=\"media/image1.png\"/></Relationships>";

// The builder is taken by value, so the document part is added to a copy and the caller's builder
// stays as it was. The bytes live in a local because the parser is given only a view of them.
ParseResult parse(std::string_view document, std::string_view name = "Spec.docx",
                  PackageBuilder b = PackageBuilder()) {
  b.add("word/document.xml", std::string(document));
  const std::string bytes = b.build();
  return parse_docx(name, as_bytes(bytes));
}

TEST(DocxBody, ParagraphsBreaksTabsAndHeadings) {
  auto doc = parse(body(
      "<w:p><w:r><w:t xml:space=\"preserve\">Hello </w:t></w:r><w:r><w:t>world</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>A</w:t><w:br/><w:t>B</w:t><w:br "
      "w:type=\"page\"/><w:br></w:br><w:tab/><w:t>C</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>   </w:t></w:r></w:p><w:p/>" +
      para("  Intro  ", "Heading2") + para("five", "Heading5") + para("three", "heading 3") +
      "<w:p><w:r><w:t>dropped</w:t></w:r><w:r><w:instrText>PAGE</w:instrText></w:r>"
      "<w:r><w:delText>gone</w:delText></w:r></w:p><w:r><w:t>stray</w:t></w:r>" +
      para("a &amp; b")));
  ASSERT_TRUE(doc.has_value()) << fmt_parse_rejection(doc.error());
  // The first break gives the newline between A and B, while the page break, the break written as
  // a start and end pair and the tab leave a single space before C. Heading5 stays plain text, and
  // "heading 3" counts as a heading despite its case and space. Field instructions, deleted text
  // and the run outside a paragraph do not appear.
  EXPECT_EQ(doc->markdown,
            "Hello world\n\nA\nB C\n\n## Intro\n\nfive\n\n### three\n\ndropped\n\na & b");
  // The blank paragraph and the self-closed one take up one number between them, so Intro is
  // paragraph 4 and not 5. Its title is trimmed.
  EXPECT_EQ(
      compact_json(*doc->outline),
      R"([{"level":2,"paragraph":4,"title":"Intro"},{"level":3,"paragraph":6,"title":"three"}])");
  EXPECT_EQ((*doc->source_location)[0],
            (Json{{"kind", "paragraph"}, {"paragraph", 1}, {"text_snippet", "Hello world"}}));
  EXPECT_EQ((*doc->source_location)[2],
            (Json{{"kind", "heading"}, {"level", 2}, {"paragraph", 4}, {"title", "Intro"}}));
  EXPECT_EQ((*doc->structure)["paragraph_count"], 8);
  EXPECT_EQ(doc->title, "Spec");
  EXPECT_TRUE(doc->warnings.empty());
}

// Both Title paragraphs become level-one headings, but only the first renames the document.
TEST(DocxBody, TitleParagraphNamesUntitledDocuments) {
  auto doc = parse(body(para("Design Notes", "Title") + para("Second", "Title")));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->title, "Design Notes");
  EXPECT_EQ(doc->markdown, "# Design Notes\n\n# Second");

  // A core title wins over a Title paragraph, which replaces only the name taken from the file.
  PackageBuilder core;
  core.add("docProps/core.xml", "<cp:coreProperties><dc:title>Q3</dc:title></cp:coreProperties>");
  auto titled = parse(body(para("Design Notes", "Title")), "Spec.docx", core);
  ASSERT_TRUE(titled.has_value());
  EXPECT_EQ(titled->title, "Q3");
  // A name that is nothing but an extension is kept whole, and only the last extension is removed
  // from a longer one.
  EXPECT_EQ(parse(body(""), ".docx")->title, ".docx");
  EXPECT_EQ(parse(body(""), "Report.final.docx")->title, "Report.final");
}

TEST(DocxBody, CodeBlocks) {
  auto doc = parse(body(
      para("line one", "Code") + "<w:p><w:pPr><w:pStyle w:val=\"Code\"/></w:pPr></w:p>" +
      para("x = ```y```", "Code") + para("", "Code") + para("after") +
      "<w:p><w:r><w:rPr><w:rFonts w:ascii=\"Consolas\"/></w:rPr><w:t>mono\tcode</w:t></w:r></w:p>"
      "<w:p><w:r><w:rPr><w:rFonts w:ascii=\"Consolas\"/></w:rPr><w:t>mono</w:t></w:r>"
      "<w:r><w:t>x</w:t></w:r></w:p>"));
  ASSERT_TRUE(doc.has_value());
  // Neighbouring code paragraphs share one fence. The empty one between them survives as a blank
  // line, and the empty one at the end is dropped. The fence grows to four backticks because the
  // content holds three. A paragraph is code by font only if all its text is monospace, so "monox"
  // stays plain.
  EXPECT_EQ(doc->markdown,
            "````\nline one\n\nx = ```y```\n````\n\nafter\n\n```\nmono\tcode\n```\n\nmonox");
  EXPECT_EQ((*doc->source_location)[0],
            (Json{{"kind", "code"}, {"paragraph", 1}, {"text_snippet", "line one"}}));
}

TEST(DocxBody, CodeStylesFromTheStylesPart) {
  const std::string styles =
      "<w:styles><w:docDefaults><w:rPr><w:rFonts w:ascii=\"Courier New\"/></w:rPr></w:docDefaults>"
      "<w:style w:styleId=\"Mine\"><w:name w:val=\"HTML Preformatted\"/></w:style>"
      "<w:style w:styleId=\"Fixed\"><w:rPr><w:rFonts w:ascii=\"Courier New\"/></w:rPr></w:style>"
      "<w:style w:styleId=\"Fancy\"><w:rPr><w:rFonts w:ascii=\"Monotype "
      "Corsiva\"/></w:rPr></w:style>"
      "<w:style w:styleId=\"Barcode\"/><w:style w:styleId=\"UText\"><w:name w:val=\"Unicode "
      "Text\"/></w:style>"
      "<w:style w:styleId=\"SourceCode\"/></w:styles>";
  // Mine qualifies by name, Fixed by font and SourceCode by id. Monotype Corsiva, Barcode and
  // Unicode Text merely contain "mono" or "code" and must stay out, as must the Courier New
  // default that belongs to no style.
  EXPECT_EQ(scan_code_styles(styles), (office::CodeStyleSet{"Fixed", "Mine", "SourceCode"}));
  // The XML stops inside a tag: Code1 was already accepted by its id, while Mine never got the
  // name that would have qualified it.
  EXPECT_EQ(scan_code_styles(
                "<w:styles><w:style w:styleId=\"Code1\"/><w:style w:styleId=\"Mine\"><w:name <"),
            (office::CodeStyleSet{"Code1"}));

  // Without a styles part, ids still decide.
  auto doc = parse(body(para("c", "SourceCode") + para("p", "Plain")));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->markdown, "```\nc\n```\n\np");
}

TEST(DocxBody, Tables) {
  auto doc = parse(
      body(para("before", "Code") +
           "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>a|1</w:t></w:r></w:p></w:tc><w:tc>" + para("b") +
           "</w:tc></w:tr><w:tr><w:tc><w:p><w:r><w:t>x</w:t><w:br/><w:t>y</w:t></w:r></w:p>"
           "<w:p><w:r><w:t>z</w:t></w:r></w:p></w:tc></w:tr><w:tr></w:tr></w:tbl>"
           "<w:tbl><w:tr></w:tr></w:tbl>" +
           para("end")));
  ASSERT_TRUE(doc.has_value());
  // The open code block is closed before the table starts. A pipe in a cell is escaped, a break
  // becomes a space, and the text of a second paragraph follows directly, giving "x yz". The
  // one-cell row is padded to two columns.
  EXPECT_EQ(doc->markdown, "```\nbefore\n```\n\n| a\\|1 | b |\n| --- | --- |\n| x yz |  |\n\nend");
  // Two rows, since the row without cells is not counted.
  EXPECT_EQ((*doc->source_location)[1],
            (Json{{"kind", "table"}, {"row_count", 2}, {"table_index", 1}}));
  // The second table has no cells and writes nothing, yet it still counts as a table.
  EXPECT_EQ((*doc->structure)["table_count"], 2);
  // Only "before" and "end" count; paragraphs inside cells are left out.
  EXPECT_EQ((*doc->structure)["paragraph_count"], 2);
}

TEST(DocxBody, NestedContentIsWrittenOnce) {
  auto doc = parse(body(
      "<w:p><w:r><w:t>outer </w:t></w:r><w:r><mc:AlternateContent xmlns:mc=\"mc\"><mc:Choice>"
      "<w:drawing><w:txbxContent><w:p><w:r><w:t>boxed</w:t></w:r></w:p></w:txbxContent></w:drawing>"
      "</mc:Choice><mc:Fallback><w:pict><w:txbxContent><w:p><w:r><w:t>boxed</w:t></w:r></w:p>"
      "</w:txbxContent></w:pict></mc:Fallback></mc:AlternateContent></w:r><w:r><w:t>text</w:t></"
      "w:r></w:p>"
      "<w:tbl><w:tr><w:tc>" +
      para("o1") + "<w:tbl><w:tr><w:tc>" + para("i1") + "</w:tc></w:tr></w:tbl></w:tc><w:tc>" +
      para("o2") + "</w:tc></w:tr></w:tbl>"));
  ASSERT_TRUE(doc.has_value());
  // The text box is present in both Choice and Fallback but is written once, ahead of the
  // paragraph around it because it is finished first. The inner table precedes the outer one for
  // the same reason, and i1 is not repeated in the cell of o1.
  EXPECT_EQ(doc->markdown, "boxed\n\nouter text\n\n| i1 |\n| --- |\n\n| o1 | o2 |\n| --- | --- |");
  EXPECT_EQ((*doc->structure)["table_count"], 2);
}

TEST(DocxBody, PicturesAndBindings) {
  PackageBuilder b;
  b.add("word/_rels/document.xml.rels", kRels)
      .add("word/media/image1.png", "one")
      .add("word/media/image2.png", "two")
      .add("word/media/image3.png", "three");
  auto doc = parse(
      body(para("Intro") + "<w:p>" + picture("rId5", " descr=\"a &amp; b\"") +
           "</w:p><w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r>" +
           picture("rId6", " title=\"T\"") + picture("rId9") + "</w:p></w:tc></w:tr></w:tbl>"),
      "Spec.docx", b);
  ASSERT_TRUE(doc.has_value());
  // The alternative text comes from descr with its entity decoded, or from title when there is no
  // descr. rId9 has no relationship and leaves no trace.
  EXPECT_EQ(doc->markdown, "Intro\n\n![a & b](image2.png)\n\n| cell ![T](image1.png) |\n| --- |");
  EXPECT_EQ(doc->warnings, std::vector<std::string>{"UNLINKED_MEDIA_EXTRACTED:1:word"});
  EXPECT_EQ(
      compact_json(*doc->assets[1].source_location),
      R"({"binding":"in_body_paragraph","paragraph_index":2,"rel_id":"rId5","zip_entry":"word/media/image2.png"})");
  // A picture in a cell carries the number of the last body paragraph, here 2, because cell
  // paragraphs do not advance the count.
  EXPECT_EQ(
      compact_json(*doc->assets[0].source_location),
      R"({"binding":"in_body_table_cell","paragraph_index":2,"rel_id":"rId6","zip_entry":"word/media/image1.png"})");
  // No picture refers to image3, so it is kept as an asset and accounts for the single warning
  // above.
  EXPECT_EQ((*doc->assets[2].source_location)["binding"], "unlinked_container_media");
  EXPECT_EQ((*doc->source_location)[1],
            (Json{{"asset", "image2.png"}, {"kind", "image"}, {"paragraph_index", 2}}));
  EXPECT_EQ((*doc->structure)["asset_count"], 3);
}

TEST(DocxBody, ImageOnlyAndEmptyDocuments) {
  PackageBuilder b;
  b.add("word/_rels/document.xml.rels", kRels)
      .add("word/media/image1.png", "one")
      .add("word/media/image2.png", "two");
  auto doc = parse(body("<w:p>" + picture("rId5") + "</w:p><w:p>" + picture("rId6") + "</w:p>"),
                   "scan.docx", b);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->markdown, "<!-- pending OCR: embedded image-only document -->");
  EXPECT_TRUE(doc->pending_ocr);
  EXPECT_EQ((*doc->structure)["image_only"], true);
  EXPECT_EQ((*doc->assets[0].source_location)["binding"], "in_body_paragraph");
  // The placeholder replaces only the Markdown; both pictures keep their locations.
  EXPECT_EQ(doc->source_location->size(), 2u);
  EXPECT_TRUE(doc->warnings.empty());

  auto empty = parse(body(""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->markdown, "");
  EXPECT_FALSE(empty->pending_ocr);
  EXPECT_EQ((*empty->structure)["image_only"], false);

  // These two bytes are not valid UTF-8, so no relationship can be read. The parse goes on without
  // targets, rId6 finds no image, and the file is reported as unlinked instead of the package
  // being refused.
  PackageBuilder unreadable_rels;
  unreadable_rels.add("word/_rels/document.xml.rels", "\xFF\xFE").add("word/media/image1.png", "1");
  auto unlinked =
      parse(body(para("text") + "<w:p>" + picture("rId6") + "</w:p>"), "a.docx", unreadable_rels);
  ASSERT_TRUE(unlinked.has_value());
  EXPECT_EQ(unlinked->warnings, std::vector<std::string>{"UNLINKED_MEDIA_EXTRACTED:1:word"});
}

TEST(DocxParser, Rejections) {
  const std::string pdf = "%PDF-1.7\n1 0 obj\n";
  auto not_zip = parse_docx("fake.docx", as_bytes(pdf));
  ASSERT_FALSE(not_zip.has_value());
  EXPECT_TRUE(fmt_parse_rejection(not_zip.error())
                  .starts_with("archive error for docx: failed to read ZIP archive: "));
  EXPECT_FALSE(parse_docx("empty.docx", {}).has_value());

  // Other parts, even media, do not make up for a missing document part.
  PackageBuilder no_document;
  no_document.add("word/styles.xml", "<w:styles/>").add("word/media/a.png", "a");
  const std::string bytes = no_document.build();
  auto missing = parse_docx("a.docx", as_bytes(bytes));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(fmt_parse_rejection(missing.error()),
            "corrupt or invalid docx document: missing word/document.xml in archive");

  // The paragraph closes while its run is still open. Mismatched tags are corrupt XML, unlike
  // input that simply ends early.
  auto mismatch = parse(body("<w:p><w:r><w:t>x</w:t></w:p>"));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, ParseRejectionKind::Corrupt);
  EXPECT_TRUE(mismatch.error().detail.starts_with("XML parsing error: "))
      << mismatch.error().detail;

  // Truncated XML is accepted: the finished paragraph is kept and the one still open is lost.
  auto cut = parse("<w:document><w:body>" + para("kept") + "<w:p><w:r><w:t>open");
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->markdown, "kept");

  // A lone 0xE9 byte is not valid UTF-8. The kind is Archive, not Corrupt, because the text is
  // refused on being read from the package, before any XML is parsed.
  auto latin1 = parse(body(para("caf\xE9")));
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().kind, ParseRejectionKind::Archive);

  for (int entries : {1000, 1001}) {
    PackageBuilder many;
    // Starts at 1 because parse adds word/document.xml itself, which brings the total to exactly
    // 1000, the last accepted size, or 1001.
    for (int i = 1; i < entries; ++i) many.add("customXml/item" + std::to_string(i), "", false);
    auto r = parse(body(para("x")), "m.docx", many);
    EXPECT_EQ(r.has_value(), entries == 1000);
  }
}

// One location per paragraph: a body of more paragraphs than the structure limit is refused
// (stored uncompressed here, as a deflated one would trip the ratio limit first).
TEST(DocxParser, StructureLimit) {
  auto paragraphs = [](std::size_t n) {
    std::string inner;
    inner.reserve(n * 32);
    for (std::size_t i = 0; i < n; ++i) inner += "<w:p><w:r><w:t>a</w:t></w:r></w:p>";
    return body(inner);
  };
  PackageBuilder over;
  // One paragraph over the limit, 262145 in all, so the test sits right at the boundary.
  over.add("word/document.xml", paragraphs(kMaxStructureEntries + 1), false);
  const std::string bytes = over.build();
  // Calls the parser directly because the parse helper would add the document part without the
  // flag that stores it uncompressed.
  auto r = parse_docx("many.docx", as_bytes(bytes));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt_parse_rejection(r.error()),
            "resource limit exceeded for docx: document structure has more than 262144 outline "
            "and location entries");
}

}  // namespace
}  // namespace lorvex::parser::docx
