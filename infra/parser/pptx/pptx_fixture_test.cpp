// The pptx fixture of testdata/office (written by make_fixtures.py with real Office libraries)
// parses to the Markdown kept beside it. Set LORVEX_UPDATE_EXPECTED=1 to rewrite the expected
// file after a deliberate change, then review the difference before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "infra/parser/pptx/pptx_parser.h"
#include "testing/temp_dir.h"

namespace lorvex::parser::pptx {
namespace {

TEST(PptxFixture, MatchesExpectedMarkdown) {
  const auto dir = testing::source_dir() / "testdata" / "office";
  const std::string bytes = testing::read_file(dir / "roadmap.pptx");
  ASSERT_FALSE(bytes.empty());
  auto doc = parse_pptx("roadmap.pptx", as_bytes(bytes));
  ASSERT_TRUE(doc.has_value()) << fmt_parse_rejection(doc.error());
  const std::string actual = doc->markdown + "\n";
  if (std::getenv("LORVEX_UPDATE_EXPECTED") != nullptr) {
    std::ofstream(dir / "roadmap.pptx.md", std::ios::binary) << actual;
  }
  EXPECT_EQ(actual, testing::read_file(dir / "roadmap.pptx.md"));
  EXPECT_EQ(doc->title, "Roadmap 2024");
  EXPECT_EQ(doc->warnings, std::vector<std::string>{"UNLINKED_MEDIA_EXTRACTED:1:ppt"});
  EXPECT_EQ((*doc->structure)["slide_count"], 4);
}

}  // namespace
}  // namespace lorvex::parser::pptx
