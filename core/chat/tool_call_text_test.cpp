#include "core/chat/tool_call_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace lorvex::chat {
namespace {

TEST(BuildTextToolPrompt, HeaderDefinitionsClosingAndSystemText) {
  std::string empty = build_text_tool_prompt({}, "   \n");
  EXPECT_EQ(empty.size(), 61u + 826u);
  EXPECT_NE(empty.find("<tools>\n</tools>\n"), std::string::npos);
  EXPECT_TRUE(empty.starts_with("# Tools\n\nYou have access to the following functions:\n\n"));
  EXPECT_TRUE(empty.ends_with("about function calls\n</IMPORTANT>"));

  std::vector<nlohmann::json> tools = {
      nlohmann::json::parse(R"({"type":"function","function":{"name":"calc",
         "parameters":{"type":"object","properties":{"expr":{"type":"string"}}},
         "description":"计算 \"表达式\"\n"}})"),
      nlohmann::json::parse(R"({"b":1,"a":[true,null]})")};
  std::string p = build_text_tool_prompt(tools, "  You are helpful.  ");
  EXPECT_NE(p.find("<tools>\n{\"function\":{\"description\":\"计算 \\\"表达式\\\"\\n\",\"name\":"
                   "\"calc\",\"parameters\":{\"properties\":{\"expr\":{\"type\":\"string\"}},"
                   "\"type\":\"object\"}},\"type\":\"function\"}\n{\"a\":[true,null],\"b\":1}\n"
                   "</tools>"),
            std::string::npos);
  EXPECT_TRUE(p.ends_with("</IMPORTANT>\n\nYou are helpful."));
}

TEST(StripToolCallEcho, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"First sentence.\n[Tool Call] search\n{\n  \"q\": \"x\"\n}\nLast sentence.",
       "First sentence.\nLast sentence."},
      {"A\n[工具调用] calc\nordinary line\nB", "A\nordinary line\nB"},
      {"A\n[Tool call] x\n【tool_call】 y\nB", "A\nB"},
      {"A\n  [tool_call] {\"name\":1} trailing\nB", "A\nB"},
      {"A\n[Tool Call]\n{ \"a\": {\n", "A"},
      {"word <tool_call>\n<function=search>\n<parameter=q>\nx\n</parameter>\n</function>\n"
       "</tool_call>more",
       "word \n\nmore"},
      {"keep <tool_call>plain</tool_call> text", "keep <tool_call>plain</tool_call> text"},
      {"a [tool_call]{\"q\":1}[/tool_call] b", "a \n\n b"},
      {"a [tool_call]nothing[/tool_call] b", "a [tool_call]nothing[/tool_call] b"},
      {"x <toolcall>{\"name\":\"f\",\"arguments\":{}}</toolcall>", "x"},
      {"  before  <context_summary>secret to the end", "before"},
      {"a<上下文摘要>s</上下文摘要>\nb", "a\n\nb"},
      {"one\n\n\n\ntwo\r\n\r\n\r\nthree", "one\n\ntwo\n\nthree"},
      {"[Tool Call] x\n<tool_call><function=f></function></tool_call>", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_tool_call_echo(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lorvex::chat
