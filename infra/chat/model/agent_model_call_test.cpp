// Tests of the agents' model call against a fake OpenAI-compatible server: the output limit with
// thinking, the stable attempt key, the bounded retries with their pauses, no retry after shown
// text, a cancel between attempts, and the usage carried over failed attempts.
#include "infra/chat/model/agent_model_call.h"

#include <gtest/gtest.h>

#include <deque>

#include "infra/testing/app_home_fixture.h"
#include "infra/testing/chat_model_fixture.h"

namespace lorvex::chat {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::content_event;
using test::sse_done;
using test::sse_reply;
using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::RecordedRequest;
using E = config::ThinkingEffort;

// Runs the real call against a local server whose replies are scripted per request. A test queues
// handlers with answers, starts the call and then reads the recorded requests, the pauses and the
// result.
class AgentCall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records each pause instead of sleeping, so the retry tests run without delay and can compare
    // the exact durations.
    services_.sleep = [this](std::chrono::milliseconds d) { pauses_.push_back(d); };
  }
  void answers(std::vector<testing::HttpHandler> list) {
    std::lock_guard lock(mutex_);
    // Replaces the whole script, including a last handler left over from an earlier call in the
    // same test.
    answers_.assign(list.begin(), list.end());
  }
  std::expected<ChatCompletion, ChatError> call(E effort = E::Off,
                                                const std::atomic<bool>* cancel = nullptr,
                                                const json* tools = nullptr) {
    return complete_chat_with_tools(services_, cancel, "task-1",
                                    test::openai_provider("p", server_.url("/v1/chat")), effort,
                                    messages_, tools, sink_);
  }

  config::ScopedAppHome home_;
  // Guards answers_, which the test replaces while the server's handler may read it. Both are
  // declared before server_, so they are destroyed after it and the handler never sees them gone.
  std::mutex mutex_;
  std::deque<testing::HttpHandler> answers_;
  HttpServer server_{[this](const RecordedRequest& r, HttpResponseWriter& w) {
    testing::HttpHandler answer;
    {
      std::lock_guard lock(mutex_);
      answer = answers_.front();
      // The last handler stays in the queue and serves all later requests, so a single scripted
      // reply is enough for any number of attempts.
      if (answers_.size() > 1) answers_.pop_front();
    }
    // Runs on a copy and after the lock is released, so a long reply does not hold up answers.
    answer(r, w);
  }};
  ModelCallServices services_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<ChatMessage> messages_ = {ChatMessage{ChatRole::user, "plan", {}, {}, {}}};
  SilentChatSink sink_;
};

TEST_F(AgentCall, OutputLimitWithThinking) {
  answers({sse_reply({content_event("x"), sse_done()})});
  struct Case {
    std::uint64_t setting;
    E effort;
    std::uint64_t sent;
  };
  // With thinking off the setting is sent as it is, even 32000. With thinking on, 4096 is raised
  // to 8192, 32000 is lowered to 16384, and 12000 lies between the two bounds and is kept.
  const Case cases[] = {{4096, E::Off, 4096},
                        {4096, E::Low, 8192},
                        {32000, E::Off, 32000},
                        {32000, E::High, 16384},
                        {12000, E::On, 12000}};
  // The server keeps its requests over the whole test, so the index moves on with each case to
  // read the request that the case has just caused.
  std::size_t i = 0;
  for (const Case& c : cases) {
    services_.chat.max_output_tokens = c.setting;
    ASSERT_TRUE(call(c.effort));
    EXPECT_EQ(json::parse(server_.requests().at(i++).body)["max_tokens"], c.sent)
        << c.setting << " " << static_cast<int>(c.effort);
  }
}

TEST_F(AgentCall, AttemptKeyIsStablePerSessionAndRequest) {
  const json tools = json::parse(R"([{"type":"function","function":{"name":"f"}}])");
  const std::string key = agent_attempt_key("task-1", E::Off, messages_, &tools);
  EXPECT_EQ(key, agent_attempt_key("task-1", E::Off, messages_, &tools));
  EXPECT_NE(key, agent_attempt_key("task-1", E::High, messages_, &tools));
  EXPECT_NE(key, agent_attempt_key("task-2", E::Off, messages_, &tools));
  EXPECT_NE(key, agent_attempt_key("task-1", E::Off, messages_, nullptr));
  // The key has the text form of a UUID: 32 hex digits and four hyphens. Index 14 follows eight
  // digits, a hyphen, four digits and another hyphen, which is where the version digit stands.
  EXPECT_EQ(key.size(), 36u);
  EXPECT_EQ(key[14], '4');
}

TEST_F(AgentCall, RetryableFailuresAreRepeatedTwiceWithGrowingPauses) {
  answers({HttpServer::fixed(503, "{}")});
  auto failed = call();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().status, 503);
  // The first attempt and two repeats. The pauses below number only two because none follows the
  // last failure.
  EXPECT_EQ(server_.request_count(), 3u);
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{300ms, 600ms}));

  // A failure that is not retryable is returned at once.
  pauses_.clear();
  answers({HttpServer::fixed(404, "{}")});
  EXPECT_EQ(call().error().status, 404);
  // The count runs on from the three requests above, so 4 means that the 404 was tried once.
  EXPECT_EQ(server_.request_count(), 4u);
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(AgentCall, NoRepeatOnceAnswerTextWasStreamed) {
  // Sends the start of an answer and then drops the connection without the end marker, so the
  // stream breaks after text has already reached the sink.
  answers({[](const RecordedRequest&, HttpResponseWriter& w) {
    w.send_head(200, {{"Content-Type", "text/event-stream"}}, std::nullopt, true);
    w.write(content_event("partial"));
    w.close_connection();
  }});
  auto failed = call();
  EXPECT_EQ(failed.error().code, kChatStreamReadFailed);
  // The error itself would allow a retry; the single request counted below is therefore due to the
  // text already emitted.
  EXPECT_TRUE(failed.error().retryable);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(AgentCall, CancelBetweenAttemptsEndsTheCall) {
  std::atomic<bool> cancel{false};
  // The flag is set before the error event is written, so it is certain to be seen by the time the
  // attempt fails. No answer text is sent, which leaves the cancel as the reason for not trying
  // again.
  answers({[&](const RecordedRequest&, HttpResponseWriter& w) {
    w.send_head(200, {{"Content-Type", "text/event-stream"}}, std::nullopt, true);
    w.write(test::usage_event({{"prompt_tokens", 7}, {"completion_tokens", 0}}));
    cancel.store(true);
    w.write(test::sse_event({{"error", {{"message", "overloaded"}}}}));
    w.finish();
  }});
  auto stopped = call(E::Off, &cancel);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->cancelled);
  EXPECT_TRUE(stopped->answer.empty());
  EXPECT_TRUE(stopped->tool_calls.empty());
  EXPECT_FALSE(stopped->truncated);
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_TRUE(pauses_.empty());
}

// An attempt that reports usage and then fails inside the stream (retryable, nothing shown).
testing::HttpHandler usage_then_error(int prompt, int completion) {
  return sse_reply(
      {test::usage_event({{"prompt_tokens", prompt}, {"completion_tokens", completion}}),
       test::sse_event({{"error", {{"message", "try again"}}}})});
}

TEST_F(AgentCall, UsageOfFailedAttemptsIsAddedToTheSuccess) {
  // Two failed attempts come before the success, so all three must add up: 100 + 120 + 130 = 350
  // prompt tokens and 10 + 0 + 40 = 50 completion tokens.
  answers({usage_then_error(100, 10), usage_then_error(120, 0),
           sse_reply({test::tool_call_event(0, "c1", "lookup", R"({"q":1})"),
                      test::usage_event({{"prompt_tokens", 130}, {"completion_tokens", 40}}),
                      test::finish_event("tool_calls"), sse_done()})});
  auto done = call();
  ASSERT_TRUE(done.has_value()) << done.error().code;
  ASSERT_TRUE(done->usage);
  EXPECT_EQ(done->usage->prompt_tokens, 350u);
  EXPECT_EQ(done->usage->completion_tokens, 50u);
  ASSERT_EQ(done->tool_calls.size(), 1u);
  EXPECT_EQ(done->tool_calls[0].name, "lookup");
  EXPECT_FALSE(done->cancelled);

  // The same two failures, followed by a success that reports no usage. The 220 prompt tokens
  // carried so far are not returned, as they would pass for a total that lacks the last attempt.
  answers({usage_then_error(100, 10), usage_then_error(120, 0),
           sse_reply({content_event("no usage"), sse_done()})});
  auto bare = call();
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->answer, "no usage");
  EXPECT_FALSE(bare->usage);
}

}  // namespace
}  // namespace lorvex::chat
