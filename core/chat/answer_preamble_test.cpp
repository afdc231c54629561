/*
 * Tests the removal of preamble markers in two ways. A table gives the exact text kept for each
 * kind of answer and marker choice, and a second test checks general properties of the result over
 * a handful of answers.
 */
#include "core/chat/answer_preamble.h"

#include <gtest/gtest.h>

#include <string>

namespace lorvex::chat {
namespace {

// The rows pair the two marker modes on purpose: "pre</ds_safety>Sentence" is cut under
// think_end_and_safety but returned whole under think_end. Others fix the limits of the match,
// such as a marker in mid-text, a repeated one or an incomplete one.
TEST(AnswerPreamble, TheRuleForEveryReader) {
  using M = PreambleMarkers;
  struct Case {
    const char* name;
    std::string answer;
    M markers;
    std::string kept;
  };
  const Case cases[] = {
      {"a plain answer is kept whole", "Answer", M::think_end_and_safety, "Answer"},
      {"leading white space without a marker stays", "  Answer\n", M::think_end_and_safety,
       "  Answer\n"},
      {"a leading think end and its line breaks", "</think>\r\n\r\nAnswer", M::think_end_and_safety,
       "Answer"},
      {"blanks after the think end", "</think>  Answer", M::think_end, "Answer"},
      {"white space before the think end", "\n </think>\nAnswer", M::think_end, "Answer"},
      {"ideographic space after the think end", "</think>\u3000回答", M::think_end, "回答"},
      {"a think end inside the answer stays", "a</think>b", M::think_end_and_safety, "a</think>b"},
      {"only the first think end goes", "</think></think>x", M::think_end, "</think>x"},
      {"a think end alone leaves nothing", "</think>\n", M::think_end, ""},
      {"the safety marker: what follows it", "pre</ds_safety>\nSentence", M::think_end_and_safety,
       "Sentence"},
      {"the safety marker and blanks", "pre</ds_safety>  Sentence", M::think_end_and_safety,
       "Sentence"},
      {"think end, then the safety marker", "  </think>  x </ds_safety>\n y",
       M::think_end_and_safety, "y"},
      {"the first safety marker counts", "a</ds_safety>b</ds_safety>c", M::think_end_and_safety,
       "b</ds_safety>c"},
      {"a stream's chunk ignores the safety marker", "pre</ds_safety>Sentence", M::think_end,
       "pre</ds_safety>Sentence"},
      {"a partial marker is text", "</think", M::think_end_and_safety, "</think"},
      {"empty", "", M::think_end_and_safety, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_answer_preamble(c.answer, c.markers), c.kept) << c.name;
  }
}

// Removing the preamble twice changes nothing more once no "</ds_safety>" is left, and the
// result is always a suffix of the answer.
TEST(AnswerPreamble, IdempotentWithoutASecondSafetyMarkerAndASuffix) {
  // The answers cover each marker alone, both together, none, and markers with nothing but a line
  // break after them, where the result is empty.
  const std::string answers[] = {"</think>\n\nA", "x</ds_safety> B", " </think> </ds_safety>C",
                                 "plain", "</think></ds_safety>\n"};
  for (const std::string& a : answers) {
    // Called without a marker argument, so the default applies and both markers are removed. The
    // view points into a, which outlives it here.
    const std::string_view once = strip_answer_preamble(a);
    // Holds for these inputs because none has a second marker; "</think></think>x" would lose one
    // more on each call.
    EXPECT_EQ(strip_answer_preamble(once), once) << a;
    // An empty result passes too, since every string ends with the empty one.
    EXPECT_TRUE(std::string_view(a).ends_with(once)) << a;
  }
}

}  // namespace
}  // namespace lorvex::chat
