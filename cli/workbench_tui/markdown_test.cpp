// The terminal Markdown renderer and the numbered source view.
#include "cli/workbench_tui/markdown.h"

#include <gtest/gtest.h>

#include "cli/output/terminal.h"
#include "cli/tui/screen_text.h"
#include "infra/testing/language_guard_fixture.h"

namespace lorvex::cli::workbench {
namespace {

using Lines = std::vector<std::string>;

const std::string kGrey = "\x1b[90m";
const std::string kReset = "\x1b[0m";

// Expected horizontal rule: n box-drawing dashes in grey, closed by a reset, so n is the visible
// width in columns.
std::string rule(std::size_t n) { return kGrey + tui::repeat("\u2500", n) + kReset; }

TEST(MarkdownRenderer, EmptyAndBlankTextGiveOneEmptyLine) {
  EXPECT_EQ(render_markdown_terminal("", 40), Lines{""});
  EXPECT_EQ(render_markdown_terminal("\n\n   \n", 40), Lines{""});
}

TEST(MarkdownRenderer, HeadingsAndRules) {
  // A top-level heading gives an empty line, the styled text with its "#" kept, and a rule. Here
  // the rule is as wide as "# Title", 7 columns.
  EXPECT_EQ(render_markdown_terminal("# Title", 40),
            (Lines{"", "\x1b[1;96m# Title\x1b[0m", rule(7)}));
  // "# A" is 3 columns wide yet its rule has 4, so the rule's width has a lower bound and does not
  // simply follow the text.
  EXPECT_EQ(render_markdown_terminal("# A", 40), (Lines{"", "\x1b[1;96m# A\x1b[0m", rule(4)}));
  // A third-level heading has its own colour and no rule below it.
  EXPECT_EQ(render_markdown_terminal("### Three", 40), (Lines{"", "\x1b[1;93m### Three\x1b[0m"}));
  // Width 10 renders at 20 columns; width 100 at 98 with rules of 48.
  EXPECT_EQ(render_markdown_terminal("a\n\n---\n\nb", 10)[2], rule(20));
  EXPECT_EQ(render_markdown_terminal("a\n\n---\n\nb", 100)[2], rule(48));
}

TEST(MarkdownRenderer, ListsTasksAndNesting) {
  EXPECT_EQ(render_markdown_terminal("- a", 40), Lines{"\x1b[96m\u2022\x1b[0m a"});
  EXPECT_EQ(render_markdown_terminal("- a\n  - b", 40),
            (Lines{"\x1b[96m\u2022\x1b[0m a", "  \x1b[96m\u2022\x1b[0m b"}));
  EXPECT_EQ(render_markdown_terminal("3. x\n4. y", 40),
            (Lines{"\x1b[96m3.\x1b[0m x", "\x1b[96m4.\x1b[0m y"}));
  // A loose item with two paragraphs shows its number on both.
  const auto loose = render_markdown_terminal("1. one\n\n   two\n", 40);
  EXPECT_EQ(loose[0], "\x1b[96m1.\x1b[0m one");
  EXPECT_EQ(loose[2], "\x1b[96m1.\x1b[0m two");
  EXPECT_EQ(render_markdown_terminal("- [x] done\n- [ ] todo", 40),
            (Lines{"\x1b[96m\u2022\x1b[0m [\u2714] done", "\x1b[96m\u2022\x1b[0m [ ] todo"}));
}

TEST(MarkdownRenderer, InlineStylesLinksImagesAndHtml) {
  EXPECT_EQ(render_markdown_terminal("`x`", 40), Lines{"\x1b[38;5;222;48;5;236m x \x1b[0m"});
  // Nested styles merge into one SGR sequence, bold first and then the link's underline and
  // colour. The link target is not shown.
  EXPECT_EQ(render_markdown_terminal("**[b](http://e)**", 40), Lines{"\x1b[1;4;94mb\x1b[0m"});
  EXPECT_EQ(render_markdown_terminal("*i* ~~s~~", 40), Lines{"\x1b[3mi\x1b[0m \x1b[9ms\x1b[0m"});
  EXPECT_EQ(render_markdown_terminal("![alt text](x.png)", 40), Lines{"alt text"});
  // Tags are dropped while the text between them stays, and the entity is decoded.
  EXPECT_EQ(render_markdown_terminal("a <span>b</span> &amp; c", 40), Lines{"a b & c"});
}

TEST(MarkdownRenderer, QuotesWrapWithTheirBar) {
  const auto lines = render_markdown_terminal("> " + std::string(30, 'w'), 22);
  ASSERT_EQ(lines.size(), 2u);  // W = 20, bar 2 columns: 18 + 12 (blank lines trimmed at the end)
  EXPECT_EQ(lines[0], "\x1b[90m\u2502 \x1b[0m" + std::string(18, 'w'));
  EXPECT_EQ(lines[1], "\x1b[90m\u2502 \x1b[0m" + std::string(12, 'w'));
  // Inside the text a quoted paragraph is followed by two empty lines.
  const auto more = render_markdown_terminal("> q\n\nafter", 40);
  EXPECT_EQ(more, (Lines{"\x1b[90m\u2502 \x1b[0mq", "", "", "after"}));
}

TEST(MarkdownRenderer, ChineseWrapsAtWholeCharacters) {
  // Eleven characters of two columns each need 22 columns. Ten of them fill the 20 available, so
  // the last one moves to a second line.
  const std::string text = "\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\u4e2d";
  const auto lines = render_markdown_terminal(text, 22);  // W = 20
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(output::visible_width(lines[0]), 20u);
  EXPECT_EQ(lines[1], "\u4e2d");
}

TEST(MarkdownRenderer, CodeBlocksWrapUnderTheirHeader) {
  i18n::LanguageGuard guard;
  // The header's "[Code]" text depends on the current language, so the language is fixed before
  // rendering.
  i18n::set_current_language(i18n::Language::English);
  const auto lines = render_markdown_terminal("```\n" + std::string(20, 'c') + "\n\n```", 22);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(
      tui::strip_escape_sequences(lines[0]).starts_with("\u250c\u2500\u2500 [Code] \u2500"));
  // The header keeps its 53 columns although the layout width is 20.
  EXPECT_EQ(output::visible_width(lines[0]), 53u);
  // The code is wrapped at 16 columns here: 20 letters give 16 and then 4, and the bar with two
  // spaces takes 3 more.
  EXPECT_EQ(lines[1], "\x1b[90m\u2502\x1b[0m  \x1b[38;5;223m" + std::string(16, 'c') + "\x1b[0m");
  EXPECT_EQ(lines[2], "\x1b[90m\u2502\x1b[0m  \x1b[38;5;223mcccc\x1b[0m");
  // The blank source line inside the fence keeps a line of its own, with bar and empty styling.
  EXPECT_EQ(lines[3], "\x1b[90m\u2502\x1b[0m  \x1b[38;5;223m\x1b[0m");
  EXPECT_EQ(lines[4], "\x1b[90m\u2514\u2500\u2500\x1b[0m");
}

TEST(MarkdownRenderer, TablesShrinkOnceAndNeverCutCells) {
  const auto lines = render_markdown_terminal("| h | `c` |\n|---|---|\n| x | long cell |", 40);
  ASSERT_EQ(lines.size(), 5u);
  // Cell width plus a space on either side: "long cell" gives 9 + 2 = 11 dashes. The first column
  // gives 4, as its one-letter cells are padded to 2.
  EXPECT_EQ(lines[0], kGrey + "\u250c" + tui::repeat("\u2500", 4) + "\u252c" +
                          tui::repeat("\u2500", 11) + "\u2510" + kReset);
  EXPECT_EQ(tui::strip_escape_sequences(lines[1]), "\u2502 h  \u2502 `c`       \u2502");
  EXPECT_EQ(tui::strip_escape_sequences(lines[3]), "\u2502 x  \u2502 long cell \u2502");
  // Too wide for 20 columns: shrunk once; the long cell overflows its border.
  const auto narrow =
      render_markdown_terminal("| a | b |\n|---|---|\n| " + std::string(30, 'x') + " | y |", 22);
  EXPECT_GT(output::visible_width(narrow[3]), 20u);
  EXPECT_NE(tui::strip_escape_sequences(narrow[3]).find(std::string(30, 'x')), std::string::npos);
}

TEST(MarkdownRenderer, ControlCharactersNeverReachTheTerminal) {
  const auto lines = render_markdown_terminal("evil\x1b[2J title\r\nnext\x07", 40);
  for (const auto& line : lines) {
    // The whole sequence is searched for, not the escape character alone, because the renderer
    // emits escapes of its own for styling.
    EXPECT_EQ(line.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find('\x07'), std::string::npos);
  }
}

TEST(NumberedSource, GuttersWrapAndNumbers) {
  // Right-aligns the number in 4 columns. The comparison keeps the unsigned subtraction from
  // wrapping for longer numbers.
  const auto g = [](std::string n) {
    return "\x1b[90m" + std::string(4 > n.size() ? 4 - n.size() : 0, ' ') + n + " \u2502\x1b[0m ";
  };
  EXPECT_EQ(render_numbered_source("a\nb\n", 40), (Lines{g("1") + "a", g("2") + "b"}));
  EXPECT_EQ(render_numbered_source("a\n\nc", 40), (Lines{g("1") + "a", g("2"), g("3") + "c"}));
  EXPECT_EQ(render_numbered_source("", 40), Lines{"\x1b[90m   1 \u2502\x1b[0m "});
  const auto wrapped = render_numbered_source(std::string(30, 'z'), 30);
  // Width 30 leaves 30 - 7 = 23 columns, so 30 letters split into 23 and 7. The "·" gutter is
  // written out because g pads by bytes, and that character has two.
  EXPECT_EQ(wrapped, (Lines{g("1") + std::string(23, 'z'),
                            "\x1b[90m   \u00b7 \u2502\x1b[0m " + std::string(7, 'z')}));
  EXPECT_EQ(render_numbered_source("one\r\ntwo", 40), (Lines{g("1") + "one", g("2") + "two"}));
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "x\n";
  const auto big = render_numbered_source(many, 40);
  ASSERT_EQ(big.size(), 10000u);
  // A five-digit number widens the gutter instead of being cut.
  EXPECT_EQ(big.back(), "\x1b[90m10000 \u2502\x1b[0m x");
}

}  // namespace
}  // namespace lorvex::cli::workbench
