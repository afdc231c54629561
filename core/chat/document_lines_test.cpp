/*
 * Tests for the line model: splitting into offset and text pairs, the numbered display, windowed
 * reading and literal search. Reading and searching both build on the split, so its table of edge
 * cases comes first. The later tests set inputs right at the limits for lines, characters and
 * hits, and check the totals and the continuation line along with the text.
 */
#include "core/chat/document_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace lorvex::chat {
namespace {

std::string numbered_doc(std::size_t lines, std::size_t width) {
  std::string s;
  for (std::size_t i = 0; i < lines; ++i) s += std::string(width, 'x') + "\n";
  return s;
}

TEST(SplitLines, LfOnlyAndTrailingPiece) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::size_t, std::string>> lines;
  };
  // A final LF ends its line and opens no further one, so "a\n" is one line and "\n" is one empty
  // line. In the mixed case the offsets count the break bytes: "a\r\n" takes three, so "bb" starts
  // at 3, the empty line at 6 and "c" at 7.
  const Case cases[] = {
      {"", {}},
      {"a\n", {{0, "a"}}},
      {"\n", {{0, ""}}},
      {"a\r\nbb\n\nc", {{0, "a\r"}, {3, "bb"}, {6, ""}, {7, "c"}}},
      {"a\rb", {{0, "a\rb"}}},
  };
  for (const auto& c : cases) {
    auto lines = split_lines_with_offsets(c.text);
    ASSERT_EQ(lines.size(), c.lines.size()) << c.text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].offset, c.lines[i].first);
      EXPECT_EQ(lines[i].text, c.lines[i].second);
    }
  }
  EXPECT_EQ(numbered_line(7, "ab\r\r"), "   7| ab");
  // Four is a minimum width: longer numbers push the text to the right and are not cut.
  EXPECT_EQ(numbered_line(12345, "x"), "12345| x");
}

TEST(ReadMarkdownSection, WindowAndBudgets) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\r\n";

  auto first = read_markdown_section(ten, 0, 2);
  EXPECT_EQ(first.text, "   1| line 1\n   2| line 2");
  EXPECT_EQ(first.start_line, 1u);
  EXPECT_EQ(first.end_line, 2u);
  EXPECT_EQ(first.total_lines, 10u);
  EXPECT_EQ(first.next_line, 3u);

  auto past = read_markdown_section(ten, 999, 5);
  EXPECT_EQ(past.text, "  10| line 10");
  EXPECT_EQ(past.start_line, 10u);
  EXPECT_FALSE(past.next_line.has_value());

  auto zero_count = read_markdown_section(ten, 4, 0);
  EXPECT_EQ(zero_count.end_line, 4u);

  // An empty text has no line to clamp to, so start and end stay 0, a value no real line number
  // has.
  auto empty = read_markdown_section("", 1, 10);
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.start_line, 0u);
  EXPECT_EQ(empty.end_line, 0u);
  EXPECT_EQ(empty.total_lines, 0u);
  EXPECT_FALSE(empty.next_line.has_value());

  // Each row costs only eight characters, 2400 for 300 rows, so it is the line limit that stops
  // this read.
  auto many = read_markdown_section(numbered_doc(600, 1), 1, 500);
  EXPECT_EQ(many.end_line, 300u);
  EXPECT_EQ(many.next_line, 301u);

  // 106 displayed characters plus one break per line: 74 lines fit into 8000.
  auto wide = read_markdown_section(numbered_doc(200, 100), 1, 300);
  // 74 rows cost 74 × 107 = 7918 characters; a 75th would make 8025.
  EXPECT_EQ(wide.end_line, 74u);
  EXPECT_EQ(wide.next_line, 75u);

  std::string huge = std::string(20000, 'y') + "\nshort\n";
  auto long_first = read_markdown_section(huge, 1, 10);
  EXPECT_EQ(long_first.end_line, 1u);
  EXPECT_EQ(long_first.next_line, 2u);
  // The 6 is the prefix "   1| ". The first line is returned whole although it exceeds the limit,
  // and the short second line is left for the next read.
  EXPECT_EQ(long_first.text.size(), 6u + 20000u);
}

TEST(FindLinesContaining, HitsSnippetsAndTotals) {
  std::string doc;
  for (int i = 0; i < 50; ++i) doc += (i % 10 < 9 ? "has needle here\n" : "nothing\n");
  auto r = find_lines_containing(doc, "needle");
  EXPECT_EQ(r.total_matches, 45u);
  EXPECT_EQ(r.hits.size(), 30u);
  EXPECT_EQ(r.total_lines, 50u);
  EXPECT_EQ(r.hits[0].line, 1u);
  EXPECT_EQ(r.hits[9].line, 11u);

  const std::string prefix31(31, 'a');
  const std::string prefix30(30, 'b');
  // The two prefixes straddle the 30-character lead-in: 31 loses its first character and gains an
  // ellipsis, 30 is shown whole. The CR of the first line must not reach the snippet.
  auto late = find_lines_containing(prefix31 + "XYZ tail\r\n" + prefix30 + "XYZ\n", "XYZ");
  ASSERT_EQ(late.hits.size(), 2u);
  EXPECT_EQ(late.hits[0].snippet, "…" + prefix31.substr(1) + "XYZ tail");
  EXPECT_EQ(late.hits[1].snippet, prefix30 + "XYZ");

  auto cjk = find_lines_containing(
      std::string(40 * 3, '\0').replace(0, 120, "") +
          "前面有很多字前面有很多字前面有很多字前面有很多字前面有很多字前面有很多字目标词",
      "目标词");
  ASSERT_EQ(cjk.hits.size(), 1u);
  EXPECT_TRUE(cjk.hits[0].snippet.starts_with("…"));

  // Matches are counted per line, not per occurrence.
  auto twice = find_lines_containing("ab ab ab", "ab");
  EXPECT_EQ(twice.total_matches, 1u);
  EXPECT_EQ(twice.hits[0].snippet, "ab ab ab");

  auto long_line = find_lines_containing(std::string(300, 'z') + "k", "z");
  EXPECT_EQ(long_line.hits[0].snippet, std::string(200, 'z'));

  // The search is literal: neither a capital letter nor extra spaces inside the word match.
  auto cased = find_lines_containing("Needle\nneedle\nne  edle", "needle");
  EXPECT_EQ(cased.total_matches, 1u);
  EXPECT_EQ(cased.hits[0].line, 2u);
}

}  // namespace
}  // namespace lorvex::chat
