// Opening PDFs for rendering, font resolution and page rendering, over the generated fixtures.
#include <gtest/gtest.h>
#include <png.h>

#include <string>

#include "infra/parser/pdf_render/pdf_font_resolver.h"
#include "infra/parser/pdf_render/pdf_page_document.h"
#include "infra/testing/generated_pdf_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::parser::pdf_render {
namespace {

// These tests open PDFs from fixture files or from text built in place, render pages and decode
// the PNG again, so that assertions rest on real pixels as well as on reported sizes. Document
// errors are compared by kind, and by page number where a page was asked for. The font tests also
// drive the resolver directly with small candidate tables, reading its shared cache and
// missing-font flag to see what a query cost and whether it found a font. The limit tests tighten
// the memory and operator budgets and expect the failure at rendering, after a successful open.
std::vector<std::uint8_t> fixture(const char* name) {
  std::string s = testing::read_file(testing::source_dir() / "testdata/pdf" / name);
  return {s.begin(), s.end()};
}

struct Png {
  std::uint32_t width = 0, height = 0;
  int color_type = -1;
  std::vector<std::uint8_t> rgb;
  // Gives the red byte of a pixel, which is enough for black and white checks. Rows are packed
  // without padding at three bytes a pixel: in a 400-pixel-wide image, x 2 and y 1 give (1 * 400 +
  // 2) * 3 = 1206. The point must lie inside a decoded image, as there is no range check.
  std::uint8_t at(std::uint32_t x, std::uint32_t y) const { return rgb[(y * width + x) * 3]; }
};

// Uses libpng's simplified two-step read: the first call parses the header, the second decodes the
// pixels. If the header cannot be read, the result keeps width 0, colour type -1 and no pixels,
// which the callers' size checks turn into a test failure.
Png read_png(const std::vector<std::uint8_t>& bytes) {
  Png out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  out.width = image.width;
  out.height = image.height;
  // The colour type is taken from the file itself, because the decode below converts to RGB
  // whatever was stored. It sits at offset 25: signature 8, chunk length 4, chunk type 4, width 4,
  // height 4 and bit depth 1.
  out.color_type = bytes[25];
  // The format must be set before the buffer is sized, since PNG_IMAGE_SIZE derives the bytes per
  // pixel from it: 2048 by 1582 pixels take 9,719,808 bytes.
  image.format = PNG_FORMAT_RGB;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr);
  return out;
}

// If the file opens against expectation, RenderFailed is returned as a kind no caller expects
// here, so the caller's comparison fails too and error() is not called on a result that holds a
// document.
PdfPageError::Kind open_error(const char* name) {
  auto doc = open_pdf_pages(fixture(name));
  EXPECT_FALSE(doc) << name;
  return doc ? PdfPageError::Kind::RenderFailed : doc.error().kind;
}

TEST(PdfOpen, PasswordAndInvalidFilesAreToldApart) {
  EXPECT_EQ(open_pdf_pages({}).error().kind, PdfPageError::Kind::Invalid);
  std::string junk = "this is not a PDF file";
  EXPECT_EQ(open_pdf_pages({junk.begin(), junk.end()}).error().kind, PdfPageError::Kind::Invalid);
  EXPECT_EQ(open_error("no_pages.pdf"), PdfPageError::Kind::Invalid);
  EXPECT_EQ(open_error("encrypted_password.pdf"), PdfPageError::Kind::PasswordProtected);
  auto empty_user = open_pdf_pages(fixture("encrypted_empty_user.pdf"));
  ASSERT_TRUE(empty_user);
  EXPECT_EQ(empty_user->page_count(), 2u);
  EXPECT_EQ(pdf_page_error_code(PdfPageError::Kind::PasswordProtected), "pdf_password_protected");
  EXPECT_EQ(pdf_page_error_code(PdfPageError::Kind::RenderFailed), "pdf_render_failed");
}

TEST(PdfOpen, PageCountsIncludingARepairedCrossReference) {
  EXPECT_EQ(open_pdf_pages(fixture("text_three_pages.pdf"))->page_count(), 3u);
  EXPECT_EQ(open_pdf_pages(fixture("broken_xref.pdf"))->page_count(), 2u);
  EXPECT_EQ(open_pdf_pages(fixture("real_shared_mime_info.pdf"))->page_count(), 17u);
}

TEST(PdfRender, PixelSizesFollowTheBoxesAndRotation) {
  auto doc = open_pdf_pages(fixture("render_sizes.pdf"));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->page_count(), 5u);
  struct Case {
    std::uint32_t page;
    std::uint32_t width, height;
  };
  // Page 1 shows that the fraction of a pixel is dropped: 612 * 2048 / 792 is 1582.5 and gives
  // 1582. Page 4 stays far below 2048 because enlargement ends at four times, so 400 pixels come
  // from about 100 points.
  for (const Case& c :
       {Case{1, 2048, 1582}, Case{3, 1448, 2048}, Case{4, 400, 400}, Case{5, 1448, 2048}}) {
    auto r = render_pdf_page_png(*doc, c.page);
    ASSERT_TRUE(r) << c.page;
    EXPECT_EQ(r->width, c.width) << c.page;
    EXPECT_EQ(r->height, c.height) << c.page;
    Png png = read_png(r->png);
    EXPECT_EQ(png.width, c.width);
    EXPECT_EQ(png.color_type, 2);  // RGB
    EXPECT_EQ(r->media_type, "image/png");
  }
  // Page 2 is absent from the table above because its size cannot be rendered. The whole error is
  // compared, so the page number must come back with the kind.
  EXPECT_EQ(render_pdf_page_png(*doc, 2).error(),
            (PdfPageError{PdfPageError::Kind::PageUnsupported, 2}));
  // Zero is out of range because numbering starts at 1, and 6 is the first number past the five
  // pages.
  EXPECT_EQ(render_pdf_page_png(*doc, 0).error().kind, PdfPageError::Kind::PageOutOfRange);
  EXPECT_EQ(render_pdf_page_png(*doc, 6).error(),
            (PdfPageError{PdfPageError::Kind::PageOutOfRange, 6}));
}

TEST(PdfRender, GeometryRules) {
  auto letter = pdf_page_geometry({0, 0, 612, 792}, {0, 0, 612, 792}, 90);
  ASSERT_TRUE(letter);
  EXPECT_EQ(letter->width, 2048u);
  EXPECT_EQ(letter->height, 1582u);
  // Scaling the long side to 2048 multiplies by about 0.68, which leaves the one-point side under
  // a pixel.
  EXPECT_FALSE(pdf_page_geometry({0, 0, 3000, 1}, {0, 0, 3000, 1}, 0));
  // 1e39 is finite as a double but beyond the largest float, about 3.4e38, and the geometry is
  // held in floats.
  EXPECT_FALSE(pdf_page_geometry({0, 0, 1e39, 100}, {0, 0, 1e39, 100}, 0));
  // The crop box lies wholly outside the media box. The expected width is neither the 1582 of the
  // media box nor the 800 of a 200-point square enlarged four times, but that of an A4 page:
  // 595.28 * 2048 / 841.89 is about 1448.
  auto a4 = pdf_page_geometry({0, 0, 612, 792}, {700, 800, 900, 1000}, 0);
  ASSERT_TRUE(a4);
  EXPECT_EQ(a4->width, 1448u);
}

TEST(PdfRender, TextIsDrawnOnWhite) {
  auto doc = open_pdf_pages(fixture("text_two_pages.pdf"));
  ASSERT_TRUE(doc);
  auto r = render_pdf_page_png(*doc, 1);
  ASSERT_TRUE(r);
  Png png = read_png(r->png);
  std::size_t dark = 0;
  // Steps over whole pixels and tests only red, so each dark pixel counts once.
  for (std::size_t i = 0; i < png.rgb.size(); i += 3) dark += png.rgb[i] < 128;
  EXPECT_GT(dark, 100u);         // the text is there
  EXPECT_EQ(png.at(0, 0), 255);  // and the page is white
  auto sizes = open_pdf_pages(fixture("render_sizes.pdf"));
  auto blank = render_pdf_page_png(*sizes, 4);
  Png white = read_png(blank->png);
  EXPECT_TRUE(std::all_of(white.rgb.begin(), white.rgb.end(), [](auto v) { return v == 255; }));
}

TEST(PdfRender, AnnotationAppearanceStatesAndHiddenFlag) {
  auto doc = open_pdf_pages(fixture("annotations.pdf"));
  ASSERT_TRUE(doc);
  // The annotation covers page points 100..300 of a 400-point page: pixels 512..1536.
  auto centre = [&](std::uint32_t page) {
    auto r = render_pdf_page_png(*doc, page);
    // ASSERT_TRUE cannot be used here, because it expands to a bare return and this lambda returns
    // a value.
    EXPECT_TRUE(r);
    // The scale is 2048 / 400 = 5.12, so pixel 1024 is point 200, the middle of the annotation on
    // both axes.
    return read_png(r->png).at(1024, 1024);
  };
  EXPECT_EQ(centre(1), 0);    // "AS" names the black state
  EXPECT_EQ(centre(2), 255);  // no "AS": the white "Off" state
  EXPECT_EQ(centre(3), 255);  // hidden
}

// A table whose candidates point at the system's Chinese fonts or at missing files.
const std::string kSans = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
const std::string kSerif = "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc";
// The missing first path forces the search on to the second candidate, whose face index 2 the
// resolver test expects back. kSerif has to be defined above, since these objects are initialised
// in the order they are written.
const FontCandidate kOnlySecond[] = {{"/nonexistent/msyh.ttc", 0}, {kSerif, 2}};
const FontCandidate kNone[] = {{"/nonexistent/msyh.ttc", 0}, {"/nonexistent/simsun.ttc", 0}};
const CjkFallbackRow kOnlySecondRows[] = {{CharacterCollection::AdobeGB1, kOnlySecond}};
const CjkFallbackRow kNoneRows[] = {{CharacterCollection::AdobeGB1, kNone}};

TEST(PdfFontResolution, ResolverAnswers) {
  auto cache = std::make_shared<PdfFontCache>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The cache and flag are shared with the resolver, so the test can watch both from outside
  // between queries.
  PdfFontResolver resolver(kOnlySecondRows, cache, flag);

  PdfFontQuery standard;
  standard.form = PdfFontQuery::Form::Standard;
  standard.standard_name = "Times-Bold";
  auto a = resolver.resolve_pdf_font(standard);
  EXPECT_EQ(a.standard_font, "Times-Bold");
  // A standard font is answered by name, without touching a font file.
  EXPECT_EQ(cache->read_count(), 0u);

  PdfFontQuery gb;
  gb.collection = PdfCollection{CharacterCollection::AdobeGB1, {}, {}};
  auto b = resolver.resolve_pdf_font(gb);
  ASSERT_TRUE(b.file);
  EXPECT_EQ(b.face_index, 2u);
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(cache->read_count(), 2u);  // the missing first file is remembered as a failure
  auto again = resolver.resolve_pdf_font(gb);
  EXPECT_EQ(again.file, b.file);  // the same bytes, not read again
  EXPECT_EQ(cache->read_count(), 2u);

  PdfFontQuery identity;
  // An Identity collection does not count as a missing Chinese, Japanese or Korean font: the
  // answer follows the style, here fixed pitch, and the flag stays down.
  identity.collection = collection_from_names("Adobe", "Identity");
  identity.fixed_pitch = true;
  EXPECT_EQ(resolver.resolve_pdf_font(identity).standard_font, "Courier");
  EXPECT_FALSE(flag->load());

  PdfFontQuery japan;
  // The table has a row for AdobeGB1 only, so this query falls back to a standard font in the
  // requested style and raises the flag.
  japan.collection = collection_from_names("Adobe", "Japan1");
  japan.serif = true;
  japan.bold = true;
  EXPECT_EQ(resolver.resolve_pdf_font(japan).standard_font, "Times-Bold");
  EXPECT_TRUE(flag->load());

  // A new flag is needed because the query above has already raised the first one.
  auto flag2 = std::make_shared<std::atomic<bool>>(false);
  PdfFontResolver none(kNoneRows, std::make_shared<PdfFontCache>(), flag2);
  EXPECT_EQ(none.resolve_pdf_font(gb).standard_font, "Helvetica");
  EXPECT_TRUE(flag2->load());
}

TEST(PdfFontResolution, ChineseFontsRenderJapaneseFontsFail) {
  auto gb = open_pdf_pages(fixture("cjk_gb1.pdf"));
  ASSERT_TRUE(gb);
  auto drawn = render_pdf_page_png(*gb, 1);
  ASSERT_TRUE(drawn) << pdf_page_error_code(drawn.error().kind);
  EXPECT_FALSE(gb->cjk_font_missing());
  Png png = read_png(drawn->png);
  EXPECT_LT(*std::min_element(png.rgb.begin(), png.rgb.end()), 100);  // glyphs were drawn

  // The same file still opens with a table of missing fonts; the lack shows only when a page that
  // needs the font is rendered.
  auto missing = open_pdf_pages(fixture("cjk_gb1.pdf"), kNoneRows);
  ASSERT_TRUE(missing);
  EXPECT_EQ(render_pdf_page_png(*missing, 1).error(),
            (PdfPageError{PdfPageError::Kind::FontUnavailable, 1}));

  auto jp = open_pdf_pages(fixture("cjk_japan1.pdf"));
  ASSERT_TRUE(jp);
  EXPECT_EQ(render_pdf_page_png(*jp, 1).error().kind, PdfPageError::Kind::FontUnavailable);
  EXPECT_TRUE(jp->cjk_font_missing());
}

TEST(PdfFontResolution, FlagIsClearedForEveryPage) {
  // Page 1 of a Japanese file fails; rendering a plain page of another document is unaffected,
  // and the failing document's flag is reset at the start of each render.
  auto jp = open_pdf_pages(fixture("cjk_japan1.pdf"));
  ASSERT_TRUE(jp);
  EXPECT_FALSE(render_pdf_page_png(*jp, 1));
  EXPECT_TRUE(jp->cjk_font_missing());
  EXPECT_EQ(render_pdf_page_png(*jp, 2).error().kind, PdfPageError::Kind::PageOutOfRange);
  auto text = open_pdf_pages(fixture("text_two_pages.pdf"));
  EXPECT_TRUE(render_pdf_page_png(*text, 2));
  EXPECT_FALSE(text->cjk_font_missing());
}

}  // namespace
}  // namespace lorvex::parser::pdf_render

namespace lorvex::parser::pdf_render {
namespace {

// A hostile page is stopped at the document's limits and fails to render; the same shape within
// the limits draws.
TEST(PdfRenderLimits, AHostilePageFailsAtItsLimitAndAPlainOneDraws) {
  pdf::PdfReadLimits small;
  small.memory_bytes = std::size_t{64} << 20;
  small.page_operators = 200'000;
  constexpr std::string_view kText = "BT /F1 12 Tf 72 700 Td (Readable words) Tj ET\n";
  struct Case {
    const char* name;
    std::string content;
    int compressions;
    bool drawn;
  };
  // Each of the first two cases is meant to pass one limit only. The 150,000 saves stay under the
  // 200,000 operators and must run out of memory, while the million width operators come from only
  // 4 MB of text. The third case runs 40,000 operators but never holds more than one saved state
  // from its repeated part.
  const Case cases[] = {
      // Every saved state stays until it is restored: 150,000 of them pass 64 MiB.
      {"saved states never restored", pdf::repeated_text("q\n", 150'000), 1, false},
      // A short file whose stream unfolds twice into a million operators.
      {"stream compressed twice over", pdf::repeated_text("1 w\n", 1'000'000), 2, false},
      {"saved states restored at once", pdf::repeated_text("q Q\n", 20'000), 1, true},
      {"plain text page", std::string(kText), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Readable text ends every page, so a failing case shows that a page past its limit is refused
    // whole and not returned half drawn.
    const std::string file = pdf::single_page_pdf(c.content + std::string(kText), c.compressions);
    auto doc = open_pdf_pages({file.begin(), file.end()}, CJK_FONT_FALLBACKS, small);
    ASSERT_TRUE(doc) << pdf_page_error_code(doc.error().kind);
    auto page = render_pdf_page_png(*doc, 1);
    if (c.drawn) {
      ASSERT_TRUE(page) << pdf_page_error_code(page.error().kind);
      EXPECT_GT(read_png(page->png).width, 0u);
    } else {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error(), (PdfPageError{PdfPageError::Kind::RenderFailed, 1}));
    }
  }
}

}  // namespace
}  // namespace lorvex::parser::pdf_render
