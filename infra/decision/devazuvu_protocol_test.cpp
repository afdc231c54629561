// The DevazUvu variant against a loopback service.
#include "infra/decision/devazuvu_protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/testing/decision_fixture.h"

namespace lorvex::decision {
namespace {

using json = nlohmann::json;
using test::ask;
using test::secrets_with;
using testing::HttpServer;
using K = DecisionQuestionKind;

// Covers the request builder and the answer reader directly, then the whole engine against
// loopback HTTP servers. `devazuvu_engine` starts from the catalogue preset with an in-memory key
// map and moves it to the test server; passing 0 as the timeout yields the preset's five seconds,
// which it checks and then cuts to one so that a stalled service fails quickly. `web_answer`
// supplies the success body that the reader and engine tests share.
DevazUvuEngine devazuvu_engine(std::string endpoint, std::map<std::string, std::string> keys = {
                                                         {"decision-devazuvu", "dz-key"}}) {
  auto settings = catalog::devazuvu_decision_preset(secrets_with(std::move(keys)), 0.5f, 0);
  EXPECT_EQ(settings.timeout, std::chrono::seconds(5));
  settings.endpoint = std::move(endpoint);
  settings.timeout = std::chrono::seconds(1);
  return DevazUvuEngine(std::move(settings));
}

// The body answers `web_needed` alone, so when it is served for a longer question list the other
// questions find no answer.
std::string web_answer(double p) {
  return json{{"answers", {{"web_needed", {{"noul", p}}}}}}.dump();
}

TEST(DevazuvuRequest, OwnModelThinkModeAndTexts) {
  const std::vector<DecisionQuestion> qs = {ask(K::web_needed), ask(K::tool_intent),
                                            ask(K::solve_needed)};
  const json body = build_devazuvu_request("今天的金价", qs);
  EXPECT_EQ(body["model"], "devazuvu-decision-27b-autothink");
  EXPECT_EQ(body["think_mode"], "auto");
  EXPECT_EQ(body["state"]["query"], "今天的金价");
  EXPECT_EQ(body["questions"]["web_needed"]["instructions"],
            "Does this query ask for current, real-time, changing, or fresh information that "
            "requires searching the web?");
  EXPECT_EQ(body["questions"]["tool_intent_open"]["criteria"]["false"],
            "A clear single-purpose query matching one of the specific categories");
  // The solve question keeps the ZAZ wording.
  EXPECT_EQ(body["questions"]["solve_needed"],
            build_zaz_request("m", "q", qs)["questions"]["solve_needed"]);
  // Three questions produce nine entries: one question can expand to several keys, as the tool
  // question does with "tool_intent_open".
  EXPECT_EQ(body["questions"].size(), 9u);
}

TEST(DevazuvuResponse, OnlyStatus200AndDoublePrecision) {
  const std::vector<DecisionQuestion> web = {ask(K::web_needed)};
  // 201 and 204 are successes in HTTP, yet they fail here even though the body holds a valid 0.9
  // that would pass the 0.5 threshold.
  for (int status : {201, 204, 451, 404}) {
    EXPECT_EQ(parse_devazuvu_response(status, web_answer(0.9), web, 0.5f, 0.85f),
              (std::vector{QuestionOutcome::failed("http_error")}))
        << status;
  }
  // 0.6000000001 rounds to 0.6f, which meets 0.6f in single precision but not in double.
  EXPECT_EQ(parse_devazuvu_response(200, web_answer(0.6000000001), web, 0.6f, 0.85f),
            (std::vector{QuestionOutcome::answered({false, 0.6f, std::nullopt})}));
  // Widened to double, 0.6f is about 0.60000002384, slightly more than 0.6000000001, hence the
  // "no" above. The ZAZ reader says yes to the same body and threshold, while both report the
  // confidence as 0.6f.
  EXPECT_EQ(parse_zaz_response(200, web_answer(0.6000000001), web, 0.6f, 0.85f),
            (std::vector{QuestionOutcome::answered({true, 0.6f, std::nullopt})}));
}

TEST(DevazuvuEngine, AgainstALoopbackService) {
  const auto qs = test::all_questions();
  HttpServer good(HttpServer::fixed(200, web_answer(0.95)));
  const auto out = devazuvu_engine(good.url("/v1/systemone")).decide("今天天气", qs);
  // One outcome per question, even though the body answers only the first; the assertion stops the
  // test before the indexing below could run past the end.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], QuestionOutcome::answered({true, 0.95f, std::nullopt}));
  EXPECT_EQ(out[1], QuestionOutcome::failed("bad_response"));  // no answer for it
  EXPECT_EQ(good.requests()[0].header("Authorization"), "Bearer dz-key");

  // JSON cut off in the middle fails all the questions alike, unlike the valid body above, which
  // fails only those it leaves out.
  HttpServer malformed(HttpServer::fixed(200, "{\"answers\":"));
  EXPECT_TRUE(test::all_are(devazuvu_engine(malformed.url("/")).decide("q", qs),
                            QuestionOutcome::failed("bad_response")));
  HttpServer slow(test::stalling_handler());
  EXPECT_TRUE(
      test::all_are(devazuvu_engine(slow.url("/")).decide("q", qs), QuestionOutcome::timed_out()));
  EXPECT_TRUE(test::all_are(devazuvu_engine(test::refused_url("/")).decide("q", qs),
                            QuestionOutcome::failed("request_failed")));
  // 429 has its own outcome and is not folded into "http_error".
  HttpServer limited(HttpServer::fixed(429, "{}"));
  EXPECT_TRUE(test::all_are(devazuvu_engine(limited.url("/")).decide("q", qs),
                            QuestionOutcome::failed("rate_limited")));
}

TEST(DevazuvuEngine, AZazKeyDoesNotServeIt) {
  HttpServer server(HttpServer::fixed(200, web_answer(0.9)));
  const std::vector<DecisionQuestion> web = {ask(K::web_needed)};
  EXPECT_EQ(devazuvu_engine(server.url("/"), {{"decision-zaz", "k"}}).decide("q", web),
            (std::vector{QuestionOutcome::failed("unauthorized")}));
  // The missing key is noticed before anything is sent, so "unauthorized" here does not come from
  // the service.
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace lorvex::decision
