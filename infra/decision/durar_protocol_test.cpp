// The durar protocol: endpoint words, answer reading and the engine against a loopback service.
#include "infra/decision/durar_protocol.h"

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

// Checks the URL, request and answer functions with literal inputs, then runs the engine against
// loopback servers. The answer tests fix what each odd value, missing field or abstention turns
// into, and the engine tests fix how replies and transport errors become outcomes.
// `DurarEngineTest` builds its engines from the preset with a stored key and a shortened time
// limit, so each test supplies only a server and its questions.
TEST(DurarEndpoint, EndpointWords) {
  // The "///  " row needs the blanks trimmed before the slashes and the segment. The last two rows
  // consist of nothing but a suffix, at exactly 13 and 7 characters, and leave an empty base
  // before the word.
  const struct {
    const char* endpoint;
    const char* word;
    const char* url;
  } cases[] = {
      {"https://api.x.ai/durar/decide/", "boolean", "https://api.x.ai/durar/boolean"},
      {"https://api.x.ai/durar/decide", "choice", "https://api.x.ai/durar/choice"},
      {"https://api.x.ai/v1/systemone", "boolean", "https://api.x.ai/boolean"},
      {"https://api.x.ai/durar/choice", "boolean", "https://api.x.ai/durar/boolean"},
      {"https://api.x.ai/api", "choice", "https://api.x.ai/api/choice"},
      {"  https://api.x.ai/durar/boolean///  ", "decide", "https://api.x.ai/durar/decide"},
      {"/v1/systemone", "boolean", "/boolean"},
      {"/decide", "choice", "/choice"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decision_endpoint_url(c.endpoint, c.word), c.url) << c.endpoint;
  }
}

TEST(DurarRequest, QuestionTexts) {
  const json web = build_durar_request("今天天气", ask(K::web_needed));
  // The whole object is compared, so a yes/no request must hold no key besides "question".
  EXPECT_EQ(web, json({{"question",
                        "Does answering this query require real-time or recent external "
                        "information from the web?\nQuery: 今天天气"}}));
  const json followup = build_durar_request("那上海呢", ask(K::followup_needed, "北京呢"));
  EXPECT_EQ(followup["question"],
            "Is this query a follow-up that depends on the previous context '北京呢'?\nQuery: "
            "那上海呢");
  const json choice = build_durar_request("q", ask(K::tool_intent));
  EXPECT_EQ(choice["choices"], json::array({"knowledge", "web", "compute", "image", "document",
                                            "edit", "direct", "open"}));
  // The default nlohmann object keeps its keys sorted, which puts "choices" at index 1, right
  // after the opening brace.
  EXPECT_EQ(choice.dump().find("\"choices\""), 1u);  // before "question"
}

TEST(DurarAnswer, ValuesProbabilitiesAndAbstentions) {
  // Both thresholds are fixed here, 0.5 for ordinary questions and 0.85 for the agent question, so
  // the cases below differ only in body and kind.
  const auto read = [](const char* body, K kind) {
    return read_durar_answer(json::parse(body), kind, 0.5f, 0.85f);
  };
  EXPECT_EQ(read(R"({"value":"YES","probability":0.9})", K::web_needed),
            (DecisionVerdict{true, 0.9f, std::nullopt}));
  // A true value at 0.3 misses the 0.5 threshold: the verdict turns negative while the confidence
  // is still reported as 0.3.
  EXPECT_EQ(read(R"({"value":true,"probability":0.3})", K::web_needed),
            (DecisionVerdict{false, 0.3f, std::nullopt}));
  EXPECT_EQ(read(R"({"status":"abstained","value":true,"probability":0.99})", K::web_needed),
            (DecisionVerdict{false, 0.5f, std::nullopt}));
  // With no "probability" the reader falls back to "confidence", and 2 is clamped to 1.
  EXPECT_EQ(read(R"({"value":"knowledge","confidence":2})", K::tool_intent),
            (DecisionVerdict{true, 1.0f, ToolIntent::knowledge}));
  // "solve" is not accepted as a tool family, so the intent becomes `open`, and the absent
  // probability leaves 0.5.
  EXPECT_EQ(read(R"({"value":"solve"})", K::tool_intent),
            (DecisionVerdict{false, 0.5f, ToolIntent::open}));
  // Valid JSON that is not an object gives the default verdict rather than a failure; only the
  // tool question carries an intent with it.
  EXPECT_EQ(read(R"([])", K::web_needed), (DecisionVerdict{false, 0.5f, std::nullopt}));
  EXPECT_EQ(read(R"(3)", K::tool_intent), (DecisionVerdict{false, 0.5f, ToolIntent::open}));
  EXPECT_EQ(read(R"({"value":"true","probability":0.8})", K::agent_task_needed),
            (DecisionVerdict{false, 0.8f, std::nullopt}));  // below the agent threshold
  // The number 1 is not taken as a yes, although 0.8 would pass the 0.5 threshold.
  EXPECT_EQ(read(R"({"value":1,"probability":0.8})", K::solve_needed),
            (DecisionVerdict{false, 0.8f, std::nullopt}));
}

class DurarEngineTest : public ::testing::Test {
 protected:
  DurarEngine engine(std::string endpoint) {
    // The key is stored with a blank on each side so that the header check in the order test can
    // show it is sent untrimmed.
    RemoteDecisionRecord record =
        remote_decision_preset_b(secrets_with({{"decision-durar", " spaced-key "}}), 0.5f, 0);
    EXPECT_EQ(record.time_limit, std::chrono::seconds(3));
    record.endpoint = std::move(endpoint);
    // Shortened from the preset's three seconds, because each question waits out its own limit
    // against a stalled server.
    record.time_limit = std::chrono::milliseconds(400);
    return DurarEngine(std::move(record));
  }
};

TEST_F(DurarEngineTest, OneRequestPerQuestionInOrder) {
  // The yes/no endpoint refuses with 403 while the choice endpoint answers, which shows that a
  // failed first question does not stop the second.
  HttpServer server([](const RecordedRequest& r, HttpResponseWriter& w) {
    if (r.target == "/durar/boolean") {
      w.reply(403, "{}");
    } else {
      w.reply(200, R"({"value":"web","probability":0.8})");
    }
  });
  const std::vector<DecisionQuestion> qs = {ask(K::web_needed), ask(K::tool_intent)};
  const auto out = engine(server.url("/durar/decide")).decide("最新新闻", qs);
  EXPECT_EQ(out, (std::vector{QuestionOutcome::failed("unauthorized"),
                              QuestionOutcome::answered({true, 0.8f, ToolIntent::web})}));
  const auto sent = server.requests();
  // Stops the test here if a request is missing, before the recorded list is indexed.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/durar/boolean");
  EXPECT_EQ(json::parse(sent[0].body).size(), 1u);  // only "question"
  EXPECT_EQ(sent[1].target, "/durar/choice");
  EXPECT_TRUE(json::parse(sent[1].body).contains("choices"));
  // Sent as read (the server trims the line's trailing blank, the leading one stays).
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer  spaced-key");
}

TEST_F(DurarEngineTest, MalformedSlowRefusedAndRegion) {
  const std::vector<DecisionQuestion> qs = {ask(K::web_needed), ask(K::solve_needed)};
  // A bare yes is not JSON, so a 200 still fails. The endpoint "/d" ends in no known segment, so
  // the requests go to "/d/boolean".
  HttpServer malformed(HttpServer::fixed(200, "yes"));
  EXPECT_TRUE(test::all_are(engine(malformed.url("/d")).decide("q", qs),
                            QuestionOutcome::failed("bad_response")));
  HttpServer slow(test::stalling_handler());
  // The two questions run one after the other, so this takes about 800 ms: two limits of 400 ms.
  EXPECT_TRUE(test::all_are(engine(slow.url("/d")).decide("q", qs), QuestionOutcome::timed_out()));
  EXPECT_TRUE(test::all_are(engine(test::refused_url("/d")).decide("q", qs),
                            QuestionOutcome::failed("request_failed")));
  // 451 gets no outcome of its own here and is reported like other plain HTTP errors.
  HttpServer region(HttpServer::fixed(451, "{}"));
  EXPECT_TRUE(test::all_are(engine(region.url("/d")).decide("q", qs),
                            QuestionOutcome::failed("http_error")));
}

}  // namespace
}  // namespace lorvex::decision
