// Hostile PDFs generated here: memory taken by saved graphics states, content streams compressed
// twice over, and page trees of many pages. Each file over a reader limit is a resource-limit
// rejection that names the limit; the same shape under the limit still gives its text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "infra/parser/pdf/pdf_page_text.h"
#include "infra/parser/pdf/pdf_parser.h"
#include "infra/testing/generated_pdf_fixture.h"

namespace lorvex::parser::pdf {
namespace {

constexpr std::string_view kText = "BT /F1 12 Tf 72 700 Td (Readable words on the page) Tj ET\n";

ParseResult parse(const std::string& bytes, const PdfReadLimits& limits) {
  return parse_pdf("hostile.pdf", as_bytes(bytes), limits);
}

TEST(PdfReadLimits, HostileContentIsANamedFailure) {
  PdfReadLimits small;
  small.memory_bytes = std::size_t{64} << 20;
  small.page_operators = 200'000;
  struct Case {
    const char* name;
    std::string content;
    int compressions;
    std::optional<std::string> rejection;  // nothing: read, with the page's text
  };
  const Case cases[] = {
      // Every saved state stays until it is restored: 150,000 of them pass 64 MiB.
      {"saved states never restored", repeated_text("q\n", 150'000) + std::string(kText), 1,
       "resource limit exceeded for pdf: reading the pages needs more than 64 MiB of memory"},
      {"saved states restored at once", repeated_text("q Q\n", 60'000) + std::string(kText), 1,
       std::nullopt},
      // A short file whose stream unfolds twice: a million operators.
      {"stream compressed twice over", repeated_text("1 w\n", 1'000'000) + std::string(kText), 2,
       "resource limit exceeded for pdf: a page has more than 200000 content operators"},
      {"twice compressed under the limit", repeated_text("1 w\n", 50'000) + std::string(kText), 2,
       std::nullopt},
      {"plain text page", std::string(kText), 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = single_page_pdf(c.content, c.compressions);
    auto r = parse(file, small);
    if (!c.rejection) {
      ASSERT_TRUE(r) << fmt_parse_rejection(r.error());
      EXPECT_EQ(r->markdown, "## Page 1\n\nReadable words on the page\n\n");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ParseRejectionKind::ResourceLimit);
    EXPECT_EQ(fmt_parse_rejection(r.error()), *c.rejection);
  }
}

// The default limits hold for the saved-state case too, with the text of the file generated
// small: two million "q" operators compress to a few kilobytes.
TEST(PdfReadLimits, DefaultMemoryLimitStopsSavedStates) {
  const std::string file = single_page_pdf(repeated_text("q\n", 2'000'000), 1);
  EXPECT_LT(file.size(), 64u * 1024);
  auto r = parse_pdf("q.pdf", as_bytes(file));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ParseRejectionKind::ResourceLimit);
}

// A flat page tree of many pages, each with its own text: every page is read, in order.
TEST(PdfReadLimits, WidePageTreeReadsEveryPage) {
  constexpr std::size_t kPages = 3000;
  auto r = parse(wide_page_tree_pdf(kPages), PdfReadLimits{});
  ASSERT_TRUE(r) << fmt_parse_rejection(r.error());
  EXPECT_EQ(r->structure->at("page_count"), kPages);
  EXPECT_EQ(r->outline->size(), kPages);
  for (std::size_t page : {std::size_t{1}, std::size_t{2}, kPages / 2, kPages}) {
    const std::string section = "## Page " + std::to_string(page) + "\n\nSheet " +
                                std::to_string(page) + " of the tree\n\n";
    EXPECT_NE(r->markdown.find(section), std::string::npos) << page;
  }
}

}  // namespace
}  // namespace lorvex::parser::pdf
