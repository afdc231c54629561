#include "core/base/utf8.h"

#include <gtest/gtest.h>

namespace lorvex::base {
namespace {

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},           {"abc", true},          {"\xE4\xB8\xAD\xE6\x96\x87", true},
      {"\xF0\x9F\x98\x80", true},                    {"\xC0\xAF", false},  // overlong
      {"\xED\xA0\x80", false},                       // surrogate
      {"\xE4\xB8", false},                           // truncated
      {"\x80", false},      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, CountsAndBoundaries) {
  std::string s = "a\xE4\xB8\xAD" "b\xF0\x9F\x98\x80";  // a 中 b 😀
  EXPECT_EQ(utf8_char_count(s), 4u);
  EXPECT_EQ(utf8_byte_offset_of_char(s, 2), 4u);
  EXPECT_EQ(utf8_prefix_chars(s, 2), "a\xE4\xB8\xAD");
  EXPECT_EQ(utf8_floor_boundary(s, 2), 1u);
  EXPECT_EQ(utf8_floor_boundary(s, 100), s.size());
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_utf8(0x4E2D), "\xE4\xB8\xAD");
  EXPECT_EQ(to_utf8(0xD800), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace lorvex::base
