// The docx fixture of testdata/office (written by make_fixtures.py with real Office libraries)
// parses to the Markdown kept beside it. Set LORVEX_UPDATE_EXPECTED=1 to rewrite the expected
// file after a deliberate change, then review the difference before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "infra/parser/docx/docx_parser.h"
#include "testing/temp_dir.h"

namespace lorvex::parser::docx {
namespace {

TEST(DocxFixture, MatchesExpectedMarkdown) {
  const auto dir = testing::source_dir() / "testdata" / "office";
  const std::string bytes = testing::read_file(dir / "notes.docx");
  ASSERT_FALSE(bytes.empty());
  auto doc = parse_docx("notes.docx", as_bytes(bytes));
  ASSERT_TRUE(doc.has_value()) << fmt_parse_rejection(doc.error());
  const std::string actual = doc->markdown + "\n";
  if (std::getenv("LORVEX_UPDATE_EXPECTED") != nullptr) {
    std::ofstream(dir / "notes.docx.md", std::ios::binary) << actual;
  }
  EXPECT_EQ(actual, testing::read_file(dir / "notes.docx.md"));
  EXPECT_EQ(doc->title, "Design Notes");
  EXPECT_TRUE(doc->warnings.empty());
  ASSERT_EQ(doc->assets.size(), 1u);
  EXPECT_EQ(doc->assets[0].mime, "image/png");
  EXPECT_EQ((*doc->assets[0].source_location)["binding"], "in_body_paragraph");
  EXPECT_EQ((*doc->structure)["table_count"], 1);
}

}  // namespace
}  // namespace lorvex::parser::docx
