// The PDF parser behind the library's parse dispatch: by extension and by content.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/library/parse_dispatch.h"
#include "infra/library/pdf_parser_registration.h"
#include "testing/temp_dir.h"

namespace lorvex::library {
namespace {

// Both names must reach the PDF parser: one has an upper-case extension, the other has none and
// can be recognised only by its bytes.
TEST(PdfDispatch, RegisteredParserTakesPdfFiles) {
  // Registration has to come before the first parse_document call, which relies on it to find the
  // parser.
  register_pdf_parser();
  std::string bytes = testing::read_file(testing::source_dir() / "testdata/pdf/text_two_pages.pdf");
  for (const char* name : {"report.PDF", "no-extension"}) {
    auto r = parse_document(name, parser::as_bytes(bytes));
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->structure->at("format"), "pdf") << name;
    EXPECT_TRUE(r->markdown.starts_with("## Page 1\n\nHello World")) << name;
    EXPECT_TRUE(r->structure->contains("factSpans")) << name;
  }
  // The header alone is not enough: the missing end marker must come back as a rejection with this
  // exact message.
  auto bad = parse_document("broken.pdf", parser::as_bytes(std::string("%PDF-1.4 no end")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(parser::fmt_parse_rejection(bad.error()),
            "corrupt or invalid pdf document: truncated PDF or missing EOF marker");
}

}  // namespace
}  // namespace lorvex::library
