// The PDF document parser over small hand-written files and the generated fixtures.
#include "infra/parser/pdf/pdf_parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "infra/parser/pdf/pdf_content_text.h"
#include "infra/parser/pdf/pdf_objects.h"
#include "infra/parser/pdf/pdf_page_text.h"
#include "infra/testing/generated_pdf_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::parser::pdf {
namespace {

std::string fixture(const char* name) {
  return testing::read_file(testing::source_dir() / "testdata/pdf" / name);
}

ParseResult parse(const std::string& name, const std::string& bytes) {
  return parse_pdf(name, as_bytes(bytes));
}

// A file of the given objects with a header and an end marker; no cross-reference is needed.
std::string file_of(const std::string& objects) {
  return "%PDF-1.4\n" + objects + "\ntrailer << >>\n%%EOF\n";
}

std::string text_page(const std::string& content) {
  return file_of(
      "1 0 obj << /Type /Page /Contents 2 0 R >> endobj\n2 0 obj << /Length 1 >>\nstream\n" +
      content + "\nendstream\nendobj");
}

TEST(PdfParserInput, HeaderAndEndMarker) {
  struct Case {
    std::string bytes;
    std::optional<std::string> detail;  // nothing: accepted
  };
  const std::string body = "%PDF-1.4\n1 0 obj << >> endobj\n";
  const Case cases[] = {
      {"%PDF", "file does not start with %PDF- header"},
      {"hello world, not a pdf file at all", "file does not start with %PDF- header"},
      {"%PDF-1.4\n%%EOF", "truncated PDF or missing EOF marker"},
      {body + "%%EOF\r\n", std::nullopt},
      {body + "%%EOF \t\f", std::nullopt},
      {body + std::string("%%EOF\0", 6), "truncated PDF or missing EOF marker"},
      {body + "trailing", "truncated PDF or missing EOF marker"},
      // The header may follow comment lines within the first 1024 bytes, not later.
      {"% a comment line before the header\n" + body + "%%EOF\n", std::nullopt},
      {std::string(1019, '%') + body + "%%EOF\n", std::nullopt},
      {std::string(1020, '%') + body + "%%EOF\n", "file does not start with %PDF- header"},
  };
  for (const Case& c : cases) {
    auto r = parse("a.pdf", c.bytes);
    if (!c.detail) {
      EXPECT_TRUE(r) << c.bytes;
      continue;
    }
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().kind, ParseRejectionKind::Corrupt);
    EXPECT_EQ(r.error().format, "pdf");
    EXPECT_EQ(r.error().detail, *c.detail);
  }
}

TEST(PdfParser, TwoTextPagesBecomePageSections) {
  auto r = parse("reports/q3.final.pdf", fixture("text_two_pages.pdf"));
  ASSERT_TRUE(r) << fmt_parse_rejection(r.error());
  EXPECT_EQ(r->title, "Quarterly Report");
  EXPECT_EQ(r->markdown,
            "## Page 1\n\nHello World\nSecond line of page one\n\n"
            "## Page 2\n\nPage two has text too\nand a closing line\n\n");
  EXPECT_FALSE(r->pending_ocr);
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_EQ(*r->outline, Json::parse(R"([{"level":2,"page":1,"title":"Page 1"},
                                        {"level":2,"page":2,"title":"Page 2"}])"));
  EXPECT_EQ(r->source_location->at(0).at("text_snippet"), "Hello World\nSecond line of page one");
  EXPECT_EQ(r->structure->at("format"), "pdf");
  EXPECT_EQ(r->structure->at("page_count"), 2);
  EXPECT_EQ(r->structure->at("has_text"), true);
  EXPECT_EQ(r->structure->at("asset_count"), 0);
}

TEST(PdfParser, TitleFallsBackToTheFileStem) {
  auto r = parse("dir/Annual.Report.pdf", text_page("BT (Hello there) Tj ET"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "Annual.Report");
  // Bookmarks later in the file win over the document information.
  auto later = parse("x.pdf", file_of("1 0 obj << /Title (Info Title) >> endobj\n"
                                      "2 0 obj << /Title (Bookmark) >> endobj\n"
                                      "3 0 obj << /Title (   ) >> endobj"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->title, "Bookmark");
  // UTF-16BE titles (byte order mark FE FF, here written with octal escapes) are decoded, a
  // surrogate pair included; a UTF-8 byte order mark is dropped.
  auto utf16 = parse("x.pdf", file_of("1 0 obj << /Title (\\376\\377\\116\\055\\145\\207"
                                      "\\330\\074\\337\\211) >> endobj"));
  ASSERT_TRUE(utf16);
  EXPECT_EQ(utf16->title, "\u4E2D\u6587\U0001F389");
  auto bom = parse("x.pdf", file_of("1 0 obj << /Title (\xEF\xBB\xBFPlain) >> endobj"));
  ASSERT_TRUE(bom);
  EXPECT_EQ(bom->title, "Plain");
}

TEST(PdfParser, MeasurementBookmarksNeverBecomeTheTitle) {
  struct Case {
    const char* last_bookmark;
    const char* title;
  };
  const Case cases[] = {
      {"0.77s", "Slides"}, {"2.2s", "Slides"}, {" 0.93 s ", "Slides"},
      {"150ms", "Slides"}, {"12", "Slides"},   {"Step 2.2s", "Step 2.2s"},
      {"2.2.1", "2.2.1"},  {"s", "s"},         {".5s", ".5s"},
      {"3.x", "3.x"},
  };
  for (const Case& c : cases) {
    auto r = parse("x.pdf", file_of(std::string("1 0 obj << /Title (Slides) >> endobj\n"
                                                "2 0 obj << /Title (") +
                                    c.last_bookmark + ") >> endobj"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->title, c.title) << c.last_bookmark;
  }
}

// A file MuPDF reads is titled by its information dictionary alone: its bookmarks ("Figure 1")
// and the information of a figure's embedded file name parts of it, not the document; without
// an information title the file's stem names it.
TEST(PdfParser, ReadableFilesAreTitledByTheirInformationOnly) {
  struct Case {
    const char* name;
    const char* info;  // the information dictionary, or nullptr
    const char* title;
  };
  const Case cases[] = {
      {"an information title and later bookmarks", "<< /Title (Tide Tables) >>", "Tide Tables"},
      {"no information title", "<< /Producer (pdfTeX) >>", "tides"},
      {"no information dictionary", nullptr, "tides"},
      {"a measurement for an information title", "<< /Title (0.77s) >>", "tides"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R /Outlines 6 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R "
        ">> >> /Contents 4 0 R >>",
        pdf_stream_object("", "BT /F1 12 Tf 72 700 Td (High water at noon) Tj ET"),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Type /Outlines /First 7 0 R /Last 8 0 R /Count 2 >>",
        "<< /Title (Figure 1) /Parent 6 0 R /Next 8 0 R /Dest [3 0 R /Fit] >>",
        "<< /Title (2.2s) /Parent 6 0 R /Prev 7 0 R /Dest [3 0 R /Fit] >>",
        "<< /Title (R Graphics Output) /Producer (R) >>",
    };
    if (c.info != nullptr) objects.push_back(c.info);
    std::string file = pdf_file_of_objects(objects);
    if (c.info != nullptr) {
      const std::string root = "/Root 1 0 R";
      file.replace(file.find(root), root.size(),
                   root + " /Info " + std::to_string(objects.size()) + " 0 R");
    }
    auto r = parse("reports/tides.pdf", file);
    ASSERT_TRUE(r) << fmt_parse_rejection(r.error());
    EXPECT_EQ(r->markdown, "## Page 1\n\nHigh water at noon\n\n");
    EXPECT_EQ(r->title, c.title);
  }
}

TEST(PdfParser, BrokenCrossReferenceStillGivesText) {
  auto r = parse("broken.pdf", fixture("broken_xref.pdf"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->markdown, "## Page 1\n\nObjects intact\n\n## Page 2\n\nbut the offsets lie\n\n");
}

TEST(PdfParser, CjkTextThroughToUnicodeMaps) {
  auto r = parse("cjk.pdf", fixture("cjk_gb1.pdf"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->markdown, "## Page 1\n\n中文文本测试\n\n");
  EXPECT_FALSE(r->pending_ocr);
}

TEST(PdfParser, ScannedJpegPagesWaitForOcr) {
  auto r = parse("scan.pdf", fixture("scanned_jpeg.pdf"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->pending_ocr);
  ASSERT_EQ(r->assets.size(), 2u);
  EXPECT_EQ(r->assets[0].name, "pdf_image_1.jpg");
  EXPECT_EQ(r->assets[0].mime, "image/jpeg");
  EXPECT_EQ(r->assets[1].name, "pdf_image_2.jpg");
  EXPECT_EQ(r->assets[0].bytes.at(0), 0xFF);
  EXPECT_EQ(r->assets[0].source_location->at("binding"), "unlinked_xobject_media");
  EXPECT_EQ(r->warnings,
            (std::vector<std::string>{"PDF_UNLINKED_IMAGES:2", "PDF_SCANNED_NO_TEXT"}));
  EXPECT_EQ(r->markdown,
            "<!-- Scanned PDF document pending OCR -->\n\n![pdf_image_1.jpg](pdf_image_1.jpg)\n\n"
            "![pdf_image_2.jpg](pdf_image_2.jpg)\n\n");
  EXPECT_EQ(*r->source_location, Json::parse(R"([{"page":1,"status":"pending_ocr"},
                                                {"page":2,"status":"pending_ocr"}])"));
  EXPECT_EQ(*r->outline, Json::array());
  EXPECT_EQ(r->structure->at("has_text"), false);
}

TEST(PdfParser, NoTextNoImages) {
  auto r = parse("empty.pdf", file_of("1 0 obj << /Type /Catalog >> endobj"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->markdown, "<!-- Scanned PDF document pending OCR -->");
  EXPECT_EQ(r->warnings, std::vector<std::string>{"PDF_SCANNED_NO_TEXT"});
  EXPECT_EQ(r->structure->at("page_count"), 1);  // at least one page
}

// A scanned file has a location per page: a file of more page objects than the structure limit
// (about 30 bytes each) is refused before any location is built.
TEST(PdfParser, PageCountOverTheStructureLimit) {
  std::string objects;
  for (std::size_t i = 1; i <= kMaxStructureEntries + 1; ++i) {
    objects += std::to_string(i) + " 0 obj<</Type/Page>>endobj\n";
  }
  auto r = parse("pages.pdf", file_of(objects));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt_parse_rejection(r.error()),
            "resource limit exceeded for pdf: document structure has more than 262144 outline "
            "and location entries");
}

TEST(PdfParser, UnmappedOrGarbledTextMakesTheFileScanned) {
  const std::string unmapped = file_of(
      "1 0 obj << /Type /Page /Resources << /Font << /F1 2 0 R >> >> /Contents 3 0 R >> endobj\n"
      "2 0 obj << /Subtype /Type0 /Encoding /Identity-H >> endobj\n"
      "3 0 obj << >>\nstream\nBT /F1 12 Tf (Readable looking words) Tj ET\nendstream\nendobj");
  auto r = parse("u.pdf", unmapped);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->pending_ocr);
  EXPECT_EQ(r->structure->at("has_text"), true);

  auto garbled = parse("g.pdf", text_page("BT (abcdefghij\x01\x02) Tj ET"));
  ASSERT_TRUE(garbled);
  EXPECT_TRUE(garbled->pending_ocr);
}

TEST(PdfParser, EncryptedFileIsNotReadAsText) {
  // The streams stay enciphered: nothing readable comes out, so the file waits for OCR. (qpdf
  // ends these streams without a line break before "endstream", so none is even matched.)
  auto r = parse("locked.pdf", fixture("encrypted_password.pdf"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->pending_ocr);
  EXPECT_EQ(r->warnings, std::vector<std::string>{"PDF_SCANNED_NO_TEXT"});
  EXPECT_EQ(r->structure->at("page_count"), 2);

  // Enciphered Flate data that is matched fails to inflate: a corrupt-document rejection.
  auto corrupt = parse("c.pdf", file_of("1 0 obj << /Filter /FlateDecode >>\nstream\n"
                                        "\x26\x15\x1d\x8b\xa1\x2c\nendstream\nendobj"));
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind, ParseRejectionKind::Corrupt);
  EXPECT_TRUE(
      corrupt.error().detail.starts_with("failed to decompress FlateDecode stream in object 1"));
}

TEST(PdfParser, RealDocumentFromDebian) {
  auto r = parse("shared-mime-info-spec.pdf", fixture("real_shared_mime_info.pdf"));
  ASSERT_TRUE(r) << fmt_parse_rejection(r.error());
  EXPECT_GT(r->structure->at("object_count").get<int>(), 10);
}

// A long document whose pages are read by several readers at once gives exactly what one reader
// gives; a page that meets a limit is met the same way (the shared reading starts over alone).
TEST(PdfParser, PagesReadSideBySideGiveWhatOneReaderGives) {
  std::vector<std::string> contents;
  for (int i = 1; i <= 300; ++i) {
    contents.push_back(i % 17 == 0 ? std::string()
                                   : "BT /F1 12 Tf 72 700 Td (Sheet " + std::to_string(i) +
                                         " of the long document) Tj 0 -14 Td (second line) Tj ET");
  }
  std::vector<std::string> heavy = contents;
  heavy[199] = "BT /F1 12 Tf 72 700 Td (busy) Tj ET " + repeated_text("0 0 m 1 1 l ", 4000);
  struct Case {
    const char* name;
    const std::vector<std::string>* pages;
    std::uint64_t page_operators;
    bool parses;
  };
  const Case cases[] = {
      {"plain pages, some blank", &contents, PdfReadLimits{}.page_operators, true},
      {"page 200 passes the operator limit", &heavy, 2000, false},
      {"the same pages within the limit", &heavy, PdfReadLimits{}.page_operators, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = page_tree_pdf(*c.pages);
    PdfReadLimits limits;
    limits.page_operators = c.page_operators;
    limits.page_readers = 1;
    const ParseResult alone = parse_pdf("long.pdf", as_bytes(file), limits);
    ASSERT_EQ(alone.has_value(), c.parses);
    if (alone) {
      EXPECT_TRUE(alone->markdown.starts_with("## Page 1\n\nSheet 1 of the long document"));
      EXPECT_EQ(alone->markdown.find("## Page 17\n"), std::string::npos);
    }
    for (std::size_t readers : {std::size_t{0}, std::size_t{2}, std::size_t{5}}) {
      limits.page_readers = readers;
      EXPECT_EQ(first_difference(parse_pdf("long.pdf", as_bytes(file), limits), alone), "")
          << readers << " readers";
    }
  }
}

TEST(PdfParser, ImageNumberingAndPagesSoFar) {
  const std::string png_sig = "\x89PNG\r\n\x1a\n0000";
  auto r = parse("i.pdf", file_of("1 0 obj << /Subtype /Image >>\nstream\n" + png_sig +
                                  "\nendstream\nendobj\n"
                                  "2 0 obj << /Type /Page >> endobj\n"
                                  "3 0 obj << /Type /Page >> endobj\n"
                                  "4 0 obj << /Subtype /Image >>\nstream\nraw\nendstream\nendobj"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->assets.size(), 2u);
  EXPECT_EQ(r->assets[0].name, "pdf_image_1.png");
  EXPECT_EQ(r->assets[0].source_location->at("page"), 1);
  EXPECT_EQ(r->assets[1].name, "pdf_image_2.bin");
  EXPECT_EQ(r->assets[1].mime, "application/octet-stream");
  EXPECT_EQ(r->assets[1].source_location->at("page"), 2);
  EXPECT_EQ(r->assets[1].source_location->at("object"), 4);
}

// Comment lines before the header (a licence note) move every offset of the cross-reference:
// the text is still read.
TEST(PdfParser, CommentLinesBeforeTheHeader) {
  const std::string file =
      "% licence note\n% second line\n" +
      single_page_pdf("BT /F1 12 Tf 72 700 Td (Text after a licence note) Tj ET", 1);
  auto r = parse("noted.pdf", file);
  ASSERT_TRUE(r) << fmt_parse_rejection(r.error());
  EXPECT_EQ(r->markdown, "## Page 1\n\nText after a licence note\n\n");
}

// A file whose text MuPDF reads keeps it whatever its pictures are: an image that unfolds past
// the stream limit, one that does not inflate, and those past the document's budget are left out
// of the assets (and counted), the others kept.
TEST(PdfParser, OversizedOrBrokenImagesCostOnlyThemselves) {
  const std::string png = "\x89PNG\r\n\x1a\n0000";
  auto image = [](const std::string& filter, const std::string& data) {
    return pdf_stream_object(" /Type /XObject /Subtype /Image /Width 1 /Height 1" + filter, data);
  };
  const std::string huge = deflate_bytes(std::string(kMaxStreamBytes + 1, '\0'));
  const std::string seven_mib = deflate_bytes(std::string(7u << 20, '\0'));
  struct Case {
    const char* name;
    std::vector<std::string> images;
    std::size_t kept;
    std::uint64_t left_out;
  };
  const Case cases[] = {
      {"one small picture", {image("", png)}, 1, 0},
      {"a picture past the stream limit",
       {image(" /Filter /FlateDecode", huge), image("", png)},
       1,
       1},
      {"a picture that does not inflate",
       {image(" /Filter /FlateDecode", "\x26\x15\x1d\x8b\xa1\x2c"), image("", png)},
       1,
       1},
      // 7 MiB each: the fifth passes the document's 32 MiB, the sixth is not even decoded.
      {"pictures past the document budget",
       std::vector<std::string>(6, image(" /Filter /FlateDecode", seven_mib)), 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R "
        ">> >> /Contents 4 0 R >>",
        pdf_stream_object("", "BT /F1 12 Tf 72 700 Td (Words beside the pictures) Tj ET"),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    objects.insert(objects.end(), c.images.begin(), c.images.end());
    auto r = parse("pictures.pdf", pdf_file_of_objects(objects));
    ASSERT_TRUE(r) << fmt_parse_rejection(r.error());
    EXPECT_EQ(r->markdown, "## Page 1\n\nWords beside the pictures\n\n");
    EXPECT_FALSE(r->pending_ocr);
    EXPECT_EQ(r->assets.size(), c.kept);
    EXPECT_EQ(r->structure->at("images_left_out"), c.left_out);
  }
}

TEST(PdfContentText, Operators) {
  struct Case {
    std::string content;
    std::string text;
  };
  const Case cases[] = {
      {"BT /F1 12 Tf (Hello) Tj 0 -14 Td (World) Tj ET", "Hello\nWorld"},
      {"BT (Hello) Tj 0 0 Td (World) Tj ET", "HelloWorld"},
      {"BT (Hello) Tj 0 0.005 Td (World) Tj ET", "HelloWorld"},
      {"BT [(Hel) -300 (lo)] TJ ET", "Hel lo"},
      {"BT [(Hel) -200 (lo)] TJ ET", "Hello"},
      {"(Hidden) Tj BT (Shown) Tj ET", "Shown"},
      {"BT 1 0 0 1 72 700 Tm (a) Tj 1 0 0 1 72 680 Tm (b) Tj 1 0 0 1 90 680 Tm (c) Tj ET", "a\nbc"},
      {"BT (one) Tj T* (two) ' (three) Tj ET", "one\ntwo\nthree"},
      {"BT <48656C6C6F> Tj <4G> Tj (a\\(b\\)) Tj ET", "Helloa(b)"},
      {"BT (unterminated", "unterminated"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(extract_content_text(c.content, nullptr).text, c.text) << c.content;
}

TEST(PdfContentText, FontSelectionFollowsSaveAndRestore) {
  auto map = std::make_shared<ToUnicodeMap>();
  map->entries['a'] = "X";
  PdfFontMap fonts;
  fonts.emplace("F1", PdfFontDecoder::mapped(map));
  fonts.emplace("F2", PdfFontDecoder::unmapped(1));
  auto t = extract_content_text("BT /F1 9 Tf (a) Tj q /Nope 9 Tf (a) Tj Q (a) Tj ET", &fonts);
  EXPECT_EQ(t.text, "XaX");
  EXPECT_FALSE(t.unmapped);
  EXPECT_TRUE(extract_content_text("BT /F2 9 Tf (a) Tj ET", &fonts).unmapped);
}

TEST(PdfContentText, LongRunsStayLinear) {
  // Long digit, white-space and string runs in one stream: each is consumed once.
  std::string content = "BT " + std::string(1'000'000, '9') + " " + std::string(1'000'000, ' ') +
                        "(" + std::string(1'000'000, 'x') + ") Tj " + std::string(500'000, '[') +
                        " -300 " + std::string(500'000, 'q') + " ET";
  auto t = extract_content_text(content, nullptr);
  EXPECT_EQ(t.text, std::string(1'000'000, 'x') + " ");
}

}  // namespace
}  // namespace lorvex::parser::pdf
