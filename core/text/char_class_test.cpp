/*
 * Checks how code points are classified, and how UTF-8 text is walked and trimmed. The first test
 * puts each code point of a table through four predicates that must hold independently of one
 * another. The second moves one position through a string with broken bytes, so its calls depend
 * on their order, then trims strings at one or both ends.
 */
#include "core/text/char_class.h"

#include <gtest/gtest.h>

namespace lorvex::text {
namespace {

TEST(CharClass, Properties) {
  struct Case {
    char32_t c;
    bool dense, white, alpha, alnum;
  };
  // Many rows sit on range edges: U+2A6DF is dense and U+2A6E0 is not. U+D7AF is dense yet not
  // alphabetic, because it is an unassigned code point at the end of the Hangul block. U+00B2 is
  // alphanumeric without being alphabetic.
  const Case cases[] = {
      {U'a', false, false, true, true},      {U'Z', false, false, true, true},
      {U'7', false, false, false, true},     {U'_', false, false, false, false},
      {U' ', false, true, false, false},     {0x0B, false, true, false, false},
      {0x1C, false, false, false, false},    {0x85, false, true, false, false},
      {0xA0, false, true, false, false},     {0x3000, false, true, false, false},
      {U'é', false, false, true, true},      {U'ß', false, false, true, true},
      {0x0663, false, false, false, true},   {0x216B, false, false, true, true},
      {0x00B2, false, false, false, true},   {U'中', true, false, true, true},
      {0x4DFF, false, false, false, false},  {0x3400, true, false, true, true},
      {0x20000, true, false, true, true},    {0x2A6DF, true, false, true, true},
      {0x2A6E0, false, false, false, false}, {U'あ', true, false, true, true},
      {0x30FF, true, false, true, true},     {0x3100, false, false, false, false},
      {0xAC00, true, false, true, true},     {0xD7AF, true, false, false, false},
      {0xF900, true, false, true, true},     {0x1F600, false, false, false, false},
      {0x10400, false, false, true, true},   {U'。', false, false, false, false},
  };
  for (const auto& c : cases) {
    // Traced as a number, so a failure names the code point.
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(is_dense_char(c.c), c.dense);
    EXPECT_EQ(is_white_space(c.c), c.white);
    EXPECT_EQ(is_alphabetic(c.c), c.alpha);
    EXPECT_EQ(is_alphanumeric(c.c), c.alnum);
  }
}

TEST(CharClass, WalkAndTrim) {
  const std::string s = "a\xC3\xA9\xFF\xE4\xB8";  // a, é, a stray byte, a truncated character
  std::size_t pos = 0;
  EXPECT_EQ(next_char(s, pos), U'a');
  EXPECT_EQ(next_char(s, pos), U'é');
  EXPECT_EQ(next_char(s, pos), 0xFFFDu);
  // 1 byte for a, 2 for é and 1 for the stray byte.
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(next_char(s, pos), 0xFFFDu);
  EXPECT_EQ(next_char(s, pos), 0xFFFDu);
  EXPECT_EQ(pos, s.size());

  EXPECT_EQ(trim_white_space("\u3000 \t x y \u00a0\n"), "x y");
  EXPECT_EQ(trim_start_white_space("  x "), "x ");
  EXPECT_EQ(trim_end_white_space("  x \u2029"), "  x");
  EXPECT_EQ(trim_white_space(" \u3000 "), "");
  // The stray byte stops the trim, so the space before it stays too.
  EXPECT_EQ(trim_end_white_space("x \xA0"), "x \xA0");  // a stray byte is not white space
}

}  // namespace
}  // namespace lorvex::text
