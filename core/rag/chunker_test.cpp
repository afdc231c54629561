#include "core/rag/chunker.h"

#include <gtest/gtest.h>

#include "testing/memory_limit.h"
#include "testing/temp_dir.h"

namespace lorvex::rag {
namespace {

std::string fixture(const char* name) {
  return testing::read_file(testing::source_dir() / "testdata/chunker" / name);
}

// A title allowance of 328 makes the prefix allowance 336 for a section without heading path or
// table, so the body budget is exactly its floor of 64 chunk tokens.
constexpr std::uint64_t kBudget64 = 328;

std::vector<DocumentChunk> chunks_of(std::string_view text, std::uint64_t title_allowance) {
  auto result = chunk_document(text, title_allowance);
  EXPECT_TRUE(result.has_value());
  return result ? *result : std::vector<DocumentChunk>{};
}

// Every chunk is the exact byte range it claims, and ordinals run 0, 1, 2, ...
void expect_consistent(std::string_view text, const std::vector<DocumentChunk>& chunks) {
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& c = chunks[i];
    EXPECT_EQ(c.ordinal, i);
    ASSERT_LE(c.start_byte, c.end_byte);
    ASSERT_LE(c.end_byte, text.size());
    EXPECT_EQ(c.text, text.substr(c.start_byte, c.end_byte - c.start_byte));
  }
}

TEST(EstimateChunkTokens, Classes) {
  struct Case {
    std::string_view text;
    std::uint64_t tokens;
  };
  const Case cases[] = {
      {"", 0},
      {" \t\n\r\f\v", 0},
      {"abc", 1},
      {"abcd", 2},         // letters are a third each, rounded up over the text
      {"a b c d e f", 2},  // white space is free
      {"12", 2},           // digits count whole
      {"a.", 2},
      {"中文", 2},  // dense characters count whole
      {"한국어", 3},
      {"カタ", 2},
      {"é", 1},
      {"éèêë", 2},                // non-ASCII alphabetic letters are letters too
      {"\u3000\u00a0", 0},        // Unicode White_Space beyond ASCII
      {"，。", 2},                // punctuation
      {"\uff41\uff42\uff43", 1},  // full-width letters are alphabetic, not dense
      {"\xff", 1},                // an invalid byte reads as U+FFFD, a symbol
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimate_chunk_tokens(c.text), c.tokens) << ::testing::PrintToString(c.text);
  }
}

TEST(SplitMarkdownBlocks, LineRules) {
  const std::string text = fixture("blocks.md");
  const auto blocks = split_markdown_blocks(text);
  struct Expected {
    BlockKind kind;
    std::uint8_t level;
    std::string_view first_line;
    std::size_t lines;
  };
  const Expected expected[] = {
      {BlockKind::Heading, 1, "# Title", 1},
      {BlockKind::Paragraph, 0, "Paragraph line one", 2},
      {BlockKind::List, 0, "- item one", 3},
      {BlockKind::Quote, 0, "> quoted", 2},
      {BlockKind::Table, 0, "name | value", 3},  // inner pipe + separator row below
      {BlockKind::Blank, 0, "", 1},
      {BlockKind::CodeFence, 0, "~~~~ text", 4},  // a shorter run does not close it
      {BlockKind::Table, 0, "|leading pipe row", 1},
      {BlockKind::Paragraph, 0, "####### seven hashes", 2},  // neither line is a heading
      {BlockKind::CodeFence, 0, "   ```", 2},                // unclosed: runs to the end
  };
  ASSERT_EQ(blocks.size(), std::size(expected));
  std::uint64_t pos = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    EXPECT_EQ(b.start, pos) << "blocks cover the text without gaps, block " << i;
    pos = b.end;
    std::string_view body = std::string_view(text).substr(b.start, b.end - b.start);
    EXPECT_EQ(b.kind, expected[i].kind) << "block " << i << ": " << body;
    if (b.kind == BlockKind::Heading) {
      EXPECT_EQ(b.level, expected[i].level);
    }
    EXPECT_EQ(body.substr(0, body.find('\n')), expected[i].first_line) << "block " << i;
    EXPECT_EQ(static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')),
              expected[i].lines)
        << "block " << i;
  }
  EXPECT_EQ(pos, text.size());
}

TEST(SplitMarkdownBlocks, HeadingsAndTableStarts) {
  struct Case {
    std::string_view text;
    std::vector<BlockKind> kinds;
  };
  using K = BlockKind;
  const Case cases[] = {
      {"###### six\n", {K::Heading}},
      {"#\n", {K::Heading}},  // a bare mark is a heading with an empty title
      {"#\ttab\n", {K::Heading}},
      {"#x\n", {K::Paragraph}},
      {"a | b\nc | d\n", {K::Paragraph}},  // an inner pipe without separator row
      {"a | b\n|---|---|\nc | d\n", {K::Table}},
      {"text\na | b\n| - |\n", {K::Paragraph, K::Table}},  // a table start ends a paragraph
      {"   | x |\n", {K::Table}},
      {"1. one\n12) two\n3.x\n", {K::List, K::Paragraph}},  // "3.x" is no list item
      {"\n\n \n", {K::Blank}},
      {"a\n\n\nb", {K::Paragraph, K::Blank, K::Paragraph}},
  };
  for (const auto& c : cases) {
    std::vector<BlockKind> kinds;
    for (const auto& b : split_markdown_blocks(c.text)) kinds.push_back(b.kind);
    EXPECT_EQ(kinds, c.kinds) << ::testing::PrintToString(c.text);
  }
}

TEST(HeadingHelpers, TitlesAndPaths) {
  EXPECT_EQ(markdown_heading_title("## Setup **Guide**\n"), "Setup Guide");
  EXPECT_EQ(markdown_heading_title("# `code_name`  "), "codename");
  EXPECT_EQ(markdown_heading_title("### ***"), "");
  EXPECT_EQ(markdown_heading_title("#\u3000全角\u3000"), "全角");
  std::vector<HeadingEntry> stack{{1, "A"}, {2, ""}, {3, "C"}};
  EXPECT_EQ(join_heading_path(stack), "A > C");
  EXPECT_EQ(join_heading_path({}), "");
}

TEST(ChunkDocument, SectionsOfFixture) {
  const std::string text = fixture("sections.md");
  const auto chunks = chunks_of(text, 0);
  expect_consistent(text, chunks);
  struct Expected {
    std::string_view path;
    std::string_view text;
  };
  const Expected expected[] = {
      {"", "Intro line before any heading.\n\n"},
      {"项目概览", "# 项目概览\n\n这是一个中文段落。它有两句话。\n\n"},
      {"项目概览 > Setup Guide",
       "## Setup **Guide**\nInstall with:\n\n```bash\n# not a heading\n\nmake build\n```\n\n"},
      {"项目概览 > 数据表",
       "## 数据表\n\n| 名称 | 数量 |\n|------|-----:|\n| 苹果 | 3 |\n| 梨 | 5 |\n\n"},
      {"Appendix", "# `Appendix`\n"},          // a heading right above a heading stands alone
      {"Appendix", "## ***\nFinal words.\n"},  // an empty title leaves the path unchanged
  };
  ASSERT_EQ(chunks.size(), std::size(expected));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].heading_path, expected[i].path) << i;
    EXPECT_EQ(chunks[i].text, expected[i].text) << i;
    // The table chunk starts at its heading, above the header row: no header summary.
    EXPECT_FALSE(chunks[i].table_header) << i;
  }
}

TEST(ChunkDocument, HeadingPathStack) {
  const std::string text = "# A\n\n\nPara a.\n## B\nPara b.\n# C\nPara c.\n";
  const auto chunks = chunks_of(text, 0);
  expect_consistent(text, chunks);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].text, "# A\n\n\nPara a.\n");
  EXPECT_EQ(chunks[0].heading_path, "A");
  EXPECT_EQ(chunks[1].heading_path, "A > B");
  EXPECT_EQ(chunks[2].heading_path, "C");
}

TEST(ChunkDocument, SizeLimitsAndEmptyTexts) {
  std::string limit(kChunkDocumentMaxBytes, 'a');
  EXPECT_TRUE(chunk_document(limit, 0).has_value());
  limit.push_back('a');
  EXPECT_EQ(chunk_document(limit, 0).error(), ChunkError::TooLarge);
  // Trailing newlines are normalised away before the size check.
  EXPECT_TRUE(chunk_document(std::string(kChunkDocumentMaxBytes - 1, 'a') + "\r\n\n\n", 0));

  EXPECT_EQ(chunk_document("", 0).error(), ChunkError::Empty);
  EXPECT_EQ(chunk_document("\xEF\xBB\xBF", 0).error(), ChunkError::Empty);
  EXPECT_EQ(chunk_document("\n  \n\t\n", 0).error(), ChunkError::Empty);
  EXPECT_EQ(chunk_document("![a](a.png)\n\n  ![](b.png)  \n\n![c](d)\n", 0).error(),
            ChunkError::Empty);
  // Too short or malformed image lines are text.
  EXPECT_TRUE(chunk_document("![](\n", 0));
  EXPECT_TRUE(chunk_document("![a]x(b)\n", 0));
}

// Texts within the size limit whose chunks would need far more than their size: a text made
// only of headings (a chunk record per four bytes), and short sections under a long heading (each
// chunk repeats the long heading path; 1.4 TB for this one). Both give TooLarge within a small
// multiple of the text's size, where they once ran out of memory.
TEST(ChunkDocument, OutputBeyondTheBudgetIsTooLarge) {
  std::string headings;
  headings.reserve(kChunkDocumentMaxBytes);
  while (headings.size() + 4 <= kChunkDocumentMaxBytes) headings += "# a\n";
  std::string long_path = "# " + std::string(1u << 20, 'x') + "\n";
  while (long_path.size() + 5 <= kChunkDocumentMaxBytes) long_path += "## b\n";
  for (const std::string* text : {&headings, &long_path}) {
    auto run = testing::run_with_memory_limit(1ull << 30, [&] {
      auto r = chunk_document(*text, 0);
      return !r && r.error() == ChunkError::TooLarge ? 0 : 1;
    });
    EXPECT_TRUE(run.ok()) << run.describe();
    EXPECT_LT(run.peak_growth_bytes, 320ull << 20) << run.describe();
  }

  // A thousand headings are an ordinary document.
  std::string some;
  for (int i = 0; i < 1000; ++i) some += "# heading " + std::to_string(i) + "\ntext\n";
  auto fine = chunk_document(some, 0);
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->size(), 1000u);
}

TEST(ChunkDocument, ImageOnlyChunksAreDroppedAndOrdinalsStayConsecutive) {
  const std::string text = "![cover](cover.png)\n\n# One\nFirst.\n# Two\nSecond.\n";
  const auto chunks = chunks_of(text, 0);
  expect_consistent(text, chunks);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].text, "# One\nFirst.\n");
  EXPECT_EQ(chunks[1].text, "# Two\nSecond.\n");
}

TEST(ChunkDocument, NormalisesNewlinesFirst) {
  const std::string text = "\xEF\xBB\xBF# A\r\nline\r\n\r\n\r\n";
  const auto chunks = chunks_of(text, 0);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text, "# A\nline\n");
  EXPECT_EQ(chunks[0].start_byte, 0u);
  EXPECT_EQ(chunks[0].end_byte, 9u);
}

TEST(ChunkDocument, LongParagraphCutsAtSentenceEnds) {
  // Body budget 64. Each sentence "1234567." is 8 tokens; eight fit exactly, the ninth
  // overflows, so the cut falls after the eighth full stop.
  std::string sentences;
  for (int i = 0; i < 10; ++i) sentences += "1234567.";
  const std::string text = sentences + "\n";
  const auto chunks = chunks_of(text, kBudget64);
  expect_consistent(text, chunks);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].end_byte, 64u);
  // The rest (16 tokens) is a small last chunk, but the joined span (80) exceeds the budget.
  EXPECT_EQ(chunks[1].start_byte, 64u);
  EXPECT_EQ(chunks[1].end_byte, text.size());

  // Without any boundary character the cut falls right before the overflowing character.
  const std::string digits(100, '7');
  const auto plain = chunks_of(digits, kBudget64);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].text.size(), 64u);
  EXPECT_EQ(plain[1].text.size(), 36u);

  // CJK sentence ends count as boundaries: 30 dense characters then "。" (31 tokens), twice,
  // then 10 more: 62 fit, "一" at 63 and 64 fit too, the 65th token overflows.
  const std::string cjk_sentence = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "字";
    return s + "。";
  }();
  const std::string cjk = cjk_sentence + cjk_sentence + "一二三四五六七八九十";
  const auto cut = chunks_of(cjk, kBudget64);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].text, cjk_sentence + cjk_sentence);
  EXPECT_EQ(cut[1].text, "一二三四五六七八九十");
}

TEST(ChunkDocument, ListsCutOnlyAtLineEnds) {
  // In a list a full stop is not a boundary: the cut goes after the last whole line that fits.
  std::string text;
  for (int i = 0; i < 8; ++i) text += "- 12.45.78\n";  // 9 tokens a line
  const auto chunks = chunks_of(text, kBudget64);
  expect_consistent(text, chunks);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].text.size(), 7u * 11u);  // 7 lines = 63 tokens
  EXPECT_EQ(chunks[1].text, "- 12.45.78\n");   // 9 tokens; 72 together exceed 64
}

TEST(ChunkDocument, NeighboursShareSmallTrailingPieces) {
  // Pieces (tokens): 40 digits (40), blank (0), 20 digits (20), blank (0), 30 digits (30).
  // The first chunk takes 40+0+20+0 = 60; the next piece (30) would make 90. The last piece
  // alone (0) and the last two (0+20) both stay within the overlap of 60 and leave room for the
  // 30 within 64, so the second chunk starts two pieces back: 20+0+30 = 50.
  const std::string text =
      std::string(40, '1') + "\n\n" + std::string(20, '2') + "\n\n" + std::string(30, '3') + "\n";
  const auto chunks = chunks_of(text, kBudget64);
  expect_consistent(text, chunks);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].start_byte, 0u);
  EXPECT_EQ(chunks[0].end_byte, 64u);
  EXPECT_EQ(chunks[1].start_byte, 42u);
  EXPECT_EQ(chunks[1].end_byte, text.size());

  // With a 45-token middle piece the two-piece tail (45) still fits the overlap but not the room
  // for the next piece (45+30 > 64), and the one-piece tail is the blank: overlap of one piece.
  const std::string wide =
      std::string(15, '1') + "\n\n" + std::string(45, '2') + "\n\n" + std::string(30, '3') + "\n";
  const auto shifted = chunks_of(wide, kBudget64);
  ASSERT_EQ(shifted.size(), 2u);
  EXPECT_EQ(shifted[0].end_byte, 64u);
  EXPECT_EQ(shifted[1].start_byte, 63u);  // the blank line between the second and third block
}

TEST(ChunkDocument, TinyTailMergesWhenTheJoinedTextFits) {
  // Thirty one-letter paragraphs: each piece counts 1, but together their 30 letters are only
  // 10 tokens. Then a paragraph of N digits. By piece sums 30 + N exceeds 64, so the digits
  // start a second chunk (which begins, by the overlap rule, at the last "a").
  auto build = [](int digits) {
    std::string t;
    for (int i = 0; i < 30; ++i) t += "a\n\n";
    return t + std::string(static_cast<std::size_t>(digits), '9') + "\n";
  };
  // N = 38: the last chunk "a\n\n" + 38 digits counts 1 + 38 = 39, and the whole text counts
  // 10 + 38 = 48 <= 64: merged into one chunk.
  const std::string merged_text = build(38);
  const auto merged = chunks_of(merged_text, kBudget64);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].text, merged_text);
  // N = 39: the last chunk counts 40 and stays apart.
  const std::string split_text = build(39);
  const auto split = chunks_of(split_text, kBudget64);
  expect_consistent(split_text, split);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[1].text, "a\n\n" + std::string(39, '9') + "\n");
}

TEST(ChunkDocument, LongTableCarriesHeaderSummaryBelowHeaderRow) {
  // Header row 6 tokens, separator 9, each data row 8 ("| 12 | 345 |"). The header summary
  // "Name | Value" counts 4, so the prefix allowance is 328 + 8 + 4 = 340: body budget 64,
  // table allowance 60 + 328 - 64 = 324, hard limit for the table 388. The first piece takes
  // 15 + 46 * 8 = 383 tokens and cannot take two more digits of the next row (389).
  std::string text = "| Name | Value |\n|---|---|\n";
  for (int i = 0; i < 50; ++i) text += "| 12 | 345 |\n";
  const auto chunks = chunks_of(text, kBudget64);
  expect_consistent(text, chunks);
  ASSERT_EQ(chunks.size(), 2u);
  const std::size_t head = std::string("| Name | Value |\n|---|---|\n").size();
  EXPECT_EQ(chunks[0].end_byte, head + 46 * 13);  // after whole rows, beyond the body budget
  EXPECT_GT(estimate_chunk_tokens(chunks[0].text), 64u);
  EXPECT_FALSE(chunks[0].table_header);  // it holds the header row itself
  ASSERT_TRUE(chunks[1].table_header);
  EXPECT_EQ(*chunks[1].table_header, "Name | Value");
  EXPECT_EQ(chunks[1].text.size(), 4u * 13u);
}

TEST(ChunkDocument, LargePrefixKeepsBodyFloor) {
  // A title allowance of 400 leaves no room at all; the body budget stays at 64.
  const std::string digits(130, '5');
  const auto chunks = chunks_of(digits, 400);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].text.size(), 64u);
  EXPECT_EQ(chunks[1].text.size(), 64u);
  EXPECT_EQ(chunks[2].text.size(), 2u);  // 2 tokens, but 66 joined exceed the budget
  // Huge allowances behave like any allowance past the floor.
  const auto huge = chunks_of(digits, ~std::uint64_t{0});
  ASSERT_EQ(huge.size(), 3u);
}

TEST(TableHeaderSummary, Rules) {
  const std::string text = "## Heading | with pipe\nno pipe line\n|  | A |  B  ||\n|---|\n";
  MarkdownBlock table{0, text.size(), BlockKind::Table, 0};
  auto summary = table_header_summary(text, table);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->offset, text.find("|  | A"));
  EXPECT_EQ(summary->summary, "A | B");

  MarkdownBlock paragraph{0, text.size(), BlockKind::Paragraph, 0};
  EXPECT_FALSE(table_header_summary(text, paragraph));
  const std::string empty_cells = "| | |\n";
  EXPECT_FALSE(table_header_summary(empty_cells, {0, empty_cells.size(), BlockKind::Table, 0}));

  // 240-character limit: four cells of 50 make 209 characters; a fifth would make 262.
  std::string wide = "|";
  for (int i = 0; i < 6; ++i) wide += std::string(50, static_cast<char>('a' + i)) + "|";
  auto cut = table_header_summary(wide, {0, wide.size(), BlockKind::Table, 0});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->summary.size(), 209u);
  // A first cell longer than the limit is cut to its first 240 characters (not bytes).
  std::string long_cell = "|";
  for (int i = 0; i < 300; ++i) long_cell += "表";
  long_cell += "|";
  auto first = table_header_summary(long_cell, {0, long_cell.size(), BlockKind::Table, 0});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->summary.size(), 240u * 3u);
}

TEST(TableRows, SeparatorAndSplitters) {
  EXPECT_TRUE(is_table_separator_row("|---|:--:|"));
  EXPECT_TRUE(is_table_separator_row("--- | ---"));
  EXPECT_TRUE(is_table_separator_row(" | -\t"));
  EXPECT_FALSE(is_table_separator_row("|||"));
  EXPECT_FALSE(is_table_separator_row("---"));
  EXPECT_FALSE(is_table_separator_row("|---|x|"));

  using Views = std::vector<std::string_view>;
  using Strings = std::vector<std::string>;
  EXPECT_EQ(split_table_row_cells("||a|b"), (Views{"", "a", "b"}));
  EXPECT_EQ(split_pipe_row("||a|b"), (Strings{"a", "b"}));
  EXPECT_EQ(split_table_row_cells("| a | | c |"), (Views{"a", "", "c"}));
  EXPECT_EQ(split_pipe_row("| a | | c |"), (Strings{"a", "", "c"}));
  EXPECT_EQ(split_table_row_cells(" x | y "), (Views{"x", "y"}));
  EXPECT_EQ(split_pipe_row("|"), (Strings{""}));
  EXPECT_EQ(split_table_row_cells("|"), Views{});
}

TEST(TableRows, RowRangeHeading) {
  auto r = parse_row_range_heading("销售 (2023) (第 21-40 行)", 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "销售 (2023)");
  EXPECT_EQ(r->first_row, 21u);
  EXPECT_EQ(r->last_row, 40u);
  EXPECT_EQ(r->level, 3);
  EXPECT_TRUE(parse_row_range_heading("x (第 0-18446744073709551615 行)", 1));
  EXPECT_FALSE(parse_row_range_heading("x (第 1-18446744073709551616 行)", 1));
  EXPECT_FALSE(parse_row_range_heading("x(第 1-2 行)", 1));
  EXPECT_FALSE(parse_row_range_heading("x (第 1-2 行) tail", 1));
  EXPECT_FALSE(parse_row_range_heading("x (第 a-2 行)", 1));
}

TEST(TableRows, RenderWindow) {
  const std::string value24(24, 'v');
  const std::string value25(25, 'w');
  const std::string text = "| 名称 | 数量 | |\n|---|---|---|\n| 苹果 | 3 | x |\n| " + value25 +
                           " | " + value24 + " |\n|  |  |\n| 梨 | 5 | 9 | extra |\n";
  TableLocation table;
  table.header_start = 0;
  table.header_end = text.find('\n') + 1;
  table.first_data_start = text.find("| 苹果");
  table.table_end = text.size();
  // All rows (the separator is not inside the data range; rows are numbered from 1).
  EXPECT_EQ(render_table_rows(text, table, 0, text.size()),
            "[行 1] 名称=苹果；数量=3\n[行 2] 数量=" + value24 + "\n[行 4] 名称=梨；数量=5\n");
  // Only rows whose start lies in the window; numbering still counts every line.
  std::uint64_t row4 = text.find("| 梨");
  EXPECT_EQ(render_table_rows(text, table, row4, row4 + 1), "[行 4] 名称=梨；数量=5\n");
  EXPECT_EQ(render_table_rows(text, table, 0, table.first_data_start), "");
  TableLocation headless = table;
  headless.header_end = headless.header_start;
  EXPECT_EQ(render_table_rows(text, headless, 0, text.size()), "");
}

}  // namespace
}  // namespace lorvex::rag
