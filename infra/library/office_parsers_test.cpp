// The Office and image parsers behind the parse dispatch: choice by extension and by content,
// the large-table marker on workbooks, and clear rejections for files that are not what their
// name says.
#include "infra/library/office_parsers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/library/parse_dispatch.h"
#include "testing/temp_dir.h"

namespace lorvex::library {
namespace {

std::string fixture(std::string_view name) {
  return testing::read_file(testing::source_dir() / "testdata" / "office" / std::string(name));
}

class OfficeDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { install_office_parsers(); }
  void TearDown() override {
    for (auto f : {DocumentFormat::Docx, DocumentFormat::Pptx, DocumentFormat::Xlsx,
                   DocumentFormat::Image}) {
      register_format_parser(f, nullptr);
    }
  }
};

TEST_F(OfficeDispatchTest, ChoosesByExtensionAndByContent) {
  struct Case {
    std::string_view fixture;
    std::string_view name;
    std::string_view format;
  };
  const Case cases[] = {
      {"notes.docx", "notes.docx", "docx"},  {"notes.docx", "notes", "docx"},
      {"roadmap.pptx", "deck.PPTX", "pptx"}, {"roadmap.pptx", "deck.bin", "pptx"},
      {"sales.xlsx", "sales.xlsx", "xlsx"},  {"sales.xlsx", "sales", "xlsx"},
      {"square.png", "square.png", "image"}, {"square.png", "scan", "image"},
  };
  for (const Case& c : cases) {
    const std::string bytes = fixture(c.fixture);
    auto doc = parse_document(c.name, parser::as_bytes(bytes));
    ASSERT_TRUE(doc.has_value()) << c.name << ": " << parser::fmt_parse_rejection(doc.error());
    EXPECT_EQ((*doc->structure)["format"], c.format) << c.name;
    EXPECT_EQ((*doc->structure)["factSpanParser"], "markdown-exact-spans-v1");
  }
}

TEST_F(OfficeDispatchTest, WorkbooksCarryTheLargeTableMarker) {
  const std::string bytes = fixture("sales.xlsx");
  auto doc = parse_document("sales.xlsx", parser::as_bytes(bytes));
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->markdown.starts_with("<!--wlt:large-->\n\n## Sheet: Data\n\n"));
  const std::string docx = fixture("notes.docx");
  auto word = parse_document("notes.docx", parser::as_bytes(docx));
  ASSERT_TRUE(word.has_value());
  EXPECT_FALSE(word->markdown.starts_with("<!--wlt:large-->"));
}

TEST_F(OfficeDispatchTest, MisnamedAndEmptyFilesAreRejectedClearly) {
  const std::string pdf = "%PDF-1.7\n1 0 obj << >> endobj\n";
  auto fake = parse_document("report.docx", parser::as_bytes(pdf));
  ASSERT_FALSE(fake.has_value());
  EXPECT_TRUE(parser::fmt_parse_rejection(fake.error())
                  .starts_with("archive error for docx: failed to read ZIP archive: "));

  auto empty = parse_document("empty.xlsx", {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, parser::ParseRejectionKind::Empty);

  const std::string text = "not an image";
  auto image = parse_document("photo.jpg", parser::as_bytes(text));
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().kind, parser::ParseRejectionKind::Corrupt);
  EXPECT_EQ(image.error().format, "image");
}

}  // namespace
}  // namespace lorvex::library
