/*
 * Tests the argument check at three levels. A table of raw argument texts is parsed and checked
 * against the real built-in schemas, so changing a limit there can break rows here. A handwritten
 * schema then covers type lists, unknown keywords and a schema for additional members. Last, a
 * whole turn runs calls through a wrapped scripted tool, to show that refused arguments do not
 * reach it and how the refusal is reported.
 */
#include "infra/chat/tools/tool_schema_check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/chat/tools/tool_catalogue.h"
#include "infra/testing/chat_tools_fixture.h"

namespace lorvex::tools {
namespace {

// One row of the table. The arguments stay raw text, so parsing is exercised along with the check,
// and `violation` needs to be only a part of the message.
struct ArgumentCase {
  BuiltinToolId tool;
  const char* arguments;
  const char* violation;  // null: the arguments satisfy the schema
};

TEST(ToolSchemaCheck, ArgumentsAgainstTheBuiltinSchemas) {
  // One character over the 2000 that crawler_plan allows for `goal`; dropping one character later
  // gives the longest accepted text.
  const std::string long_goal(2001, 'g');
  const std::string long_value(201, 'v');
  // Several rows sit on or next to a limit: `limit` takes 50.0 but not 51, and `number` takes 3
  // but not 201. The short fragments "filters" and "source" pin where the violation is, not its
  // wording. The calculator row passes a JSON string in place of an object, so the message names
  // the root as "参数".
  const std::vector<ArgumentCase> cases = {
      {BuiltinToolId::dataset_lookup, "{}", nullptr},
      {BuiltinToolId::fill_scan, "{}", "document：缺少必填参数"},
      {BuiltinToolId::fill_scan, R"({"document":""})", "document：长度不能少于 1 个字符"},
      {BuiltinToolId::fill_scan, R"({"document":"D1","extra":1})", "extra：不是这个工具的参数"},
      {BuiltinToolId::fill_apply, R"({"document":"D1","record":"1/2","assign":[{"blank":0}]})",
       "assign[0].blank：不能小于 1"},
      {BuiltinToolId::fill_apply,
       R"({"document":"D1","record":"1/2","assign":[{"blank":1,"nope":"x"}]})",
       "assign[0].nope：不是这个工具的参数"},
      {BuiltinToolId::table_query, "{}", nullptr},
      {BuiltinToolId::table_query, R"({"limit":51})", "limit：不能大于 50"},
      {BuiltinToolId::table_query, R"({"limit":50.0})", nullptr},
      {BuiltinToolId::table_query, R"({"limit":2.5})", "limit：类型应为 \"integer\""},
      {BuiltinToolId::table_query, R"({"filters":[{"column":"a","op":"like"}]})", "filters"},
      {BuiltinToolId::kb_edit, R"({"document":"D1","edits":[]})", "edits：至少需要 1 项"},
      {BuiltinToolId::kb_edit, R"({"document":"D1","edits":[{"new_text":""}],"more":true})",
       nullptr},
      {BuiltinToolId::unit_convert, R"({"value":"5","from":"m","to":"cm"})",
       "value：类型应为 \"number\""},
      {BuiltinToolId::calculator, R"("1+1")", "参数：类型应为 \"object\""},
      {BuiltinToolId::submit_solution,
       R"({"items":[{"number":3,"question":"q","answer":"A","source":"kb"}]})", nullptr},
      {BuiltinToolId::submit_solution,
       R"({"items":[{"number":201,"question":"q","answer":"A","source":"kb"}]})",
       "items[0].number：不能大于 200"},
      {BuiltinToolId::submit_solution,
       R"({"items":[{"number":3,"question":"q","answer":"A","source":"guess"}]})", "source"},
      {BuiltinToolId::pdf_read, R"({"pages":[]})", "pages：至少需要 1 项"},
      {BuiltinToolId::qr_scan, R"({"images":[0]})", "images[0]：不能小于 1"},
      {BuiltinToolId::qr_scan, R"({"images":[1,1,99]})", nullptr},
      {BuiltinToolId::kb_create, R"({"title":"字","markdown":"x"})", nullptr},
  };
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto violation =
        schema_violation(builtin_tool_spec(c.tool).parameters(), parse_tool_arguments(c.arguments));
    if (c.violation == nullptr) {
      EXPECT_EQ(violation, std::nullopt);
    } else {
      // Has to be an ASSERT, because the next line dereferences the optional. A failure here
      // leaves the whole test, so later rows are not tried.
      ASSERT_TRUE(violation);
      EXPECT_NE(violation->find(c.violation), std::string::npos) << *violation;
    }
  }
  const nlohmann::json crawler = builtin_tool_spec(BuiltinToolId::crawler_plan).parameters();
  // A braced list of pairs that start with a string becomes a JSON object, here {"goal": "ggg…"}.
  EXPECT_TRUE(schema_violation(crawler, {{"goal", long_goal}}));
  EXPECT_FALSE(schema_violation(crawler, {{"goal", long_goal.substr(1)}}));
  const nlohmann::json fill = builtin_tool_spec(BuiltinToolId::fill_apply).parameters();
  // The extra braces around the pairs make `assign` an array holding one object, so the overlong
  // text is found at assign[0].value.
  EXPECT_TRUE(schema_violation(
      fill,
      {{"document", "D"}, {"record", "r"}, {"assign", {{{"blank", 1}, {"value", long_value}}}}}));
}

// `pattern` and `exclusiveMinimum` are outside the check, so an `n` of 1 is accepted although the
// schema asks for more than 3.
TEST(ToolSchemaCheck, ServerSchemasWithOtherKeywordsAndTypeLists) {
  const auto schema = nlohmann::json::parse(R"({
    "type": "object",
    "properties": {"q": {"type": ["string", "null"], "pattern": "^a"},
                   "n": {"type": "integer", "exclusiveMinimum": 3}},
    "additionalProperties": {"type": "boolean"}
  })");
  // The null passes through the second name in the type list of `q`, and `flag` is judged by the
  // `additionalProperties` schema because it is not declared.
  EXPECT_FALSE(schema_violation(schema, {{"q", nullptr}, {"n", 1}, {"flag", true}}));
  // 5 is neither a string nor null, so the list is exhausted without a match.
  EXPECT_TRUE(schema_violation(schema, {{"q", 5}}));
  EXPECT_TRUE(schema_violation(schema, {{"flag", "yes"}}));
}

TEST(ToolSchemaCheck, TheRunnerNeverRunsAToolOnMalformedArguments) {
  auto strict = std::make_shared<test::ScriptedTool>("strict", ToolCategory::compute);
  // Gives the scripted tool a strict parameter schema and forwards execution to it, so the calls
  // recorded by `strict` are exactly those that got past the argument check.
  class SchemaTool final : public Tool {
   public:
    // The body must read inner_, since the parameter `inner` has already been moved from and is
    // null.
    explicit SchemaTool(std::shared_ptr<test::ScriptedTool> inner) : inner_(std::move(inner)) {
      spec_ = inner_->spec();
      spec_.owned_parameters = std::make_shared<const nlohmann::json>(nlohmann::json::parse(
          R"({"type":"object","properties":{"q":{"type":"string","minLength":1}},"required":["q"]})"));
    }
    const ToolSpec& spec() const override { return spec_; }
    bool is_available(const AvailabilityContext&) const override { return true; }
    ToolCategory category() const override { return ToolCategory::compute; }
    std::string summarize_arguments(const nlohmann::json& a) const override {
      return inner_->summarize_arguments(a);
    }
    bool external() const override { return false; }
    ToolOutcome execute(const ToolCallContext& c, const nlohmann::json& a) const override {
      return inner_->execute(c, a);
    }

   private:
    std::shared_ptr<test::ScriptedTool> inner_;
    // A changed copy kept as a member, because spec() returns a reference that must outlive the
    // call.
    ToolSpec spec_;
  };
  test::ToolTurn turn({std::make_shared<SchemaTool>(strict)});
  // The first call breaks minLength, the second is not JSON at all, and the third is valid. Steps
  // and result texts are indexed in this order below.
  turn.run({test::call("strict", R"({"q":""})"), test::call("strict", "not json"),
            test::call("strict", R"({"q":"fine"})")});
  // Only the valid call may reach the wrapped tool.
  ASSERT_EQ(strict->calls().size(), 1u);
  EXPECT_EQ(turn.steps()[0].reason, "invalid_arguments");
  EXPECT_EQ(turn.steps()[0].status, ToolStatus::failed);
  EXPECT_EQ(turn.steps()[2].reason, std::nullopt);
  EXPECT_EQ(turn.state().result_texts[0].text,
            "参数无效，请按工具说明重新调用（q：长度不能少于 1 个字符）");
  // The first malformed call is given back to the caps, the second is not.
  EXPECT_EQ(turn.context().executed_total, 2u);
}

}  // namespace
}  // namespace lorvex::tools
