// Line breaking, block layout and table layout over the report fonts the machine has (the Noto
// CJK faces fontconfig finds).
#include "infra/pdf_report/report_layout.h"

#include <gtest/gtest.h>

#include "infra/pdf_report/report_markdown.h"
#include "infra/pdf_report/report_text.h"

namespace lorvex::pdf_report {
namespace {

const ReportFaces& faces() {
  static const ReportFonts* fonts = report_fonts();
  static std::optional<ReportFaces> parsed = fonts ? ReportFaces::create(*fonts) : std::nullopt;
  if (!parsed) ADD_FAILURE() << "no report fonts: install fonts-noto-cjk";
  return *parsed;
}

Runs plain(std::string text) { return Runs{StyledRun{std::move(text), {}}}; }

std::vector<std::string> line_texts(const std::vector<TextLine>& lines) {
  std::vector<std::string> out;
  for (const TextLine& line : lines) out.push_back(line.text());
  return out;
}

float width_of(std::string_view text, float size = 12) {
  return measure_text(faces(), false, text, size);
}

TEST(ReportText, MeasuresWithTheFaceMetrics) {
  const float han = width_of("中", 12);
  EXPECT_NEAR(han, 12.0F, 0.01F);  // a CJK face's ideographs are one em wide
  EXPECT_FLOAT_EQ(width_of("中文", 12), 2 * han);
  EXPECT_GT(measure_text(faces(), true, "Wide", 12), 0.0F);
  EXPECT_EQ(width_of(""), 0.0F);
  const float baseline = baseline_offset(faces(), 18, 12);
  EXPECT_GT(baseline, 9.0F);
  EXPECT_LT(baseline, 18.0F);
}

TEST(ReportText, TokenizesWordsSpacesAndWideCharacters) {
  const TextStyle style{&faces(), 12, false};
  auto tokens = tokenize_runs(plain("a  \t b,中文\x01\n"), style);
  std::vector<std::string> texts;
  for (const auto& t : tokens) texts.push_back(t.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", " ", "b,", "中", "文", "\n"}));
  EXPECT_TRUE(tokens[1].is_space);
  EXPECT_TRUE(tokens[5].is_newline);
  EXPECT_TRUE(measure_token("，", style, {}).no_line_start);
  EXPECT_FALSE(measure_token("，，", style, {}).no_line_start);
  // A style change inside a word ends the word.
  Runs mixed{StyledRun{"bold", {.bold = true}}, StyledRun{"plain", {}}};
  EXPECT_EQ(tokenize_runs(mixed, style).size(), 2U);
}

TEST(ReportText, BreaksLinesByTheCjkAndPunctuationRules) {
  const TextStyle style{&faces(), 12, false};
  const float han = width_of("中");
  // Three ideographs fit; the comma hangs past the edge instead of starting the next line.
  EXPECT_EQ(line_texts(break_lines(plain("一二三，四"), style, 3 * han)),
            (std::vector<std::string>{"一二三，", "四"}));
  // An opening bracket at a break moves down with the text it opens.
  auto carried = break_lines(plain("一二（三"), style, 3 * han);
  EXPECT_EQ(line_texts(carried), (std::vector<std::string>{"一二", "（三"}));
  EXPECT_NEAR(carried[0].width, 2 * han, 0.01F);
  // A line holding only the bracket is left empty.
  EXPECT_EQ(line_texts(break_lines(plain("（三"), style, han)),
            (std::vector<std::string>{"", "（三"}));
  // A word wider than the line breaks at characters; Latin words break at spaces.
  auto word = break_lines(plain("abcdefghij"), style, width_of("abcd"));
  EXPECT_GE(word.size(), 3U);
  for (const auto& line : word) EXPECT_LE(line.width, width_of("abcd") + 0.01F);
  EXPECT_EQ(line_texts(break_lines(plain("alpha beta"), style, width_of("alpha be"))),
            (std::vector<std::string>{"alpha", "beta"}));
  // Blank text gives one empty line; a blank line between paragraphs stays; a trailing line
  // feed adds nothing.
  EXPECT_EQ(line_texts(break_lines(plain(" \t "), style, 100)), (std::vector<std::string>{""}));
  EXPECT_EQ(line_texts(break_lines(plain("a\n\nb\n"), style, 100)),
            (std::vector<std::string>{"a", "", "b"}));
  // The 0.01 tolerance keeps a token that only just fits.
  EXPECT_EQ(break_lines(plain("一二"), style, 2 * han - 0.005F).size(), 1U);
  // Lines never end with a space.
  for (const auto& line :
       break_lines(plain("one two three four five"), style, width_of("one two "))) {
    EXPECT_NE(line.text().back(), ' ');
  }
}

TEST(ReportText, DrawsCodeBackgroundsMutedTextAndQuoteBars) {
  LayoutState state(&faces());
  const ContentBox box{{50.0F}, 60, 300};
  TextLine line{{LinePiece{"x", {.code = true}}, LinePiece{"［图片］", {.muted = true}}}, 0};
  draw_line(state, line, box, 0, 12, 18, Rgb{1, 2, 3}, false);
  ASSERT_EQ(state.page().size(), 4U);
  EXPECT_EQ(std::get<RectOp>(state.page()[0]).x, 50.0F);                      // the bar
  EXPECT_EQ(std::get<RectOp>(state.page()[1]).rgb, (Rgb{0xF3, 0xF4, 0xF6}));  // code band
  EXPECT_EQ(std::get<TextOp>(state.page()[2]).rgb, (Rgb{1, 2, 3}));
  EXPECT_EQ(std::get<TextOp>(state.page()[3]).rgb, (Rgb{0x6B, 0x72, 0x80}));
  EXPECT_FLOAT_EQ(state.y, 72 + 18);
}

const ContentBox kBody{{}, 89.85F, 415.58F};

std::vector<TextOp> texts_of(const Page& page) {
  std::vector<TextOp> out;
  for (const PageOp& op : page) {
    if (const auto* t = std::get_if<TextOp>(&op)) out.push_back(*t);
  }
  return out;
}

TEST(ReportLayout, LaysOutListsQuotesHeadingsAndCode) {
  LayoutState state(&faces());
  layout_blocks(state, read_report_markdown("3. a\n4. b\n   - c\n\n> 引用\n\n```\nx\n\ny\n```"),
                kBody, 0, 0, Rgb{0x1F, 0x23, 0x28});
  const auto texts = texts_of(state.page());
  std::vector<std::string> words;
  for (const auto& t : texts) words.push_back(t.text);
  EXPECT_EQ(words, (std::vector<std::string>{"3.", "a", "4.", "b", "–", "c", "引用", "x", "y"}));
  // Tight items are 18 points apart: the paragraph gap is taken back.
  EXPECT_FLOAT_EQ(texts[2].y - texts[0].y, 18.0F);
  EXPECT_FLOAT_EQ(texts[1].x, kBody.x + 26);  // ordered indent
  EXPECT_FLOAT_EQ(texts[5].x, kBody.x + 26 + 20);
  EXPECT_EQ(texts[6].rgb, (Rgb{0x4B, 0x55, 0x63}));  // quote text
  EXPECT_FLOAT_EQ(texts[6].x, kBody.x + 14);
  // The empty code line keeps its band: three bands for x, blank, y.
  int bands = 0;
  for (const PageOp& op : state.page()) {
    if (const auto* r = std::get_if<RectOp>(&op); r && r->height == 15 && r->width == kBody.width) {
      ++bands;
    }
  }
  EXPECT_EQ(bands, 3);
}

TEST(ReportLayout, MovesAHeadingThatWouldStrandAtTheBottom) {
  LayoutState state(&faces());
  state.y = 700;
  layout_blocks(state, read_report_markdown("# 标题"), kBody, 0, 0, Rgb{});
  ASSERT_EQ(state.pages.size(), 2U);
  const auto texts = texts_of(state.pages[1]);
  ASSERT_EQ(texts.size(), 1U);  // one line of one piece
  EXPECT_LT(texts[0].y, 72 + 28);
}

TEST(ReportLayout, FlattensBelowSixteenLevels) {
  std::string markdown;
  for (int i = 0; i < 20; ++i) markdown += "> ";
  markdown += "# 深";
  LayoutState state(&faces());
  layout_blocks(state, read_report_markdown(markdown), kBody, 0, 0, Rgb{});
  const auto texts = texts_of(state.page());
  ASSERT_EQ(texts.size(), 1U);
  EXPECT_EQ(texts[0].size, 12.0F);  // a heading loses its size when flat
  EXPECT_FALSE(texts[0].bold);
  EXPECT_FLOAT_EQ(texts[0].x, kBody.x + 16 * 14);
}

TEST(ReportLayout, FitsColumnWidths) {
  auto stretched = fit_column_widths({100, 100}, 415.58F);
  EXPECT_FLOAT_EQ(stretched[0], 207.79F);
  auto shared = fit_column_widths({50, 60, 900}, 415.58F);
  EXPECT_FLOAT_EQ(shared[0], 50);
  EXPECT_FLOAT_EQ(shared[1], 60);
  EXPECT_NEAR(shared[2], 305.58F, 0.001F);
}

TEST(ReportLayout, RepeatsTheHeaderAndSplitsOnlyTallRows) {
  std::string table = "| 列一 | 列二 |\n|---|:-:|\n";
  for (int i = 0; i < 60; ++i) table += "| 行" + std::to_string(i) + " | 值 |\n";
  LayoutState state(&faces());
  layout_blocks(state, read_report_markdown(table), kBody, 0, 0, Rgb{});
  ASSERT_GE(state.pages.size(), 2U);
  // Every page starts with the bold header row, shaded.
  for (const Page& page : state.pages) {
    const auto texts = texts_of(page);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0].text, "列一");
    EXPECT_TRUE(texts[0].bold);
    ASSERT_TRUE(std::holds_alternative<RectOp>(page[0]));
    EXPECT_EQ(std::get<RectOp>(page[0]).rgb, (Rgb{0xD9, 0xE2, 0xF3}));
  }
  // A 60-line cell splits across pages, each part below a repeated header.
  std::string tall_body;
  for (int i = 0; i < 60; ++i) tall_body += "行" + std::to_string(i) + "  \n";
  Blocks blocks;
  TableBlock block;
  block.header = {plain("头")};
  block.rows = {{plain(tall_body)}};
  blocks.push_back(std::move(block));
  LayoutState split(&faces());
  split.y = 400;
  layout_blocks(split, blocks, kBody, 0, 0, Rgb{});
  ASSERT_EQ(split.pages.size(), 2U);
  EXPECT_EQ(texts_of(split.pages[1])[0].text, "头");
}

TEST(ReportLayout, EndsARowTallerThanAPageBelowItsHeader) {
  // A header of 44 lines and rows of 10: a row never fits below the header, so it is split
  // there (one line a page) instead of starting pages forever.
  std::string header_text;
  for (int i = 0; i < 44; ++i) header_text += "头\n";
  TableBlock block;
  block.header = {plain(header_text)};
  std::string row_text;
  for (int i = 0; i < 10; ++i) row_text += "行\n";
  block.rows = {{plain(row_text)}, {plain(row_text)}};
  LayoutState state(&faces());
  Blocks blocks;
  blocks.push_back(std::move(block));
  layout_blocks(state, blocks, kBody, 0, 0, Rgb{});
  EXPECT_EQ(state.pages.size(), 21U);
  for (std::size_t p = 1; p < state.pages.size(); ++p) {
    EXPECT_EQ(texts_of(state.pages[p]).front().text, "头");
  }
}

}  // namespace
}  // namespace lorvex::pdf_report
