// Token estimate, passage fitting and history trimming.
#include "core/rag/budget.h"

#include <gtest/gtest.h>

#include "core/testing/chat_message_fixtures.h"

namespace lorvex::rag {
namespace {

TEST(EstimateTokens, DenseAndLightCharacters) {
  struct Case {
    const char* text;
    std::uint64_t tokens;
  };
  const Case cases[] = {
      {"", 0},
      {"abcd", 1},
      {"abcde", 2},
      {"中文", 2},
      {"中文ab", 3},
      {"、，", 1},              // U+3001 and U+FF0C are light: 2 quarters round up to 1
      {"、，、，、", 2},        // 5 light
      {"한", 1},                // Hangul syllable
      {"かカ", 2},              // hiragana and katakana
      {"\xF0\xA0\x80\x80", 1},  // U+20000, extension B
      {"\xF0\xAA\x9C\x80", 1},  // U+2A700, extension C: light
      {"\xEF\xA4\x80", 1},      // U+F900, compatibility ideograph
      {"ᄀᄀᄀᄀᄀ", 2},        // Hangul jamo U+1100 are light
      {"😀😀😀😀", 1},              // emoji are light
      {"ab\n中\n", 2},          // 1 dense + 4 light
      {"\xFF\xFE", 1},          // invalid bytes count as light characters
  };
  for (const Case& c : cases) EXPECT_EQ(estimate_tokens(c.text), c.tokens) << c.text;
}

ContextPassage passage(std::string content, std::uint64_t start) {
  ContextPassage p;
  p.document_id = "doc";
  p.content = std::move(content);
  p.start_byte = start;
  p.end_byte = start + p.content.size();
  p.score = 1.5f;
  return p;
}

TEST(FitToTokenBudget, KeepsWholePassagesThatFit) {
  std::vector<ContextPassage> in = {passage(std::string(40, 'a'), 0),  // 10 tokens
                                    passage(std::string(40, 'b'), 100)};
  auto out = fit_to_token_budget(in, 20);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].content, std::string(40, 'b'));
  EXPECT_EQ(out[1].end_byte, 140u);
  EXPECT_TRUE(fit_to_token_budget({}, 100).empty());
}

TEST(FitToTokenBudget, FirstMisfitIsDroppedBelowEightyRemainingTokens) {
  // The first passage uses 21 tokens of 100, leaving 79.
  std::vector<ContextPassage> in = {passage(std::string(84, 'a'), 0),
                                    passage(std::string(400, 'b'), 0), passage("c", 0)};
  auto out = fit_to_token_budget(in, 100);
  ASSERT_EQ(out.size(), 1u);  // the tiny third passage is dropped too
  EXPECT_EQ(out[0].content.size(), 84u);
}

TEST(FitToTokenBudget, FirstMisfitIsShortenedWithEightyRemainingTokens) {
  // 20 tokens used of 100 leaves 80: 320 light characters fit, the 321st would not.
  std::vector<ContextPassage> in = {passage(std::string(80, 'a'), 0),
                                    passage(std::string(400, 'b'), 1000), passage("c", 0)};
  auto out = fit_to_token_budget(in, 100);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].content, std::string(320, 'b'));
  EXPECT_EQ(out[1].start_byte, 1000u);
  EXPECT_EQ(out[1].end_byte, 1320u);
  EXPECT_EQ(out[1].score, 1.5f);  // other fields carried through
  EXPECT_EQ(out[1].document_id, "doc");
}

TEST(FitToTokenBudget, CutsAfterTheLastAffordableNewline) {
  // 100 ideographs (100 tokens) with line feeds after the 30th and 60th; budget 85. The 85th
  // character that fits is an ideograph; the cut goes back to just after the second line feed.
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text += "文";
    if (i == 29 || i == 59) text += "\n";
  }
  auto out = fit_to_token_budget({passage(text, 7)}, 85);
  ASSERT_EQ(out.size(), 1u);
  // 60 ideographs of 3 bytes and 2 line feeds.
  EXPECT_EQ(out[0].content.size(), 60u * 3 + 2);
  EXPECT_EQ(out[0].content.back(), '\n');
  EXPECT_EQ(out[0].end_byte, 7u + 182u);
}

TEST(FitToTokenBudget, CutWithoutNewlineStaysOnACharacterBoundary) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "中";
  auto out = fit_to_token_budget({passage(text, 0)}, 90);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].content.size(), 90u * 3);
  EXPECT_EQ(estimate_tokens(out[0].content), 90u);
  EXPECT_EQ(out[0].end_byte, 270u);
}

TEST(FitToTokenBudget, ZeroBudgetKeepsOnlyEmptyTexts) {
  auto out = fit_to_token_budget({passage("", 0), passage("", 5), passage("x", 9)}, 0);
  EXPECT_EQ(out.size(), 2u);
}

using chat::testing::message;

TEST(TrimHistoryToBudget, KeptHistoryBeginsWithAUserMessage) {
  using chat::ChatRole;
  const std::string four(16, 'x');  // 4 tokens each
  std::vector<chat::ChatMessage> history = {
      message(ChatRole::user, four), message(ChatRole::assistant, four),
      message(ChatRole::user, four), message(ChatRole::assistant, four)};
  // The last three fit in 12 tokens; the leading assistant of them is dropped.
  auto out = trim_history_to_budget(history, 12);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].role, ChatRole::user);
  EXPECT_EQ(out[1].role, ChatRole::assistant);
  EXPECT_EQ(history.size(), 4u);  // the input is untouched
  EXPECT_EQ(trim_history_to_budget(history, 16).size(), 4u);
  EXPECT_TRUE(trim_history_to_budget(history, 3).empty());
}

TEST(TrimHistoryToBudget, OnlyNonUserMessagesKeptGivesNothing) {
  using chat::ChatRole;
  std::vector<chat::ChatMessage> history = {message(ChatRole::user, std::string(400, 'u')),
                                            message(ChatRole::assistant, "a"),
                                            message(ChatRole::tool, "t")};
  EXPECT_TRUE(trim_history_to_budget(history, 10).empty());
  EXPECT_TRUE(trim_history_to_budget({}, 10).empty());
}

TEST(TrimHistoryToBudget, ImagesAndToolCallsAreFree) {
  using chat::ChatRole;
  chat::ChatMessage with_image = message(ChatRole::user, "");
  with_image.images.push_back({"image/png", std::string(10000, 'A')});
  chat::ChatMessage with_call = message(ChatRole::assistant, "");
  with_call.tool_calls.push_back({"call-1", "search", std::string(5000, '{'), nullptr});
  std::vector<chat::ChatMessage> history = {with_image, with_call};
  auto out = trim_history_to_budget(history, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].images.size(), 1u);
  EXPECT_EQ(out[1].tool_calls[0].arguments.size(), 5000u);
}

}  // namespace
}  // namespace lorvex::rag

namespace lorvex::rag {
namespace {

TEST(HistoryBudgets, TheHistoryGetsThirtyFivePercentOfWhatTheFixedPartsLeave) {
  // A 4,096-token window with a 3,000-token fixed cost leaves 1,096: 383 for the history and a
  // batch of 95; nothing left gives 0 and the batch floor of 1.
  EXPECT_EQ(history_budgets(4096, 3000), (HistoryBudgets{1096, 383, 95}));
  EXPECT_EQ(history_budgets(4096, 4000), (HistoryBudgets{96, 33, 8}));
  EXPECT_EQ(history_budgets(4096, 5000), (HistoryBudgets{0, 0, 1}));
  EXPECT_EQ(history_budgets(4096, 4096), (HistoryBudgets{0, 0, 1}));
}

}  // namespace
}  // namespace lorvex::rag
