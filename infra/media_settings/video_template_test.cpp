/*
 * Checks that a request template is filled with escaped values, and which templates the options
 * accept. The first case compares parsed JSON, so it shows that a value comes back unchanged after
 * escaping and parsing; the second tests the acceptance rule up to its size limit.
 */
#include "infra/media_settings/video_template.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lorvex::media {
namespace {

TEST(VideoTemplate, RenderEscapesValuesAndNeverExpandsThemAgain) {
  // The prompt mixes quotes, a newline, a backslash, a control byte and a placeholder; the parsed
  // member must equal it exactly.
  const std::string prompt = "say \"hi\"\nthen {{duration}} and \\ \x01";
  auto blank = render_video_template("  \n", {5, prompt, "16:9", "720p"});
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, nlohmann::json({{"prompt", prompt}}));
  auto full = render_video_template(
      R"({"input":{"prompt":"{{prompt}}","duration":{{duration}},"ratio":"{{aspect_ratio}}",)"
      R"("res":"{{resolution}}","keep":"{{other}}","twice":"{{prompt}}|{{prompt}}"},)"
      R"("a":1,"a":2})",
      {8, "p", "9:16", "1080p"});
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)["input"]["duration"], 8);
  EXPECT_EQ((*full)["input"]["ratio"], "9:16");
  EXPECT_EQ((*full)["input"]["res"], "1080p");
  EXPECT_EQ((*full)["input"]["keep"], "{{other}}");
  EXPECT_EQ((*full)["input"]["twice"], "p|p");
  // Of two members with the same name, the parser keeps the last.
  EXPECT_EQ((*full)["a"], 2);
  // A bare duration placeholder without a duration leaves broken JSON.
  EXPECT_FALSE(render_video_template(R"({"d":{{duration}}})", {std::nullopt, "p", "", ""}));
  // A third opening brace hides the placeholder.
  auto braced = render_video_template(R"({"x":"{{{prompt}}}"})", {5, "p", "", ""});
  ASSERT_TRUE(braced);
  EXPECT_EQ((*braced)["x"], "{{{prompt}}}");
  // An array or a lone string is valid JSON but not an object, so both are refused.
  EXPECT_FALSE(render_video_template(R"(["{{prompt}}"])", {5, "p", "", ""}));
  EXPECT_FALSE(render_video_template(R"("{{prompt}}")", {5, "p", "", ""}));
  EXPECT_EQ(json_escape_inner("a\"b\\c\b\f\t\r\n\x1f中"), "a\\\"b\\\\c\\b\\f\\t\\r\\n\\u001f中");
}

TEST(VideoTemplate, WhatTheOptionsMayStore) {
  EXPECT_TRUE(is_valid_video_request_template(""));
  EXPECT_TRUE(is_valid_video_request_template(" \t\n "));
  EXPECT_TRUE(is_valid_video_request_template(R"({"prompt":"{{prompt}}","seconds":{{duration}}})"));
  EXPECT_FALSE(is_valid_video_request_template(R"({"prompt":"fixed"})"));
  EXPECT_FALSE(is_valid_video_request_template(R"({"prompt":"{{PROMPT}}"})"));
  EXPECT_FALSE(is_valid_video_request_template(R"({"prompt":"{{ prompt }}"})"));
  EXPECT_FALSE(is_valid_video_request_template(R"({"prompt":"{{prompt}}")"));
  EXPECT_FALSE(is_valid_video_request_template(R"(["{{prompt}}"])"));
  EXPECT_FALSE(is_valid_video_request_template(R"("{{prompt}}")"));
  // 65536 bytes once trimmed is the most.
  const std::string head = R"({"prompt":"{{prompt}}","pad":")";
  const std::string tail = R"("})";
  // The padding is 65536 - 30 - 2 = 65504 bytes.
  const std::string at_limit = head + std::string(65536 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_limit.size(), 65536u);
  // Four more spaces make 65540 bytes, so passing shows that trimming comes before the size check.
  EXPECT_TRUE(is_valid_video_request_template("  " + at_limit + "  "));
  const std::string over = head + std::string(65537 - head.size() - tail.size(), 'x') + tail;
  // One byte more in otherwise good JSON, so only the size can refuse it.
  EXPECT_FALSE(is_valid_video_request_template(over));
}

}  // namespace
}  // namespace lorvex::media
