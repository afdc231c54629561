/*
 * Pins the canonical newline form and the digests built beside it. The first test compares whole
 * converted strings. The second compares the streamed hash with a plain SHA-256 of the text it
 * should equal, which shows where hashing and normalising differ. The last holds BLAKE3 to fixed
 * digests and checks that both overloads agree.
 */
#include "core/text/normalize.h"

#include <gtest/gtest.h>

#include "core/base/sha256.h"

namespace lorvex::text {
namespace {

TEST(NormalizeNewlines, Cases) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // In "a\r\r\nb" the first CR stands alone and the second pairs with the LF, so two LF come out,
  // not three. The literal with a mark in the middle is split because "b" is a hex digit and would
  // otherwise join the \xBF escape.
  const Case cases[] = {
      {"", ""},
      {"\r\n\r\n", "\n"},
      {"a\n\n\n", "a\n"},
      {"a\n", "a\n"},
      {"x", "x"},
      {"a\r", "a\n"},
      {"a\r\r\nb", "a\n\nb"},
      {"a\n\n\nb", "a\n\n\nb"},  // only a trailing run shrinks
      {"\n\n", "\n"},
      {"\r", "\n"},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB\xBF\r\n", "\n"},
      {"\xEF\xBB\xBFhi", "hi"},
      {"\xEF\xBB", "\xEF\xBB"},  // not a whole mark
      {"a\xEF\xBB\xBF"
       "b",
       "a\xEF\xBB\xBF"
       "b"},                                           // a mark elsewhere stays
      {"\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // only one mark is dropped
      {"t\tb \x01\n", "t\tb \x01\n"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control bytes, so CR and LF stay visible in a failure message.
    EXPECT_EQ(normalize_newlines(c.in), c.out) << "input: " << testing::PrintToString(c.in);
  }
}

TEST(NormalizedTextSha256, FeedsCrAsLf) {
  EXPECT_EQ(normalized_text_sha256("a\r\nb\rc"), base::sha256_hex("a\nb\nc"));
  EXPECT_EQ(normalized_text_sha256("a\r\nb\n"), normalized_text_sha256("a\nb\n"));
  EXPECT_EQ(normalized_text_sha256(""), base::sha256_hex(""));
  // It neither drops a byte-order mark nor shortens trailing newlines.
  EXPECT_NE(normalized_text_sha256("\xEF\xBB\xBF"
                                   "a\n"),
            normalized_text_sha256("a\n"));
  EXPECT_NE(normalized_text_sha256("a\n\n"), normalized_text_sha256("a\n"));
  // Both CR LF pairs survive as two LF, where normalize_newlines would leave one.
  EXPECT_EQ(normalized_text_sha256("a\r\n\r\n"), base::sha256_hex("a\n\n"));
}

TEST(Blake3Hex, KnownDigests) {
  EXPECT_EQ(blake3_hex(std::string_view()),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // The official vector for one input byte (0x00).
  const std::uint8_t zero[1] = {0};
  EXPECT_EQ(blake3_hex(std::span<const std::uint8_t>(zero)),
            "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213");
  // The explicit length keeps the NUL; built from the bare literal, the view would be empty.
  EXPECT_EQ(blake3_hex(std::string_view("\0", 1)), blake3_hex(std::span<const std::uint8_t>(zero)));
}

}  // namespace
}  // namespace lorvex::text
