/*
 * Checks the Markdown reader by turning each parsed tree into a short string and comparing it with
 * an expected one, so a single table of cases covers block kinds, run styles and nesting. The
 * title and column-count helpers are run on trees the reader has built, not on hand-made ones. The
 * last test nests quotes far deeper than a recursive walk could be relied on to survive, and so
 * goes through the tree with a loop instead of the string form.
 */
#include "infra/pdf_report/report_markdown.h"

#include <gtest/gtest.h>

#include <string>

namespace lorvex::pdf_report {
namespace {

// Flags come in the fixed order b, c, m, so bold code is "[bc:x]" and unstyled text "[:x]". Each
// run has its own brackets, which makes a missed merge of equal runs show up as a failure.
std::string runs_text(const Runs& runs) {
  std::string out;
  for (const StyledRun& run : runs) {
    std::string flags;
    if (run.style.bold) flags += 'b';
    if (run.style.code) flags += 'c';
    if (run.style.muted) flags += 'm';
    out += "[" + flags + ":" + run.text + "]";
  }
  return out;
}

// A compact form of the tree: H2[...], P[...], L(ordered,start){item|item}, T(...), Q{...},
// C<text>, R.
std::string describe(const Blocks& blocks);
// Calls describe for list items and quotes, which calls back here. The recursion follows the
// nesting, so use it on shallow trees only.
std::string describe_block(const ReportBlock& block) {
  if (const auto* h = std::get_if<HeadingBlock>(&block.value)) {
    return "H" + std::to_string(h->level) + runs_text(h->runs);
  }
  if (const auto* p = std::get_if<ParagraphBlock>(&block.value)) return "P" + runs_text(p->runs);
  if (const auto* l = std::get_if<ListBlock>(&block.value)) {
    // "3. a\n4. b" gives "L(o3){P[:a]|P[:b]}"; an empty item leaves nothing after its bar.
    std::string out =
        std::string("L(") + (l->ordered ? "o" : "u") + std::to_string(l->start) + "){";
    for (std::size_t i = 0; i < l->items.size(); ++i) {
      if (i > 0) out += "|";
      out += describe(l->items[i]);
    }
    return out + "}";
  }
  if (const auto* t = std::get_if<TableBlock>(&block.value)) {
    std::string out = "T(";
    // One digit per column: left, centre and right give "012".
    for (auto a : t->alignments) out += std::to_string(a);
    out += ")";
    for (const auto& cell : t->header) out += runs_text(cell);
    for (const auto& row : t->rows) {
      // A slash opens each body row, which separates the header from the rows.
      out += "/";
      for (const auto& cell : row) out += runs_text(cell);
    }
    return out;
  }
  if (const auto* q = std::get_if<QuoteBlock>(&block.value))
    return "Q{" + describe(q->blocks) + "}";
  if (const auto* c = std::get_if<CodeBlock>(&block.value)) return "C<" + c->text + ">";
  // A rule is the only kind left at this point.
  return "R";
}
std::string describe(const Blocks& blocks) {
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += " ";
    out += describe_block(blocks[i]);
  }
  return out;
}

TEST(ReportMarkdown, ReadsTheBlocksAndRunsAReportCanShow) {
  struct Case {
    const char* label;
    const char* markdown;
    const char* expected;
  } cases[] = {
      {"styled runs", "**粗体** plain `code`", "P[b:粗体][: plain ][c:code]"},
      {"code inside bold", "**a `x` b**", "P[b:a ][bc:x][b: b]"},
      {"soft break is a space", "one\ntwo", "P[:one two]"},
      {"hard breaks", "one  \ntwo\\\nthree", "P[:one\ntwo\nthree]"},
      {"image with description", "![ 图表 ](x.png)", "P[m:［图片：图表］]"},
      {"image without description", "![  ](x.png)", "P[m:［图片］]"},
      {"link, emphasis and strike keep text", "[链接](http://a) *em* ~~del~~", "P[:链接 em del]"},
      {"html block vanishes", "<div>\nhidden\n</div>", ""},
      {"inline html vanishes", "a<span>b</span>c", "P[:abc]"},
      {"entities decode", "&amp; &#x4E2D; &copy;", "P[:& 中 ©]"},
      {"fenced code loses trailing lines", "```py\n\n  x = 1\n\n\n```", "C<\n  x = 1>"},
      {"indented code", "    a\n    b", "C<a\nb>"},
      {"ordered from three", "3. a\n4. b", "L(o3){P[:a]|P[:b]}"},
      {"bullet list", "- a\n- b", "L(u1){P[:a]|P[:b]}"},
      {"empty item", "- a\n-\n", "L(u1){P[:a]|}"},
      {"nested list after text", "- a\n  - b", "L(u1){P[:a] L(u1){P[:b]}}"},
      {"task marker stays text", "- [ ] todo", "L(u1){P[:[ ] todo]}"},
      {"table with alignments", "| a | b | c |\n|:--|:-:|--:|\n| 1 | **2** | 3 |",
       "T(012)[:a][:b][:c]/[:1][b:2][:3]"},
      {"quote", "> 引用\n>\n> # 标题", "Q{P[:引用] H1[:标题]}"},
      {"setext heading and rule", "Title\n===\n\n---\n\ntext", "H1[:Title] R P[:text]"},
      {"straight quotes stay", "\"quoted\" -- dash", "P[:\"quoted\" -- dash]"},
      {"blank body", "", ""},
  };
  // The label is printed on failure, since the strings alone do not say which rule broke.
  for (const Case& c : cases) {
    EXPECT_EQ(describe(read_report_markdown(c.markdown)), c.expected) << c.label;
  }
}

TEST(ReportMarkdown, StripsOnlyAFirstLevelOneHeadingThatRepeatsTheTitle) {
  // The cases cover a styled heading with a trailing space, the wrong level, a match that is not
  // the first block, and a title that is only a prefix of the heading.
  struct Case {
    const char* markdown;
    bool stripped;
  } cases[] = {
      {"# 季度报告\n\n正文", true},    {"# **季度报告** \n\n正文", true},
      {"## 季度报告\n\n正文", false},  {"正文\n\n# 季度报告", false},
      {"# 季度报告二\n\n正文", false},
  };
  for (const Case& c : cases) {
    Blocks blocks = read_report_markdown(c.markdown);
    const std::size_t before = blocks.size();
    strip_title_heading(blocks, "季度报告");
    // Comparing sizes is enough, because the function removes one block or none.
    EXPECT_EQ(blocks.size(), c.stripped ? before - 1 : before) << c.markdown;
  }
}

TEST(ReportMarkdown, CountsTheWidestTableAnywhereInTheTree) {
  EXPECT_EQ(max_table_columns(read_report_markdown("text")), 0U);
  EXPECT_EQ(max_table_columns(read_report_markdown("| a | b |\n|---|---|\n| 1 | 2 |")), 2U);
  // The second line starts with two spaces so that, placed after "- item\n\n  ", both lines are
  // indented into the list item and the table belongs to it.
  const std::string nine =
      "| 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9 |\n  |---|---|---|---|---|---|---|---|---|\n";
  std::string deep;
  for (int i = 0; i < 30; ++i) deep += "> ";
  EXPECT_EQ(max_table_columns(read_report_markdown("- item\n\n  " + nine)), 9U);
  std::string quoted;
  for (const char* line :
       {"| 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9 |", "|---|---|---|---|---|---|---|---|---|"}) {
    // Each line needs the full run of 30 markers for the table to lie inside the innermost quote.
    quoted += deep + line + "\n";
  }
  EXPECT_EQ(max_table_columns(read_report_markdown(quoted)), 9U);
}

TEST(ReportMarkdown, SurvivesTensOfThousandsOfNestedQuotes) {
  std::string markdown;
  for (int i = 0; i < 20000; ++i) markdown += ">";
  markdown += " deep";
  Blocks blocks = read_report_markdown(markdown);
  ASSERT_EQ(blocks.size(), 1U);
  std::size_t depth = 0;
  const Blocks* level = &blocks;
  // Follows the first block of each level and stops at the first that is not a quote, here the
  // paragraph holding "deep".
  while (!level->empty()) {
    const auto* quote = std::get_if<QuoteBlock>(&level->front().value);
    if (quote == nullptr) break;
    ++depth;
    level = &quote->blocks;
  }
  // A lower bound, not the exact depth: it only proves that the tree is deep enough for the checks
  // around it to mean something.
  EXPECT_GT(depth, 1000U);
  // Also walks the whole chain of quotes, so it would overflow the stack if it recursed.
  EXPECT_EQ(max_table_columns(blocks), 0U);
  // Releasing the tree (at scope end) must not recurse either.
}

}  // namespace
}  // namespace lorvex::pdf_report
