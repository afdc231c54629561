// The platform decision relay, sent through a stand-in of the platform client's call that posts to
// a loopback server (as the client does, without its signature).
#include "infra/decision/platform_decision.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/http/http_client.h"
#include "infra/testing/decision_fixture.h"

namespace lorvex::decision {
namespace {

using json = nlohmann::json;
using test::ask;
using testing::HttpServer;
using K = DecisionQuestionKind;

// Posts to the server like `platform_json_call`: a 2xx answer, or the failure with its status
// (the code the platform sent, else "PLATFORM_HTTP_<status>"), or a network failure.
PlatformDecisionSend loopback_send(std::string base, std::chrono::milliseconds limit) {
  // The closure owns its copy of the base address, because the engine calls it long after this
  // function has returned.
  return [base = std::move(base), limit](std::string_view path, std::string_view body)
             -> std::expected<PlatformDecisionAnswer, PlatformDecisionError> {
    http::HttpRequest request;
    request.method = "POST";
    request.url = base + std::string(path);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::string(body);
    request.total_timeout = limit;
    auto response = http::send(request, 4194304);
    if (!response) {
      // The relay tells a time-out from other network failures only by the text "TIMEOUT" in the
      // code. The empty status is what makes it look at the code at all.
      const bool timeout = response.error().kind == http::HttpErrorKind::timed_out;
      return std::unexpected(PlatformDecisionError{
          timeout ? "PLATFORM_NETWORK_TIMEOUT" : "PLATFORM_NETWORK_FAILED", std::nullopt});
    }
    const int status = response->head.status;
    // Turns every status outside 200 to 299 into an error, so the relay's answer parser sees only
    // 2xx, as PlatformDecisionAnswer promises.
    if (status < 200 || status > 299) {
      return std::unexpected(PlatformDecisionError{"PLATFORM_HTTP_" + std::to_string(status),
                                                   static_cast<std::uint16_t>(status)});
    }
    return PlatformDecisionAnswer{status, std::move(response->body)};
  };
}

PlatformDecisionEngine relay(const std::string& base) {
  PlatformDecisionRecord record;
  record.catalog_id = "platform-zaz";
  // A short limit, so that the stalling server in the failure test costs less than a second.
  record.send = loopback_send(base, std::chrono::milliseconds(400));
  record.min_score = 0.5f;
  return PlatformDecisionEngine(std::move(record));
}

const std::string kZazAnswers = R"({"answers":{"web_needed":{"noul":0.9}}})";

TEST(PlatformDecision, BareAndWrappedAnswersReadAlike) {
  const std::vector<DecisionQuestion> web = {ask(K::web_needed)};
  // The served 0.9 is above the relay's 0.5 threshold, hence a yes with 0.9 as its confidence.
  const auto expected = std::vector{QuestionOutcome::answered({true, 0.9f, std::nullopt})};
  HttpServer bare(HttpServer::fixed(200, kZazAnswers));
  EXPECT_EQ(relay(bare.url("")).decide("今天的新闻", web), expected);
  // Same answers one level deeper, to run the unwrapping step.
  HttpServer wrapped(HttpServer::fixed(200, R"({"result":)" + kZazAnswers + "}"));
  EXPECT_EQ(relay(wrapped.url("")).decide("今天的新闻", web), expected);

  // The bare server has seen one request so far, so index 0 is the call above.
  const json sent = json::parse(bare.requests()[0].body);
  EXPECT_EQ(bare.requests()[0].target, "/api/v1/lorvex/platform/decision");
  EXPECT_EQ(sent["catalogId"], "platform-zaz");
  EXPECT_EQ(sent["state"]["query"], "今天的新闻");
  EXPECT_TRUE(sent["questions"].contains("web_needed"));
  // The record has a default model name, but it must not reach the platform; catalogId selects the
  // model.
  EXPECT_FALSE(sent.contains("model"));
  // A UUID in text form has 32 hex digits and four hyphens, 36 characters.
  EXPECT_EQ(sent["attemptId"].get<std::string>().size(), 36u);
  // A new attempt id for every call.
  (void)relay(bare.url("")).decide("今天的新闻", web);
  // Index 1 is the repeat call. Its query and record are the same, so a differing id must have
  // been made for the call itself.
  EXPECT_NE(json::parse(bare.requests()[1].body)["attemptId"], sent["attemptId"]);
}

TEST(PlatformDecision, Failures) {
  const auto qs = test::all_questions();
  // Valid JSON but no object: the unwrapping is skipped and the answer parser rejects it as
  // bad_response.
  HttpServer array(HttpServer::fixed(200, "[1]"));
  EXPECT_TRUE(
      test::all_are(relay(array.url("")).decide("q", qs), QuestionOutcome::failed("bad_response")));
  // Reaches the region code only because the relay passes region_code as true; otherwise 451 would
  // be a plain http_error.
  HttpServer region(HttpServer::fixed(451, "{}"));
  EXPECT_TRUE(test::all_are(relay(region.url("")).decide("q", qs),
                            QuestionOutcome::failed("DECISION_REGION_UNSUPPORTED")));
  // Here 401 goes straight to the status mapping, as this sender has no credential to renew.
  HttpServer unauthorized(HttpServer::fixed(401, "{}"));
  EXPECT_TRUE(test::all_are(relay(unauthorized.url("")).decide("q", qs),
                            QuestionOutcome::failed("unauthorized")));
  // Network failures are unavailable, not failed; a time-out code is timed out.
  EXPECT_TRUE(
      test::all_are(relay(test::refused_url("")).decide("q", qs), QuestionOutcome::unavailable()));
  // No answer within 400 ms becomes PLATFORM_NETWORK_TIMEOUT without a status, which the relay
  // reads as timed out.
  HttpServer slow(test::stalling_handler());
  EXPECT_TRUE(test::all_are(relay(slow.url("")).decide("q", qs), QuestionOutcome::timed_out()));
  // A default record has an empty sender, so this returns before any request is built.
  EXPECT_TRUE(test::all_are(PlatformDecisionEngine(PlatformDecisionRecord{}).decide("q", qs),
                            QuestionOutcome::unavailable()));
}

}  // namespace
}  // namespace lorvex::decision
