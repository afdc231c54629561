/*
 * Unit tests that pin the edit engine from its small helpers up to the rendered preview. Text
 * edits run one after another, each on the text the previous one left, while line edits address
 * the lines of the input document and may be given out of order. The two paths meet in the replay
 * list: a line edit's result is compared with what the text edit path makes of the same input and
 * that list. Failure tables hold the exact EditError, so the kind, the caller's edit number and
 * the line count are all fixed.
 */
#include "core/chat/document_edits.h"

#include <gtest/gtest.h>

#include <string>

namespace lorvex::chat {
namespace {

// The last line ends in LF too, so lines_doc(10) counts as ten lines, with no empty eleventh.
std::string lines_doc(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(FindUnique, NoneUniqueAmbiguousOverlapping) {
  EXPECT_EQ(find_unique("abc", "x").kind, UniqueMatch::Kind::None);
  auto u = find_unique("abc", "bc");
  EXPECT_EQ(u.kind, UniqueMatch::Kind::Unique);
  EXPECT_EQ(u.position, 1u);
  // Overlapping occurrences count: "aa" sits at 0 and at 1 in "aaa". A search that resumed after
  // the first match would call this unique.
  EXPECT_EQ(find_unique("aaa", "aa").kind, UniqueMatch::Kind::Ambiguous);
  EXPECT_EQ(find_unique("中中中", "中中").kind, UniqueMatch::Kind::Ambiguous);
  EXPECT_EQ(find_unique("x中中y", "中中").kind, UniqueMatch::Kind::Unique);
}

TEST(MergeChangedRanges, SortsAndMergesTouching) {
  // Touching ranges join as well as overlapping ones: {0,2} and {2,4} give {0,4}, {10,12} and
  // {11,20} give {10,20}. The empty range {30,30} survives because it marks a pure deletion.
  EXPECT_EQ(merge_changed_ranges({{10, 12}, {0, 2}, {2, 4}, {11, 20}, {30, 30}}),
            (std::vector<ChangedRange>{{0, 4}, {10, 20}, {30, 30}}));
  EXPECT_TRUE(merge_changed_ranges({}).empty());
}

TEST(MatchLineEndings, AdaptsOnlyForCrlfDocuments) {
  // Only a bare LF gains a CR. The existing pair is not doubled and the lone CR is no line break,
  // so both stay.
  EXPECT_EQ(match_line_endings("a\nb\r\nc\rd", true), "a\r\nb\r\nc\rd");
  EXPECT_EQ(match_line_endings("a\nb\r\n", false), "a\nb\r\n");
}

TEST(ApplyDocumentEdits, AppliesInSequenceWithRanges) {
  // The second edit searches for a word that only the first one inserted. The first range, 6 to
  // 11, is replaced by the eight bytes of "everyone", so one range 6 to 14 remains.
  std::vector<TextEdit> edits = {{"world", "there"}, {"there", "everyone"}};
  auto r = apply_document_edits("hello world!", edits, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "hello everyone!");
  EXPECT_EQ(r->changed, (std::vector<ChangedRange>{{6, 14}}));

  // Positions refer to the final text: "z" moves from 4 to 6 once "a" has grown by two bytes, and
  // its deletion leaves the empty range {6,6}.
  std::vector<TextEdit> two = {{"a", "AAA"}, {"z", ""}};
  auto s = apply_document_edits("a-m-z", two, true);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->text, "AAA-m-");
  EXPECT_EQ(s->changed, (std::vector<ChangedRange>{{0, 3}, {6, 6}}));

  auto none = apply_document_edits("same", {}, true);
  EXPECT_EQ(none->text, "same");
  EXPECT_TRUE(none->changed.empty());
}

TEST(ApplyDocumentEdits, Failures) {
  const std::string big(40000, 'q');
  struct Case {
    std::string doc;
    std::vector<TextEdit> edits;
    bool limit;
    EditError error;
  };
  // In the three-edit case the first two succeed, so number 3 shows that the count follows the
  // caller's list. In the last case the document has no CR LF pair, so the CR LF in the search
  // text is kept and finds nothing.
  const Case cases[] = {
      {"abc", {{"", "x"}}, true, {EditErrorKind::EmptyOldText, 1}},
      {"abc", {{"b", "b"}}, true, {EditErrorKind::NoChange, 1}},
      {"abc", {{"x", "y"}}, true, {EditErrorKind::NoMatch, 1}},
      {"ab ab", {{"ab", "y"}}, true, {EditErrorKind::AmbiguousMatch, 1}},
      {"aaa", {{"aa", "b"}}, true, {EditErrorKind::AmbiguousMatch, 1}},
      {"one two three",
       {{"one", "1"}, {"two", "2"}, {"four", "4"}},
       true,
       {EditErrorKind::NoMatch, 3}},
      {big, {{big, "x"}}, true, {EditErrorKind::TooLong, 1}},
      {"a\nb", {{"a\r\nb", "c"}}, true, {EditErrorKind::NoMatch, 1}},
  };
  for (const auto& c : cases) {
    auto r = apply_document_edits(c.doc, c.edits, c.limit);
    ASSERT_FALSE(r.has_value()) << c.doc.substr(0, 20);
    EXPECT_EQ(r.error(), c.error) << c.doc.substr(0, 20);
  }
  // The length limit is the caller's choice: the 40000-character edit refused above passes with
  // false, the value the replay checks below use too.
  auto unlimited = apply_document_edits(big, std::vector<TextEdit>{{big, "x"}}, false);
  ASSERT_TRUE(unlimited.has_value());
  EXPECT_EQ(unlimited->text, "x");
}

TEST(ApplyDocumentEdits, CrlfDocuments) {
  auto r = apply_document_edits("a\r\nb\r\nc", std::vector<TextEdit>{{"a\nb", "x\ny"}}, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "x\r\ny\r\nc");
  // One CR LF pair is enough to make this a CR LF document, yet its own bare LF before "c" is left
  // alone: only edit texts are adapted.
  auto lf = apply_document_edits("a\r\nb\nc", std::vector<TextEdit>{{"a\r\nb", "z"}}, true);
  ASSERT_TRUE(lf.has_value());
  EXPECT_EQ(lf->text, "z\nc");
}

TEST(ApplyTextEdits, ReplacesLinesWithLineBreakRules) {
  struct Case {
    std::string doc;
    LineEdit edit;
    std::string text;
  };
  // A replacement takes over the line break of the lines it replaces: "X" and "X\n" give the same
  // result, and "X" on an unterminated last line gets no break. Empty text removes the lines
  // together with their breaks instead of leaving a blank line.
  const Case cases[] = {
      {"a\nb\nc\n", {"X", 2, 2}, "a\nX\nc\n"},
      {"a\nb\nc\n", {"X\n", 2, 2}, "a\nX\nc\n"},
      {"a\nb\nc\n", {"", 2, 2}, "a\nc\n"},
      {"a\nb\nc", {"X", 3, 3}, "a\nb\nX"},
      {"a\r\nb\r\nc\r\n", {"X\nY", 1, 2}, "X\r\nY\r\nc\r\n"},
      {"a\nb\nc\n", {"", 1, 3}, ""},
  };
  for (const auto& c : cases) {
    auto r = apply_text_edits(c.doc, std::vector<LineEdit>{c.edit});
    ASSERT_TRUE(r.has_value()) << c.doc;
    EXPECT_EQ(r->text, c.text) << c.doc;
    ASSERT_EQ(r->replay.size(), 1u);
    // Replaying the stored text edit onto the input gives the same result.
    auto replayed = apply_document_edits(c.doc, r->replay, false);
    ASSERT_TRUE(replayed.has_value()) << c.doc;
    EXPECT_EQ(replayed->text, c.text);
  }
}

TEST(ApplyTextEdits, Failures) {
  const std::string doc = lines_doc(10);
  struct Case {
    std::vector<LineEdit> edits;
    EditError error;
  };
  // Range errors also report the document's 10 lines. For overlaps the number belongs to the edit
  // that starts later, as the caller numbered it: 5-7 given before 3-5 reports 1. With equal
  // starts the second one given is reported.
  const Case cases[] = {
      {{{"x", 0, 1}}, {EditErrorKind::InvalidLineRange, 1, 10}},
      {{{"x", 1, 0}}, {EditErrorKind::InvalidLineRange, 1, 10}},
      {{{"x", 3, 11}}, {EditErrorKind::InvalidLineRange, 1, 10}},
      {{{"x", 3, 5}, {"y", 5, 7}}, {EditErrorKind::OverlappingLines, 2}},
      {{{"y", 5, 7}, {"x", 3, 5}}, {EditErrorKind::OverlappingLines, 1}},
      {{{"x", 4, 4}, {"y", 4, 4}}, {EditErrorKind::OverlappingLines, 2}},
      {{{"line 2", 2, 2}}, {EditErrorKind::NoChange, 1}},
      {{{"ok", 1, 1}, {std::string(32001, 'w'), 9, 9}}, {EditErrorKind::TooLong, 2}},
      {{{"ok", 1, 1}, {"x", 0, 0}}, {EditErrorKind::InvalidLineRange, 2, 10}},
  };
  for (const auto& c : cases) {
    auto r = apply_text_edits(doc, c.edits);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // The replaced text counts against the limit too: the new text is one character, but the line
  // being replaced has 32001.
  std::string long_line = std::string(32001, 'v') + "\n";
  auto too_long_range = apply_text_edits(long_line, std::vector<LineEdit>{{"x", 1, 1}});
  EXPECT_EQ(too_long_range.error(), (EditError{EditErrorKind::TooLong, 1}));
}

TEST(ApplyTextEdits, OrdersEditsAndWidensReplayContext) {
  const std::string doc = lines_doc(14);
  auto r = apply_text_edits(doc, std::vector<LineEdit>{{"TEN", 10, 12}, {"TWO", 2, 3}});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->replay.size(), 2u);
  EXPECT_EQ(r->replay[0], (TextEdit{"line 2\nline 3\n", "TWO\n"}));
  EXPECT_EQ(r->replay[1], (TextEdit{"line 10\nline 11\nline 12\n", "TEN\n"}));
  EXPECT_EQ(apply_document_edits(doc, r->replay, false)->text, r->text);

  // Line 3 ("dup") also occurs as line 6: the window grows upward first, then downward.
  const std::string dup = "a\nb\ndup\nc\nd\ndup\ne\n";
  auto w = apply_text_edits(dup, std::vector<LineEdit>{{"new", 3, 3}});
  ASSERT_TRUE(w.has_value());
  // The added context line "b" appears in both the old and the new text, so the replay puts it
  // back unchanged.
  EXPECT_EQ(w->replay[0], (TextEdit{"b\ndup\n", "b\nnew\n"}));
  EXPECT_EQ(apply_document_edits(dup, w->replay, false)->text, w->text);

  // The window never reaches into a neighbouring edit's lines.
  const std::string same = "x\nx\nx\nx\n";
  auto bounded = apply_text_edits(same, std::vector<LineEdit>{{"A", 1, 1}, {"B", 2, 2}});
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(bounded->replay[0].old_text, "x\n");
  EXPECT_EQ(bounded->replay[1].old_text, "x\nx\nx\n");
  EXPECT_EQ(bounded->text, "A\nB\nx\nx\n");
}

TEST(PreviewChangedLines, WindowsAndCuts) {
  const std::string doc = lines_doc(100);
  auto range_of_line = [&](int n) {
    std::size_t off = doc.find("line " + std::to_string(n) + "\n");
    return ChangedRange{off, off + std::to_string(n).size() + 5};
  };
  std::vector<ChangedRange> one = {range_of_line(10)};
  EXPECT_EQ(preview_changed_lines(doc, one),
            "   8| line 8\n   9| line 9\n  10| line 10\n  11| line 11\n  12| line 12");

  std::vector<ChangedRange> shared = {range_of_line(10), range_of_line(14)};
  std::string p = preview_changed_lines(doc, shared);
  EXPECT_TRUE(p.starts_with("   8| line 8"));
  EXPECT_TRUE(p.ends_with("  16| line 16"));
  EXPECT_EQ(p.find("…"), std::string::npos);

  std::vector<ChangedRange> apart = {range_of_line(10), range_of_line(30)};
  EXPECT_NE(preview_changed_lines(doc, apart).find("  12| line 12\n…\n  28| line 28"),
            std::string::npos);

  std::vector<ChangedRange> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(range_of_line(5 + i * 10));
  std::string tp = preview_changed_lines(doc, ten);
  EXPECT_TRUE(tp.ends_with("  77| line 77\n…" + std::string(kPreviewCutNote)));
  EXPECT_EQ(std::count(tp.begin(), tp.end(), '|'), 40);

  std::vector<ChangedRange> three = {
      range_of_line(5), {range_of_line(30).first, range_of_line(49).second}, range_of_line(80)};
  std::string cut = preview_changed_lines(doc, three);
  EXPECT_TRUE(cut.ends_with(std::string(kPreviewCutNote)));
  EXPECT_NE(cut.find("  40| line 40"), std::string::npos);  // 28..40 are 13 lines
  EXPECT_EQ(cut.find("  41| line 41"), std::string::npos);
  EXPECT_NE(cut.find("  82| line 82"), std::string::npos);

  EXPECT_EQ(preview_changed_lines("", one), "");
  EXPECT_EQ(preview_changed_lines(doc, {}), "");

  std::string wide;
  for (int i = 0; i < 40; ++i) wide += std::string(200, 'w') + "\n";
  std::vector<ChangedRange> all = {{0, wide.size()}};
  std::string capped = preview_changed_lines(wide, all);
  EXPECT_TRUE(capped.ends_with(std::string(kPreviewCutNote)));
  // Forty full rows of 207 bytes each would take over 8000 bytes, so the result can stay under
  // this bound only if rows were dropped.
  EXPECT_LT(capped.size(), 3000u + kPreviewCutNote.size());
}

}  // namespace
}  // namespace lorvex::chat
