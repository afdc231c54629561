// The line editor's keys, the key decoder and the line history store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/repl/key_decoder.h"
#include "cli/repl/line_editor.h"
#include "cli/repl/line_history.h"
#include "testing/temp_dir.h"

namespace lorvex::cli::repl {
namespace {

using T = Key::Type;

Key ch(char32_t c) { return {T::Char, c}; }
Key ctrl(char32_t c) { return {T::Ctrl, c}; }

// Sends one Char key per byte, so it suits ASCII text only; tests with wider characters pass whole
// code points through ch().
void type(LineEditor& e, std::string_view text) {
  for (char c : text) e.handle(ch(static_cast<unsigned char>(c)));
}

TEST(LineEditor, CutsAndYank) {
  LineHistory history(10);
  CompletionLists lists;
  LineEditor e(history, lists);
  type(e, "docs view   ");
  // Ctrl+W takes the trailing blanks together with the word before them: 7 bytes go to the kill
  // buffer and "docs " stays.
  e.handle(ctrl(U'w'));
  EXPECT_EQ(e.line(), "docs ");
  EXPECT_EQ(e.kill_buffer(), "view   ");
  e.handle(ctrl(U'y'));
  EXPECT_EQ(e.line(), "docs view   ");
  // The cut replaces the kill buffer instead of adding to it, and yanking leaves it intact, so the
  // two yanks below give the 12-byte text twice.
  e.handle(ctrl(U'u'));
  EXPECT_EQ(e.line(), "");
  EXPECT_EQ(e.cursor(), 0u);
  e.handle(ctrl(U'y'));
  e.handle(ctrl(U'y'));
  EXPECT_EQ(e.line(), "docs view   docs view   ");
  e.handle(ctrl(U'a'));
  e.handle(ctrl(U'f'));
  // Ctrl+A and Ctrl+F have put the cursor at 1, so cutting to the end leaves just the "d".
  e.handle(ctrl(U'k'));
  EXPECT_EQ(e.line(), "d");
  EXPECT_EQ(e.handle(ctrl(U'd')), EditResult::Continue);  // at the end: nothing to delete
  e.handle({T::Left});
  EXPECT_EQ(e.handle(ctrl(U'd')), EditResult::Continue);
  EXPECT_EQ(e.line(), "");
  // Ctrl+D means end of input only on an empty line; the two calls above had text in the line and
  // returned Continue.
  EXPECT_EQ(e.handle(ctrl(U'd')), EditResult::EndOfInput);
  EXPECT_EQ(e.handle(ctrl(U'c')), EditResult::Interrupted);
  EXPECT_EQ(e.handle(ctrl(U'l')), EditResult::ClearScreen);
}

TEST(LineEditor, ClustersAreOneStep) {
  LineHistory history(10);
  CompletionLists lists;
  LineEditor e(history, lists);
  e.handle(ch(U'a'));
  e.handle(ch(U'\U0001F44D'));
  e.handle(ch(U'\U0001F3FD'));  // skin tone modifier: one cluster with the emoji
  e.handle({T::Backspace});
  EXPECT_EQ(e.line(), "a");
  type(e, "e");
  // "e" and U+0301 form one cluster of 3 bytes, so Left moves from byte 4 to 1 and Delete removes
  // both code points.
  e.handle(ch(U'\u0301'));
  e.handle({T::Left});
  EXPECT_EQ(e.cursor(), 1u);
  e.handle({T::Delete});
  EXPECT_EQ(e.line(), "a");
}

TEST(LineEditor, HistoryRecallAndReverseSearch) {
  LineHistory history(10);
  history.add("docs list");
  history.add("vault check");
  history.add("docs view x");
  CompletionLists lists;
  LineEditor e(history, lists);
  type(e, "typed");
  // Moves the cursor off the end, to 4, so that the return from the history can be seen to restore
  // the position as well as the text.
  e.handle({T::Left});
  e.handle({T::Up});
  EXPECT_EQ(e.line(), "docs view x");
  e.handle({T::Up});
  e.handle({T::Up});
  // The fourth Up has no older entry to go to, so the line stays at the oldest one.
  e.handle({T::Up});
  EXPECT_EQ(e.line(), "docs list");
  e.handle(ctrl(U'n'));
  EXPECT_EQ(e.line(), "vault check");
  e.handle({T::Down});
  // Stepping past the newest entry brings back the unfinished line; one more Down, below, changes
  // nothing.
  e.handle({T::Down});
  EXPECT_EQ(e.line(), "typed");
  EXPECT_EQ(e.cursor(), 4u);
  e.handle({T::Down});
  EXPECT_EQ(e.line(), "typed");

  e.handle(ctrl(U'r'));
  // The search starts from the newest entry, so "d" finds "docs view x"; only when the text has
  // grown to "docs l" does it move back to "docs list".
  e.handle(ch(U'd'));
  EXPECT_EQ(e.line(), "docs view x");
  e.handle(ch(U'o'));
  e.handle(ch(U'c'));
  e.handle(ch(U's'));
  e.handle(ch(U' '));
  e.handle(ch(U'l'));
  EXPECT_EQ(e.line(), "docs list");
  e.handle(ch(U'z'));  // no match: the line stays, and the text keeps the z
  e.handle(ch(U'i'));
  EXPECT_EQ(e.line(), "docs list");
  EXPECT_TRUE(e.searching());
  e.handle(ctrl(U'g'));  // searches with g instead of cancelling
  EXPECT_TRUE(e.searching());
  // Esc leaves the search but keeps the line it found, and Enter then submits that line.
  e.handle({T::Esc});
  EXPECT_FALSE(e.searching());
  EXPECT_EQ(e.line(), "docs list");
  EXPECT_EQ(e.handle({T::Enter}), EditResult::Line);
}

TEST(LineEditor, TabCycle) {
  LineHistory history(10);
  CompletionLists lists;
  LineEditor e(history, lists);
  e.handle({T::Tab});
  EXPECT_EQ(e.line(), "vault");
  // An empty line offers 12 areas. The first Tab chose "vault", so 11 more reach the last,
  // "update", and the next one wraps round.
  for (int i = 0; i < 11; ++i) e.handle({T::Tab});
  EXPECT_EQ(e.line(), "update");
  e.handle({T::Tab});
  EXPECT_EQ(e.line(), "vault");
  e.handle(ctrl(U'u'));
  type(e, "docs vie");
  // The cursor is now at 7, between "vi" and "e". Inserting the candidate without replacing the
  // word's tail would give "docs viewe".
  e.handle({T::Left});
  e.handle({T::Tab});  // the candidate replaces the whole word under the cursor
  EXPECT_EQ(e.line(), "docs view");
  EXPECT_EQ(e.cursor(), 9u);
}

TEST(KeyDecoder, BytesToKeys) {
  struct Case {
    std::string bytes;
    // Tells the decoder that no further bytes are coming. It decides whether a lone ESC is the Esc
    // key or the start of a sequence.
    bool complete;
    std::optional<Key> key;
    // Zero means the bytes are an unfinished prefix and must be kept until more arrive. A positive
    // count without a key means a complete but unknown sequence that is swallowed, as for
    // "\x1b[2~".
    std::size_t consumed;
  };
  const Case cases[] = {
      {"\r", false, Key{T::Enter}, 1},       {"\t", false, Key{T::Tab}, 1},
      {"\x7f", false, Key{T::Backspace}, 1}, {"\x01", false, ctrl(U'a'), 1},
      {"\x12", false, ctrl(U'r'), 1},        {"\x1b[A", false, Key{T::Up}, 3},
      {"\x1bOB", false, Key{T::Down}, 3},    {"\x1b[1;5C", false, Key{T::Right}, 6},
      {"\x1b[3~", false, Key{T::Delete}, 4}, {"\x1b[7~", false, Key{T::Home}, 4},
      {"\x1b[F", false, Key{T::End}, 3},     {"\x1b[2~", false, std::nullopt, 4},
      {"\x1b", false, std::nullopt, 0},      {"\x1b", true, Key{T::Esc}, 1},
      {"\x1b[", false, std::nullopt, 0},     {"\xc3", false, std::nullopt, 0},
      {"\xc3\xa9", false, ch(U'\u00e9'), 2}, {"\xf0\x9f\x98\x80", false, ch(U'\U0001F600'), 4},
  };
  for (const auto& c : cases) {
    const auto d = decode_key(c.bytes, c.complete);
    EXPECT_EQ(d.consumed, c.consumed);
    // Asserted, not expected, because the key is dereferenced below.
    ASSERT_EQ(d.key.has_value(), c.key.has_value());
    if (c.key) {
      EXPECT_EQ(d.key->type, c.key->type);
      EXPECT_EQ(d.key->ch, c.key->ch);
    }
  }
  // The report takes 8 bytes, ESC through R, and leaves "rest" for the caller. The first value is
  // the row; the column 40 is not returned.
  const auto report = decode_cursor_report("\x1b[12;40Rrest");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->first, 12u);
  EXPECT_EQ(report->second, 8u);
  EXPECT_FALSE(decode_cursor_report("\x1b[A").has_value());
}

TEST(LineHistory, CapacityDuplicatesAndFiles) {
  lorvex::testing::TempDir dir;
  LineHistory h(3);
  h.add("");
  h.add("a");
  // The empty line and the immediate repeat of "a" are not stored. That leaves a, b..., e and f
  // for 3 places, so "a" is dropped as the oldest.
  h.add("a");
  h.add("b\\c\nd");
  h.add("e");
  h.add("f");
  ASSERT_EQ(h.len(), 3u);
  EXPECT_EQ(h.entry(0), "b\\c\nd");
  ASSERT_TRUE(h.save(dir / "history"));
  EXPECT_EQ(lorvex::testing::read_file(dir / "history"), "#V2\nb\\\\c\\nd\ne\nf\n");
  // Nothing new since the save: nothing is written.
  dir.write("history", "changed");
  ASSERT_TRUE(h.save(dir / "history"));
  EXPECT_EQ(lorvex::testing::read_file(dir / "history"), "changed");

  // Loading applies the same rules as adding: the blank line is skipped and the second "x" is
  // dropped, leaving two entries.
  dir.write("v2", "#V2\na\\\\b\\nc\n\nx\nx\n");
  LineHistory loaded(10);
  ASSERT_TRUE(loaded.load(dir / "v2"));
  ASSERT_EQ(loaded.len(), 2u);
  EXPECT_EQ(loaded.entry(0), "a\\b\nc");
  EXPECT_EQ(loaded.entry(1), "x");
  // Without the #V2 first line nothing is unescaped: the backslash and the n remain two
  // characters.
  dir.write("old", "a\\nb\nc\n");
  LineHistory old(10);
  ASSERT_TRUE(old.load(dir / "old"));
  EXPECT_EQ(old.entry(0), "a\\nb");
  LineHistory small(2);
  ASSERT_TRUE(small.load(dir / "v2"));
  dir.write("three", "1\n2\n3\n");
  ASSERT_TRUE(small.load(dir / "three"));
  // The capacity also holds while loading: of three lines only the newest two fit.
  EXPECT_EQ(small.entry(0), "2");
  EXPECT_EQ(small.entry(1), "3");
  LineHistory none(0);
  none.add("x");
  EXPECT_EQ(none.len(), 0u);
  // A missing file is an error for load, so a caller that regards it as normal has to test for it
  // first.
  EXPECT_FALSE(LineHistory(5).load(dir / "missing").has_value());
  EXPECT_EQ(*h.search_back("e", 2), 1u);
  EXPECT_FALSE(h.search_back("zz", 2).has_value());
}

TEST(LineHistory, SaveReplacesTheFileWholeAndKeepsItPrivate) {
  lorvex::testing::TempDir dir;
  const auto file = dir / "history";
  dir.write("history", "#V2\nold one\nold two\n");
  // A reader (or a crash) at any moment sees a complete history: the file is never truncated
  // in place, so the descriptor opened before the save still reads the old text whole.
  const int before = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(before, 0);
  LineHistory h(10);
  ASSERT_TRUE(h.load(file));
  h.add("new line");
  ASSERT_TRUE(h.save(file));
  char buf[64] = {};
  const ssize_t n = ::pread(before, buf, sizeof buf - 1, 0);
  ::close(before);
  // A failed read gives -1, which would become a huge length if cast, so it is treated as empty.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "#V2\nold one\nold two\n");
  EXPECT_EQ(lorvex::testing::read_file(file), "#V2\nold one\nold two\nnew line\n");
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

}  // namespace
}  // namespace lorvex::cli::repl
