/*
 * Pins the text helpers for tool calls: previews, the canonical form of arguments, the lenient
 * reading of arguments and the result classes. Arguments that cannot be parsed stay usable as a
 * JSON string, and the canonical form accepts such strings too, even when their bytes are not
 * valid UTF-8.
 */
#include "infra/chat/tools/tool.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lorvex::tools {
namespace {

TEST(ToolText, PreviewTrimsAndKeepsEightyCharacters) {
  EXPECT_EQ(tool_text_preview("  word  "), "word");
  std::string chinese;
  for (int i = 0; i < 81; ++i) chinese += "字";
  // U+3000 is the wide ideographic space, which is trimmed like a plain one. The 81 characters
  // after it are one more than a preview keeps.
  const std::string preview = tool_text_preview("\u3000" + chinese);
  // Each of these characters takes 3 bytes, so 80 of them make 240 bytes, and the cut falls
  // between characters.
  EXPECT_EQ(preview.size(), 80u * 3u);
  EXPECT_EQ(preview, chinese.substr(0, 240));
  EXPECT_EQ(tool_text_preview(""), "");
}

TEST(ToolText, CanonicalArgumentsSortKeysAndTrimStrings) {
  const auto a = nlohmann::json::parse(R"({"b":" x ","a":1})");
  const auto b = nlohmann::json::parse(R"({"a":1,"b":"x"})");
  EXPECT_EQ(canonical_arguments_text(a), R"({"a":1,"b":"x"})");
  EXPECT_EQ(canonical_arguments_text(a), canonical_arguments_text(b));
  // Keys are not trimmed; nested strings are.
  const auto nested = nlohmann::json::parse(R"({" k ":[" y\u3000",{"z":"  w"}],"n":null})");
  EXPECT_EQ(canonical_arguments_text(nested), R"({" k ":["y",{"z":"w"}],"n":null})");
  // Text that was not JSON arrives as a string and still has a canonical form.
  EXPECT_EQ(canonical_arguments_text(nlohmann::json(std::string("bad \xff text"))),
            "\"bad \xEF\xBF\xBD text\"");
}

TEST(ToolText, ArgumentsAreReadLeniently) {
  EXPECT_EQ(parse_tool_arguments(""), nlohmann::json::object());
  EXPECT_EQ(parse_tool_arguments(" \n\t"), nlohmann::json::object());
  EXPECT_EQ(parse_tool_arguments(R"( {"q": 1} )"), nlohmann::json({{"q", 1}}));
  EXPECT_EQ(parse_tool_arguments(" [1, 2] "), nlohmann::json::array({1, 2}));
  EXPECT_EQ(parse_tool_arguments("  not json at all "), nlohmann::json("not json at all"));
  // Broken JSON is kept whole as a string, not repaired or dropped.
  EXPECT_EQ(parse_tool_arguments(R"({"q": 1)"), nlohmann::json(R"({"q": 1)"));
  // Nesting deeper than the limit is not parsed (so no writer recurses that deep).
  const std::string deep =
      std::string(kMaxArgumentDepth + 1, '[') + std::string(kMaxArgumentDepth + 1, ']');
  // The limit itself is still allowed: one level more stays a string, while exactly
  // kMaxArgumentDepth levels are parsed below.
  EXPECT_TRUE(parse_tool_arguments(deep).is_string());
  const std::string ok = std::string(kMaxArgumentDepth, '[') + std::string(kMaxArgumentDepth, ']');
  EXPECT_TRUE(parse_tool_arguments(ok).is_array());
  // Brackets inside strings do not count as nesting.
  const std::string quoted = R"({"q":")" + std::string(500, '[') + R"("})";
  EXPECT_TRUE(parse_tool_arguments(quoted).is_object());
  // The wrapper adds 8 bytes to the kMaxArgumentBytes letters, so this valid JSON is over the size
  // limit and stays a string.
  const std::string huge = R"({"q":")" + std::string(kMaxArgumentBytes, 'a') + R"("})";
  EXPECT_TRUE(parse_tool_arguments(huge).is_string());
}

TEST(ToolText, ResultClasses) {
  EXPECT_EQ(tool_result_class(0, "kb_edit"), 1);
  EXPECT_EQ(tool_result_class(1, "fill_scan"), 1);
  EXPECT_EQ(tool_result_class(0, "kb_read_section"), 1);
  EXPECT_EQ(tool_result_class(1, "pdf_read"), 2);
  EXPECT_EQ(tool_result_class(1, "answer_question"), 2);
  // For ocr_recognize the first argument makes no difference between 0 and 2.
  EXPECT_EQ(tool_result_class(0, "ocr_recognize"), 0);
  EXPECT_EQ(tool_result_class(2, "ocr_recognize"), 0);
  EXPECT_EQ(tool_result_class(1, "web_search"), 0);
}

}  // namespace
}  // namespace lorvex::tools
