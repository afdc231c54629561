// The xlsx fixture of testdata/office (written by make_fixtures.py with real Office libraries)
// parses to the Markdown kept beside it. Set LORVEX_UPDATE_EXPECTED=1 to rewrite the expected
// file after a deliberate change, then review the difference before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "infra/parser/xlsx/xlsx_parser.h"
#include "testing/temp_dir.h"

namespace lorvex::parser::xlsx {
namespace {

TEST(XlsxFixture, MatchesExpectedMarkdown) {
  const auto dir = testing::source_dir() / "testdata" / "office";
  const std::string bytes = testing::read_file(dir / "sales.xlsx");
  ASSERT_FALSE(bytes.empty());
  auto doc = parse_xlsx("sales.xlsx", as_bytes(bytes));
  ASSERT_TRUE(doc.has_value()) << fmt_parse_rejection(doc.error());
  const std::string actual = doc->markdown + "\n";
  if (std::getenv("LORVEX_UPDATE_EXPECTED") != nullptr) {
    std::ofstream(dir / "sales.xlsx.md", std::ios::binary) << actual;
  }
  EXPECT_EQ(actual, testing::read_file(dir / "sales.xlsx.md"));
  EXPECT_EQ(doc->warnings, (std::vector<std::string>{"HIDDEN_ROWS_SKIPPED:1:Data",
                                                     "HIDDEN_SHEET_SKIPPED:Secret"}));
  EXPECT_EQ((*doc->structure)["sheet_count"], 3);
}

}  // namespace
}  // namespace lorvex::parser::xlsx
