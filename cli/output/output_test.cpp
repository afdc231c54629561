// Terminal output, text fitting, labels and the table renderer. The test process's standard
// output is never a terminal under CTest, so the colour rules are exercised through the
// environment variables that come before the terminal test.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/output/labels.h"
#include "cli/output/table.h"
#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"
#include "testing/scoped_env.h"

namespace lorvex::cli::output {
namespace {

// Sets (or unsets, for nullopt) environment variables for one scope and restores them after.
using EnvGuard = lorvex::testing::ScopedEnvs;

// Plain output: no colour, ASCII-free labels decided by each test.
EnvGuard plain() { return EnvGuard({{"LORVEX_COLOR", "never"}, {"NO_COLOR", std::nullopt}}); }
// NO_COLOR is unset here too, although LORVEX_COLOR outranks it for colour, because
// rich_labels_enabled reads it on its own. The returned guard must be kept in a named variable, or
// the environment is restored at the end of the statement.
EnvGuard colored() { return EnvGuard({{"LORVEX_COLOR", "always"}, {"NO_COLOR", std::nullopt}}); }

// Counts line breaks, so a last line without one would not be counted.
std::size_t count_lines(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(Terminal, ColourDecision) {
  struct Case {
    std::optional<std::string> lorvex_color, no_color, term;
    bool expected;
  };
  const Case cases[] = {
      {"always", std::nullopt, std::nullopt, true},  // forced even though stdout is not a console
      {"always", "", std::nullopt, true},            // LORVEX_COLOR comes before NO_COLOR
      {"Always", std::nullopt, "xterm", false},      // case-sensitive; stdout is not a console
      {"Always", "1", std::nullopt, false},
      {"never", std::nullopt, "xterm", false},
      {std::nullopt, "", "xterm", false},  // NO_COLOR set to the empty string
      {std::nullopt, std::nullopt, "dumb", false},
      {std::nullopt, std::nullopt, "xterm-256color", false},  // not a console
  };
  for (const auto& c : cases) {
    // A fresh guard for each case sets or unsets all three variables, so neither the caller's
    // environment nor the previous case leaks in.
    EnvGuard env({{"LORVEX_COLOR", c.lorvex_color}, {"NO_COLOR", c.no_color}, {"TERM", c.term}});
    EXPECT_EQ(color_enabled(), c.expected)
        << c.lorvex_color.value_or("<unset>") << " / " << c.no_color.value_or("<unset>");
  }
}

// The inner block ends the coloured guard before the plain one starts, so the two settings do not
// overlap.
TEST(Terminal, PaintWrapsOnlyWithColour) {
  {
    auto env = colored();
    EXPECT_EQ(paint("97;1", "ab"), "\x1b[97;1mab\x1b[0m");
  }
  auto env = plain();
  EXPECT_EQ(paint("97;1", "ab"), "ab");
}

TEST(Terminal, VisibleWidth) {
  struct Case {
    std::string text;
    std::size_t width;
  };
  // Texts are written as UTF-8 bytes to show that bytes are not columns. In the mixed case two
  // ideographs take 2 columns each and " report" takes 7, which makes 11.
  const Case cases[] = {
      {"\x1b[97;1mab\x1b[0m", 2},
      {"\xe4\xb8\xad", 2},                      // CJK ideograph
      {"\xf0\x9f\x98\x80", 2},                  // emoji presentation
      {"e\xcc\x81", 1},                         // e + combining acute
      {"\xe2\x9a\xa0\xef\xb8\x8f", 2},          // warning sign + emoji selector
      {"\xef\xbc\xa1", 2},                      // fullwidth A
      {"a\tb", 2},                              // control characters are 0 wide
      {"ab\x1b[12", 2},                         // unfinished sequence: the rest counts nothing
      {"\xe6\x96\x87\xe6\xa1\xa3 report", 11},  // two CJK + " report"
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(visible_width(c.text), c.width) << c.text;
}

TEST(Terminal, TruncateAnsi) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // A cut text keeps the sequences before the cut but gets no closing reset, so a caller that cuts
  // coloured text has to close it. When the text fits exactly, as "abc" at 3, its own reset
  // survives. In the wide case the second ideograph would reach column 4, and the narrow "x"
  // behind it is not pulled forward.
  const Case cases[] = {
      {"\x1b[92mabcdef\x1b[0m", 3, "\x1b[92mabc"},
      {"\x1b[92mabcdef\x1b[0m", 0, "\x1b[92m"},
      {"\x1b[92mabc\x1b[0m", 3, "\x1b[92mabc\x1b[0m"},
      {"a\tbc", 2, "ab"},                                // the tab is dropped, measuring goes on
      {"\xe4\xb8\xad\xe6\x96\x87x", 3, "\xe4\xb8\xad"},  // a wide character never splits
      {"ab\x1b[1", 10, "ab"},                            // unfinished sequence dropped
      {"e\xcc\x81z", 1, "e\xcc\x81"},                    // clusters stay whole
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_ansi(c.text, c.max), c.expected) << c.text;
}

TEST(Terminal, SizeFromEnvironmentText) {
  struct Case {
    std::string columns, lines;
    std::uint16_t c, r;
  };
  // One bad value voids both: "120" with "-1" gives 0 by 0. The accepted range is 1 to 65535, a
  // leading plus is allowed, and trailing letters, a lone sign and empty text are refused.
  const Case cases[] = {
      {"120", "40", 120, 40}, {"+100", "30", 100, 30}, {"0", "40", 0, 0},
      {"120", "-1", 0, 0},    {"+", "5", 0, 0},        {"65536", "5", 0, 0},
      {"12a", "5", 0, 0},     {"", "", 0, 0},          {"65535", "1", 65535, 1},
  };
  for (const auto& c : cases) {
    const auto size = terminal_size_from_text(c.columns, c.lines);
    EXPECT_EQ(size.columns, c.c) << c.columns << "x" << c.lines;
    EXPECT_EQ(size.rows, c.r) << c.columns << "x" << c.lines;
  }
}

TEST(TextFit, StripControlChars) {
  // Characters are removed one by one, not as whole sequences: the escape byte goes but its "[31m"
  // stays as text. Carriage return, DEL and U+0085 go; line feed and tab stay.
  EXPECT_EQ(strip_control_chars("a\x1b[31mb\r\n\tc\x7f\xc2\x85"), "a[31mb\n\tc");
  EXPECT_EQ(strip_control_chars("plain \xe4\xb8\xad"), "plain \xe4\xb8\xad");
}

// Titles whose direction or lines a hidden character would change, as the two printing helpers
// show them: removed in table cells, escaped in names. Right-to-left letters themselves stay.
TEST(TextFit, DirectionControlsAreNeutralised) {
  struct Case {
    std::string text;
    std::string stripped;
    std::string escaped;
  };
  // The last case fixes the limit of the rule: the zero-width space and joiner pass through both
  // helpers unchanged.
  const std::vector<Case> cases = {
      {"invoice\u202Efdp.exe", "invoicefdp.exe", "invoice\\u202Efdp.exe"},
      {"a\u202Ab\u202Bc\u202Cd\u202De", "abcde", "a\\u202Ab\\u202Bc\\u202Cd\\u202De"},
      {"\u2066x\u2067y\u2068z\u2069", "xyz", "\\u2066x\\u2067y\\u2068z\\u2069"},
      {"mark\u200E\u200F\u061C", "mark", "mark\\u200E\\u200F\\u061C"},
      {"line\u2028para\u2029end", "lineparaend", "line\\u2028para\\u2029end"},
      {"\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627",
       "\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627",
       "\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627"},
      {"zero\u200Bwidth\u200Djoin", "zero\u200Bwidth\u200Djoin", "zero\u200Bwidth\u200Djoin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_control_chars(c.text), c.stripped) << c.escaped;
    EXPECT_EQ(escape_name(c.text), c.escaped) << c.escaped;
    // Width 80 is larger than any case needs, so nothing is shortened and the comparison shows
    // just the stripping done by fit_cell.
    EXPECT_EQ(fit_cell(c.text, 80), c.stripped) << c.escaped;
  }
}

TEST(TextFit, FitCellAndPath) {
  struct Case {
    bool path;
    std::string text;
    std::size_t width;
    std::string expected;
  };
  // The widths add up in columns. "quarter" 7, the ellipsis 1, "t-final" 7 and ".xlsx" 5 make 20.
  // For the first path, 13 columns of directories, the ellipsis and 10 for "\plan.docx" make 24.
  // At width 3 there is a bare cut without an ellipsis.
  const Case cases[] = {
      {false, "report.pdf", 3, "rep"},
      {false, "report.pdf", 10, "report.pdf"},
      {false, "quarterly-financial-statement-final.xlsx", 20, "quarter\u2026t-final.xlsx"},
      {false, "a.verylongextension", 10, "a.ve\u2026nsion"},
      {false, "presentation.pptx", 6, "prese\u2026"},
      {false, ".bashrc-and-more-text", 8, ".ba\u2026text"},  // a leading dot is no extension
      {false, "abcdefgh.md", 7, "abc\u2026.md"},             // avail 3: head of the stem only
      {true, "C:\\Data\\archive\\projects\\2024\\plan.docx", 24,
       "C:\\Data\\archi\u2026\\plan.docx"},
      {true, "/very-long-file-name.txt", 12, "ver\u2026name.txt"},
      {true, "/home/user/abcdefghijkl", 11, "abcde\u2026hijkl"},  // name 12 wide, width < 12
      {true, "/home/user/docs/abcdefghijkl", 15, "\u2026/abcdefghijkl"},  // rest < 4
      {true, "/home/user/docs/abcdefghijkl", 13, "\u2026/abcde\u2026hijkl"},
      {true, "/srv/x", 6, "/srv/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.path ? fit_path(c.text, c.width) : fit_cell(c.text, c.width), c.expected)
        << c.text << " @" << c.width;
  }
  // A 60-column name ending ".docx" at width 20: 7 columns of head, "…", 7 of tail, ".docx".
  const std::string long_name = std::string(30, 'a') + std::string(25, 'z') + ".docx";
  EXPECT_EQ(fit_cell(long_name, 20), "aaaaaaa\u2026zzzzzzz.docx");
  // Measured in columns because the ellipsis takes three bytes: the fitted name is 22 bytes long
  // but 20 columns wide.
  EXPECT_EQ(visible_width(fit_cell(long_name, 20)), 20u);
}

TEST(TextFit, ShortIdsAndEllipsis) {
  // A 64-character id is cut to its first 8 characters and an ellipsis, while one of 12 characters
  // is left whole.
  EXPECT_EQ(short_id(std::string(64, 'f')), "ffffffff\u2026");
  EXPECT_EQ(short_id("abcdefghijkl"), "abcdefghijkl");
  // At width 1 the ellipsis would take the whole cell, so the first character is shown instead; at
  // 4 there is room for three characters and the ellipsis.
  EXPECT_EQ(truncate_with_ellipsis("abcdef", 1), "a");
  EXPECT_EQ(truncate_with_ellipsis("abcdef", 4), "abc\u2026");
  // With false as the last argument the end of the text is kept. "xy" uses 2 of the 3 columns, and
  // the ideograph before it needs 2, so one column stays unused and the reported width is 2.
  const auto tail = truncate_to_width("\xe4\xb8\xad\xe6\x96\x87xy", 3, false);
  EXPECT_EQ(tail.text, "xy");
  EXPECT_EQ(tail.width, 2u);
}

TEST(Labels, DocumentStatusPrefixesAndColour) {
  {
    auto env = plain();
    // This second guard adds to the first within the same block. Locals are destroyed in reverse
    // order, so it is undone before the plain settings are.
    EnvGuard ascii({{"LORVEX_ASCII", "1"}});
    EXPECT_EQ(document_status_label("draft"), "[LOCAL] Local, awaiting formatting");
    EXPECT_EQ(document_status_label("failed"), "[FAIL] Parsing failed");
  }
  {
    auto env = plain();
    // "0" does not ask for ASCII, so the later checks decide. TERM is set so that a "dumb"
    // terminal in the caller's environment cannot turn the emoji off.
    EnvGuard rich({{"LORVEX_ASCII", "0"}, {"TERM", "xterm"}});
    EXPECT_EQ(document_status_label("draft"), "\u26aa Local, awaiting formatting");
    EXPECT_EQ(document_status_label("pending_ocr"), "\U0001F7E1 Pending OCR");
    EXPECT_EQ(document_status_label("clean"), "clean");
  }
  {
    auto env = colored();
    EnvGuard ascii({{"LORVEX_ASCII", std::nullopt}, {"TERM", "xterm"}});
    // "parsed" has no row in the document status table, so it is shown as stored, wrapped in code
    // 0.
    EXPECT_EQ(document_status_label("parsed"), "\x1b[0mparsed\x1b[0m");
    EXPECT_EQ(document_status_label("discovered"), "\x1b[90m\u26aa Discovered\x1b[0m");
  }
  {
    // Colour forced on with NO_COLOR set: colour, but ASCII prefixes.
    EnvGuard env({{"LORVEX_COLOR", "always"}, {"NO_COLOR", "1"}});
    EXPECT_EQ(document_status_label("failed"), "\x1b[31m[FAIL] Parsing failed\x1b[0m");
  }
}

TEST(Labels, TableDrivenLabels) {
  auto env = plain();
  EXPECT_EQ(job_status_label("Running"), "Running");
  // Comparing two labels keeps the catalog wording out of the test, and it still catches a missing
  // row: an unlisted value would come back as itself and the two would differ.
  EXPECT_EQ(job_status_label("in_progress"), job_status_label("running"));
  EXPECT_EQ(job_status_label(""), "");
  EXPECT_EQ(publish_status_label(""), "-");
  EXPECT_EQ(index_status_label(""), "-");
  EXPECT_EQ(publish_status_label("published"), publish_status_label("saved"));
  EXPECT_EQ(push_action_label("cancel"), "\U0001F534 Conflict canceled (Cancel)");
  EXPECT_EQ(push_status_label("running", "queued"), "syncing");
  EXPECT_EQ(push_status_label("", "queued"), "queued");
  EXPECT_EQ(push_status_label("succeeded", "queued"), "queued");
  EXPECT_EQ(push_status_label("failed", "queued"), "failed");
  {
    // This guard overrides the plain settings of the whole test until the block ends. The pair
    // below shows that a listed value is painted and an unlisted one is not.
    auto c = colored();
    EXPECT_EQ(job_status_label("failed"), "\x1b[31m\U0001F534 Failed\x1b[0m");
    EXPECT_EQ(job_status_label("bogus"), "bogus");
  }
}

TEST(Labels, SourceStatusAndFormat) {
  struct StatusCase {
    std::string status;
    bool parsed, ignored;
    std::string expected;
  };
  // The first row has all three inputs competing and ignored wins. "clean" appears parsed and
  // unparsed to show that the flag, not the stored word, gives "Parsed".
  const StatusCase statuses[] = {
      {"draft", true, true, "Ignored"},
      {"pending_ocr", true, false, "Pending OCR"},
      {"clean", true, false, "Parsed"},
      {"reviewed", true, false, "Parsed"},
      {"", false, false, "-"},
      {"draft", false, false, "Local, awaiting formatting"},
      {"failed", false, false, "Parsing failed"},
      {"discovered", false, false, "Discovered"},
      {"pending_ocr", false, false, "Pending OCR"},
      {"clean", false, false, "clean"},
  };
  for (const auto& c : statuses) {
    EXPECT_EQ(source_status_label(c.status, c.parsed, c.ignored), c.expected) << c.status;
  }
  struct FormatCase {
    std::string media_type, expected;
  };
  // "TEXT/PLAIN" misses the case-sensitive match and falls to the subtype rule, so it keeps its
  // capitals. Text without a slash, the empty one included, comes back whole.
  const FormatCase formats[] = {
      {"text/plain", "\U0001F4C3 Plain text"}, {"TEXT/PLAIN", "PLAIN"},  {"image/png", "png"},
      {"application/pdf", "\U0001F4C4 PDF"},   {"nonsense", "nonsense"}, {"", ""},
  };
  for (const auto& c : formats) EXPECT_EQ(source_format_label(c.media_type), c.expected);
}

TEST(Labels, TitleBoxAndHint) {
  {
    // LORVEX_COLOR has to be unset, not just left alone, because it is read before NO_COLOR and
    // could force colour on.
    auto env = EnvGuard({{"LORVEX_COLOR", std::nullopt}, {"NO_COLOR", "1"}});
    const std::string box = render_title_box("0123456789", "abcde");
    EXPECT_EQ(box.find('\x1b'), std::string::npos);
    EXPECT_EQ(count_lines(box), 4u);
    std::size_t start = 0;
    // Each line is measured without its line break. Both texts are shorter than the 42-column
    // minimum, so all four lines come to 48.
    for (int i = 0; i < 4; ++i) {
      const std::size_t end = box.find('\n', start);
      EXPECT_EQ(visible_width(std::string_view(box).substr(start, end - start)), 48u);
      start = end + 1;
    }
    EXPECT_EQ(format_hint("x"), "\U0001F4CA x\n");
  }
  auto env = colored();
  const std::string box = render_title_box("t", "s");
  // Eight bytes are five for the colour sequence and three for the corner character in UTF-8.
  EXPECT_EQ(box.substr(0, 8), "\x1b[90m\u250c");
  EXPECT_NE(box.find("  \x1b[90ms"), std::string::npos);  // the subtitle line is grey
  EXPECT_EQ(format_hint("x"), "\U0001F4CA \x1b[90mx\x1b[0m\n");
}

TEST(TableRenderer, ShapesAndWidths) {
  auto env = plain();
  // A table without columns renders as nothing at all, not as an empty frame.
  EXPECT_EQ(render_table(Table{}), "");

  Table empty;
  // The first member is a width cap, left open here, so the header sets the width: "#" takes 1
  // column plus 2 of padding, hence three rules, and "Name" takes 6. With no rows the line under
  // the header is followed directly by the bottom border.
  empty.columns = {{std::nullopt, "#", ColumnAlign::Center}, {std::nullopt, "Name"}};
  EXPECT_EQ(render_table(empty),
            "\u250c\u2500\u2500\u2500\u252c\u2500\u2500\u2500\u2500\u2500\u2500\u2510\n"
            "\u2502 # \u2502 Name \u2502\n"
            "\u251c\u2500\u2500\u2500\u253c\u2500\u2500\u2500\u2500\u2500\u2500\u2524\n"
            "\u2514\u2500\u2500\u2500\u2534\u2500\u2500\u2500\u2500\u2500\u2500\u2518\n");

  Table t = empty;
  add_row(t, {"1", "abc"});
  add_row(t, {"2"});  // short row: blank cell, borders in place
  const std::string out = render_table(t);
  // Six lines: top border, header, separator, two rows and bottom border.
  EXPECT_EQ(count_lines(out), 6u);
  EXPECT_NE(out.find("\u2502 1 \u2502 abc  \u2502\n"), std::string::npos);
  EXPECT_NE(out.find("\u2502 2 \u2502      \u2502\n"), std::string::npos);

  Table blank;
  blank.columns = {{std::nullopt, ""}};
  add_row(blank, {""});
  // Sixteen bytes are five box characters of three bytes each and the line break. Three rules
  // between the corners mean that a column with no text at all still gets a width of 1.
  EXPECT_EQ(render_table(blank).substr(0, 16), "\u250c\u2500\u2500\u2500\u2510\n");

  Table capped;
  // The cap of 10 applies to header and cells alike: nine characters and the ellipsis, with the
  // padding added outside the cap.
  capped.columns = {{10, "A very long header text"}};
  add_row(capped, {std::string(30, 'x')});
  const std::string capped_out = render_table(capped);
  EXPECT_NE(capped_out.find("\u2502 A very lo\u2026 \u2502"), std::string::npos);
  EXPECT_NE(capped_out.find("\u2502 xxxxxxxxx\u2026 \u2502"), std::string::npos);
}

TEST(TableRenderer, CellFitting) {
  auto env = plain();
  struct Case {
    std::string text;
    std::size_t width;
    ColumnAlign align;
    std::string expected;
  };
  // An odd remainder goes to the right when centring: 3 spare columns split into 1 and 2. The
  // ideographs fill 2 columns and the ellipsis 1, so one blank pads the cell to 4. "Weekly notes.
  // Team a" is cut at its end, as the text after its dot is not taken for an extension. Cut
  // coloured text gets its reset back, which truncate_ansi alone leaves out.
  const Case cases[] = {
      {"ab", 5, ColumnAlign::Center, " ab  "},
      {"ab", 5, ColumnAlign::Right, "   ab"},
      {"ab", 5, ColumnAlign::Left, "ab   "},
      {"\xe4\xb8\x80\xe4\xba\x8c\xe4\xb8\x89\xe5\x9b\x9b", 4, ColumnAlign::Left,
       "\xe4\xb8\x80\u2026 "},
      {"C:\\docs\\reports\\2024\\summary.pdf", 20, ColumnAlign::Left,
       "C:\\docs\u2026\\summary.pdf"},
      {"annual report final.pdf", 12, ColumnAlign::Left, "ann\u2026inal.pdf"},
      {"Weekly notes. Team a", 10, ColumnAlign::Left, "Weekly no\u2026"},
      {"\x1b[31mParsing failed\x1b[0m", 5, ColumnAlign::Left, "\x1b[31mPars\u2026\x1b[0m"},
      {"\x1b[31mParsing failed\x1b[0m", 2, ColumnAlign::Left, "\x1b[31mPa\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_table_cell(c.text, c.width, c.align), c.expected) << c.text;
  }
}

TEST(TableRenderer, ColourPieces) {
  Table t;
  t.columns = {{std::nullopt, "#"}};
  add_row(t, {"1"});
  {
    auto env = EnvGuard({{"LORVEX_COLOR", std::nullopt}, {"NO_COLOR", "1"}});
    EXPECT_EQ(render_table(t).find('\x1b'), std::string::npos);
  }
  auto env = colored();
  const std::string out = render_table(t);
  // The line break lies inside the last painted piece, so cutting at it would lose the closing
  // reset. The search therefore goes from the corner to the next reset and adds that sequence's 4
  // bytes.
  const std::string top = out.substr(0, out.find("\x1b[0m", out.find("\u2510")) + 4);
  EXPECT_EQ(top, "\x1b[90m\u250c\x1b[0m\x1b[90m\u2500\u2500\u2500\x1b[0m\x1b[90m\u2510\n\x1b[0m");
  EXPECT_NE(out.find("\x1b[97;1m#\x1b[0m"), std::string::npos);
}

}  // namespace
}  // namespace lorvex::cli::output
