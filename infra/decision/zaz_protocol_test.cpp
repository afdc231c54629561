// The ZAZ protocol: request bodies, answer reading, and the engine against a loopback service.
#include "infra/decision/zaz_protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/testing/decision_fixture.h"

namespace lorvex::decision {
namespace {

using json = nlohmann::json;
using test::ask;
using test::secrets_with;
using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::RecordedRequest;
using K = DecisionQuestionKind;

// Takes JSON values rather than doubles, so a test can also send an integer or a text where a
// probability belongs.
json zaz_answers(std::initializer_list<std::pair<const char*, json>> probabilities) {
  json answers = json::object();
  // The nested braces hold a single key and value pair, which the JSON library turns into an
  // object, not an array.
  for (const auto& [id, p] : probabilities) answers[id] = {{"noul", p}};
  return {{"answers", answers}};
}

// The parameters follow the family order of the ZAZ question set. All seven are always written,
// because a missing one would fail the tool question.
json tool_answers(double direct, double knowledge, double web, double compute, double image,
                  double document, double open) {
  return zaz_answers({{"tool_intent_direct", direct},
                      {"tool_intent_knowledge", knowledge},
                      {"tool_intent_web", web},
                      {"tool_intent_compute", compute},
                      {"tool_intent_image", image},
                      {"tool_intent_document", document},
                      {"tool_intent_open", open}});
}

TEST(ZazRequest, CarriesQueryContextsAndOneNoulQuestionPerId) {
  // Only the follow-up question has a context, and it is the one expected in the request's
  // contexts.
  const std::vector<DecisionQuestion> with_followup = {ask(K::web_needed),
                                                       ask(K::followup_needed, "北京天气怎样")};
  const json body = build_zaz_request("zaz-latest", "那上海呢", with_followup);
  EXPECT_EQ(body["model"], "zaz-latest");
  EXPECT_EQ(body["state"]["query"], "那上海呢");
  EXPECT_EQ(body["state"]["contexts"], json::array({"北京天气怎样"}));
  ASSERT_EQ(body["questions"].size(), 2u);
  const json& web = body["questions"]["web_needed"];
  EXPECT_EQ(web["type"], "noul");
  EXPECT_EQ(web["instructions"],
            "Does answering this query require real-time or recent external information from the "
            "web?");
  EXPECT_EQ(web["criteria"]["true"],
            "Requires current news, live data, recent events, prices, or other time-sensitive "
            "facts");
  // Members in ascending key order.
  EXPECT_EQ(body.dump().find("\"model\""), 1u);

  // The tool question expands into its families while the agent question stays a single member;
  // neither of them supplies a context.
  const std::vector<DecisionQuestion> tools = {ask(K::tool_intent), ask(K::agent_task_needed)};
  const json tool_body = build_zaz_request("m", "q", tools);
  // Without a follow-up question the member is an empty array, not null and not absent.
  EXPECT_EQ(tool_body["state"]["contexts"], json::array());
  EXPECT_EQ(tool_body["questions"].size(), 8u);  // seven families and the agent question
  EXPECT_TRUE(tool_body["questions"].contains("tool_intent_open"));
  // The dash in the question text is a non-ASCII character; finding it shows that the UTF-8 text
  // reaches the JSON value unchanged.
  EXPECT_NE(tool_body["questions"]["agent_task_needed"]["instructions"].get<std::string>().find(
                "\u2014 researching several sources"),
            std::string::npos);
}

TEST(ZazResponse, StatusesAndBodies) {
  const std::vector<DecisionQuestion> qs = {ask(K::web_needed), ask(K::solve_needed)};
  // With a minimum of 0.5 the web answer is a yes and the solve answer a no, so swapped outcomes
  // would be noticed.
  const std::string good = zaz_answers({{"web_needed", 0.9}, {"solve_needed", 0.1}}).dump();
  auto ok = parse_zaz_response(204, good, qs, 0.5f, 0.85f);  // any 2xx is read
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0], QuestionOutcome::answered({true, 0.9f, std::nullopt}));
  EXPECT_EQ(ok[1], QuestionOutcome::answered({false, 0.1f, std::nullopt}));
  const struct {
    int status;
    std::string_view reason;
  } failures[] = {{401, "unauthorized"}, {403, "unauthorized"},
                  {429, "rate_limited"}, {451, "DECISION_REGION_UNSUPPORTED"},
                  {404, "http_error"},   {500, "http_error"}};
  // Every status is paired with the well-formed body, so the failure can come only from the
  // status.
  for (const auto& f : failures) {
    EXPECT_TRUE(test::all_are(parse_zaz_response(f.status, good, qs, 0.5f, 0.85f),
                              QuestionOutcome::failed(f.reason)))
        << f.status;
  }
  EXPECT_TRUE(test::all_are(parse_zaz_response(200, "not json", qs, 0.5f, 0.85f),
                            QuestionOutcome::failed("bad_response")));
  // A JSON body without answers fails every question, each on its own.
  EXPECT_TRUE(test::all_are(parse_zaz_response(200, "[1,2]", qs, 0.5f, 0.85f),
                            QuestionOutcome::failed("bad_response")));
}

TEST(ZazResponse, ProbabilitiesAreClampedAndThresholded) {
  const std::vector<DecisionQuestion> web = {ask(K::web_needed)};
  // 1.7 is clamped to 1.0 and then meets a threshold of exactly 1.0, which also shows that
  // equality counts as yes.
  EXPECT_EQ(parse_zaz_response(200, zaz_answers({{"web_needed", 1.7}}).dump(), web, 1.0f, 0.85f),
            (std::vector{QuestionOutcome::answered({true, 1.0f, std::nullopt})}));
  // -0.2 is clamped to 0, which is below even a threshold of 0.01, so the verdict is no and the
  // confidence is not negative.
  EXPECT_EQ(parse_zaz_response(200, zaz_answers({{"web_needed", -0.2}}).dump(), web, 0.01f, 0.85f),
            (std::vector{QuestionOutcome::answered({false, 0.0f, std::nullopt})}));
  // A JSON integer is read as a number just like a fraction.
  EXPECT_EQ(parse_zaz_response(200, zaz_answers({{"web_needed", 1}}).dump(), web, 0.5f, 0.85f),
            (std::vector{QuestionOutcome::answered({true, 1.0f, std::nullopt})}));
  // The agent question uses its own threshold.
  const std::vector<DecisionQuestion> agent = {ask(K::agent_task_needed), ask(K::web_needed)};
  // The agent probability of 0.8 would pass the general minimum of 0.5 but not the agent minimum
  // of 0.85. The web answer is the text "0.8", which is not converted.
  auto a = parse_zaz_response(
      200, zaz_answers({{"agent_task_needed", 0.8}, {"web_needed", "0.8"}}).dump(), agent, 0.5f,
      0.85f);
  EXPECT_EQ(a[0], QuestionOutcome::answered({false, 0.8f, std::nullopt}));
  // A text where a number belongs fails only its question.
  EXPECT_EQ(a[1], QuestionOutcome::failed("bad_response"));
}

TEST(ZazResponse, ToolFamilies) {
  const std::vector<DecisionQuestion> q = {ask(K::tool_intent)};
  // Two families above the threshold: open, verdict false, the best probability.
  EXPECT_EQ(parse_zaz_response(200, tool_answers(0.2, 0.8, 0.7, 0, 0, 0, 0).dump(), q, 0.5f, 0.85f),
            (std::vector{QuestionOutcome::answered({false, 0.8f, ToolIntent::open})}));
  // Only knowledge reaches 0.5, since 0.4 for web falls short, so the intent is specific and the
  // verdict true.
  EXPECT_EQ(parse_zaz_response(200, tool_answers(0.2, 0.8, 0.4, 0, 0, 0, 0).dump(), q, 0.5f, 0.85f),
            (std::vector{QuestionOutcome::answered({true, 0.8f, ToolIntent::knowledge})}));
  // Only the open family at the threshold.
  EXPECT_EQ(parse_zaz_response(200, tool_answers(0, 0, 0, 0, 0, 0, 0.6).dump(), q, 0.5f, 0.85f),
            (std::vector{QuestionOutcome::answered({false, 0.6f, ToolIntent::open})}));
  // None above: open; ties keep the first family as the best.
  EXPECT_EQ(parse_zaz_response(200, tool_answers(0.3, 0.3, 0, 0, 0, 0, 0).dump(), q, 0.5f, 0.85f),
            (std::vector{QuestionOutcome::answered({false, 0.3f, ToolIntent::open})}));
  // With all families present this would answer `direct`, the only one at the minimum. Taking out
  // the image family, whose probability is 0, must still fail the question.
  json missing = tool_answers(0.9, 0, 0, 0, 0, 0, 0);
  missing["answers"].erase("tool_intent_image");
  EXPECT_EQ(parse_zaz_response(200, missing.dump(), q, 0.5f, 0.85f),
            (std::vector{QuestionOutcome::failed("bad_response")}));
}

class ZazEngineTest : public ::testing::Test {
 protected:
  // Starts from a preset record and replaces its endpoint with the test server's address. The 400
  // ms limit keeps the stalled-server case short. The default key is stored under the account that
  // the engine falls back to.
  ZazEngine engine(std::string endpoint,
                   std::map<std::string, std::string> keys = {{"decision-zaz", "zaz-key"}}) {
    RemoteDecisionRecord record = remote_decision_preset_a(secrets_with(std::move(keys)), 0.5f, 0);
    record.endpoint = std::move(endpoint);
    record.time_limit = std::chrono::milliseconds(400);
    return ZazEngine(std::move(record));
  }
};

TEST_F(ZazEngineTest, GoodAnswerInOneRequest) {
  // The reply always holds the seven family answers, but a yes/no answer only for an id found in
  // the request. A question the engine forgot to send would therefore come back as failed.
  HttpServer server([](const RecordedRequest& r, HttpResponseWriter& w) {
    const json body = json::parse(r.body);
    json answers = tool_answers(0.1, 0.9, 0.2, 0, 0, 0, 0)["answers"];
    for (const char* id : {"web_needed", "followup_needed", "agent_task_needed", "solve_needed"}) {
      if (body["questions"].contains(id)) answers[id] = {{"noul", 0.7}};
    }
    w.reply(200, json{{"answers", answers}}.dump());
  });
  // The expectations below rely on the order of this list: the tool question is at index 2 and the
  // agent question at index 3.
  const auto qs = test::all_questions();
  const auto out = engine(server.url("/v1/systemone")).decide("知识库里的报销制度", qs);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], QuestionOutcome::answered({true, 0.7f, std::nullopt}));
  // Knowledge at 0.9 is the only family at or above 0.5; direct at 0.1 and web at 0.2 stay below.
  EXPECT_EQ(out[2], QuestionOutcome::answered({true, 0.9f, ToolIntent::knowledge}));
  EXPECT_EQ(out[3], QuestionOutcome::answered({false, 0.7f, std::nullopt}));  // below 0.85
  // Five questions, eleven ids on the wire, and still a single request.
  ASSERT_EQ(server.request_count(), 1u);
  const RecordedRequest sent = server.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/systemone");
  EXPECT_EQ(sent.header("Authorization"), "Bearer zaz-key");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(sent.body)["state"]["contexts"], json::array({"上一个问题"}));
}

TEST_F(ZazEngineTest, MalformedSlowAndRefused) {
  const auto qs = test::all_questions();
  // The status is 200, so the failure comes from parsing the body, not from the status check.
  HttpServer malformed(HttpServer::fixed(200, "<html>oops</html>"));
  EXPECT_TRUE(test::all_are(engine(malformed.url("/")).decide("q", qs),
                            QuestionOutcome::failed("bad_response")));
  HttpServer slow(test::stalling_handler());
  // The handler stalls beyond the 400 ms limit of the record, and the timeout is reported for
  // every question, as they share one request.
  EXPECT_TRUE(test::all_are(engine(slow.url("/")).decide("q", qs), QuestionOutcome::timed_out()));
  // A refused connection brings no HTTP status at all, so the outcome comes from the transport
  // error and not from the status mapping.
  EXPECT_TRUE(test::all_are(engine(test::refused_url("/")).decide("q", qs),
                            QuestionOutcome::failed("request_failed")));
  HttpServer forbidden(HttpServer::fixed(403, "{}"));
  EXPECT_TRUE(test::all_are(engine(forbidden.url("/")).decide("q", qs),
                            QuestionOutcome::failed("unauthorized")));
  HttpServer region(HttpServer::fixed(451, "{}"));
  EXPECT_TRUE(test::all_are(engine(region.url("/")).decide("q", qs),
                            QuestionOutcome::failed("DECISION_REGION_UNSUPPORTED")));
}

TEST_F(ZazEngineTest, KeyFallsBackToTheDefaultAccountAndIsRequired) {
  // One fixed reply serves both parts of the test; 0.2 is below the minimum of 0.5, so a
  // successful call gives a no.
  HttpServer server(HttpServer::fixed(200, zaz_answers({{"web_needed", 0.2}}).dump()));
  const std::vector<DecisionQuestion> web = {ask(K::web_needed)};
  {
    // The record's own account holds only spaces: "decision-zaz" is used.
    RemoteDecisionRecord record = remote_decision_preset_a(
        secrets_with({{"provider-1", "   "}, {"decision-zaz", "fallback"}}), 0.5f, 0);
    record.endpoint = server.url("/");
    // Set after the preset is built, so that the engine looks up this account before the shared
    // one.
    record.account = "provider-1";
    const auto out = ZazEngine(record).decide("q", web);
    EXPECT_EQ(out[0], QuestionOutcome::answered({false, 0.2f, std::nullopt}));
    // The header shows which key was used: a key of only spaces counts as missing and does not
    // stop the search.
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer fallback");
  }
  // The first part already made a request, so the count is compared with this value and not with
  // zero.
  const std::size_t before = server.request_count();
  // The only stored key is blank, so no account yields a key and the engine fails the question
  // itself.
  const auto out = engine(server.url("/"), {{"decision-zaz", " "}}).decide("q", web);
  EXPECT_EQ(out, (std::vector{QuestionOutcome::failed("unauthorized")}));
  EXPECT_EQ(server.request_count(), before);  // nothing was sent
}

TEST_F(ZazEngineTest, TextThatCannotBeWrittenAsJsonIsUnavailable) {
  HttpServer server(HttpServer::fixed(200, "{}"));
  const std::vector<DecisionQuestion> web = {ask(K::web_needed)};
  // The byte 0xff never occurs in valid UTF-8, so writing the request body throws. The engine
  // reports the question as unavailable, not failed, because the service was never asked.
  EXPECT_EQ(engine(server.url("/")).decide(std::string("bad \xff byte"), web),
            (std::vector{QuestionOutcome::unavailable()}));
  // A count of zero confirms that the body is written in full before a connection is made.
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace lorvex::decision
