/*
 * Checks the blank tools from scanning to replacement, mostly with tables of small texts and their
 * expected results. Most tests first scan a text and then pass the blanks found to the preview or
 * to one of the two ways of filling, so a change to the blank rule can make several of them fail.
 * Hand-built blanks with wrong offsets cover what a scan doesn't produce. Many texts are Chinese,
 * where a character takes three bytes, so confusing byte and character counts shows up.
 */
#include "core/chat/template_fill.h"

#include <gtest/gtest.h>

namespace lorvex::chat {
namespace {

TEST(BlankRule, MatchesTheThreeKinds) {
  struct Case {
    std::string text;
    std::vector<BlankKind> kinds;
  };
  // The longest name the rule accepts; the second case adds one more character and must give no
  // blank at all.
  const std::string name64(64, 'n');
  const Case cases[] = {
      {"{{" + name64 + "}}", {BlankKind::Placeholder}},
      {"{{" + name64 + "n}}", {}},
      {"{{a{b}}", {}},
      {"{{a\nb}}", {}},
      {"___", {BlankKind::Underscore}},
      {"__", {}},
      {"\\_\\_\\_", {BlankKind::Underscore}},
      {"【 \xE3\x80\x80】", {BlankKind::Bracket}},
      {"（）and［　］", {BlankKind::Bracket, BlankKind::Bracket}},
      {"【填写】", {}},
      {"姓名：{{name}}，日期：____", {BlankKind::Placeholder, BlankKind::Underscore}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto blanks = scan_fill_blanks(c.text);
    ASSERT_EQ(blanks.size(), c.kinds.size());
    // The numbers are checked along with the kinds, since callers refer to a blank by its number,
    // which starts at 1.
    for (std::size_t i = 0; i < blanks.size(); ++i) {
      EXPECT_EQ(blanks[i].kind, c.kinds[i]);
      EXPECT_EQ(blanks[i].number, i + 1);
    }
  }
  // This scan keeps the spaces inside the braces, so the name has one at each end.
  auto named = scan_fill_blanks("x {{ 客户名称 }} y");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].name, " 客户名称 ");
  // The first blank's line begins with a word. The second's begins with two spaces and then a
  // pipe, and indentation doesn't count.
  auto table = scan_fill_blanks("intro ___\n  | a | ___ |");
  ASSERT_EQ(table.size(), 2u);
  EXPECT_FALSE(table[0].in_table);
  EXPECT_TRUE(table[1].in_table);
}

TEST(BlankContext, PreviewAroundTheNumber) {
  // 30 characters before the blank pass the limit of 24 and get an ellipsis. The 12 digits after
  // it fit exactly, but only because the CR is dropped before counting.
  const std::string before30(30, 'b');
  std::string text = "first line\n" + before30 + "____" + "123456789012\r\nnext";
  auto blanks = scan_fill_blanks(text);
  ASSERT_EQ(blanks.size(), 1u);
  EXPECT_EQ(blank_context(text, blanks[0]), "…" + std::string(24, 'b') + "⟦1⟧123456789012");

  // The space after the blank counts as one of the 12 characters, so 11 Chinese characters follow
  // it before the ellipsis.
  std::string start = "___ 这是一段超过十二个字符的后文内容\nx";
  auto b = scan_fill_blanks(start);
  EXPECT_EQ(blank_context(start, b[0]), "⟦1⟧ 这是一段超过十二个字符…");

  // Both offsets lie past the 6-byte text and are clamped to 6, so the number lands at the end.
  FillBlank wild{BlankKind::Underscore, "", 7, 1000, 2000, false};
  EXPECT_EQ(blank_context("中文", wild), "中文⟦7⟧");
  // Start 1 goes down to 0 and end 2 goes up to 3, so the whole first character counts as the
  // blank and is missing from the preview.
  FillBlank inside{BlankKind::Underscore, "", 2, 1, 2, false};  // inside the first character
  EXPECT_EQ(blank_context("中文", inside), "⟦2⟧文");
}

TEST(FlattenFillValue, OneLineAndTableSafe) {
  EXPECT_EQ(flatten_fill_value("two\r\nwords", false), "two words");
  EXPECT_EQ(flatten_fill_value("a\rb\nc", false), "a b c");
  EXPECT_EQ(flatten_fill_value("a|b", true), "a\\|b");
  EXPECT_EQ(flatten_fill_value("a|b", false), "a|b");
  // E3 80 80 is U+3000, so the trim has to cover Unicode white space and not just ASCII.
  EXPECT_EQ(flatten_fill_value(" \r\n\t\xE3\x80\x80", false), "");
}

TEST(ResolveFillField, CodeThenUniqueTrimmedName) {
  // Choices 1 and 2 have the same name once trimmed, which makes that name ambiguous. Choice 3 has
  // as its code the name of choice 0.
  std::vector<FieldChoice> choices = {
      {"cust", "客户"}, {"date", " 日期 "}, {"d2", "日期"}, {"客户", "other"}};
  auto code = resolve_fill_field("cust", choices);
  EXPECT_EQ(code.kind, FieldResolution::Kind::Match);
  EXPECT_EQ(code.index, 0u);
  auto code_wins = resolve_fill_field("客户", choices);  // code of choice 3 beats name of choice 0
  EXPECT_EQ(code_wins.kind, FieldResolution::Kind::Match);
  EXPECT_EQ(code_wins.index, 3u);
  // The leading space rules out a code match, and the trimmed name then fits two choices.
  EXPECT_EQ(resolve_fill_field(" 日期", choices).kind, FieldResolution::Kind::Ambiguous);
  auto by_name = resolve_fill_field(" other ", choices);
  EXPECT_EQ(by_name.kind, FieldResolution::Kind::Match);
  EXPECT_EQ(by_name.index, 3u);
  EXPECT_EQ(resolve_fill_field("   ", choices).kind, FieldResolution::Kind::NotFound);
  EXPECT_EQ(resolve_fill_field("missing", choices).kind, FieldResolution::Kind::NotFound);
  EXPECT_EQ(resolve_fill_field("cust", {}).kind, FieldResolution::Kind::NotFound);
}

TEST(ApplyFillValues, OrderIndependentAndAllOrNothing) {
  const std::string text = "名：{{name}}；日：____；\n| 备注 | （） |";
  auto blanks = scan_fill_blanks(text);
  ASSERT_EQ(blanks.size(), 3u);
  // The same three assignments in both orders. The values differ in length from their blanks, so
  // editing in the given order would shift later offsets.
  std::vector<FillAssignment> up = {{1, "张三"}, {2, "5月1日"}, {3, "a|b\nc"}};
  std::vector<FillAssignment> down = {{3, "a|b\nc"}, {2, "5月1日"}, {1, "张三"}};
  auto a = apply_fill_values(text, blanks, up);
  auto b = apply_fill_values(text, blanks, down);
  ASSERT_TRUE(a.has_value());
  // Only the third blank is in a table row, so only its value gets an escaped pipe; its line break
  // becomes a space.
  EXPECT_EQ(*a, "名：张三；日：5月1日；\n| 备注 | a\\|b c |");
  EXPECT_EQ(*a, *b);

  struct Case {
    std::vector<FillAssignment> assignments;
    FillApplyError error;
  };
  // In the second case the valid assignment to blank 1 comes first, yet the call must still fail
  // as a whole.
  const Case cases[] = {
      {{{3, "x"}, {3, "y"}}, {FillApplyErrorKind::BlankAssignedTwice, 3}},
      {{{1, "x"}, {9, "y"}}, {FillApplyErrorKind::UnknownBlankNumber, 9}},
      {{{2, " \n "}}, {FillApplyErrorKind::EmptyValue, 2}},
  };
  for (const auto& c : cases) {
    auto r = apply_fill_values(text, blanks, c.assignments);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // The text has 8 bytes. The first range is reversed, 5 to 2, and the second, 1 to 2, lies inside
  // 中. Both are skipped and the text comes back unchanged.
  std::vector<FillBlank> bogus = {{BlankKind::Underscore, "", 1, 5, 2, false},
                                  {BlankKind::Underscore, "", 2, 1, 2, false}};
  auto skipped =
      apply_fill_values("中文ab", bogus, std::vector<FillAssignment>{{1, "x"}, {2, "y"}});
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(*skipped, "中文ab");
}

// What the fill tools number as blanks: code, rules and empty placeholders are none.
TEST(DocumentBlanks, CodeRulesAndEmptyPlaceholdersAreNoBlanks) {
  struct Case {
    std::string text;
    std::vector<std::string> labels;  // blank_label of each blank, in order
  };
  // In "{{___}}" the placeholder starts before the underscores and takes them with it, so there is
  // one blank, not two. Six underscores alone on a line are a rule, but the same run after a date
  // label is a blank.
  const Case cases[] = {
      {"合同金额：{{金额}}元", {"[占位符 {{金额}}]"}},
      {"合同金额：{{  金额 }}元", {"[占位符 {{金额}}]"}},
      {"{{   }} and {{a}b}}", {}},
      {"\\_\\_\\_\\_ x __ y _____", {"[下划线]", "[下划线]"}},
      {"______\n日期：______", {"[下划线]"}},
      {"  ___  \n", {}},
      {"【】【 】（\xE3\x80\x80）［］（备注）", {"[括号]", "[括号]", "[括号]", "[括号]"}},
      {"```\n{{a}}\n```\n{{b}}", {"[占位符 {{b}}]"}},
      {"~~~~\n{{a}}\n~~~\n{{b}}", {}},  // three tildes do not close four; open to the end
      {"````\n{{a}}\n```\n{{b}}\n````\n{{c}}", {"[占位符 {{c}}]"}},
      {"x `{{a}}` y {{b}}", {"[占位符 {{b}}]"}},
      {"x ``a `{{a}}` b`` {{b}}", {"[占位符 {{b}}]"}},
      {"x ` {{a}}", {"[占位符 {{a}}]"}},  // an unmatched run is no span
      {"```not a fence ` {{a}}", {"[占位符 {{a}}]"}},
      {"{{___}}", {"[占位符 {{___}}]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto blanks = find_document_blanks(c.text);
    ASSERT_TRUE(blanks.has_value());
    std::vector<std::string> labels;
    for (const auto& b : *blanks) labels.push_back(blank_label(b));
    EXPECT_EQ(labels, c.labels);
    // The numbers must run without gaps even where a placeholder was dropped or code was passed
    // over.
    for (std::size_t i = 0; i < blanks->size(); ++i) EXPECT_EQ((*blanks)[i].number, i + 1);
  }
}

TEST(DocumentBlanks, LinesTablesAndTheLimit) {
  auto blanks = find_document_blanks("标题\n   | 姓名 | {{name}} |\n备注 | {{x}}\n\n（）");
  ASSERT_TRUE(blanks.has_value());
  ASSERT_EQ(blanks->size(), 3u);
  EXPECT_EQ((*blanks)[0].line, 2u);
  EXPECT_TRUE((*blanks)[0].in_table);
  EXPECT_FALSE((*blanks)[1].in_table);
  EXPECT_EQ((*blanks)[2].line, 5u);
  std::string many;
  // One placeholder per line, exactly at the limit; the bracket pair added below is the 201st
  // blank.
  for (int i = 0; i < 200; ++i) many += "{{f" + std::to_string(i) + "}}\n";
  EXPECT_EQ(find_document_blanks(many)->size(), 200u);
  EXPECT_EQ(find_document_blanks(many + "（）").error(), TooManyBlanks{});
}

TEST(DocumentBlanks, ValuesReplaceTheirBlanksExactlyAsGiven) {
  const std::string text = "| a | {{x}} |\n名：____";
  auto blanks = find_document_blanks(text);
  ASSERT_TRUE(blanks.has_value());
  // Given last blank first. The value "1|2" goes into a table row and must keep its pipe
  // unescaped, unlike with `apply_fill_values`.
  const FillAssignment values[] = {{2, "张三"}, {1, "1|2"}};
  EXPECT_EQ(replace_blanks(text, *blanks, values), "| a | 1|2 |\n名：张三");
  FillBlank inside = (*blanks)[1];
  // 名 takes three bytes, so one past its start is a continuation byte, and the call must return
  // nothing rather than split the character.
  inside.start = text.find("名") + 1;  // inside the character
  const FillBlank bad[] = {inside};
  const FillAssignment one[] = {{2, "v"}};
  EXPECT_FALSE(replace_blanks(text, bad, one));
}

}  // namespace
}  // namespace lorvex::chat
