/*
 * Runs a table of whole questions through try_tool_only_answer and a table of short strings
 * through strip_question_tail. The verdict is a plain bool, so a failing row does not tell whether
 * the time list, the calculation or the conversion decided it. The helpers behind both functions
 * are local to their source file and are exercised only through them here.
 */
#include "core/chat/tool_only_question.h"

#include <gtest/gtest.h>

namespace lorvex::chat {
namespace {

TEST(TryToolOnlyAnswer, Verdicts) {
  struct Case {
    const char* question;
    bool verdict;
  };
  const Case cases[] = {
      {"现在几点了？", true},
      {"What time is it now?", true},
      {"  今天是星期几呢？", true},
      {"请问现在几点", true},
      {"现在几点开会", false},
      {"请问1+2等于多少？", true},
      {"1+2=", true},
      {"帮我算一下 (3+4)*2 吧", true},
      {"12", false},
      {"3乘以4", true},
      {"10除以4等于几", true},
      {"3 x 4", false},
      {"1,000+1", false},
      {"-3+4", false},
      {"1/0", false},
      {"5公里等于多少米", true},
      {"100 km in miles", true},
      {"-40°c换算成°f", true},
      {"-40°C换算成°F", true},
      {"5公里等于多少公斤", false},
      {"5 parsecs to km", false},
      {"3斤是多少克？", true},
      {"", false},
      {"？？", false},
      {"吗", false},
      {"今天天气怎么样", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(try_tool_only_answer(c.question), c.verdict);
  }
}

TEST(StripQuestionTail, RemovesMarksAndQuestionWordsRepeatedly) {
  struct Case {
    const char* in;
    const char* out;
  };
  // "3是多少是" needs two rounds: the last "是" goes first, then "是多少".
  const Case cases[] = {
      {"1+2等于多少？", "1+2"}, {"1+2=", "1+2"},    {"3是多少是", "3"},
      {"5 等于 ?", "5"},        {"", ""},           {"多少", ""},
      {"abc", "abc"},           {"1+1=？=", "1+1"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_question_tail(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lorvex::chat
