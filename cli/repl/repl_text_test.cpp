// The text pieces of the interactive session: word splitting, private lines, completion,
// highlighting, the input line window, cluster steps and the status line.
#include <gtest/gtest.h>

#include "cli/output/terminal.h"
#include "cli/repl/completion.h"
#include "cli/repl/highlight.h"
#include "cli/repl/input_line.h"
#include "cli/repl/line_words.h"
#include "cli/repl/status_bar.h"
#include "testing/scoped_env.h"

namespace lorvex::cli::repl {
namespace {

// Sets LORVEX_COLOR for the life of the object.
struct ColorMode {
  explicit ColorMode(const char* mode) : env("LORVEX_COLOR", mode) {}
  lorvex::testing::ScopedEnv env;
};

TEST(LineWords, Splitting) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  // Quotes join the text around them, so b"c d"e is the one word "bc de" and it''s loses an empty
  // pair. The last case separates words with U+3000 and U+00A0, not only with ASCII blanks.
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"docs list", {"docs", "list"}},
      {"a b\"c d\"e", {"a", "bc de"}},
      {"say \"x \\\"y\\\" z\"", {"say", "x \"y\" z"}},
      {"'a\\b' \"\"", {"a\\b", ""}},
      {"it''s", {"its"}},
      {"a\u3000b\u00a0c", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    auto words = split_repl_line(c.line);
    ASSERT_TRUE(words.has_value()) << c.line;
    EXPECT_EQ(*words, c.words) << c.line;
  }
  EXPECT_FALSE(split_repl_line("docs \"open").has_value());
  // An apostrophe inside a word opens a quote like any other, so plain it's is an unclosed line.
  EXPECT_FALSE(split_repl_line("it's").has_value());
}

TEST(LineWords, PrivateLines) {
  using W = std::vector<std::string>;
  EXPECT_TRUE(is_private_line(W{"account", "connect", "https://x", "hmac"}));
  EXPECT_TRUE(is_private_line(W{"docs", "search", "salary"}));
  EXPECT_TRUE(is_private_line(W{"model", "add", "m", "--key", "k"}));
  EXPECT_TRUE(is_private_line(W{"x", "--content=secret"}));
  // The prefix alone is enough, even with an empty value.
  EXPECT_TRUE(is_private_line(W{"x", "--key="}));
  EXPECT_FALSE(is_private_line(W{"docs", "list"}));
  EXPECT_FALSE(is_private_line(W{"account", "status"}));
  // A longer option that merely begins with the same letters is not private: the match is the
  // exact word or the word followed by "=".
  EXPECT_FALSE(is_private_line(W{"x", "--keys"}));
}

std::vector<std::string> replacements(const CompletionResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.candidates) out.push_back(c.replacement);
  return out;
}

TEST(Completion, AreasSubCommandsAndIds) {
  CompletionLists lists;
  // The first list feeds docs commands and the second source commands, as the view and retry cases
  // show. Two ids share "ab" so that a prefix can keep several candidates.
  lists.replace({"ab12", "ab34", "cd56"}, {"s-1", "s-2"});
  using V = std::vector<std::string>;
  // The order matters: candidates are compared as a sequence, and the Tab test relies on "vault"
  // first and "update" last.
  const V areas = {"vault", "source", "process", "docs",     "account", "wiki",
                   "jobs",  "model",  "config",  "settings", "ort",     "update"};
  struct Case {
    std::string line;
    std::size_t cursor;
    // The byte where the replaced text begins. For an open quote it is the quote itself: "docs
    // view \"ab" gives 10, not 11.
    std::size_t start;
    V candidates;
  };
  // Besides prefixes, the cases fix where nothing is offered: after a wrongly capitalised area,
  // for a word starting with "--", for a second argument once the id is given, and after docs rm.
  const Case cases[] = {
      {"", 0, 0, areas},
      {"   ", 3, 3, areas},
      {"do", 2, 0, {"docs"}},
      {"docs", 4, 0, {"docs"}},
      {"docs v", 6, 5, {"view", "versions"}},
      {"update ", 7, 7, {"check"}},
      {"settings ", 9, 9, {}},
      {"Docs ", 5, 5, {}},
      {"docs view ", 10, 10, {"ab12", "ab34", "cd56"}},
      {"docs view ab", 12, 10, {"ab12", "ab34"}},
      {"docs view \"ab", 13, 10, {"ab12", "ab34"}},
      {"docs view --", 12, 10, {}},
      {"docs view 12 ", 13, 13, {}},
      {"process ocr --batch ", 20, 20, {"s-1", "s-2"}},
      {"source retry s", 14, 13, {"s-1", "s-2"}},
      {"docs rm ", 8, 8, {}},
      {"nope x ", 7, 7, {}},
      {"docs view", 8, 5, {"view"}},  // the cursor inside a word: the prefix is "vie"
  };
  for (const auto& c : cases) {
    const auto r = complete_command(lists, c.line, c.cursor);
    EXPECT_EQ(replacements(r), c.candidates) << c.line;
    EXPECT_EQ(r.start, c.start) << c.line;
  }
}

TEST(Completion, EmptyListsOfferNoIds) {
  // Freshly built lists hold no ids, so a position that takes one offers nothing.
  CompletionLists lists;
  EXPECT_TRUE(complete_command(lists, "docs view ", 10).candidates.empty());
}

TEST(Highlight, PaintsKnownWordsAndOptions) {
  {
    // The inner block ends this setting before "always" is set below.
    ColorMode never("never");
    EXPECT_EQ(highlight_line("docs view --version 2"), "docs view --version 2");
  }
  ColorMode always("always");
  // The expected painting of known command words (96) and of options (2), each closed by its own
  // reset, so that blanks and plain arguments stay unpainted.
  const auto c = [](std::string_view w) { return "\x1b[96m" + std::string(w) + "\x1b[0m"; };
  const auto o = [](std::string_view w) { return "\x1b[2m" + std::string(w) + "\x1b[0m"; };
  struct Case {
    std::string line, painted;
  };
  // An unknown first word stops the words after it from counting as commands, yet options are
  // painted even after an unknown sub-command. Quoted words stay plain, an unclosed quote takes in
  // the rest of the line, and the spacing is kept as typed.
  const Case cases[] = {
      {"docs view abc --version 2", c("docs") + " " + c("view") + " abc " + o("--version") + " 2"},
      {"docs bogus -x", c("docs") + " bogus " + o("-x")},
      {"bogus docs", "bogus docs"},
      {"update check", c("update") + " " + c("check")},
      {"update --check", c("update") + " " + o("--check")},
      {"settings", c("settings")},
      {"\"docs\" list", "\"docs\" list"},
      {"--help", o("--help")},
      {"docs \"a b\" -y", c("docs") + " \"a b\" " + o("-y")},
      {"docs \"a b -y", c("docs") + " \"a b -y"},
      {"  docs   list  ", "  " + c("docs") + "   " + c("list") + "  "},
  };
  for (const auto& k : cases) EXPECT_EQ(highlight_line(k.line), k.painted) << k.line;
}

TEST(InputLine, WindowAndCursor) {
  // The prompt is 9 columns wide, which is the base of the cursor columns below.
  const std::string prompt(kPrompt);
  struct Case {
    std::string input;
    std::size_t cursor;
    std::uint16_t columns;
    std::string line;
    std::uint16_t column;
  };
  const std::string digits = "0123456789abcdefghij";  // 20 one-column characters
  // One column is kept free for the cursor, so the text gets columns - 1 - 9. With 20 columns that
  // is 10 characters and the cursor at most at 19; with 10 only the prompt fits; with 8 the prompt
  // itself is cut to 7.
  const Case cases[] = {
      {"abc", 0, 1, "", 0},
      {"abc", 0, 10, prompt, 9},
      {"abc", 0, 8, "lorvex ", 7},
      {"docs", 2, 80, prompt + "docs", 11},
      {digits, 20, 20, prompt + "abcdefghij", 19},
      {digits, 0, 20, prompt + "0123456789", 9},
      // Cursor in the middle: the left side takes the first and every second cluster.
      {digits, 10, 18, prompt + "6789abcd", 9 + 4},
      // A cursor inside a cluster is drawn before it.
      {"e\u0301x", 1, 80, prompt + "e\u0301x", 9},
  };
  for (const auto& c : cases) {
    const auto r = render_input_line(c.input, c.cursor, c.columns);
    EXPECT_EQ(r.line, c.line) << c.input << " " << c.columns;
    EXPECT_EQ(r.cursor_column, c.column) << c.input << " " << c.columns;
  }
  // Offsets are bytes: "e" with its 2-byte accent ends at 3. At either end of the text the
  // boundary functions return the position unchanged.
  EXPECT_EQ(next_grapheme_boundary("e\u0301x", 0), 3u);
  EXPECT_EQ(next_grapheme_boundary("ab", 2), 2u);
  EXPECT_EQ(prev_grapheme_boundary("ab", 0), 0u);
  // The emoji and its modifier take 4 bytes each, so one step back from 9 lands at 1, right after
  // the "x".
  EXPECT_EQ(prev_grapheme_boundary("x\U0001F44D\U0001F3FD", 9), 1u);
}

// A fixed state without a last exit code or provider; tests change single fields on their own
// copy.
StatusBarState sample_state() {
  StatusBarState s;
  s.vault_name = "kb";
  s.document_count = 12;
  s.pending_count = 3;
  s.account_state = {AccountState::Kind::Online, "u1", "t1"};
  return s;
}

TEST(StatusBar, PlainAndColouredLines) {
  ColorMode never("never");
  auto s = sample_state();
  const std::string plain = build_status_line(s, 79, false);
  // Three segments joined by the plain separator, the version tag at the right edge.
  EXPECT_EQ(output::visible_width(plain), 79u) << plain;
  EXPECT_TRUE(plain.find("u1") != std::string::npos && plain.find("t1") != std::string::npos)
      << plain;
  EXPECT_TRUE(plain.find("12") != std::string::npos && plain.find("3") != std::string::npos);
  // Without colour the line must hold no escape sequence at all.
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_TRUE(plain.ends_with(" Lorvex v0.1.1 ")) << plain;
  EXPECT_EQ(plain.find("Success"), std::string::npos);  // nothing has run yet
  // A tenant equal to the user shows the user alone; no pending part at 0.
  s.account_state.tenant = "u1";
  s.pending_count = 0;
  // Any result but 0 is expected as Failed; here 2 stands for it, and 0 is tried further down.
  s.last_exit_code = 2;
  s.provider_label = "gpt-box";
  const std::string failed = build_status_line(s, 79, false);
  EXPECT_EQ(failed.find("t1"), std::string::npos);
  // The digit 3 occurs nowhere else in this line (the document count is 12, the version 0.1.1), so
  // its absence proves that the pending part is gone.
  EXPECT_EQ(failed.find("3"), std::string::npos) << failed;
  EXPECT_TRUE(failed.find(" | gpt-box ") != std::string::npos) << failed;
  EXPECT_TRUE(failed.ends_with(" [Failed] | Lorvex v0.1.1 ")) << failed;
  s.last_exit_code = 0;
  EXPECT_TRUE(build_status_line(s, 79, false).ends_with(" [Success] | Lorvex v0.1.1 "));
  // Too narrow: the right part goes and the left part is cut, without a marker.
  const std::string narrow = build_status_line(s, 20, false);
  EXPECT_LE(output::visible_width(narrow), 20u);
  // Only the first bytes are compared, because the later segments have changed since plain was
  // built.
  EXPECT_TRUE(plain.starts_with(narrow.substr(0, 5)));
  EXPECT_EQ(narrow.find("Lorvex"), std::string::npos);

  ColorMode always("always");
  const std::string colour = build_status_line(sample_state(), 200, true);
  EXPECT_TRUE(colour.starts_with("\x1b[48;5;236m\x1b[97m ")) << colour;
  EXPECT_TRUE(colour.find("\x1b[90m \u2502 \x1b[0m") != std::string::npos) << colour;
  EXPECT_TRUE(colour.find("\x1b[93m") != std::string::npos);  // the pending count
  EXPECT_TRUE(colour.find("\x1b[97;1mkb\x1b[0m") != std::string::npos);
  EXPECT_TRUE(colour.ends_with("\x1b[0m"));
  // Visible width leaves out the escape sequences, so this shows that the bar is filled to the
  // full 200 columns.
  EXPECT_EQ(output::visible_width(colour), 200u);
}

TEST(StatusBar, FrameRowsForSmallTerminals) {
  ColorMode never("never");
  struct Case {
    std::uint16_t rows;
    std::string scroll, status, input;
  };
  // With 24 rows the regions are separate: scrolling 1 to 22, input 23, status 24. With 2 rows
  // input shares row 1 with the scroll region, and with 1 row all three fall on row 1 instead of
  // going below it.
  const Case cases[] = {
      {24, "\x1b[1;22r", "\x1b[24;1H", "\x1b[23;1H"},
      {2, "\x1b[1;1r", "\x1b[2;1H", "\x1b[1;1H"},
      {1, "\x1b[1;1r", "\x1b[1;1H", "\x1b[1;1H"},
  };
  for (const auto& c : cases) {
    auto s = sample_state();
    std::uint16_t column = 0;
    // The fourth argument asks for a full redraw. No cursor row reader is passed, since this state
    // has not been drawn before, and the input cursor's column comes back through the last
    // pointer.
    auto frame = compose_status_frame(s, "docs", 4, true, 80, c.rows, nullptr, &column);
    ASSERT_TRUE(frame.has_value());
    EXPECT_TRUE(frame->find(c.scroll) != std::string::npos) << c.rows;
    EXPECT_TRUE(frame->find(c.status + "\x1b[2K") != std::string::npos) << c.rows;
    EXPECT_TRUE(frame->find(c.input + "\x1b[2K" + std::string(kPrompt) + "docs") !=
                std::string::npos)
        << *frame;
    // 9 columns of prompt plus the 4 of "docs".
    EXPECT_EQ(column, 13);
  }
  // An ordinary keystroke redraws only the input row.
  auto s = sample_state();
  // The stored size equals the one passed below, so the call is not taken for a resize.
  s.columns = 80;
  s.rows = 24;
  auto frame = compose_status_frame(s, "d", 1, false, 80, 24, nullptr, nullptr);
  ASSERT_TRUE(frame.has_value());
  // The status bar's row is never addressed, so it was not redrawn.
  EXPECT_EQ(frame->find("\x1b[24;1H"), std::string::npos);
  // A redraw after a resize clears from where the wrapped input line began.
  s.active = true;
  s.drawn_once = true;
  s.last_cursor_column = 100;
  // Stands in for asking the terminal: the cursor is reported on row 22 after the change from 80
  // to 40 columns, and clearing is expected to start one row higher, at 21.
  const CursorRowReader at_row_22 = [] { return std::expected<std::uint16_t, std::string>(22); };
  frame = compose_status_frame(s, "d", 1, false, 40, 24, at_row_22, nullptr);
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(frame->find("\x1b[21;1H\x1b[J") != std::string::npos) << *frame;
}

}  // namespace
}  // namespace lorvex::cli::repl
