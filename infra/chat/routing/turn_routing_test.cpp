// The turn's routing decision: which questions are asked, what is stored, the trace line, routes
// over a table of questions in both languages, and the fall-back to the keyword rules when a
// remote engine cannot be reached.
#include "infra/chat/routing/turn_routing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/chat/route_refinement.h"
#include "core/chat/routing_rules.h"
#include "infra/decision/local_decision.h"
#include "infra/decision/zaz_protocol.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/chat_routing_fixture.h"
#include "infra/testing/decision_fixture.h"
#include "infra/trace/decision_trace.h"
#include "testing/http_server.h"

namespace lorvex::chat_routing {
namespace {

namespace fs = std::filesystem;
using chat::QuestionOutcome;
using K = DecisionQuestionKind;
using test::ScriptedEngine;

// A missing file reads as an empty string, so a test can compare with "" to show that no trace
// line was written.
std::string read_trace(const config::ScopedAppHome& home) {
  const fs::path file = home.path() / "logs" / std::string(trace::kDecisionTraceFile);
  if (!fs::exists(file)) return {};
  return lorvex::testing::read_file(file);
}

// Builds an engine that answers each question at once with fixed values, so what a test sees
// missing was held back by the routing and not by the engine.
std::shared_ptr<ScriptedEngine> answering_engine(bool authoritative = true) {
  return std::make_shared<ScriptedEngine>(
      DecisionEngineKind::zaz, authoritative, [](const chat::DecisionQuestion& q) {
        // Of these answers only the tool question carries an intent. That is why a turn which asks
        // it ends on the knowledge route.
        if (q.kind == K::tool_intent) {
          return QuestionOutcome::answered({true, 0.8f, ToolIntent::knowledge});
        }
        // The comparison is itself the verdict: true for the web question, false for agent, solve
        // and follow-up, each at 0.7 and without an intent.
        return QuestionOutcome::answered({q.kind == K::web_needed, 0.7f, std::nullopt});
      });
}

// Sets every ask flag, so a question that is still not asked was dropped because of the text, the
// engine or a field the test changed. The image and local-engine fields and question_text keep
// their defaults.
RouteRequest full_request(std::string text) {
  RouteRequest r;
  r.text = std::move(text);
  r.ask_web = true;
  r.ask_agent = true;
  r.ask_solve = true;
  r.tools_usable = true;
  r.followup_allowed = true;
  // Comes back as the context of the follow-up question, which the question-order test checks.
  r.previous_question = "上一个问题";
  return r;
}

TEST(DecisionQuestionText, AttachmentExcerpts) {
  // The retained-PDF marker is recognised despite the blanks around it and gives no excerpt. With
  // blank typed text nothing is left to ask about.
  const std::vector<std::string> retained = {"  [Retained PDF Document] "};
  EXPECT_EQ(decision_question_text("   ", retained), "");
  // The blank entry and the marker are passed over, the third entry is trimmed and used, and
  // "later" never appears: one excerpt is taken, the first usable one.
  const std::vector<std::string> texts = {"  ", "[保留型 PDF 文档]", "  题目：1+1=?\nA. 1\nB. 2  ",
                                          "later"};
  EXPECT_EQ(decision_question_text("", texts), "题目：1+1=?\nA. 1\nB. 2");
  // Typed text comes first and keeps its trailing blank; the excerpt follows under its own
  // heading. Without typed text, as above, the heading is left out too.
  EXPECT_EQ(decision_question_text("做这题 ", texts),
            "做这题 \n\n[附件内容]\n题目：1+1=?\nA. 1\nB. 2");
  EXPECT_EQ(decision_question_text("just text", {}), "just text");
  std::string long_text;
  // The limit counts characters, not bytes: 700 of these are cut to 600, and at three UTF-8 bytes
  // each the result is 1800 bytes long.
  for (int i = 0; i < 700; ++i) long_text += "字";
  const std::vector<std::string> one = {long_text};
  EXPECT_EQ(decision_question_text("", one).size(), 600u * 3);
}

TEST(TurnRoute, SmallTalkAsksNothing) {
  // The trace goes below this temporary home, so read_trace sees only the lines written during
  // this test.
  config::ScopedAppHome home;
  auto engine = answering_engine();
  TurnRouting routing = new_turn_routing();
  EXPECT_EQ(routing.turn_id.size(), 8u);
  // The greeting is settled as direct without the engine. The engine's kind is still recorded, but
  // with no question asked there are no items and no trace line.
  decide_turn_route_with(engine, full_request("你好"), routing);
  EXPECT_EQ(routing.intent, ToolIntent::direct);
  EXPECT_TRUE(engine->queries.empty());
  EXPECT_TRUE(routing.decision_items.empty());
  EXPECT_EQ(routing.engine_kind, DecisionEngineKind::zaz);
  EXPECT_EQ(read_trace(home), "");

  RouteRequest with_images = full_request("你好");
  with_images.has_images = true;
  TurnRouting kept = new_turn_routing();
  // Preset to something other than direct, so the check below can tell a kept intent from one the
  // greeting rule wrote. With an image attached the greeting no longer forces the direct route.
  kept.intent = ToolIntent::compute;
  decide_turn_route_with(engine, with_images, kept);
  EXPECT_EQ(kept.intent, ToolIntent::compute);
  EXPECT_TRUE(engine->queries.empty());
}

TEST(TurnRoute, OnlySupportedQuestionsAreAsked) {
  config::ScopedAppHome home;
  auto web_only = std::make_shared<ScriptedEngine>(
      DecisionEngineKind::rerank, false,
      [](const chat::DecisionQuestion&) {
        return QuestionOutcome::answered({true, 0.9f, {}});
      },
      [](K kind) { return kind == K::web_needed; });
  // The request has every flag set, yet one question goes out, because the engine's last callback
  // accepts web_needed alone.
  TurnRouting routing = new_turn_routing();
  decide_turn_route_with(web_only, full_request("今天北京的天气怎么样啊"), routing);
  ASSERT_EQ(web_only->asked.size(), 1u);
  EXPECT_EQ(web_only->asked[0].kind, K::web_needed);
  // The source is the kind of the engine that answered, and its authority is copied along with the
  // verdict, since the pre-search choice needs both.
  EXPECT_EQ(routing.source, DecisionEngineKind::rerank);
  EXPECT_EQ(routing.engine_authoritative, false);
  EXPECT_EQ(routing.web_verdict, (DecisionVerdict{true, 0.9f, std::nullopt}));
}

TEST(TurnRoute, QuestionOrderFollowUpsAndQueryText) {
  config::ScopedAppHome home;
  auto engine = answering_engine(false);
  // 11 characters: the follow-up is asked even of an engine that is not authoritative.
  RouteRequest request = full_request("那上海的人口是多少呢");  // 10 characters
  request.text += "？";
  // Differs from the typed text so that the last query shows which of the two was sent.
  request.question_text = "that question with its attachment";
  TurnRouting routing = new_turn_routing();
  decide_turn_route_with(engine, request, routing);
  std::vector<K> kinds;
  for (const auto& q : engine->asked) kinds.push_back(q.kind);
  // The order is fixed, and the index checks below rely on it: follow-up is at 3 here, but moves
  // to 2 once the solve question is off.
  EXPECT_EQ(kinds, (std::vector<K>{K::web_needed, K::agent_task_needed, K::solve_needed,
                                   K::followup_needed, K::tool_intent}));
  EXPECT_EQ(engine->asked[3].context, "上一个问题");
  // With ask_solve the question text (with its attachment) is what the engine reads.
  EXPECT_EQ(engine->queries.back(), "that question with its attachment");
  EXPECT_EQ(routing.intent, ToolIntent::knowledge);
  // A "no" is stored as a verdict of its own. It must stay distinct from an empty verdict, which
  // means that no answer came.
  EXPECT_EQ(routing.agent_verdict, (DecisionVerdict{false, 0.7f, std::nullopt}));

  // 12 characters (spaces count): not asked of the LLM judge, asked of an authoritative engine.
  request.text = "what is 5 6?";
  ASSERT_EQ(request.text.size(), 12u);
  // question_text is still set, but without ask_solve the typed text is what the engine gets.
  request.ask_solve = false;
  TurnRouting second = new_turn_routing();
  decide_turn_route_with(engine, request, second);
  // The first turn did ask a follow-up, so this loop holds only because the engine's asked list
  // covers the latest turn alone.
  for (const auto& q : engine->asked) EXPECT_NE(q.kind, K::followup_needed);
  EXPECT_EQ(engine->queries.back(), "what is 5 6?");
  auto authoritative = answering_engine(true);
  decide_turn_route_with(authoritative, request, second);
  // Web and agent take positions 0 and 1, and solve is off, so the follow-up lands at 2. The 12
  // characters that ruled it out for the other engine do not matter to an authoritative one.
  EXPECT_EQ(authoritative->asked[2].kind, K::followup_needed);

  // No tool question for the local engine or with images; none at all without any flag.
  RouteRequest local = full_request("一个足够长的问题需要仔细回答");
  // Everything else in the request still allows the tool question, so this flag alone removes it.
  local.local_engine = true;
  decide_turn_route_with(authoritative, local, second);
  for (const auto& q : authoritative->asked) EXPECT_NE(q.kind, K::tool_intent);
  RouteRequest nothing;
  nothing.text = "一个足够长的问题需要仔细回答";
  // Comparing the count before and after shows that the engine was not called at all, whatever
  // earlier turns had asked.
  const std::size_t calls = authoritative->queries.size();
  decide_turn_route_with(authoritative, nothing, second);
  EXPECT_EQ(authoritative->queries.size(), calls);
}

TEST(TurnRoute, PartialAnswersAndTheTraceLine) {
  config::ScopedAppHome home;
  auto engine = std::make_shared<ScriptedEngine>(
      DecisionEngineKind::devazuvu, true, [](const chat::DecisionQuestion& q) {
        if (q.kind == K::web_needed) return QuestionOutcome::answered({true, 0.9f, {}});
        if (q.kind == K::tool_intent) return QuestionOutcome::answered({true, 0.9f, {}});
        return QuestionOutcome::timed_out();
      });
  // Solve and follow-up stay off, which leaves exactly three questions: web, agent and tool. The
  // agent question is the one that times out.
  RouteRequest request;
  request.text = "最新的 iPhone 多少钱";
  request.ask_web = true;
  request.ask_agent = true;
  request.tools_usable = true;
  TurnRouting routing = new_turn_routing();
  // A fixed id in place of the generated one makes the expected trace text predictable.
  routing.turn_id = "abcd1234";
  decide_turn_route_with(engine, request, routing);
  ASSERT_EQ(routing.decision_items.size(), 3u);
  // One answered question is enough to name the source, even though another one timed out.
  EXPECT_EQ(routing.source, DecisionEngineKind::devazuvu);
  // An unanswered question keeps its place in the list with an empty verdict, so the trace shows
  // that it was asked.
  EXPECT_EQ(routing.decision_items[1].verdict, std::nullopt);
  // The questions of a turn share one elapsed time. The expected line below depends on this, as it
  // uses the first item's value for all three.
  EXPECT_EQ(routing.decision_items[0].elapsed_ms, routing.decision_items[1].elapsed_ms);
  EXPECT_EQ(routing.agent_verdict, std::nullopt);
  EXPECT_EQ(routing.intent, ToolIntent::open);  // an answer without an intent

  const std::string trace = read_trace(home);
  ASSERT_FALSE(trace.empty());
  ASSERT_EQ(trace.back(), '\n');
  const std::string line = trace.substr(0, trace.size() - 1);
  ASSERT_EQ(line.find('\n'), std::string::npos);
  // The time differs from run to run, so it is read from the routing and built into the expected
  // text.
  const std::string ms = std::to_string(routing.decision_items[0].elapsed_ms);
  const std::string expected =
      " turn=abcd1234 askAgent=true judged_intent=Open trace={\"source\":\"devazuvu\",\"items\":["
      "{\"kind\":\"webSearchNeeded\",\"verdict\":{\"verdict\":true,\"confidence\":0.9},"
      "\"elapsedMs\":" +
      ms +
      "},"
      "{\"kind\":\"agentTaskNeeded\",\"verdict\":null,\"elapsedMs\":" +
      ms +
      "},"
      "{\"kind\":\"toolIntent\",\"verdict\":{\"verdict\":true,\"confidence\":0.9},"
      "\"elapsedMs\":" +
      ms + "}]}";
  // Must come before the subtraction below: the sizes are unsigned, and a shorter line would wrap
  // to a huge offset. Only the tail is compared, as the start holds the current time.
  ASSERT_GT(line.size(), expected.size());
  EXPECT_EQ(line.substr(line.size() - expected.size()), expected);
  // The line starts with the local time in RFC 3339.
  EXPECT_EQ(line[4], '-');
  // A date such as 2000-01-31 has ten characters, so the T that separates it from the time is at
  // index 10.
  EXPECT_EQ(line[10], 'T');
  // The trace part is valid JSON.
  EXPECT_NO_THROW((void)nlohmann::json::parse(line.substr(line.find("trace=") + 6)));
}

TEST(TurnRoute, FailedToolAnswerKeepsTheRoute) {
  config::ScopedAppHome home;
  auto failing = std::make_shared<ScriptedEngine>(
      DecisionEngineKind::zaz, true,
      [](const chat::DecisionQuestion&) { return QuestionOutcome::failed("http_error"); });
  RouteRequest request;
  request.text = "一个足够长的问题需要仔细回答";
  request.tools_usable = true;
  TurnRouting routing = new_turn_routing();
  // Not the default, so the test can see that a failed tool answer leaves the intent alone rather
  // than resetting it.
  routing.intent = ToolIntent::compute;
  decide_turn_route_with(failing, request, routing);
  EXPECT_EQ(routing.intent, ToolIntent::compute);
  // The source stays empty because nothing was answered, while the engine kind still tells which
  // engine was tried.
  EXPECT_EQ(routing.source, std::nullopt);
  EXPECT_EQ(routing.engine_kind, DecisionEngineKind::zaz);
  // The failed turn is traced all the same, since a question was asked.
  EXPECT_NE(read_trace(home).find("trace={\"source\":null,\"items\":[{\"kind\":\"toolIntent\","
                                  "\"verdict\":null"),
            std::string::npos);
}

// ---- routes over questions in both languages ----

struct RouteCase {
  const char* text;
  // The final route after all refinements in check_route, not the intent the decision stored.
  ToolIntent route;
  bool pre_search;
  bool keep_web_tool;
};

// Decision, refinement and pre-search as a turn on a remote provider with tools runs them.
void check_route(const decision::SharedDecisionEngine& engine, const RouteCase& c) {
  SCOPED_TRACE(c.text);
  RouteRequest request;
  request.text = c.text;
  request.ask_web = true;
  request.tools_usable = true;
  request.question_text = c.text;
  // A fresh routing for each row, so no verdict or intent carries over from the row before.
  TurnRouting routing = new_turn_routing();
  decide_turn_route_with(engine, request, routing);
  // Each refinement takes the route the previous one returned, so their order is part of what the
  // table checks.
  ToolIntent route = chat::refine_route_for_edits(routing.intent, c.text, false, false);
  route = chat::refine_document_route(route, c.text, true);
  route = chat::refine_route_for_fill(route, c.text, true);
  // The solve refinement runs for exam requests only; other rows skip it and keep the route
  // reached so far.
  if (chat::is_exam_request(c.text)) {
    route = chat::refine_route_for_solve(route, c.text, false, false, false);
  }
  EXPECT_EQ(route, c.route) << chat::tool_intent_name(route);
  // Works from the stored web verdict and the engine's authority, not from the refined route. A
  // row can therefore fail on the route and on the search independently.
  const auto choice =
      chat::decide_pre_search(c.text, true, routing.engine_authoritative, routing.web_verdict);
  EXPECT_EQ(choice.pre_search, c.pre_search);
  EXPECT_EQ(choice.keep_web_tool, c.keep_web_tool);
}

TEST(TurnRouteTable, LocalDecisionEngine) {
  config::ScopedAppHome home;
  const auto model = decision::local_decision_model_file();
  // Opening an output stream does not create directories, so the parent must exist before the file
  // is made.
  fs::create_directories(model->parent_path());
  { std::ofstream(*model, std::ios::binary); }
  // Grows the empty file to one byte past the minimum size. The added bytes read as zeros, so the
  // file passes for a model by its size, not its content.
  fs::resize_file(*model, decision::kLocalDecisionModelMinBytes + 1);
  auto engine = std::make_shared<decision::LocalDecisionEngine>(0.6f);
  // Close pairs mark where the rules stop: 删除这篇文档 is an edit but 请把第二段删掉 stays open, and "please
  // update the document" is an edit but "Updated the README" is not. Only the weather row
  // searches, and even there the web tool is not kept.
  const RouteCase cases[] = {
      {"今天北京天气怎么样", ToolIntent::open, true, false},
      {"你好", ToolIntent::direct, false, false},
      {"帮我画一张猫的海报", ToolIntent::image, false, false},
      {"把知识库里的报销制度文档修改一下", ToolIntent::edit, false, false},
      {"帮我换算100美元", ToolIntent::compute, false, false},
      {"删除这篇文档", ToolIntent::edit, false, false},
      {"请把第二段删掉", ToolIntent::open, false, false},
      {"这道题选哪个\nA. 北京\nB. 上海", ToolIntent::solve, false, false},
      {"帮我填写这份合同", ToolIntent::edit, false, false},
      {"Thanks!", ToolIntent::direct, false, false},
      {"please update the document", ToolIntent::edit, false, false},
      {"Updated the README", ToolIntent::open, false, false},
      {"Which tool should I solve this exam with?\nA) one\nB) two", ToolIntent::solve, false,
       false},
  };
  for (const RouteCase& c : cases) check_route(engine, c);
}

TEST(TurnRouteTable, NoEngineUsesTheKeywordRules) {
  config::ScopedAppHome home;
  // In these rows the web tool is kept exactly when a pre-search runs. The word 今天 is not enough
  // by itself: asking about today's weather in one's own documents starts no search.
  const RouteCase cases[] = {
      {"今天有什么新闻", ToolIntent::open, true, true},
      {"我的文档里有今天的天气吗", ToolIntent::open, false, false},
      {"你好", ToolIntent::direct, false, false},
      {"写一个函数，计算斐波那契数列", ToolIntent::open, false, false},
      {"Search the latest gold price", ToolIntent::open, true, true},
      {"which news today", ToolIntent::open, false, false},
      // "this" holds "hi": the no-web phrase also takes the web tool away.
      {"rewrite this article please", ToolIntent::edit, false, false},
  };
  for (const RouteCase& c : cases) check_route(nullptr, c);
}

// A ZAZ engine whose service is not there (refused) or does not answer in time (stalled): every
// answer is empty, nothing is stored as a verdict, and the keyword rules decide.
TEST(TurnRouteFallback, AnUnavailableEngineLeavesTheKeywordRules) {
  config::ScopedAppHome home;
  lorvex::testing::HttpServer stalled(decision::test::stalling_handler());
  for (const std::string& endpoint :
       {decision::test::refused_url("/v1/systemone"), stalled.url("/v1/systemone")}) {
    SCOPED_TRACE(endpoint);
    decision::RemoteDecisionRecord record = decision::remote_decision_preset_a(
        decision::test::secrets_with({{"decision-zaz", "key"}}), 0.6f, 0);
    // Replaces the preset's address, so each pass of the loop talks to the refused or the stalled
    // test address.
    record.endpoint = endpoint;
    // The stalled server accepts the request without answering in time, so this limit is what ends
    // the wait.
    record.time_limit = std::chrono::milliseconds(500);
    decision::DecisionServices services;
    services.settings.model = "zaz";
    // The record is captured by value, so the factory does not depend on the loop's local
    // variable.
    services.factory = [record]() -> decision::SharedDecisionEngine {
      return std::make_shared<decision::ZazEngine>(record);
    };
    RouteRequest request;
    // Holds both a web cue and an edit cue, so one request exercises both keyword rules checked
    // below.
    request.text = "今天有什么新闻，帮我删除这篇文档";
    request.ask_web = true;
    request.tools_usable = true;
    TurnRouting routing = new_turn_routing();
    // Unlike the tests above, this goes through the services, so choosing and building the engine
    // is covered as well.
    decide_turn_route(services, std::nullopt, request, routing);
    EXPECT_EQ(routing.engine_kind, DecisionEngineKind::zaz);
    // The engine counts as authoritative even though it gave no answer. The pre-search rules must
    // therefore look for a missing verdict and not go by this flag alone.
    EXPECT_EQ(routing.engine_authoritative, true);
    EXPECT_EQ(routing.source, std::nullopt);
    EXPECT_EQ(routing.web_verdict, std::nullopt);
    EXPECT_EQ(routing.intent, ToolIntent::open);
    // Only the web and tool questions are enabled, and both are listed although neither was
    // answered.
    ASSERT_EQ(routing.decision_items.size(), 2u);
    EXPECT_EQ(routing.decision_items[0].verdict, std::nullopt);
    // The keyword rules take over: a pre-search for "今天", the edit route for the edit words.
    EXPECT_EQ(chat::decide_pre_search(request.text, true, routing.engine_authoritative,
                                      routing.web_verdict),
              (chat::PreSearchChoice{true, true}));
    EXPECT_EQ(chat::refine_route_for_edits(routing.intent, request.text, false, false),
              ToolIntent::edit);
  }
  EXPECT_NE(read_trace(home).find("\"source\":null"), std::string::npos);
}

}  // namespace
}  // namespace lorvex::chat_routing
