// The stored JSON of plans, questions and conversations: what the writers produce, what the
// readers accept and refuse, and that every accepted value survives a write and a second read.
#include "infra/agent/agent_payloads.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lorvex::agent {
namespace {

using chat::ChatMessage;
using chat::ChatRole;

// Pins the exact stored text, then reads it back and compares whole plans through their defaulted
// equality.
TEST(AgentPlanJson, WritesCompactInFieldOrderAndReadsBack) {
  // The first name mixes non-ASCII text, quotes and a newline, so it shows what is escaped and
  // what stays as UTF-8. The items cover a summary that is set and one that is not, and the second
  // phase has no items.
  AgentPlan plan{{AgentPhase{"检索 \"资料\"\n",
                             {AgentPlanItem{"a", PlanItemStatus::running, "x"},
                              AgentPlanItem{"b", PlanItemStatus::pending, {}}}},
                  AgentPhase{"empty", {}}}};
  const std::string text = serialize_agent_plan(plan);
  EXPECT_EQ(text,
            R"({"phases":[{"name":"检索 \"资料\"\n","items":[{"title":"a","status":"running",)"
            R"("summary":"x"},{"title":"b","status":"pending","summary":null}]},)"
            R"({"name":"empty","items":[]}]})");
  EXPECT_EQ(parse_agent_plan(text), plan);
  EXPECT_EQ(serialize_agent_plan(AgentPlan{}), R"({"phases":[]})");
}

// Each row pairs a text with whether it must be read. Rows that pass show white space around the
// value, an unknown key and a missing summary; the others each break one rule, such as trailing
// text, a repeated key or a status in the wrong case.
TEST(AgentPlanJson, ReaderRules) {
  struct Case {
    const char* text;
    bool reads;
  };
  const Case cases[] = {
      {R"({"phases":[]})", true},
      {" {\"phases\":[]}\n\t", true},
      {R"({"phases":[{"name":"n","items":[{"title":"t","status":"completed","note":1}]}]})", true},
      {R"({"phases":[{"name":"n","items":[{"title":"t","status":"pending"}]}]})", true},
      {R"({"phases":[]} x)", false},
      {R"({"phases":null})", false},
      {R"({})", false},
      {R"({"phases":[],"phases":[]})", false},
      {R"({"phases":[{"name":"n"}]})", false},
      {R"({"phases":[{"name":"n","items":[{"title":"t","status":"Completed"}]}]})", false},
      {R"({"phases":[{"name":"n","items":[{"title":"t","status":"done"}]}]})", false},
      {R"({"phases":[{"name":"n","items":[{"title":"t","status":""}]}]})", false},
      {R"({"phases":[{"name":"n","items":[{"title":"t","status":"running","summary":3}]}]})",
       false},
      {R"({"Phases":[]})", false},
  };
  // Appending the text to the expectation identifies the failing row, and EXPECT lets the
  // remaining rows run.
  for (const Case& c : cases) EXPECT_EQ(parse_agent_plan(c.text).has_value(), c.reads) << c.text;
}

// Covers the null recommendation, one that is set, and the rows the reader must refuse.
TEST(AgentAskJson, WritesEveryKeyAndReadsTheRecommendation) {
  // The leading space in " A" must survive, as options are stored without trimming.
  AgentAskPayload ask{"call_1", "选哪个？\"A\"", {" A", "B"}, std::nullopt};
  const std::string text = serialize_ask_payload(ask);
  EXPECT_EQ(text, R"({"toolCallId":"call_1","question":"选哪个？\"A\"","options":[" A","B"],)"
                  R"("recommendedIndex":null})");
  EXPECT_EQ(parse_ask_payload(text), ask);
  ask.recommended_index = 7;  // the reader does not compare it with the options
  EXPECT_EQ(parse_ask_payload(serialize_ask_payload(ask)), ask);

  struct Case {
    const char* text;
    bool reads;
  };
  // The recommendation may be left out, but -1 and 1.0 are refused because only unsigned integers
  // count. The snake_case key fails because toolCallId is then missing.
  const Case cases[] = {
      {R"({"toolCallId":"c","question":"q","options":[]})", true},
      {R"({"toolCallId":"c","question":"q","options":[],"recommendedIndex":-1})", false},
      {R"({"toolCallId":"c","question":"q","options":[],"recommendedIndex":1.0})", false},
      {R"({"tool_call_id":"c","question":"q","options":[]})", false},
      {R"({"toolCallId":"c","question":"q","options":[1]})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ask_payload(c.text).has_value(), c.reads) << c.text;
}

// One message per role, so that each optional part of the stored form appears at least once and is
// also seen to be left out where it is empty.
TEST(AgentMessageList, StoredFormIsFlatAndRoundTrips) {
  ChatMessage assistant{ChatRole::assistant, "", {}, {}, {}};
  // The space inside the arguments text shows that it is kept as a string and not parsed and
  // written again.
  chat::ChatToolCall call{"c1", "web_fetch", R"({"url": "x"})", nullptr};
  // The keys are given out of order at both levels; the expected text below has them sorted, "a"
  // before "b" and "y" before "z".
  call.extra_content = std::make_shared<const nlohmann::json>(
      nlohmann::json::parse(R"({"b":1,"a":{"z":2.5,"y":[true,null]}})"));
  // push_back copies the call, so the extra content has to be set before this line.
  assistant.tool_calls.push_back(call);
  const std::vector<ChatMessage> list = {
      ChatMessage{ChatRole::system, "sys", {}, {}, {}},
      ChatMessage{ChatRole::user, "看图\n\"引号\"", {{"image/png", "AAAA"}}, {}, {}},
      assistant,
      ChatMessage{ChatRole::tool, "done", {}, {}, std::string("c1")},
  };
  const std::string text = serialize_message_list(list);
  EXPECT_EQ(text, R"([{"role":"system","content":"sys"},)"
                  R"({"role":"user","content":"看图\n\"引号\"","images":[{"mime":"image/png",)"
                  R"("base64":"AAAA"}]},{"role":"assistant","content":"","tool_calls":[{"id":"c1",)"
                  R"("name":"web_fetch","arguments":"{\"url\": \"x\"}","extra_content":)"
                  R"({"a":{"y":[true,null],"z":2.5},"b":1}}]},)"
                  R"({"role":"tool","content":"done","tool_call_id":"c1"}])");
  auto back = parse_message_list(text);
  // ASSERT ends the test here on a failed read, before `back` is dereferenced.
  ASSERT_TRUE(back);
  // Comparing the second writing with the first covers each field that is stored, including the
  // extra content, which the message holds only through a pointer.
  EXPECT_EQ(serialize_message_list(*back), text);
  EXPECT_EQ(serialize_message_list({}), "[]");
}

// Shows where null is accepted (tool_call_id, extra_content) and where it is not (content,
// images). Arguments given as an object instead of a string are refused, and so are role words
// outside the four known ones.
TEST(AgentMessageList, ReaderRules) {
  struct Case {
    const char* text;
    bool reads;
  };
  const Case cases[] = {
      {"[]", true},
      {R"([{"role":"tool","content":"x","tool_call_id":null}])", true},
      {R"([{"role":"user","content":"x","images":[{"mime":"m","base64":"b","url":"u"}]}])", true},
      {R"([{"role":"user","content":"x","tool_calls":[{"id":"i","name":"n","arguments":"{}",)"
       R"("extra_content":null}]}])",
       true},
      {R"([{"role":"user"}])", false},
      {R"([{"role":"user","content":null}])", false},
      {R"([{"role":"developer","content":""}])", false},
      {R"([{"role":"System","content":""}])", false},
      {R"([{"role":"user","content":"x","images":[{"mime":"m"}]}])", false},
      {R"([{"role":"user","content":"x","images":null}])", false},
      {R"([{"role":"user","content":"x","tool_calls":[{"id":"i","name":"n","arguments":{}}]}])",
       false},
      {R"([{"role":"user","content":"x","content":"y"}])", false},
      {R"({"role":"user","content":"x"})", false},
      {R"([1])", false},
      {R"([null])", false},
      {R"([] [])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_message_list(c.text).has_value(), c.reads) << c.text;
  }
  // Nesting inside extra content is bounded: 127 levels read, 128 do not.
  auto nested = [](int levels) {
    // The outer array, the message object, tool_calls, the call object: 4 levels before the
    // extra content value.
    std::string inner;
    // Opens the arrays that fill the remaining depth: for 127 levels, 127 - 4 = 123 of them. The
    // next loop closes the same number, so the text is valid JSON and only its depth can cause a
    // refusal.
    for (int i = 0; i < levels - 4; ++i) inner += "[";
    for (int i = 0; i < levels - 4; ++i) inner += "]";
    return R"([{"role":"user","content":"","tool_calls":[{"id":"i","name":"n","arguments":"",)"
           R"("extra_content":)" +
           inner + "}]}]";
  };
  // The two calls sit on either side of the limit, so an off-by-one change in the depth check
  // fails one of them.
  EXPECT_TRUE(parse_message_list(nested(127)).has_value());
  EXPECT_FALSE(parse_message_list(nested(128)).has_value());
}

}  // namespace
}  // namespace lorvex::agent
