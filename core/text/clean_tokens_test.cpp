// The token estimate of a text to be cleaned.
#include "core/text/clean_tokens.h"

#include <gtest/gtest.h>

namespace lorvex::text {
namespace {

TEST(CleanTokens, CountsCjkWordsAndSymbols) {
  struct Case {
    const char* text;
    std::uint64_t base;
  } cases[] = {
      {"", 0},
      {"hello world", 3},   // 2 words x 1.3 = 2.6
      {"\u4e2d\u6587", 2},  // 2 x 1.1 = 2.2
      {"a,b", 3},           // 2 words + 1 symbol = 3.1
      {"abc\u4e2d123", 4},  // the CJK character ends the word: 2 words + 1 CJK = 3.7
      {"   \t\n", 0},       // white space only
      {"!!", 1},            // 2 symbols x 0.5 = 1.0
      {"\u3000x", 2},       // U+3000 is CJK, not white space: 1.1 + 1.3 = 2.4
  };
  for (const auto& c : cases) {
    const auto e = estimate_clean_tokens(c.text);
    EXPECT_EQ(e.input, c.base + 250) << c.text;
  }
  // Outputs: round(0.8 x base) to round(1.1 x base), half away from zero.
  const auto e = estimate_clean_tokens("one two three four five");  // 5 x 1.3 = 6.5 -> 7
  EXPECT_EQ(e.input, 257u);
  EXPECT_EQ(e.output_min, 6u);  // 5.6
  EXPECT_EQ(e.output_max, 8u);  // 7.7
}

}  // namespace
}  // namespace lorvex::text
