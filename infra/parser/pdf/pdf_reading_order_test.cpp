// Reading order of a page's lines: rows placed by hand, and generated PDFs whose content streams
// write columns, listings and reference cards row by row across the page, TeX accents drawn over
// their letters and pages mixing readable text with glyphs that have no Unicode value.
#include "infra/parser/pdf/pdf_reading_order.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "infra/parser/pdf/pdf_parser.h"
#include "infra/testing/generated_pdf_fixture.h"

namespace lorvex::parser::pdf {
namespace {

// A horizontal row at font size 10 whose box is `width` points wide and whose baseline is `y`
// (y grows downwards).
TextRow placed_row(float x, float y, float width, std::string text, bool new_paragraph = false) {
  TextRow r;
  r.x0 = x;
  r.x1 = x + width;
  r.y0 = y - 8;
  r.y1 = y + 2;
  r.baseline = y;
  r.size = 10;
  r.new_paragraph = new_paragraph;
  r.text = std::move(text);
  return r;
}

// A horizontal row at font size `size` whose box holds the font's ascent and descent, as the
// boxes of real lines do.
TextRow sized_row(float x, float y, float width, float size, std::string text) {
  TextRow r = placed_row(x, y, width, std::move(text));
  r.y0 = y - 1.14f * size;
  r.y1 = y + 0.29f * size;
  r.size = size;
  return r;
}

// A row at font size 10 whose box holds a math font's ascent and descent: it reaches 30 points
// above its baseline and 20 below, over more than half of the rows above and below it.
TextRow tall_row(float x, float y, float width, std::string text) {
  TextRow r = placed_row(x, y, width, std::move(text));
  r.y0 = y - 30;
  r.y1 = y + 20;
  return r;
}

TEST(PdfReadingOrder, RowsPlacedByHand) {
  struct Case {
    const char* name;
    std::vector<TextRow> rows;  // in content order
    std::string text;
  };
  const Case cases[] = {
      {"one column keeps its order",
       {placed_row(72, 100, 200, "first"), placed_row(72, 112, 200, "second"),
        placed_row(72, 124, 200, "third")},
       "first\nsecond\nthird"},
      {"two columns written line by line across the page",
       {placed_row(72, 100, 150, "L1"), placed_row(320, 100, 150, "R1"),
        placed_row(72, 112, 150, "L2"), placed_row(320, 112, 150, "R2")},
       "L1\nL2\n\nR1\nR2"},
      {"a block across both columns ends the columns above it",
       {placed_row(72, 100, 150, "L1"), placed_row(320, 100, 150, "R1"),
        placed_row(72, 140, 400, "across"), placed_row(72, 180, 150, "L2"),
        placed_row(320, 180, 150, "R2")},
       "L1\n\nR1\n\nacross\n\nL2\n\nR2"},
      {"the right column written first is still read second",
       {placed_row(320, 100, 150, "R1"), placed_row(320, 112, 150, "R2"),
        placed_row(72, 100, 150, "L1"), placed_row(72, 112, 150, "L2")},
       "L1\nL2\n\nR1\nR2"},
      {"table cells further apart than lines are read row by row",
       {placed_row(72, 100, 40, "bin"), placed_row(200, 100, 150, "binaries"),
        placed_row(72, 120, 40, "boot"), placed_row(200, 120, 150, "boot loader")},
       "bin\n\nbinaries\n\nboot\n\nboot loader"},
      {"a hyphenated word at a line end is joined, not across a paragraph",
       {placed_row(72, 100, 200, "a docu-"), placed_row(72, 112, 200, "ment and an x-"),
        placed_row(72, 124, 200, "ray", true)},
       "a document and an x-\n\nray"},
      {"a paragraph start counts only after the row written just before it",
       {placed_row(72, 100, 150, "L1"), placed_row(320, 100, 150, "R1", true),
        placed_row(72, 112, 150, "L2", true), placed_row(72, 124, 150, "L3", true)},
       "L1\nL2\n\nL3\n\nR1"},
      {"a contents page: a part's title over its first chapter's, page numbers at the margin",
       {sized_row(72, 144, 40, 14.3f, "About"), sized_row(525, 144, 8, 14.3f, "2"),
        sized_row(72, 162, 120, 14.3f, "About this manual"), sized_row(525, 162, 8, 14.3f, "3"),
        sized_row(72, 176.4f, 118, 12, "1. About this manual"), sized_row(525, 176.4f, 7, 12, "3")},
       "About\nAbout this manual\n\n2\n3\n\n1. About this manual\n\n3"},
      {"blocks neither above nor beside one another are read by their place, not drawing order",
       {placed_row(72, 200, 100, "lower left"), placed_row(300, 100, 100, "upper right"),
        placed_row(300, 150, 100, "middle right")},
       "upper right\n\nmiddle right\n\nlower left"},
      {"a card's column of boxes is read whole before the next column, however its boxes stand",
       {sized_row(72, 100, 150, 14, "Box A"), placed_row(72, 116, 150, "A1"),
        placed_row(72, 128, 150, "A2"), placed_row(72, 140, 150, "A3"),
        sized_row(320, 150, 150, 14, "Box B"), placed_row(320, 166, 150, "B1"),
        placed_row(320, 178, 150, "B2"), placed_row(320, 190, 150, "B3"),
        sized_row(72, 170, 150, 14, "Box C"), placed_row(72, 186, 150, "C1"),
        placed_row(72, 198, 150, "C2"), placed_row(72, 210, 150, "C3")},
       "Box A\n\nA1\nA2\nA3\n\nBox C\n\nC1\nC2\nC3\n\nBox B\n\nB1\nB2\nB3"},
      {"a table inside a paragraph's box is read row by row",
       {placed_row(72, 100, 400, "A paragraph across the whole box"),
        placed_row(72, 112, 400, "and its second line"), placed_row(80, 124, 100, "first key"),
        placed_row(300, 124, 60, "one"), placed_row(80, 136, 100, "second key"),
        placed_row(300, 136, 60, "two"), placed_row(80, 148, 100, "third key"),
        placed_row(300, 148, 60, "three")},
       "A paragraph across the whole box\nand its second line\nfirst key one\nsecond key two\n"
       "third key three"},
      {"a symbol table in a math font, drawn column by column, is read row by row",
       {tall_row(72, 100, 30, "U+0021"), tall_row(72, 124, 30, "U+0029"),
        tall_row(72, 148, 30, "U+005D"), tall_row(130, 100, 8, "!"), tall_row(130, 124, 8, ")"),
        tall_row(130, 148, 8, "]"), tall_row(190, 100, 60, "\\mathexclam"),
        tall_row(190, 124, 60, "\\rparen"), tall_row(190, 148, 60, "\\rbrack")},
       "U+0021\n\n!\n\n\\mathexclam\n\nU+0029\n\n)\n\n\\rparen\n\nU+005D\n\n]\n\n\\rbrack"},
      {"a column starting a line lower still stands beside the other",
       {placed_row(72, 100, 150, "L1"), placed_row(72, 112, 150, "L2"),
        placed_row(72, 124, 150, "L3"), placed_row(320, 112, 150, "R1"),
        placed_row(320, 124, 150, "R2")},
       "L1\nL2\nL3\n\nR1\nR2"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_in_reading_order(c.rows), c.text) << c.name;
}

TEST(PdfReadingOrder, ManyBlocksKeepTheirContentOrder) {
  // More blocks than are ordered by position, none of them apart from the others by white
  // space: each row is a block of its own (alternating sizes), its box reaching into the next
  // one's, written bottom to top, and they stay in that order.
  std::vector<TextRow> rows;
  std::string expected;
  for (std::size_t i = 0; i <= kMaxOrderedBlocks; ++i) {
    const float y = 10000.0f - static_cast<float>(i) * 12;
    TextRow r = placed_row(72, y, 100, std::to_string(i));
    r.y0 = y - 10;
    r.y1 = y + 4;
    r.size = i % 2 == 0 ? 10 : 20;
    rows.push_back(r);
    expected += (i == 0 ? "" : "\n\n") + std::to_string(i);
  }
  EXPECT_EQ(text_in_reading_order(rows), expected);
  rows.resize(3);
  EXPECT_EQ(text_in_reading_order(rows), "2\n\n1\n\n0");
}

TEST(PdfReadingOrder, ManyCellsReadByRowsOfWhiteSpace) {
  // A table of 30 rows of 20 cells (a font table), drawn column by column: more blocks than
  // are ordered by position, but rows apart by white space are read one by one, each left to
  // right.
  std::vector<TextRow> rows;
  for (int c = 0; c < 20; ++c) {
    for (int r = 0; r < 30; ++r) {
      rows.push_back(placed_row(72 + 25.0f * static_cast<float>(c),
                                100 + 20.0f * static_cast<float>(r), 15,
                                fmt::format("{}.{}", r, c)));
    }
  }
  ASSERT_GT(rows.size(), kMaxOrderedBlocks);
  std::string expected;
  for (int r = 0; r < 30; ++r) {
    for (int c = 0; c < 20; ++c)
      expected += fmt::format("{}{}.{}", expected.empty() ? "" : "\n\n", r, c);
  }
  EXPECT_EQ(text_in_reading_order(rows), expected);
}

TEST(PdfReadingOrder, BlocksSideBySideOrderedWithinABoundedCost) {
  // Words on one baseline, written right to left, far apart: a few are put left to right; so
  // many that ordering them would take too many steps keep their content order. The steps are
  // counted over the whole page: of many lines of such words, apart by white space, the first
  // is ordered and the last, after the page has used its steps, keeps its content order.
  const auto words = [](std::size_t count, float y = 100, std::size_t first = 0) {
    std::vector<TextRow> rows;
    for (std::size_t i = 0; i < count; ++i)
      rows.push_back(
          placed_row(static_cast<float>(count - i) * 20, y, 10, std::to_string(first + i)));
    return rows;
  };
  const auto joined = [](std::size_t count, bool reversed) {
    std::string out;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = reversed ? count - 1 - k : k;
      out += (k == 0 ? "" : "\n\n") + std::to_string(i);
    }
    return out;
  };
  EXPECT_EQ(text_in_reading_order(words(20)), joined(20, true));
  EXPECT_EQ(text_in_reading_order(words(kMaxOrderedBlocks - 1)),
            joined(kMaxOrderedBlocks - 1, false));

  constexpr std::size_t kLines = 12, kWords = 150;
  std::vector<TextRow> page;
  for (std::size_t line = 0; line < kLines; ++line) {
    for (TextRow& row : words(kWords, 100 + 30.0f * static_cast<float>(line), line * kWords))
      page.push_back(std::move(row));
  }
  const std::string text = text_in_reading_order(page);
  std::string first_line, last_line;
  for (std::size_t k = 0; k < kWords; ++k) {
    first_line += (k == 0 ? "" : "\n\n") + std::to_string(kWords - 1 - k);
    last_line += (k == 0 ? "" : "\n\n") + std::to_string((kLines - 1) * kWords + k);
  }
  EXPECT_TRUE(text.starts_with(first_line + "\n\n")) << text.substr(0, 200);
  EXPECT_TRUE(text.ends_with("\n\n" + last_line)) << text.substr(text.size() - 200);
}

// ---- Generated PDFs ----

std::string escape_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Text shown at (x, y) (PDF coordinates: y grows upwards) in Helvetica with the WinAnsi
// encoding, as one text object.
std::string text_at(float x, float y, std::string_view text, float size = 10) {
  return fmt::format("BT /F1 {} Tf 1 0 0 1 {} {} Tm ({}) Tj ET\n", size, x, y,
                     escape_literal(text));
}

// `count` glyphs of a CID font without a Unicode map, at (x, y).
std::string unmapped_glyphs_at(float x, float y, int count) {
  std::string hex;
  for (int i = 0; i < count; ++i) hex += fmt::format("{:04X}", 0x10 + i % 40);
  return fmt::format("BT /F2 10 Tf 1 0 0 1 {} {} Tm <{}> Tj ET\n", x, y, hex);
}

// A file of one page per content stream; every page has F1 (Helvetica, WinAnsi), F2 (a CID
// font with Identity-H codes and no ToUnicode, whose glyphs have no Unicode value) and F3
// (Helvetica whose codes A, B, C, D stand for the Hebrew letters shin, lamed, vav and final mem).
std::string pages_pdf(const std::vector<std::string>& contents) {
  const std::string hebrew_cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "1 begincodespacerange <00> <FF> endcodespacerange\n"
      "4 beginbfchar <41> <05E9> <42> <05DC> <43> <05D5> <44> <05DD> endbfchar\n"
      "1 beginbfrange <61> <7A> <0061> endbfrange\nendcmap end end";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Type /Font /Subtype /Type0 /BaseFont /Glyphs /Encoding /Identity-H "
      "/DescendantFonts [5 0 R] >>",
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Glyphs /CIDSystemInfo << /Registry "
      "(Adobe) /Ordering (Identity) /Supplement 0 >> /DW 600 /FontDescriptor << /Type "
      "/FontDescriptor /FontName /Glyphs /Flags 4 /FontBBox [0 -200 1000 900] /ItalicAngle 0 "
      "/Ascent 880 /Descent -120 /CapHeight 700 /StemV 80 >> >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 7 0 R >>",
      pdf_stream_object("", hebrew_cmap)};
  std::string kids;
  for (const std::string& content : contents) {
    const std::size_t page = objects.size() + 1;
    kids += fmt::format("{} 0 R ", page);
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
        "/F2 4 0 R /F3 6 0 R >> >> /Contents {} 0 R >>",
        page + 1));
    objects.push_back(pdf_stream_object("", content));
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, contents.size());
  return pdf_file_of_objects(objects);
}

ParseResult parse_generated(const std::string& file) {
  return parse_pdf("layout.pdf", as_bytes(file));
}

// The text of a generated one-page file whose page draws `content`.
void expect_page_text(std::string_view name, const std::string& content, const std::string& text) {
  auto r = parse_generated(pages_pdf({content}));
  ASSERT_TRUE(r) << name << ": " << fmt_parse_rejection(r.error());
  EXPECT_EQ(r->markdown, "## Page 1\n\n" + text + "\n\n") << name;
}

TEST(PdfReadingOrder, GeneratedPagesReadByColumns) {
  struct Case {
    const char* name;
    std::string content;
    std::string text;  // the page's section
  };
  std::string columns =
      text_at(72, 740, "Reading order of a page in two columns with a heading across both", 14);
  for (int i = 1; i <= 3; ++i) {
    columns += text_at(72, 712 - 12 * i, fmt::format("Left column line {}", i));
    columns += text_at(320, 712 - 12 * i, fmt::format("Right column line {}", i));
  }
  columns +=
      text_at(72, 600, "A footnote that runs across the width of both columns of the page", 8);

  std::string listing;
  const char* code[] = {"int main() {", "  int x = 1;", "  return x;", "}"};
  for (int i = 0; i < 4; ++i) {
    listing += text_at(60, 700 - 12 * i, std::to_string(i + 1));
    listing += text_at(90, 700 - 12 * i, code[i]);
  }

  // A reference card: boxes stacked, each with a heading over descriptions and keywords.
  std::string card;
  float y = 720;
  for (const char* box : {"Operators", "Types"}) {
    card += text_at(72, y, fmt::format("{} of the language", box), 12);
    for (int i = 1; i <= 2; ++i) {
      card += text_at(72, y - 14 - 11 * i, fmt::format("{} description {}", box, i));
      card += text_at(250, y - 14 - 11 * i, fmt::format("keyword{}", i));
    }
    y -= 80;
  }

  // A contents page: a part's title in two lines over its first chapter's title in a smaller
  // size, each line with its page number at the right margin.
  std::string contents;
  const struct {
    float y, size;
    const char* title;
    const char* page;
  } entries[] = {{700, 14, "About", "2"},
                 {682, 14, "About this manual", "3"},
                 {667, 12, "1. About this manual", "3"}};
  for (const auto& e : entries) {
    contents += text_at(72, e.y, e.title, e.size);
    contents += text_at(525, e.y, e.page, e.size);
  }

  // A contents page of numbered sections: each number in a box wider than itself, so its title
  // starts more than a font size further on; the page number follows the title at two font
  // sizes. A table's decimal number with a word as far from it stays a cell of its own.
  std::string numbered;
  const struct {
    float y;
    const char* number;
    const char* title;  // ends about 20 points before its page number
    float page_x;
    const char* page;
  } sections[] = {{700, "2.1", "Common facilities", 200, "7"},
                  {688, "2.2", "Tables", 150, "12"},
                  {676, "2.10", "Graphics", 160, "103"}};
  for (const auto& e : sections) {
    numbered += text_at(100, e.y, e.title);
    numbered += text_at(72, e.y, e.number);
    numbered += text_at(e.page_x, e.y, e.page);
  }
  numbered += text_at(72, 600, "2.772") + text_at(125, 600, "high");

  // The labels of a figure's vertical axis, far enough apart to be blocks of their own, and the
  // axis name drawn last, to their left between two of them.
  std::string axis;
  for (int i = 0; i < 4; ++i) axis += text_at(100, 700 - 30 * i, std::to_string(106 - i));
  axis += text_at(60, 655, "y");

  // A formula's exponent, raised in a smaller size, and the rest of its line, on a baseline a
  // few points lower as a second script's font puts it, each drawn after another line.
  const std::string formula = text_at(72, 700, "then f = x") + text_at(72, 650, "Next line") +
                              text_at(114, 704, "2", 7) + text_at(121, 697, "+ 1 is its form");

  // Three justified columns a little less than a font size apart, each written whole before the
  // next (Helvetica at 10: the lines are 137.28, 153.41 and 140.62 points wide), and a list of
  // keys as far from their descriptions: a key's line is too narrow for a column.
  std::string narrow;
  const struct {
    float x;
    const char* name;
  } narrow_columns[] = {{72, "first"}, {216.28f, "second"}, {376.69f, "third"}};
  for (const auto& column : narrow_columns) {
    for (int i = 1; i <= 4; ++i) {
      narrow += text_at(column.x, 700 - 12.0f * static_cast<float>(i),
                        fmt::format("{} column of a narrow page {}", column.name, i));
    }
  }
  std::string keys;
  for (float x : {72.0f, 134.57f}) {
    for (int i = 1; i <= 4; ++i) {
      const float y = 700 - 12.0f * static_cast<float>(i);
      keys += x < 100 ? text_at(x, y, fmt::format("item {} (env.)", i))
                      : text_at(x, y, fmt::format("what item {} stands for", i));
    }
  }

  // A card in two columns of boxes, each box a heading over its lines, the boxes of the right
  // column standing at other heights than those of the left one, drawn row by row across the
  // page.
  std::string flow;
  const struct {
    float x, y;
    const char* name;
  } boxes[] = {{72, 720, "Starting"}, {320, 690, "Editing"}, {72, 660, "Stopping"}};
  for (const auto& box : boxes)
    flow += text_at(box.x, box.y, fmt::format("{} the program", box.name), 14);
  for (int i = 1; i <= 3; ++i) {
    for (const auto& box : boxes) {
      flow += text_at(box.x, box.y - 4 - 12.0f * static_cast<float>(i),
                      fmt::format("{} the program, what to know {}", box.name, i));
    }
  }

  // Commands beside their descriptions, under a paragraph as wide as the box that holds them
  // (the commands stand inside the paragraph's width). Each entry is a text object of its own,
  // so each row starts a paragraph.
  std::string commands =
      text_at(72, 700, "An elliptic curve is given by five numbers and converted to a structure") +
      text_at(72, 688, "before any of the functions below can use it.");
  const struct {
    const char* what;
    const char* command;
  } entries_of_card[] = {{"over the rationals", "D = 1"},
                         {"over a prime field", "D = p"},
                         {"over a number field", "D = nf"}};
  for (int i = 0; i < 3; ++i) {
    const float line_y = 676 - 12.0f * static_cast<float>(i);
    commands += text_at(80, line_y, entries_of_card[i].what) +
                text_at(300, line_y, entries_of_card[i].command);
  }

  // The XeTeX logo: an E drawn mirrored between the X and the rest (Helvetica at 10: X and E
  // are 6.67 points wide; the mirrored E ends where its origin stands).
  const std::string logo = text_at(72, 700, "X") +
                           "BT /F1 10 Tf -1 0 0 1 85.34 700 Tm (E) Tj ET\n" +
                           text_at(85.34f, 700, "TeX and more");

  const Case cases[] = {
      {"a card's columns of boxes at other heights", flow,
       "Starting the program\n\nStarting the program, what to know 1\n"
       "Starting the program, what to know 2\nStarting the program, what to know 3\n\n"
       "Stopping the program\n\nStopping the program, what to know 1\n"
       "Stopping the program, what to know 2\nStopping the program, what to know 3\n\n"
       "Editing the program\n\nEditing the program, what to know 1\n"
       "Editing the program, what to know 2\nEditing the program, what to know 3"},
      {"commands beside their descriptions under a paragraph", commands,
       "An elliptic curve is given by five numbers and converted to a structure\n"
       "before any of the functions below can use it.\n\nover the rationals D = 1\n\n"
       "over a prime field D = p\n\nover a number field D = nf"},
      {"a mirrored letter in a logo", logo, "XETeX and more"},
      {"justified columns close together", narrow,
       "first column of a narrow page 1\nfirst column of a narrow page 2\n"
       "first column of a narrow page 3\nfirst column of a narrow page 4\n\n"
       "second column of a narrow page 1\nsecond column of a narrow page 2\n"
       "second column of a narrow page 3\nsecond column of a narrow page 4\n\n"
       "third column of a narrow page 1\nthird column of a narrow page 2\n"
       "third column of a narrow page 3\nthird column of a narrow page 4"},
      {"keys as far from their descriptions", keys,
       "item 1 (env.) what item 1 stands for\nitem 2 (env.) what item 2 stands for\n"
       "item 3 (env.) what item 3 stands for\nitem 4 (env.) what item 4 stands for"},
      {"scripts and a shifted baseline on one line", formula,
       "then f = x2 + 1 is its form\n\nNext line"},
      {"a contents page of numbered sections, a decimal number in a table", numbered,
       "2.1 Common facilities 7\n\n2.2 Tables 12\n\n2.10 Graphics 103\n\n2.772\n\nhigh"},
      {"a figure's axis labels", axis, "106\n\n105\n\ny\n\n104\n\n103"},
      {"a contents page", contents,
       "About\nAbout this manual\n\n2\n3\n\n1. About this manual\n\n3"},
      {"two columns under a heading, a footnote across both", columns,
       "Reading order of a page in two columns with a heading across both\n\n"
       "Left column line 1\nLeft column line 2\nLeft column line 3\n\n"
       "Right column line 1\nRight column line 2\nRight column line 3\n\n"
       "A footnote that runs across the width of both columns of the page"},
      {"a listing's line numbers apart from its code", listing,
       "1\n2\n3\n4\n\nint main() {\nint x = 1;\nreturn x;\n}"},
      {"a reference card's boxes", card,
       "Operators of the language\n\nOperators description 1\nOperators description 2\n\n"
       "keyword1\nkeyword2\n\nTypes of the language\n\nTypes description 1\n"
       "Types description 2\n\nkeyword1\nkeyword2"},
  };
  for (const Case& c : cases) expect_page_text(c.name, c.content, c.text);
}

TEST(PdfReadingOrder, SpacingAccentsOverLettersComposed) {
  // Helvetica at 12: "Br" is 12 points wide, "o" 6.67, the dieresis (WinAnsi 0xA8) and the
  // acute (0xB4) 4. An accent centred over a letter, drawn before or after it, becomes the
  // accented letter; one beside a letter stays as it is.
  struct Case {
    const char* name;
    std::string content;
    std::string text;
  };
  const auto at = [](float x, std::string_view shown) {
    return fmt::format("1 0 0 1 {} 700 Tm ({}) Tj ", x, shown);
  };
  const Case cases[] = {
      {"accent drawn before the letter",
       "BT /F1 12 Tf " + at(72, "Br") + at(85.33f, "\xA8") + at(84, "oker") + "ET", "Br\u00F6ker"},
      {"accent drawn after the letter",
       "BT /F1 12 Tf " + at(72, "P") + at(80, "e") + at(81.33f, "\xB4") + at(86.67f, "ter") + "ET",
       "P\u00E9ter"},
      {"accent beside a letter",
       "BT /F1 12 Tf " + at(72, "don") + at(92, "\xB4") + at(96, "t") + "ET", "don\u00B4t"},
  };
  for (const Case& c : cases) expect_page_text(c.name, c.content, c.text);
}

TEST(PdfReadingOrder, RightToLeftLinesInReadingOrder) {
  // The glyphs stand left to right on the page; Hebrew is read right to left.
  struct Case {
    const char* name;
    std::string shown;  // F3 codes, left to right, with their showing operator
    std::string text;
  };
  const Case cases[] = {
      {"a Hebrew word", "(DCBA) Tj", "\u05E9\u05DC\u05D5\u05DD"},
      {"a Latin word in a Hebrew line", "(abc DCBA) Tj", "\u05E9\u05DC\u05D5\u05DD abc"},
      {"a Hebrew word in a Latin line", "(hello world DCBA) Tj",
       "hello world \u05E9\u05DC\u05D5\u05DD"},
      {"a gap between Hebrew glyphs is a word space", "[(DC) -400 (BA)] TJ",
       "\u05E9\u05DC \u05D5\u05DD"},
      {"no Hebrew at all", "(plain words) Tj", "plain words"},
  };
  for (const Case& c : cases)
    expect_page_text(c.name, "BT /F3 12 Tf 1 0 0 1 72 700 Tm " + c.shown + " ET", c.text);
}

TEST(PdfReadingOrder, PagesJudgedOneByOne) {
  const std::string readable = text_at(72, 700, "A readable page of ordinary words");
  // 100 letters and 7 glyphs without a Unicode value: more than one in twenty, as on pages
  // of formulas.
  const std::string some_glyphs = text_at(72, 700, std::string(50, 'a')) +
                                  text_at(72, 688, std::string(50, 'b')) +
                                  unmapped_glyphs_at(72, 660, 7);
  const std::string mostly_glyphs =
      text_at(72, 700, "twenty letters here") + unmapped_glyphs_at(72, 680, 30);
  const std::string only_glyphs = unmapped_glyphs_at(72, 700, 40);
  struct Case {
    const char* name;
    std::vector<std::string> pages;
    bool pending_ocr;
    std::vector<std::uint64_t> text_pages;  // pages with a section, when readable
    std::vector<std::uint64_t> ocr_pages;   // pages located as waiting for OCR
  };
  const Case cases[] = {
      {"a readable page and a page of glyphs", {readable, only_glyphs}, false, {1}, {2}},
      {"glyphs first, then readable", {only_glyphs, readable}, false, {2}, {1}},
      {"a few glyphs on a page of text", {some_glyphs}, false, {1}, {}},
      {"mostly glyphs", {mostly_glyphs}, true, {}, {1}},
      {"glyphs only", {only_glyphs, only_glyphs}, true, {}, {1, 2}},
  };
  for (const Case& c : cases) {
    auto r = parse_generated(pages_pdf(c.pages));
    ASSERT_TRUE(r) << c.name << ": " << fmt_parse_rejection(r.error());
    EXPECT_EQ(r->pending_ocr, c.pending_ocr) << c.name;
    EXPECT_EQ(r->structure->at("has_text"), true) << c.name;
    std::vector<std::uint64_t> text_pages, ocr_pages;
    for (const auto& location : *r->source_location) {
      (location.contains("status") ? ocr_pages : text_pages)
          .push_back(location.at("page").get<std::uint64_t>());
      if (location.contains("status")) EXPECT_EQ(location.at("status"), "pending_ocr");
    }
    EXPECT_EQ(text_pages, c.text_pages) << c.name;
    EXPECT_EQ(ocr_pages, c.ocr_pages) << c.name;
    EXPECT_EQ(r->outline->size(), c.text_pages.size()) << c.name;
    for (std::uint64_t page : c.text_pages)
      EXPECT_NE(r->markdown.find(fmt::format("## Page {}\n", page)), std::string::npos) << c.name;
    for (std::uint64_t page : c.ocr_pages) {
      if (!c.pending_ocr)
        EXPECT_EQ(r->markdown.find(fmt::format("## Page {}\n", page)), std::string::npos) << c.name;
    }
  }
  // The page with a few glyphs keeps its text, the glyphs as replacement characters.
  auto kept = parse_generated(pages_pdf({some_glyphs}));
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->markdown.find(std::string(50, 'a') + "\n" + std::string(50, 'b')),
            std::string::npos)
      << kept->markdown;
  EXPECT_NE(kept->markdown.find("\uFFFD"), std::string::npos) << kept->markdown;
}

}  // namespace
}  // namespace lorvex::parser::pdf
