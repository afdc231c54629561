/*
 * Checks the UTF-8 helpers against small tables of byte strings written as hex escapes. Validity,
 * counting and cutting use fixed examples. Lossy decoding runs through a table of broken
 * sequences, each tried alone and then between ASCII runs of changing length, so that both the
 * byte-wise and the eight-byte scan are exercised.
 */
#include "core/base/utf8.h"

#include <gtest/gtest.h>

namespace lorvex::base {
namespace {

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"abc", true},
      {"\xE4\xB8\xAD\xE6\x96\x87", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},      // overlong
      {"\xED\xA0\x80", false},  // surrogate
      {"\xE4\xB8", false},      // truncated
      {"\x80", false},
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, CountsAndBoundaries) {
  // Character starts lie at bytes 0, 1, 4 and 5, and the size is 9.
  std::string s =
      "a\xE4\xB8\xAD"
      "b\xF0\x9F\x98\x80";  // a 中 b 😀
  EXPECT_EQ(utf8_char_count(s), 4u);
  // Two characters take 1 + 3 bytes.
  EXPECT_EQ(utf8_byte_offset_of_char(s, 2), 4u);
  EXPECT_EQ(utf8_prefix_chars(s, 2), "a\xE4\xB8\xAD");
  // Byte 2 is inside the character that starts at byte 1.
  EXPECT_EQ(utf8_floor_boundary(s, 2), 1u);
  EXPECT_EQ(utf8_floor_boundary(s, 100), s.size());
  // The literal is split because "\xFFb" would take the b as another hex digit of the escape.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(to_utf8(0x4E2D), "\xE4\xB8\xAD");
  EXPECT_EQ(to_utf8(0xD800), "\xEF\xBF\xBD");
}

// One U+FFFD per maximal subpart of an ill-formed sequence, as standard lossy decoders write.
TEST(Utf8, LossyDecodingTable) {
  constexpr std::string_view R = "\xEF\xBF\xBD";  // U+FFFD
  // Expected text of n replacements in a row.
  auto r = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += R;
    return out;
  };
  // In the mixed row F1 80 80, E1 80 and C2 are three cut sequences next to each other, hence r(3)
  // before the "b"; the later 80 and BF are stray bytes and count singly.
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string expected;
  } cases[] = {
      {"valid text unchanged", "a\xE4\xB8\xAD\xF0\x9F\x98\x80", "a\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"byte that never starts a character",
       "a\xFF"
       "b",
       "a" + r(1) + "b"},
      {"stray continuation bytes", "\x80\xBF", r(2)},
      {"truncated three-byte character at the end", "x\xE4\xB8", "x" + r(1)},
      {"truncated four-byte character before ASCII", "\xF0\x9F\x98z", r(1) + "z"},
      {"truncated character before a valid one", "\xE4\xB8\xE4\xB8\xAD", r(1) + "\xE4\xB8\xAD"},
      {"overlong two-byte form", "\xC0\xAF", r(2)},
      {"overlong three-byte form", "\xE0\x80\x80", r(3)},
      {"surrogate", "\xED\xA0\x80", r(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r(4)},
      {"mixed sequence", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r(3) + "b" + r(1) + "c" + r(2) + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.name;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.input))) << c.name;
    // The same inside ASCII runs of every length around a word, where the bytes are read
    // several at a time.
    for (std::size_t before = 0; before <= 17; ++before) {
      const std::string lead(before, 'x');
      // Lead and tail always add up to 17 bytes, so the input starts at every offset within an
      // eight-byte word, with ASCII on at least one side.
      const std::string tail(17 - before, 'y');
      EXPECT_EQ(utf8_lossy(lead + std::string(c.input) + tail), lead + c.expected + tail)
          << c.name << " after " << before << " ASCII bytes";
    }
  }
}

}  // namespace
}  // namespace lorvex::base
