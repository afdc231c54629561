/*
 * Checks the prompt builder, the echo clean-up, the streaming filter and the call parser through
 * their public functions. The clean-up and the tolerant parser run over tables of input and
 * expected output, so a new case is one more row. The filter tests feed chunks in order through
 * one ToolTextFilter, because its result depends on what earlier chunks left behind. The parser
 * tests share one tool schema that declares a parameter for each JSON type the parser converts,
 * plus a string.
 */
#include "core/chat/tool_call_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace lorvex::chat {
namespace {

TEST(BuildTextToolPrompt, HeaderDefinitionsClosingAndSystemText) {
  // No tools and a blank system text leave just the two fixed parts, so the size is exactly 61 +
  // 826 and nothing follows the closing tag.
  std::string empty = build_text_tool_prompt({}, "   \n");
  EXPECT_EQ(empty.size(), 61u + 826u);
  EXPECT_NE(empty.find("<tools>\n</tools>\n"), std::string::npos);
  EXPECT_TRUE(empty.starts_with("# Tools\n\nYou have access to the following functions:\n\n"));
  EXPECT_TRUE(empty.ends_with("about function calls\n</IMPORTANT>"));

  // The keys are deliberately out of order and the text holds non-ASCII characters, quotes and a
  // line feed, to pin the sorted, compact and unescaped form of each definition.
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
  // Rows cover both passes and their limits. "{ \"a\": {" ends at depth 2, so everything after the
  // marker goes, while "ordinary line" stays because it does not open with a brace. Tags around
  // plain words are kept, and an unclosed summary removes the rest. The CRLF row shows that line
  // endings are unified before blank lines are collapsed.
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

// ---- the filter of a local generation ----

std::vector<std::string> run_filter(ToolTextFilter& f,
                                    std::initializer_list<std::string_view> chunks) {
  // The filter is taken by reference, so a caller can go on to inspect the captured text or flush
  // what is still held.
  std::vector<std::string> shown;
  for (std::string_view c : chunks) shown.push_back(filter_tool_text_chunk(f, c));
  return shown;
}

TEST(ToolTextFilter, CallTextNeverReachesTheUser) {
  ToolTextFilter f{true};
  // The second chunk shows nothing, as both the line breaks and "<tool" are held. The third
  // completes the marker, which discards the line breaks and starts the capture.
  EXPECT_EQ(run_filter(f, {"Let me compute.", "\n\n<tool", "_call>\n<function=calc>\n",
                           "<parameter=x>\n1\n</parameter>\n</function>\n</tool_call>"}),
            (std::vector<std::string>{"Let me compute.", "", "", ""}));
  // An assertion rather than an expectation, because the next lines dereference the optional.
  ASSERT_TRUE(f.captured);
  EXPECT_TRUE(f.captured->starts_with("<tool_call>\n<function=calc>"));
  EXPECT_TRUE(f.captured->ends_with("</tool_call>"));
  EXPECT_EQ(flush_tool_text_filter(f), "");
}

TEST(ToolTextFilter, HeldBackTextIsShownWhenItTurnsOutHarmless) {
  ToolTextFilter f{true};
  // The space is held together with '<' and comes out in the next chunk, so the shown pieces add
  // up to the original text.
  EXPECT_EQ(run_filter(f, {"a <", "b more"}), (std::vector<std::string>{"a", " <b more"}));
  ToolTextFilter g{true};
  EXPECT_EQ(run_filter(g, {"word <func"}), (std::vector<std::string>{"word"}));
  // A generation that ends on a partial marker must not lose it: the flush returns the text with
  // its leading space.
  EXPECT_EQ(flush_tool_text_filter(g), " <func");
  EXPECT_FALSE(g.captured);
  // A marker split after a multi-byte character is still recognised; a marker prefix is only
  // held from a character boundary.
  ToolTextFilter h{true};
  EXPECT_EQ(run_filter(h, {"好<tool_", "call>x"}), (std::vector<std::string>{"好", ""}));
  EXPECT_EQ(*h.captured, "<tool_call>x");
  ToolTextFilter off{false};
  // An unarmed filter passes even a complete marker through and captures nothing.
  EXPECT_EQ(run_filter(off, {"<tool_call> as text"}),
            (std::vector<std::string>{"<tool_call> as text"}));
  EXPECT_FALSE(off.captured);
}

// ---- the parser ----

const nlohmann::json kParserTools = nlohmann::json::parse(R"([
  {"type":"function","function":{"name":"calculator","parameters":{"type":"object",
    "properties":{"expression":{"type":"string"},"n":{"type":"integer"},"flags":{"type":"array"},
                  "opts":{"type":"object"},"on":{"type":"boolean"},"x":{"type":"number"}}}}}])");

TEST(ParseTextToolCalls, TypedArgumentsInSortedOrder) {
  // Parameters are written in a different order from the expected JSON, and 42 has spaces around
  // it, so sorting and trimming are both exercised.
  auto calls = parse_text_tool_calls(
      "<tool_call>\n<function=calculator>\n<parameter=expression>\n1 + 2\n</parameter>\n"
      "<parameter=n>\n  42 \n</parameter>\n<parameter=flags>\n[1,\"a\"]\n</parameter>\n"
      "<parameter=opts>\n{\"k\":true}\n</parameter>\n<parameter=on>\ntrue\n</parameter>\n"
      "<parameter=x>\n2.5\n</parameter>\n</function>\n</tool_call>",
      kParserTools);
  // Stops the test on a wrong count, since calls[0] is read below.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "");
  EXPECT_EQ(calls[0].name, "calculator");
  EXPECT_EQ(calls[0].arguments,
            R"({"expression":"1 + 2","flags":[1,"a"],"n":42,"on":true,"opts":{"k":true},"x":2.5})");
  EXPECT_EQ(calls[0].extra_content, nullptr);
}

TEST(ParseTextToolCalls, TolerantReading) {
  struct Case {
    std::string_view text;
    // Pairs in a vector rather than a map, so that the order of calls and repeated names are
    // compared too.
    std::vector<std::pair<std::string, std::string>> calls;  // name, arguments
  };
  // Arguments are compared as exact JSON text, which pins key order and spacing. The last rows
  // separate three outcomes: a named call without parameters gives "{}", a marker without a usable
  // name gives the invalid call with empty arguments, and text without markers gives no call.
  const Case cases[] = {
      // A word where an integer is declared stays text; 2.5 passes for an integer.
      {"<function=calculator><parameter=n>\nmany\n</parameter></function>",
       {{"calculator", R"({"n":"many"})"}}},
      {"<function=calculator><parameter=n>\n2.5\n</parameter></function>",
       {{"calculator", R"({"n":2.5})"}}},
      // Unknown tools and undeclared parameters keep text; one line feed is removed at each end.
      {"<function=other><parameter=v>\n\n7\n\n</parameter></function>",
       {{"other", R"({"v":"\n7\n"})"}}},
      {"<function=calculator><parameter=expression>\r\n3\r\n</parameter></function>",
       {{"calculator", R"({"expression":"\r\n3\r"})"}}},
      // Two blocks without closing tags; the first ends where the second begins.
      {"<function=a><parameter=p>\n1<function=b><parameter=q>\n2",
       {{"a", R"({"p":"1"})"}, {"b", R"({"q":"2"})"}}},
      // Without any closing tag later a value ends at the next parameter; with one, it runs to
      // that tag. A repeated name keeps its last value; keys come out sorted.
      {"<function=a><parameter=z>\n1\n<parameter=y>\n2", {{"a", R"({"y":"2","z":"1"})"}}},
      {"<function=a><parameter=z>\n1\n<parameter=y>\n2\n</parameter><parameter=z>\n3\n</parameter>",
       {{"a", R"({"z":"3"})"}}},
      {"<function=a><parameter=b>\n1\n</parameter><parameter=a>\n2\n</"
       "parameter><parameter=b>\n3\n</parameter>",
       {{"a", R"({"a":"2","b":"3"})"}}},
      // An unterminated parameter name is dropped.
      {"<function=a><parameter=p>\n1\n</parameter><parameter=q", {{"a", R"({"p":"1"})"}}},
      {"<function=a>", {{"a", "{}"}}},
      {"<function=  spaced  >\n</function>", {{"spaced", "{}"}}},
      {"<function=noclose", {{"noclose", "{}"}}},
      {"<function=><parameter=p>\n1\n</parameter></function>", {{"invalid_tool_call", ""}}},
      {"<tool_call>\nnothing here\n</tool_call>", {{"invalid_tool_call", ""}}},
      {"no markers at all", {}},
  };
  for (const Case& c : cases) {
    auto calls = parse_text_tool_calls(c.text, kParserTools);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& call : calls) got.emplace_back(call.name, call.arguments);
    // Prints the input on failure, as the rows have no names of their own.
    EXPECT_EQ(got, c.calls) << c.text;
  }
}

}  // namespace
}  // namespace lorvex::chat
