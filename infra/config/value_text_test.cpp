/*
 * Pins down which texts the trimming, number and word parsers of the configuration code accept,
 * and what they yield. The number tests run tables of a text and its expected optional through one
 * loop, where nullopt stands for a refusal and a mismatch prints the text. The last test sets the
 * forgiving parsers beside the exact matching of stored words.
 */
#include "infra/config/value_text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "infra/config/config_enums.h"

namespace lorvex::config {
namespace {

TEST(ValueText, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\r\n x y \n"), "x y");
  // U+3000 and the no-break space lead, the paragraph separator and U+0085 trail; all four are
  // multi-byte in UTF-8, so a bytewise ASCII trim would miss them.
  EXPECT_EQ(trim_unicode_whitespace("\u3000\u00A0x\u2029\u0085"), "x");
  EXPECT_EQ(trim_unicode_whitespace("\u200Bx"), "\u200Bx");  // zero width space is not white space
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
  // The lone byte 0xFF is not valid UTF-8, so trimming stops at it from both sides.
  EXPECT_EQ(trim_unicode_whitespace(" \xFF "), "\xFF");
}

// 18446744073709551615 is the largest 64-bit value, so one more must be refused rather than wrap
// to 0. The last case is a non-ASCII digit, whose bytes fall outside '0' to '9'.
TEST(ValueText, UnsignedIntegerTexts) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  } cases[] = {{"0", 0},
               {"+7", 7},
               {"007", 7},
               {"18446744073709551615", 18446744073709551615ull},
               {"18446744073709551616", std::nullopt},
               {"", std::nullopt},
               {"+", std::nullopt},
               {"-1", std::nullopt},
               {"++1", std::nullopt},
               {"1 ", std::nullopt},
               {"1e3", std::nullopt},
               {"٣", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned_text(c.text), c.value) << c.text;
}

// "1e39" exceeds the float range: one integer digit plus exponent 39 gives magnitude 40, hence
// infinity. "1e-50" gives 1 - 50 = -49, hence zero.
TEST(ValueText, FloatTexts) {
  struct Case {
    std::string_view text;
    std::optional<float> value;
  } cases[] = {{"1", 1.0f},
               {"+1.5", 1.5f},
               {"-0.25", -0.25f},
               {".5", 0.5f},
               {"5.", 5.0f},
               {"1e0", 1.0f},
               {"2.5E-1", 0.25f},
               {"INF", INFINITY},
               {"-infinity", -INFINITY},
               {"1e39", INFINITY},
               {"1e-50", 0.0f},
               {"0.0000000000000000000000000000000000000000000000000001", 0.0f},
               {"", std::nullopt},
               {".", std::nullopt},
               {"e5", std::nullopt},
               {"1e", std::nullopt},
               {"0x10", std::nullopt},
               {"1,5", std::nullopt},
               {"nan(1)", std::nullopt},
               {"--1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_float_text(c.text), c.value) << c.text;
  // NaN never equals itself, so it cannot sit in the table compared with EXPECT_EQ.
  auto nan = parse_float_text("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ConfigEnums, ParsersOfTheSetterAndTheReader) {
  EXPECT_EQ(parse_ui_language(" EN_us\t"), UiLanguage::EnUs);
  EXPECT_EQ(parse_ui_language("zh-CN"), UiLanguage::ZhCn);
  EXPECT_EQ(parse_ui_language("AUTO"), UiLanguage::Auto);
  for (std::string_view bad : {"", "en", "zh", "en-GB", "zh--cn", "auto2"})
    EXPECT_FALSE(parse_ui_language(bad)) << bad;
  EXPECT_EQ(parse_thinking_effort(" Medium "), ThinkingEffort::Medium);
  EXPECT_FALSE(parse_thinking_effort("mid"));
  EXPECT_EQ(parse_save_target(" storage "), ChatSaveTarget::Storage);
  // The save target is trimmed but keeps its case, unlike the thinking effort above.
  EXPECT_FALSE(parse_save_target("Storage"));
  EXPECT_EQ(parse_speech_language(" ko"), "ko");
  EXPECT_FALSE(parse_speech_language("Ko"));
  EXPECT_TRUE(is_speech_model_id("a.b-c_d"));
  EXPECT_FALSE(is_speech_model_id(".a"));
  EXPECT_FALSE(is_speech_model_id(""));
  EXPECT_FALSE(is_speech_model_id("a/b"));
  // The stored words are matched exactly by the reader.
  EXPECT_EQ(thinking_effort_from_word("max"), ThinkingEffort::Max);
  EXPECT_FALSE(thinking_effort_from_word("Max"));
  EXPECT_EQ(ui_language_word(UiLanguage::ZhCn), "zh-CN");
  EXPECT_EQ(storage_provider_word(StorageProviderKind::AliyunOss), "aliyun_oss");
  EXPECT_EQ(tool_cluster_from_word("web"), McpToolCluster::Web);
}

}  // namespace
}  // namespace lorvex::config
