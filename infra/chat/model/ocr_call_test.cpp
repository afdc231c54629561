// Tests of the OCR call against a fake provider and a fake relay on 127.0.0.1: the stable attempt
// id of a page, the refusal check on both paths, answers without text, the attempts with their
// pauses, the thinking level of a provider and a cancel between attempts.
#include "infra/chat/model/ocr_call.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/platform_client/platform_session.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/chat_model_fixture.h"
#include "infra/testing/platform_client_fixture.h"

namespace lorvex::chat {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::RecordedRequest;

// The brace levels matter: the extra pair around the message object makes "choices" an array with
// one element, so `completion("Page text")` puts the text at choices[0].message.content, where the
// call looks for it.
std::string completion(std::string_view text) {
  return json{{"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}}}}}.dump();
}

// Both paths end at the same fake server: the platform client is built on its base address and the
// provider request names a path on it. Request counts therefore add up across the runs of one
// test.
class OcrCall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pauses are recorded instead of slept, so the tests can compare their exact lengths and do
    // not wait for them.
    options_.sleep = [this](std::chrono::milliseconds d) { pauses_.push_back(d); };
    options_.platform = platform_client::test::make_test_platform_client(server_.url(""), storage_);
    ASSERT_TRUE(options_.platform);
  }
  // The image is the same few bytes on every run; a changed request body can thus come only from
  // the request or the prompt.
  OcrPageResult run(const OcrPageRequest& request, std::string_view prompt = "Transcribe.",
                    const std::atomic<bool>* cancel = nullptr) {
    return recognize_page_text(request, prompt, "image/png", "\x89PNG fake", cancel, options_);
  }
  // Names no endpoint and no key: the address and the credential come from the platform client in
  // the options.
  OcrPageRequest platform_request() {
    OcrPageRequest r;
    r.model = "ocr-model";
    r.attempt_key = "doc:d1:3";
    r.use_platform = true;
    return r;
  }
  OcrPageRequest provider_request() {
    OcrPageRequest r;
    r.endpoint = server_.url("/v1/chat/completions");
    r.api_key = "sk-ocr";
    r.model = "vision-1";
    r.attempt_key = "doc:d1:3";
    return r;
  }

  config::ScopedAppHome home_;
  HttpServer server_{HttpServer::fixed(200, completion("Page text"))};
  std::shared_ptr<platform_client::test::MemorySecretStorage> storage_ =
      std::make_shared<platform_client::test::MemorySecretStorage>();
  OcrCallOptions options_;
  std::vector<std::chrono::milliseconds> pauses_;
};

// The first two runs are equal and must share an attempt id. The third changes only the prompt
// under the same attempt key, which shows that the id depends on the body as well as on the page.
TEST_F(OcrCall, PlatformAttemptIdIsStableForThePage) {
  auto first = run(platform_request());
  ASSERT_EQ(first.kind, OcrPageResult::Kind::text);
  EXPECT_EQ(first.text, "Page text");
  auto again = run(platform_request());
  ASSERT_EQ(again.kind, OcrPageResult::Kind::text);
  run(platform_request(), "Another prompt.");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(requests[0].target, "/api/v1/lorvex/platform/chat");
  EXPECT_EQ(body["catalogId"], "ocr-model");
  EXPECT_FALSE(body.contains("model"));
  EXPECT_EQ(body["stream"], false);
  // The prefix "data:image/png;base64," is 22 characters long, so the comparison covers the media
  // type and the encoding but not the image data.
  EXPECT_EQ(body["messages"][1]["content"][1]["image_url"]["url"].get<std::string>().substr(0, 22),
            "data:image/png;base64,");
  EXPECT_EQ(json::parse(requests[1].body)["attemptId"], body["attemptId"]);
  EXPECT_NE(json::parse(requests[2].body)["attemptId"], body["attemptId"]);
}

// A refusal arrives as a normal 200 answer, so it is the text that is judged. The platform run
// ends after one request, the provider run after three: 1 + 3 = 4 in the count below.
TEST_F(OcrCall, RefusalsAreRetriedOnlyOnTheProviderPath) {
  server_.set_handler(HttpServer::fixed(200, completion("I'm sorry, but I cannot read this.")));
  auto platform = run(platform_request());
  EXPECT_EQ(platform.kind, OcrPageResult::Kind::failed);
  EXPECT_EQ(platform.text, "quality_check_failed: model_rejected_transcription");
  EXPECT_EQ(server_.request_count(), 1u);

  auto provider = run(provider_request());
  EXPECT_EQ(provider.kind, OcrPageResult::Kind::failed);
  EXPECT_EQ(provider.text, "quality_check_failed: model_rejected_transcription");
  EXPECT_EQ(server_.request_count(), 4u);
  // Three attempts have two pauses between them. The list was not cleared after the platform run,
  // so this also proves that the platform run did not pause.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{1s, 2s}));
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer sk-ocr");
}

// Without a choices array the failure text carries the status and the body; when the body has an
// error message, that message stands in place of the raw body.
TEST_F(OcrCall, AnswersWithoutText) {
  server_.set_handler(HttpServer::fixed(200, R"({"id":"x"})"));
  auto platform = run(platform_request());
  EXPECT_EQ(platform.kind, OcrPageResult::Kind::failed);
  EXPECT_EQ(platform.text, R"(HTTP 200: {"id":"x"} (InvalidResponse))");

  server_.set_handler(HttpServer::fixed(401, R"({"error":{"message":"bad key"}})"));
  auto provider = run(provider_request());
  EXPECT_EQ(provider.text, "HTTP 401: bad key (InvalidResponse)");
  // One platform request plus three provider attempts: on the provider path even a 401 is
  // repeated.
  EXPECT_EQ(server_.request_count(), 4u);

  // A retryable platform failure of the class "other" is repeated; others end the call.
  server_.set_handler(HttpServer::fixed(503, "{}"));
  // The provider run above left two pauses in the list; without the clear, the count below would
  // be 4.
  pauses_.clear();
  EXPECT_EQ(run(platform_request()).text, "PLATFORM_HTTP_503");
  EXPECT_EQ(pauses_.size(), 2u);
  server_.set_handler(HttpServer::fixed(402, "{}"));
  // The server's count keeps running through the test, so the single request for the 402 is
  // measured against the count before it.
  const std::size_t before = server_.request_count();
  EXPECT_EQ(run(platform_request()).text, "PLATFORM_HTTP_402");
  EXPECT_EQ(server_.request_count(), before + 1);
}

// The first checks fail before a request is sent and report different kinds: a request that cannot
// be built names its protocol error, while a blocked endpoint explains itself in the text.
TEST_F(OcrCall, RequestChecksThinkingAndCancel) {
  OcrPageRequest blank = provider_request();
  blank.model = "  ";
  auto not_built = run(blank);
  EXPECT_EQ(not_built.kind, OcrPageResult::Kind::request_not_built);
  EXPECT_EQ(not_built.protocol, OcrProtocolKind::EmptyModel);
  // Called directly because `run` fixes the media type to PNG.
  EXPECT_EQ(recognize_page_text(provider_request(), "p", "image/gif", "GIF89a", nullptr, options_)
                .protocol,
            OcrProtocolKind::InvalidAsset);

  OcrPageRequest remote = provider_request();
  remote.endpoint = "http://ocr.example.com/v1";
  auto blocked = run(remote);
  EXPECT_EQ(blocked.kind, OcrPageResult::Kind::endpoint_blocked);
  EXPECT_FALSE(blocked.text.empty());

  OcrPageRequest no_platform = platform_request();
  // The options and the session slot are both cleared, so that no client is left from either
  // place.
  options_.platform = nullptr;
  platform_client::set_platform_session(nullptr);
  EXPECT_EQ(run(no_platform).text, "platform_not_connected");

  // A qwen model offers off and on: a configured high becomes on.
  OcrPageRequest thinking = provider_request();
  thinking.thinking_effort = config::ThinkingEffort::High;
  thinking.model = "qwen-vl-max";
  thinking.endpoint = server_.url("/dashscope/v1/chat/completions");
  ASSERT_EQ(run(thinking).kind, OcrPageResult::Kind::text);
  EXPECT_EQ(json::parse(server_.requests().back().body)["enable_thinking"], true);

  // The cancel flag is read before each attempt, not during one.
  std::atomic<bool> cancel{false};
  // The flag is set while the first attempt is being answered. That attempt still ends with its
  // 500; the next reading of the flag turns the result into cancelled, and the count stays at one
  // request.
  server_.set_handler([&](const RecordedRequest&, HttpResponseWriter& w) {
    cancel.store(true);
    w.reply(500, "{}");
  });
  const std::size_t before = server_.request_count();
  EXPECT_EQ(run(provider_request(), "p", &cancel).kind, OcrPageResult::Kind::cancelled);
  EXPECT_EQ(server_.request_count(), before + 1);
}

}  // namespace
}  // namespace lorvex::chat
