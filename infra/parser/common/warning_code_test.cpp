// Text forms of the warning codes: parameter order, verbatim texts, no trailing colon.
#include "infra/parser/common/warning_code.h"

#include <gtest/gtest.h>

#include "infra/parser/parsed_document.h"

namespace lorvex::parser {
namespace {

// Compares rendered warnings with literal strings, then checks the large-table marker and the
// lookup of container words. The literals are spelled out rather than built from the code under
// test, so a changed prefix, order or separator fails here.
TEST(WarningCode, TextForms) {
  using W = ParserWarningCode;
  struct Case {
    W code;
    std::string_view text;
  };
  const Case cases[] = {
      {W::hidden_sheet_skipped("Q1:Q2"), "HIDDEN_SHEET_SKIPPED:Q1:Q2"},
      {W::hidden_rows_skipped("Sheet1", 3), "HIDDEN_ROWS_SKIPPED:3:Sheet1"},
      {W::unlinked_media_extracted(MediaContainer::Word, 5), "UNLINKED_MEDIA_EXTRACTED:5:word"},
      {W::unlinked_media_extracted(MediaContainer::Ppt, 2), "UNLINKED_MEDIA_EXTRACTED:2:ppt"},
      {W::unlinked_media_extracted(MediaContainer::Xl, 1), "UNLINKED_MEDIA_EXTRACTED:1:xl"},
      {W::pdf_unlinked_images(7), "PDF_UNLINKED_IMAGES:7"},
      {W::pdf_scanned_no_text(), "PDF_SCANNED_NO_TEXT"},
      {W::image_ocr_pending(), "IMAGE_OCR_PENDING"},
      {W::content_unavailable("blob missing: a:b"), "CONTENT_UNAVAILABLE:blob missing: a:b"},
      {W::length_out_of_range(10, 20, 30, 40, "0.25"), "LENGTH_OUT_OF_RANGE:10:20:30:40:0.25"},
  };
  for (const auto& c : cases) EXPECT_EQ(warning_code_text(c.code), c.text);
}

TEST(WarningCode, LargeTableMarkerShiftsEverythingBy18Bytes) {
  const std::string out = prepend_large_table_marker("| a |");
  EXPECT_EQ(out, "<!--wlt:large-->\n\n| a |");
  // The marker is 16 characters and the blank line adds two newlines, so any offset into the
  // original text moves by 18.
  EXPECT_EQ(out.find("| a |"), 18u);
}

}  // namespace
TEST(MediaContainerWords, ExactFolderWordsOnly) {
  EXPECT_EQ(parse_media_container("word"), MediaContainer::Word);
  EXPECT_EQ(parse_media_container("ppt"), MediaContainer::Ppt);
  EXPECT_EQ(parse_media_container("xl"), MediaContainer::Xl);
  // Near misses: wrong case, a longer word, a trailing slash, nothing at all and a leading space.
  // The lookup neither trims nor folds case.
  for (const char* other : {"Word", "xlsx", "ppt/", "", " word"}) {
    EXPECT_FALSE(parse_media_container(other)) << other;
  }
}

}  // namespace lorvex::parser
