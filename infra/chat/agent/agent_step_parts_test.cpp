// The pieces of an agent step that stand alone: the meta tools' argument rules and results, the
// loop guards, the one-line preview and the completion of tool call ids.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/agent/agent_store.h"
#include "infra/agent/agent_tasks.h"
#include "infra/chat/agent/agent_guards.h"
#include "infra/chat/agent/agent_run.h"
#include "infra/chat/agent/meta_tools.h"
#include "infra/testing/vault_template_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::chat_agent {
namespace {

using agent::AgentPlan;
using agent::PlanItemStatus;
using nlohmann::json;

// Calls the meta tools directly, without a loop or a model. Every test gets its own vault with one
// session and two running tasks, and the plan the tools change is held in the fixture.
class MetaTools : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = library::test::open_template_vault(dir_ / "meta.vault");
    ASSERT_TRUE(vault_);
    auto db = vault_->lock_db();
    // The second task exists so that a test can ask from `t2` for something that belongs to `t1`.
    ASSERT_TRUE(db->exec(
        "INSERT INTO chat_session (id, title, created_at, updated_at) VALUES ('s', 't', 'x', "
        "'x');"
        "INSERT INTO agent_task (id, session_id, title, goal, status, max_steps, plan_json, "
        "messages_json, created_at, updated_at) VALUES "
        "('t1', 's', 't', 'g', 'running', 0, '{\"phases\":[]}', '[]', 'x', 'x'),"
        "('t2', 's', 't', 'g', 'running', 0, '{\"phases\":[]}', '[]', 'x', 'x')"));
  }
  // Sends the raw argument text through the same parser the guard tests use, then runs the handler
  // on plan_. The tool must be one from the table, since the lookup result is used at once.
  MetaToolOutcome call(std::string_view tool, const std::string& arguments,
                       std::string_view task = "t1") {
    // The fixed call id is what AskUserRules expects to find again in the question.
    MetaToolContext context{*vault_, task, "call_7", plan_};
    context.deck_max_images = deck_max_images_;
    context.deck_video_enabled = deck_video_enabled_;
    return find_meta_tool(tool)->handler(context, parse_tool_arguments(arguments));
  }
  void exec(std::string_view sql) {
    // The connection lock is held only for this helper, so a tool called afterwards can take it.
    auto db = vault_->lock_db();
    ASSERT_TRUE(db->exec(sql));
  }
  // The deck settings handed to each call; a test changes them before calling to move the limits.
  std::uint64_t deck_max_images_ = 12;
  bool deck_video_enabled_ = false;

  ::lorvex::testing::TempDir dir_;
  // Declared after the directory and so destroyed before it: the fixture drops its vault before
  // the directory goes.
  std::shared_ptr<vault::Vault> vault_;
  AgentPlan plan_;
};

// Builds plan arguments of a given size: 3 phases of 10 make 30 items, 1 phase of 31 makes 31.
std::string items_json(int phases, int per_phase) {
  json p = json::array();
  for (int i = 0; i < phases; ++i) {
    json items = json::array();
    for (int j = 0; j < per_phase; ++j) items.push_back("item " + std::to_string(j));
    p.push_back({{"name", "phase " + std::to_string(i)}, {"items", items}});
  }
  return json{{"phases", p}}.dump();
}

TEST_F(MetaTools, PlanCreateRules) {
  // The reply to arguments of the wrong shape, which shows the expected form. Arguments of the
  // right shape but with blank or absent content get plan_empty instead.
  const std::string usage_error =
      R"({"code":"invalid_arguments","status":"error","usage":"{\"phases\":[{\"name\":\"阶段名称（字符串）\",\"items\":[\"子任务标题（字符串）\"]}]}"})";
  struct Case {
    std::string arguments;
    std::string text;
  };
  // 30 items pass and 31 are refused, which fixes the limit. Blank includes the ideographic and
  // the no-break space. An empty items list is an empty plan, while a missing one is a usage
  // error.
  const Case cases[] = {
      {items_json(3, 10), R"({"status":"ok"})"},
      {items_json(1, 31), R"({"code":"plan_too_many_items","status":"error"})"},
      // The item count is tested before the phases are inspected.
      {R"({"phases":[{"name":"　","items":[)" + std::string(R"("x",)") + "\"x\"" +
           std::string(30 * 4, ' ') + "]}]}",
       R"({"code":"plan_empty","status":"error"})"},
      {R"({"phases":[]})", R"({"code":"plan_empty","status":"error"})"},
      {R"({"phases":[{"name":"　\u00a0","items":["a"]}]})",
       R"({"code":"plan_empty","status":"error"})"},
      {R"({"phases":[{"name":"n","items":[" "]}]})", R"({"code":"plan_empty","status":"error"})"},
      {R"({"phases":[{"name":"n","items":[]}]})", R"({"code":"plan_empty","status":"error"})"},
      {R"({"phases":[{"name":"n"}]})", usage_error},
      {"not json", usage_error},
      {"", usage_error},
  };
  for (const Case& c : cases) {
    // Reset for each case, so the plan test below speaks of this call alone and not of an earlier
    // success.
    plan_ = AgentPlan{};
    const MetaToolOutcome out = call("plan_create", c.arguments);
    EXPECT_EQ(out.text, c.text) << c.arguments;
    EXPECT_EQ(out.ok, c.text == R"({"status":"ok"})");
    EXPECT_EQ(out.new_plan, out.ok);
    EXPECT_EQ(plan_.phases.empty(), !out.ok) << "a failed call leaves the plan unchanged";
  }
  // 31 items together with a blank phase name: the count wins.
  json many = json::parse(items_json(1, 31));
  // Both rules are broken at once here, so the reply shows which one is tested first.
  many["phases"][0]["name"] = " ";
  EXPECT_EQ(call("plan_create", many.dump()).text,
            R"({"code":"plan_too_many_items","status":"error"})");
  // Names keep their spaces; the array form is read too; unknown keys are ignored.
  ASSERT_TRUE(call("plan_create", R"([[{"name":" a ","items":[" b "],"note":1}]])").ok);
  // The outer array holds the arguments by position, and its first element is the list of phases.
  // Blankness is judged without the spaces, but the stored name keeps them.
  EXPECT_EQ(plan_.phases[0].name, " a ");
  EXPECT_EQ(plan_.phases[0].items[0].title, " b ");
}

TEST_F(MetaTools, PlanStepUpdateRules) {
  // Seven items make the progress value below show how it is rounded.
  ASSERT_TRUE(call("plan_create", items_json(1, 7)).ok);
  const std::string usage =
      R"({"code":"invalid_arguments","status":"error","usage":"{\"phase_index\":0,\"item_index\":0,\"status\":\"running|completed|failed\",\"summary\":\"可选\"}"})";
  // A step can be set to running, completed or failed, never back to pending, and the spelling
  // must match exactly, as the next case shows.
  EXPECT_EQ(call("plan_step_update", R"({"phase_index":0,"item_index":0,"status":"pending"})").text,
            usage);
  EXPECT_EQ(call("plan_step_update", R"({"phase_index":0,"item_index":0,"status":"Running"})").text,
            usage);
  // 1.0 is a floating-point number in JSON and not accepted as an index. The plan has only phase
  // 0, so the usage reply also shows that types are checked before ranges.
  EXPECT_EQ(
      call("plan_step_update", R"({"phase_index":1.0,"item_index":0,"status":"running"})").text,
      usage);
  // Seven items have the indexes 0 to 6, so 7 is the first one out of range.
  EXPECT_EQ(call("plan_step_update",
                 R"({"phase_index":0,"item_index":7,"status":"running","summary":"s"})")
                .text,
            R"({"code":"plan_index_out_of_range","status":"error"})");
  // The refused call carried a summary; it must not end up on the last item.
  EXPECT_FALSE(plan_.phases[0].items[6].summary);
  for (int i = 0; i < 3; ++i) {
    const auto out =
        call("plan_step_update",
             json{{"phase_index", 0}, {"item_index", i}, {"status", "completed"}}.dump());
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.effect, MetaToolEffect::plan_changed);
    // Changing a step counts as a changed plan but not as a new one.
    EXPECT_FALSE(out.new_plan);
  }
  EXPECT_EQ(plan_.phases[0].items[2].status, PlanItemStatus::completed);
  // Arguments by position: phase 0, item 3, status, summary. Three of seven items are completed,
  // 300 / 7 = 42.8, cut to 42. The failed item does not count, as four of seven would give 57.
  EXPECT_EQ(call("plan_step_update", R"([0, 3, "failed", "gave up"])").text,
            R"({"progress":42,"status":"ok"})");
  EXPECT_EQ(plan_.phases[0].items[3].summary, "gave up");
  // A blank or null summary keeps the earlier one.
  call("plan_step_update", R"({"phase_index":0,"item_index":3,"status":"running","summary":"  "})");
  call("plan_step_update", R"({"phase_index":0,"item_index":3,"status":"running","summary":null})");
  EXPECT_EQ(plan_.phases[0].items[3].summary, "gave up");
  // A failed item may be set running again; the two calls above changed the status although their
  // summaries were ignored.
  EXPECT_EQ(plan_.phases[0].items[3].status, PlanItemStatus::running);
}

TEST_F(MetaTools, AskUserRules) {
  const std::string invalid = R"({"code":"invalid_arguments","status":"error"})";
  struct Case {
    std::string arguments;
    bool ok;
  };
  // Between two and six options are needed, none of them blank. An index that is negative or
  // fractional is refused as malformed, while 5 with two options is well formed and accepted.
  const Case cases[] = {
      {R"({"question":"q","options":["a"]})", false},
      {R"({"question":"q","options":["1","2","3","4","5","6","7"]})", false},
      {R"({"question":"q","options":["1","2","3","4","5","6"]})", true},
      {R"({"question":" ","options":["a","b"]})", false},
      {R"({"question":"q","options":["a","  "]})", false},
      {R"({"question":"q","options":["a","b"],"recommended_index":-1})", false},
      {R"({"question":"q","options":["a","b"],"recommended_index":1.5})", false},
      {R"({"question":"q","options":["a","b"],"recommended_index":5})", true},
  };
  for (const Case& c : cases) {
    const auto out = call("ask_user", c.arguments);
    EXPECT_EQ(out.ok, c.ok) << c.arguments;
    EXPECT_EQ(out.text, c.ok ? R"({"status":"waiting_for_user"})" : invalid) << c.arguments;
    EXPECT_EQ(out.effect == MetaToolEffect::ask, c.ok);
  }
  // The question and the options are stored without their outer spaces, unlike plan names, which
  // keep them.
  const auto out =
      call("ask_user", R"({"question":" Which? ","options":[" A ","B"],"recommended_index":1})");
  ASSERT_TRUE(out.ask);
  EXPECT_EQ(out.ask->tool_call_id, "call_7");
  EXPECT_EQ(out.ask->question, "Which?");
  EXPECT_EQ(out.ask->options, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(out.ask->recommended_index, 1u);
  // The index beyond the last option is dropped, so the question is asked without a
  // recommendation.
  EXPECT_FALSE(call("ask_user", R"({"question":"q","options":["a","b"],"recommended_index":5})")
                   .ask->recommended_index);
}

TEST_F(MetaTools, ReadArtifactPagesByCharactersWithinItsTask) {
  std::string content;
  // Each character takes three bytes in UTF-8, so 5000 characters are 15000 bytes and a page
  // counted in bytes would give other results.
  for (int i = 0; i < 5000; ++i) content += "字";
  auto a = agent::insert_agent_artifact(*vault_, "t1", "title", content, "sum");
  ASSERT_TRUE(a);
  const std::string id = a->id;
  auto page = call("read_artifact", json{{"artifact_id", id}}.dump());
  ASSERT_TRUE(page.ok);
  EXPECT_TRUE(page.text.ends_with("\n[已展示 0..4000 / 总长 5000]"));
  // 4000 characters are 12000 bytes, followed by the footer. This holds only if the page is cut
  // between characters.
  EXPECT_EQ(page.text.size(), 4000u * 3 + std::string("\n[已展示 0..4000 / 总长 5000]").size());
  // A limit of 0 is raised to 1, so a page within the text always moves forward.
  EXPECT_EQ(call("read_artifact", json{{"artifact_id", id}, {"limit", 0}}.dump()).text,
            "字\n[已展示 0..1 / 总长 5000]");
  // An offset beyond the end is no error: the page is empty and the footer repeats the offset as
  // it was given, not cut back to 5000.
  EXPECT_EQ(call("read_artifact", json{{"artifact_id", id}, {"offset", 9000}}.dump()).text,
            "\n[已展示 9000..9000 / 总长 5000]");
  // A limit above the page size is lowered to 4000, the same size used when none is given.
  EXPECT_TRUE(call("read_artifact", json{{"artifact_id", id}, {"limit", 100000}}.dump())
                  .text.ends_with("[已展示 0..4000 / 总长 5000]"));
  // An artifact of another task is answered like one that does not exist, so the reply does not
  // reveal it.
  EXPECT_EQ(call("read_artifact", json{{"artifact_id", id}}.dump(), "t2").text,
            R"({"code":"artifact_not_found","status":"error"})");
  EXPECT_EQ(call("read_artifact", R"({"offset":1})").text,
            R"({"code":"invalid_arguments","status":"error"})");
}

TEST(MetaToolTable, DefinitionsComeInTableOrderWithTheirSchemas) {
  const json defs = meta_tool_definitions();
  ASSERT_EQ(defs.size(), 7u);
  // The checks below address the definitions by position: 2 is ask_user, 3 read_artifact, 4
  // deck_set_slide and 6 delivery_prepare. A new tool placed in between moves them.
  const char* names[] = {"plan_create",    "plan_step_update",  "ask_user",        "read_artifact",
                         "deck_set_slide", "deck_remove_slide", "delivery_prepare"};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(defs[i]["type"], "function");
    EXPECT_EQ(defs[i]["function"]["name"], names[i]);
    EXPECT_EQ(defs[i]["function"]["parameters"]["type"], "object");
  }
  // The schema states the same upper limit of six options that AskUserRules tests in the handler.
  EXPECT_EQ(defs[2]["function"]["parameters"]["properties"]["options"]["maxItems"], 6);
  EXPECT_EQ(defs[3]["function"]["parameters"]["required"], json::array({"artifact_id"}));
  EXPECT_EQ(
      defs[4]["function"]["parameters"]["properties"]["slide"]["properties"]["video"]["required"],
      json::array({"ref"}));
  EXPECT_EQ(defs[6]["function"]["parameters"]["properties"]["items"]["items"]["properties"]["kind"]
                ["enum"],
            json::array({"image", "video", "pptx", "pdf", "revise_pptx"}));
}

// Builds one delivery item with the fields every item needs. Entries of `extra` are written last,
// so they add keys or replace the ones set here.
json item(std::string id, std::string kind, json extra = json::object()) {
  json out = {{"id", std::move(id)},
              {"kind", std::move(kind)},
              {"title", "标题"},
              {"instructions", "要求"}};
  for (auto& [k, v] : extra.items()) out[k] = v;
  return out;
}

TEST_F(MetaTools, DeliveryPrepareReadsChecksAndRegisters) {
  struct Case {
    const char* name;
    json arguments;
    // Only the start is compared, because some replies go on with a note after the code.
    std::string reply;  // prefix of the reply text
  };
  // Two clips beside a deck are refused for their number although deck videos are switched off as
  // well, so the number is tested first; a single clip then meets the switch. A null list of
  // dependencies is an error and not the same as leaving it out.
  const std::vector<Case> refusals = {
      {"empty list", json{{"items", json::array()}}, R"({"code":"empty_delivery_items")"},
      {"no items", json::object(), R"({"code":"invalid_arguments")"},
      {"items not a list", json{{"items", json::object()}}, R"({"code":"invalid_arguments")"},
      {"kind in capitals", json{{"items", {item("d", "PPTX")}}}, R"({"code":"invalid_arguments")"},
      {"dependencies not a list", json{{"items", {item("d", "pdf", {{"depends_on", nullptr}})}}},
       R"({"code":"invalid_arguments")"},
      {"a model that is not configured", json{{"items", {item("img", "image")}}},
       R"({"code":"image_model_missing")"},
      {"two clips beside a deck",
       json{{"items", {item("v1", "video"), item("v2", "video"), item("d", "pptx")}}},
       R"({"code":"too_many_videos","given":2,"max_videos":1,)"},
      {"a clip with deck videos off", json{{"items", {item("v1", "video"), item("d", "pptx")}}},
       R"({"code":"deck_video_disabled","note":)"},
      {"a registration refusal", json{{"items", {item("a", "pdf", {{"dependsOn", {"zz"}}})}}},
       R"({"code":"MISSING_DELIVERY_DEPENDENCY","status":"error"})"},
  };
  // All refusals share one vault and one task, so anything registered by mistake would show up in
  // the count at the end.
  for (const auto& c : refusals) {
    const MetaToolOutcome out = call("delivery_prepare", c.arguments.dump());
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_TRUE(out.text.starts_with(c.reply)) << c.name << ": " << out.text;
  }
  // Two clips and a report without a deck pass the clip rules.
  MetaToolOutcome ok = call("delivery_prepare",
                            json::array({json::array({item("v1", "video"), item("v2", "video"),
                                                      item("r", "pdf", {{"dependsOn", {"v1"}}})})})
                                .dump());
  EXPECT_TRUE(ok.ok) << ok.text;
  // The ids come back in the order of the list, and the arguments were given by position: the
  // outer array holds the arguments, the inner one the items.
  EXPECT_EQ(ok.text, R"({"registered_count":3,"registered_ids":["v1","v2","r"],"status":"ok"})");
  auto stored = agent::load_task_deliveries(*vault_, "t1");
  // Exactly three: the refused calls above left no deliveries behind.
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ((*stored)[2].depends_on, std::vector<std::string>{"v1"});
}

TEST_F(MetaTools, DeliveryPrepareHoldsTheListAgainstTheDeckDraft) {
  // Image items need an active image provider; without this row they would be refused with
  // image_model_missing, as in the test before, and the picture rules could not be reached.
  exec(
      "INSERT INTO provider_config (id, name, provider_type, endpoint, model_name, is_active, "
      "created_at, updated_at, model_type, image_provider) VALUES ('img', 'i', "
      "'openai_compatible', 'https://api.openai.com/v1/images/generations', "
      "'gpt-image-2.5-sunburst', 1, 'x', 'x', 'image', 'openai')");
  // Five slides with two different pictures: img_0 on the cover and img_1 on two slides. The
  // repeated one shows below that references are counted once.
  const json draft = {{"cover_image", {{"ref", "img_0"}}},
                      {"slides",
                       {{{"title", "1"}, {"image", {{"ref", "img_1"}}}},
                        {{"title", "2"}},
                        {{"title", "3"}, {"image", {{"ref", "img_1"}}}},
                        {{"title", "4"}},
                        {{"title", "5"}}}}};
  // The draft is pasted between single quotes of the SQL text, which works because it contains
  // none itself.
  exec("INSERT INTO agent_deck_draft (task_id, outline, updated_at) VALUES ('t1', '" +
       draft.dump() + "', 'x')");
  // Five slides allow three pictures, and fewer when the setting says so.
  const json four = json{{"items",
                          {item("img_0", "image"), item("img_1", "image"), item("img_2", "image"),
                           item("img_3", "image"), item("deck", "pptx")}}};
  EXPECT_TRUE(call("delivery_prepare", four.dump())
                  .text.starts_with(R"({"code":"too_many_images","given":4,"max_images":3,)"));
  // The smaller of the two limits applies: three by the slides and twelve by the setting gave 3,
  // three and one now give 1.
  deck_max_images_ = 1;
  const json two =
      json{{"items", {item("img_0", "image"), item("img_1", "image"), item("deck", "pptx")}}};
  EXPECT_TRUE(call("delivery_prepare", two.dump())
                  .text.starts_with(R"({"code":"too_many_images","given":2,"max_images":1,)"));
  deck_max_images_ = 12;
  // The draft uses img_1 but this list does not produce it. The reply names it once, although two
  // slides refer to it.
  const json missing = json{{"items", {item("img_0", "image"), item("deck", "pptx")}}};
  const json unknown = json::parse(call("delivery_prepare", missing.dump()).text);
  EXPECT_EQ(unknown["code"], "unknown_picture_ref");
  EXPECT_EQ(unknown["refs"], json::array({"img_1"}));
  // The same list that was refused under a limit of 1 passes now, with two images where three are
  // allowed.
  MetaToolOutcome ok = call("delivery_prepare", two.dump());
  ASSERT_TRUE(ok.ok) << ok.text;
  auto stored = agent::load_task_deliveries(*vault_, "t1");
  ASSERT_EQ(stored->size(), 3u);
  // The deck item named no dependencies itself. They are taken from the draft, the cover first and
  // then the slides, without the repeated img_1.
  EXPECT_EQ((*stored)[2].depends_on, (std::vector<std::string>{"img_0", "img_1"}));
}

// Builds a history from the oldest call to the newest through record_call. All entries share the
// hash of empty arguments, so they differ only in tool name and failure.
std::deque<RecentCall> calls(std::initializer_list<std::pair<const char*, bool>> list) {
  std::deque<RecentCall> out;
  for (auto [name, failed] : list) {
    record_call(out, name, canonical_arguments_hash(json::object()), failed);
  }
  return out;
}

TEST(AgentGuards, TripRules) {
  // The same hash as in the histories, so a call of the same tool counts as the same call.
  const std::uint64_t h = canonical_arguments_hash(json::object());
  struct Case {
    std::deque<RecentCall> recent;
    const char* tool;
    std::optional<std::string_view> trip;
  };
  // Repeating the newest call trips at once. In A B A B, A was called twice before and passes; in
  // A B A B A B it was called three times and trips. For failures, three among the last four are
  // enough even with a success between them, while two are not.
  const Case cases[] = {
      {{}, "A", std::nullopt},
      {calls({{"A", false}}), "A", "guard_identical_call"},
      {calls({{"A", false}, {"B", false}, {"A", false}, {"B", false}}), "A", std::nullopt},
      {calls({{"A", false}, {"B", false}, {"A", false}, {"B", false}, {"A", false}, {"B", false}}),
       "A", "guard_repeated_call"},
      {calls({{"A", true}, {"B", true}, {"C", true}}), "D", "guard_repeated_failures"},
      {calls({{"A", true}, {"B", false}, {"C", true}, {"D", true}}), "E",
       "guard_repeated_failures"},
      {calls({{"A", true}, {"B", false}, {"C", false}, {"D", true}}), "E", std::nullopt},
      // With two entries only the identical-call guard applies.
      {calls({{"A", true}, {"B", true}}), "C", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(check_guards(c.recent, c.tool, h), c.trip) << c.tool;

  // The 17th record drops the oldest.
  std::deque<RecentCall> recent;
  // The records are named T0 to T16. With T0 gone, T1 is the oldest and 16 remain.
  for (int i = 0; i < 17; ++i) record_call(recent, "T" + std::to_string(i), h, false);
  EXPECT_EQ(recent.size(), kRecentCallLimit);
  EXPECT_EQ(recent.front().tool, "T1");
}

TEST(AgentGuards, CanonicalArgumentsIgnoreKeyOrderAndOuterSpaces) {
  // Goes from raw text through the parser to the hash, so these checks cover both steps together.
  auto hash = [](std::string_view text) {
    return canonical_arguments_hash(parse_tool_arguments(text));
  };
  // Key order, spaces in the JSON text and spaces around a string value make no difference, so a
  // model cannot get past the repeat guards by formatting alone.
  EXPECT_EQ(hash(R"({"a":1,"b":"x"})"), hash(R"( { "b" : " x ", "a" : 1 } )"));
  // The type of a value counts: 1, 1.0 and "1" are three different arguments. So does the order of
  // an array, as the check after next shows.
  EXPECT_NE(hash(R"({"q":1})"), hash(R"({"q":1.0})"));
  EXPECT_NE(hash(R"({"q":1})"), hash(R"({"q":"1"})"));
  EXPECT_NE(hash(R"({"q":["a","b"]})"), hash(R"({"q":["b","a"]})"));
  // A call without any argument text equals one with an empty object.
  EXPECT_EQ(hash(""), hash("{}"));
  // Text that is not JSON is no error here; it becomes a JSON string without its outer spaces, and
  // a handler then refuses it by its shape.
  EXPECT_EQ(parse_tool_arguments("  q=1 "), json("q=1"));
  EXPECT_EQ(parse_tool_arguments(" [1, 2] "), json::array({1, 2}));
}

TEST(AgentStepHelpers, OneLinePreviewAndCallIds) {
  // A run of spaces, line breaks and tabs becomes one space, and those at the ends go away.
  EXPECT_EQ(one_line_preview("  a\n\tb  ", 120), "a b");
  EXPECT_EQ(one_line_preview(" \n\t ", 120), "");
  // The mark comes on top of the limit: 201 characters give 200 and the ellipsis. Text of exactly
  // 200, in the next check, stays whole and gets no mark.
  EXPECT_EQ(one_line_preview(std::string(201, 'x'), 200), std::string(200, 'x') + "…");
  EXPECT_EQ(one_line_preview(std::string(200, 'x'), 200), std::string(200, 'x'));
  // The limit counts characters, not bytes: the two that are kept take six bytes in UTF-8.
  EXPECT_EQ(one_line_preview("字字\u3000字", 2), "字字…");
  std::vector<chat::ChatToolCall> ids = {
      {"", "a", "{}", nullptr}, {"abc", "b", "{}", nullptr}, {" ", "c", "{}", nullptr}};
  // An empty or blank id is replaced, an existing one is kept. The new id joins the given number
  // and the position in the list, so the third call becomes call_4_2 although it is only the
  // second one without an id.
  complete_tool_call_ids(ids, 4);
  EXPECT_EQ(ids[0].id, "call_4_0");
  EXPECT_EQ(ids[1].id, "abc");
  EXPECT_EQ(ids[2].id, "call_4_2");
}

}  // namespace
}  // namespace lorvex::chat_agent
