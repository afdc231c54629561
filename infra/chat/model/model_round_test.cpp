// Tests of the model round: failover among stored chat providers (three public endpoints routed
// through the real address guards to one loopback server that answers per host), the shared
// cool-down table, and the local engine path with the text tool-call protocol on a scripted
// engine.
#include "infra/chat/model/model_round.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "infra/testing/app_home_fixture.h"
#include "infra/testing/chat_model_fixture.h"
#include "infra/testing/loopback_transport_fixture.h"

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

// Checks run_model_round against scripted answers, once over HTTP and once on a fake engine. In
// Failover each round() starts with provider a, serve() logs the host asked and plays that host's
// next reply, and the tests compare the log, the record and the cool-down table. services_ and
// hosts_ live through a whole test, so cool-downs and logged hosts carry over from one round to
// the next, and a test clears or offsets them where that matters. In LocalRound the engine plays
// chunks through the callbacks it is given and keeps the request it saw, so both the streamed text
// and the prepared prompt can be checked.
testing::HttpHandler status_reply(int status) { return HttpServer::fixed(status, "{}"); }
testing::HttpHandler ok_reply(std::string text) {
  return sse_reply({content_event(text), sse_done()});
}
// Closes before any status line is sent, so the client meets a network failure and has no HTTP
// status to judge.
testing::HttpHandler drop_before_head() {
  return [](const RecordedRequest&, HttpResponseWriter& w) { w.close_connection(); };
}
// Sends one content event and then closes without the done event, so the stream breaks after the
// user has already been shown text.
testing::HttpHandler drop_after_text(std::string text) {
  return [text](const RecordedRequest&, HttpResponseWriter& w) {
    w.send_head(200, {{"Content-Type", "text/event-stream"}}, std::nullopt, true);
    w.write(content_event(text));
    w.close_connection();
  };
}

class Failover : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each provider has its own host name, because the one server behind them can tell the
    // requests apart only by the Host header.
    loop_.dns.table = {{"api.a.test", {"93.184.216.1"}},
                       {"api.b.test", {"93.184.216.2"}},
                       {"api.c.test", {"93.184.216.3"}}};
    services_.transport = loop_.transport();
    services_.secrets = secrets_;
    services_.chat.auto_failover = true;
    // One id ties the parts together: "a" gives the secret "key-a", the host api.a.test and the
    // model "model-a". cooling() looks up the same id.
    for (const char* id : {"a", "b", "c"}) {
      secrets_->keys[id] = "key-" + std::string(id);
      providers_.push_back(
          test::openai_provider(id, "https://api." + std::string(id) + ".test/v1/chat/completions",
                                "model-" + std::string(id)));
    }
    // Reads providers_ when it is called and returns a copy, so the round works on its own list.
    services_.list_chat_providers =
        [this]() -> std::expected<std::vector<providers::StoredProvider>, std::string> {
      return providers_;
    };
  }

  // Answers of each host, in order; the last one repeats.
  void script(std::string host, std::vector<testing::HttpHandler> answers) {
    // Replaces the host's whole queue, so answers left from an earlier script() cannot leak into
    // the next round. The lock is needed because serve() reads the queues from the server's side.
    std::lock_guard lock(mutex_);
    scripts_[host] = std::deque<testing::HttpHandler>(answers.begin(), answers.end());
  }
  void serve(const RecordedRequest& r, HttpResponseWriter& w) {
    const std::string host = r.header("Host").value_or("");
    // The handler is copied out under the lock and run after it is released, so writing a reply
    // does not block script() or hosts().
    testing::HttpHandler answer;
    {
      std::lock_guard lock(mutex_);
      // Cuts a port off the header: "api.a.test:8080" becomes "api.a.test". Without a colon, find
      // gives npos and substr keeps the whole name. The host is logged before the script is looked
      // up, so an unscripted request shows in hosts() too.
      hosts_.push_back(host.substr(0, host.find(':')));
      auto& queue = scripts_[host.substr(0, host.find(':'))];
      // operator[] has just made an empty queue for an unknown host, so a request no test expected
      // gets a 500 instead of undefined behaviour from front().
      if (queue.empty()) {
        w.reply(500, "unscripted");
        return;
      }
      answer = queue.front();
      // The last handler stays in the queue. With {503, ok} the first request gets 503 and every
      // later one gets ok; with {503} alone a repeat gets 503 again.
      if (queue.size() > 1) queue.pop_front();
    }
    answer(r, w);
  }
  std::vector<std::string> hosts() {
    std::lock_guard lock(mutex_);
    return hosts_;
  }
  std::expected<RoundOutcome, ChatError> round(const std::atomic<bool>* cancel = nullptr) {
    // No tools are set, so the repeat without tools after a 400 cannot add a request to the
    // counts. record_ is not reset here; a test that needs a clean one assigns it first.
    return run_model_round(services_,
                           {.messages = messages_,
                            .provider = providers_[0],
                            .context_tokens = 8192,
                            .max_output_tokens = 1024,
                            .temperature = 0.3f,
                            .attempt_key = "attempt",
                            .session_key = "session",
                            .cancel = cancel},
                           record_, sink_);
  }
  // Tests for an entry in the table and does not compare its end time. With a cool-down of 300
  // seconds no entry runs out during a test.
  bool cooling(const std::string& id) {
    std::lock_guard lock(services_.failover_cooldowns.mutex);
    return services_.failover_cooldowns.ends.contains(id);
  }

  config::ScopedAppHome home_;
  std::mutex mutex_;
  std::map<std::string, std::deque<testing::HttpHandler>> scripts_;
  std::vector<std::string> hosts_;
  // Declared after mutex_, scripts_ and hosts_, which its handler uses. Members are destroyed in
  // reverse order, so the server goes first and a late request cannot touch dead members.
  HttpServer server_{[this](const RecordedRequest& r, HttpResponseWriter& w) { serve(r, w); }};
  http::LoopbackTransport loop_{server_};
  std::shared_ptr<test::MapSecrets> secrets_ = std::make_shared<test::MapSecrets>();
  std::vector<providers::StoredProvider> providers_;
  ModelCallServices services_;
  std::vector<ChatMessage> messages_ = {ChatMessage{ChatRole::user, "q", {}, {}, {}}};
  ChatStreamRecord record_;
  test::RecordingSink sink_;
};

// With failover off the 503 is neither repeated on a nor passed on to b, and no cool-down is
// written.
TEST_F(Failover, OffMeansOneRequest) {
  services_.chat.auto_failover = false;
  script("api.a.test", {status_reply(503)});
  script("api.b.test", {ok_reply("b")});
  EXPECT_EQ(round().error().status, 503);
  EXPECT_EQ(hosts(), std::vector<std::string>{"api.a.test"});
  EXPECT_FALSE(cooling("a"));
}

TEST_F(Failover, ServerErrorIsRepeatedOnceThenTheProviderCoolsDown) {
  script("api.a.test", {status_reply(503), ok_reply("second try")});
  ASSERT_TRUE(round().has_value());
  EXPECT_EQ(record_.answer, "second try");
  EXPECT_FALSE(cooling("a"));
  // The label stays empty when the turn's own provider answers, even on its second try; it is set
  // below, where b answers.
  EXPECT_FALSE(record_.provider_label);

  script("api.a.test", {status_reply(503)});
  script("api.b.test", {ok_reply("from b")});
  ChatStreamRecord fresh;
  record_ = fresh;
  ASSERT_TRUE(round().has_value());
  EXPECT_EQ(record_.answer, "from b");
  EXPECT_EQ(record_.provider_label, "Provider b \u00b7 model-b");
  EXPECT_TRUE(cooling("a"));
  EXPECT_FALSE(cooling("b"));
  // The first two entries belong to the round that recovered. The second round adds a twice, for
  // the 503 and its repeat, and then b.
  EXPECT_EQ(hosts(), (std::vector<std::string>{"api.a.test", "api.a.test", "api.a.test",
                                               "api.a.test", "api.b.test"}));

  // The next turn starts on the fallback while the turn provider cools down.
  ChatStreamRecord next;
  record_ = next;
  ASSERT_TRUE(round().has_value());
  EXPECT_EQ(hosts().back(), "api.b.test");
  // Five requests before plus one now: a was skipped without being asked.
  EXPECT_EQ(hosts().size(), 6u);
}

TEST_F(Failover, RateLimitsAndRefusalsMoveOnAtOnce) {
  for (int status : {429, 403, 451}) {
    {
      std::lock_guard lock(services_.failover_cooldowns.mutex);
      // Without this the second status would find a still cooling from the first, the round would
      // start on b, and a's answer would never be tested.
      services_.failover_cooldowns.ends.clear();
    }
    script("api.a.test", {status_reply(status)});
    script("api.b.test", {ok_reply("b")});
    const std::size_t before = hosts().size();
    ASSERT_TRUE(round().has_value()) << status;
    const auto h = hosts();
    // hosts_ keeps growing over the loop, so only the part after `before` belongs to this round. A
    // single entry for a proves that these statuses are not repeated the way a 5xx is.
    EXPECT_EQ(std::vector<std::string>(h.begin() + before, h.end()),
              (std::vector<std::string>{"api.a.test", "api.b.test"}))
        << status;
    EXPECT_TRUE(cooling("a")) << status;
  }
}

// The same 400 counts differently by position. From the turn provider it is returned at once; from
// the fallback b it only moves the round on to c. In neither case does the provider cool down.
TEST_F(Failover, ClientErrorsEndTheTurnProviderButNotAFallback) {
  script("api.a.test", {status_reply(400)});
  EXPECT_EQ(round().error().status, 400);
  EXPECT_EQ(hosts().size(), 1u);
  EXPECT_FALSE(cooling("a"));

  script("api.a.test", {status_reply(429)});
  script("api.b.test", {status_reply(400)});
  script("api.c.test", {ok_reply("c")});
  ASSERT_TRUE(round().has_value());
  EXPECT_EQ(record_.answer, "c");
  EXPECT_TRUE(cooling("a"));
  EXPECT_FALSE(cooling("b"));
}

TEST_F(Failover, NothingShownMeansFailoverSomethingShownMeansNone) {
  script("api.a.test", {drop_before_head()});
  script("api.b.test", {ok_reply("b")});
  ASSERT_TRUE(round().has_value());
  EXPECT_EQ(record_.answer, "b");
  EXPECT_TRUE(cooling("a"));

  {
    std::lock_guard lock(services_.failover_cooldowns.mutex);
    // The first half left a cooling. If the entry stayed, the next round would go to b and never
    // see the broken stream.
    services_.failover_cooldowns.ends.clear();
  }
  ChatStreamRecord fresh;
  record_ = fresh;
  script("api.a.test", {drop_after_text("half")});
  const std::size_t before = hosts().size();
  auto broken = round();
  EXPECT_EQ(broken.error().code, kChatStreamReadFailed);
  EXPECT_EQ(record_.answer, "half");
  // Exactly one more request: b was ready to answer, but "half" had been shown. The partial text
  // stays in the record beside the error.
  EXPECT_EQ(hosts().size(), before + 1);
  EXPECT_FALSE(cooling("a"));
}

TEST_F(Failover, WhenEveryCandidateFailsTheFirstFailureIsReported) {
  script("api.a.test", {status_reply(503)});
  script("api.b.test", {status_reply(429)});
  script("api.c.test", {status_reply(502)});
  // A label left from before must be gone after a failed round, or the failure would be shown
  // under a provider that did not answer.
  record_.provider_label = "stale";
  auto failed = round();
  ASSERT_FALSE(failed.has_value());
  // The statuses met are 503, 503, 429, 502 and 502. Reporting 503 shows that the first failure is
  // kept, not the latest one.
  EXPECT_EQ(failed.error().status, 503);
  EXPECT_EQ(failed.error().code, kChatProviderError);
  EXPECT_FALSE(record_.provider_label);
  EXPECT_EQ(hosts(), (std::vector<std::string>{"api.a.test", "api.a.test", "api.b.test",
                                               "api.c.test", "api.c.test"}));
  for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(cooling(id)) << id;

  // With every provider cooling, the turn provider is used anyway.
  script("api.a.test", {ok_reply("own")});
  ChatStreamRecord fresh;
  record_ = fresh;
  ASSERT_TRUE(round().has_value());
  EXPECT_EQ(record_.answer, "own");
}

TEST_F(Failover, ACancelStopsTheRoundWithoutFailover) {
  // The flag is set before the round starts, so the test does not fix whether a is asked at all;
  // it only requires that no other host is. A cancel is an outcome, not an error, and does not
  // count against the provider.
  std::atomic<bool> cancel{true};
  script("api.a.test", {status_reply(503)});
  script("api.b.test", {ok_reply("b")});
  auto stopped = round(&cancel);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->kind, RoundOutcome::Kind::Cancelled);
  for (const auto& h : hosts()) EXPECT_EQ(h, "api.a.test");
  EXPECT_FALSE(cooling("a"));
}

// ---- the local engine ----

// An engine that plays a script of content and reasoning chunks.
class ScriptedEngine final : public LocalGenerator {
 public:
  struct Chunk {
    bool reasoning = false;
    std::string text;
  };
  std::vector<Chunk> chunks;
  // The order is prompt tokens, completion tokens, stop reason; the 12 and 34 must come back in
  // the record's usage.
  LocalGenerationResult result{12, 34, LocalStopReason::stop};
  bool tool_calling = true;
  std::optional<LocalEngineFailure> model_failure;
  std::optional<LocalEngineFailure> generation_failure;
  LocalGenerationRequest seen;
  bool reasoning_callback = false;

  std::expected<std::string, LocalEngineFailure> chat_model_registry() override {
    if (model_failure) return std::unexpected(*model_failure);
    // supports_tool_calling accepts this id alone, so the tool path opens only if the round hands
    // on the id it got here.
    return std::string("tiny-gguf");
  }
  bool supports_tool_calling(std::string_view model_id) override {
    return tool_calling && model_id == "tiny-gguf";
  }
  std::expected<LocalGenerationResult, LocalEngineFailure> run_local_generation(
      std::string_view, const LocalGenerationRequest& request, const LocalTextCallback& content,
      const LocalTextCallback* reasoning) override {
    // Stored before the failure check, so a test can inspect the request even when the generation
    // fails.
    seen = request;
    reasoning_callback = reasoning != nullptr;
    if (generation_failure) return std::unexpected(*generation_failure);
    for (const Chunk& c : chunks) {
      if (c.reasoning) {
        // Reasoning chunks are dropped when the round passes no reasoning callback.
        if (reasoning) (*reasoning)(c.text);
      } else {
        content(c.text);
      }
    }
    return result;
  }
};

class LocalRound : public ::testing::Test {
 protected:
  // The engine is shared with services_, so a test can change chunks, result or failures between
  // rounds through engine_.
  void SetUp() override { services_.local_engine = engine_; }
  std::expected<RoundOutcome, ChatError> round(
      const json* tools, config::ThinkingEffort effort = config::ThinkingEffort::Off) {
    providers::StoredProvider local;
    local.id = "local";
    // This type sends the round to the local engine. No cancel flag is passed, so a cancel in
    // these tests comes from the engine's stop reason.
    local.provider_type = "local";
    return run_model_round(services_,
                           {.messages = messages_,
                            .tools = tools,
                            .provider = local,
                            .thinking = effort,
                            .context_tokens = 4096,
                            .max_output_tokens = 512,
                            .temperature = 0.2f,
                            .attempt_key = "a",
                            .session_key = "s"},
                           record_, sink_);
  }

  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
  ModelCallServices services_;
  std::vector<ChatMessage> messages_ = {ChatMessage{ChatRole::system, "You help.", {}, {}, {}},
                                        ChatMessage{ChatRole::user, "2+2?", {}, {}, {}}};
  ChatStreamRecord record_;
  test::RecordingSink sink_;
  const json tools_ = json::parse(R"([{"type":"function","function":{"name":"calculator",
      "description":"Evaluates","parameters":{"type":"object",
      "properties":{"expression":{"type":"string"},"digits":{"type":"integer"}}}}}])");
};

TEST_F(LocalRound, TextToolCallsAreFilteredAndParsed) {
  engine_->chunks = {{false, "Let me"},
                     {false, " compute.\n\n<tool"},
                     {false, "_call>\n<function=calculator>\n<parameter=expression>\n2+2\n"},
                     {false,
                      "</parameter>\n<parameter=digits>\n 3 \n</parameter>\n</function>\n"
                      "</tool_call>"}};
  auto outcome = round(&tools_);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(outcome->kind, RoundOutcome::Kind::ToolCalls);
  ASSERT_EQ(outcome->tool_calls.size(), 1u);
  EXPECT_EQ(outcome->tool_calls[0].name, "calculator");
  // The schema types digits as an integer, so " 3 " is trimmed and becomes the number 3, while
  // expression stays a string. The keys come out sorted because nlohmann's default object orders
  // them by name, though the model wrote expression first.
  EXPECT_EQ(outcome->tool_calls[0].arguments, R"({"digits":3,"expression":"2+2"})");
  EXPECT_EQ(record_.answer, "Let me compute.");
  // The second chunk ends in blank lines and "<tool", which may open a call, so only " compute."
  // goes out. The next chunk completes the tag, and neither the blank lines nor the call is shown.
  EXPECT_EQ(sink_.tokens, (std::vector<std::string>{"Let me", " compute."}));
  ASSERT_TRUE(record_.usage);
  EXPECT_EQ(record_.usage->prompt_tokens, 12u);
  EXPECT_EQ(record_.usage->completion_tokens, 34u);

  // The tool prompt goes in front of the system text of the first message.
  ASSERT_EQ(engine_->seen.messages.size(), 2u);
  EXPECT_TRUE(engine_->seen.messages[0].content.starts_with("# Tools\n"));
  EXPECT_TRUE(engine_->seen.messages[0].content.ends_with("\n\nYou help."));
  EXPECT_EQ(engine_->seen.context_tokens, 4096u);
  EXPECT_EQ(engine_->seen.max_output_tokens, 512u);
  EXPECT_FALSE(engine_->seen.thinking);
}

TEST_F(LocalRound, ToolPromptWithoutASystemMessageAndPlainAnswers) {
  messages_.erase(messages_.begin());
  // The "<" could begin a call tag and has to wait for the next chunk; "- done" rules that out and
  // both parts are shown.
  engine_->chunks = {{false, "four <"}, {false, "- done"}};
  auto outcome = round(&tools_);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, RoundOutcome::Kind::Finished);
  EXPECT_EQ(record_.answer, "four <- done");
  // With no system message to extend, the tool prompt becomes a new first message before the
  // user's, and nothing follows its closing tag.
  ASSERT_EQ(engine_->seen.messages.size(), 2u);
  EXPECT_EQ(engine_->seen.messages[0].role, ChatRole::system);
  EXPECT_TRUE(engine_->seen.messages[0].content.ends_with("</IMPORTANT>"));

  // Held-back text is shown when the generation ends; without tools the messages go unchanged.
  ChatStreamRecord fresh;
  record_ = fresh;
  engine_->chunks = {{false, "word <func"}};
  ASSERT_TRUE(round(nullptr));
  EXPECT_EQ(record_.answer, "word <func");
  EXPECT_EQ(engine_->seen.messages.size(), 1u);

  // A model that cannot call tools: call text is plain answer text.
  engine_->tool_calling = false;
  ChatStreamRecord plain;
  record_ = plain;
  engine_->chunks = {{false, "<tool_call>x</tool_call>"}};
  auto outcome2 = round(&tools_);
  EXPECT_EQ(outcome2->kind, RoundOutcome::Kind::Finished);
  EXPECT_EQ(record_.answer, "<tool_call>x</tool_call>");
}

TEST_F(LocalRound, ThinkingCancelLengthAndFailures) {
  // The first answer chunk loses "</think>" and the line breaks after it. The second chunk keeps
  // its "</think>", since only the first one is stripped.
  engine_->chunks = {{true, "hmm"}, {false, "</think>\r\n\r\nAnswer"}, {false, "</think> kept"}};
  engine_->result.stop = LocalStopReason::length;
  auto outcome = round(&tools_, config::ThinkingEffort::High);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(engine_->seen.thinking);
  EXPECT_TRUE(engine_->reasoning_callback);
  EXPECT_EQ(sink_.thinking, std::vector<std::string>{"hmm"});
  EXPECT_EQ(record_.answer, "Answer</think> kept");
  EXPECT_EQ(record_.reasoning_bytes, 0u);  // the local path leaves the count to the engine
  // Stopping at the length limit is still a successful round; this mark is how the caller learns
  // that the answer was cut.
  EXPECT_TRUE(record_.output_truncated);

  // Cancelled while writing a call: cancelled, and no call comes back.
  engine_->chunks = {{false, "<tool_call>\n<function=calculator>\n<parameter=expression>\n1"}};
  // The call has an open parameter and no closing tag; the stop reason decides the outcome before
  // the half-written call could count.
  engine_->result.stop = LocalStopReason::cancelled;
  auto cancelled = round(&tools_);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->kind, RoundOutcome::Kind::Cancelled);
  EXPECT_TRUE(cancelled->tool_calls.empty());

  engine_->model_failure = LocalEngineFailure{"CHAT_LOCAL_MODEL_NOT_READY", true};
  EXPECT_EQ(round(nullptr).error(), chat_failure("CHAT_LOCAL_MODEL_NOT_READY", true));
  // The model is looked up before the generation starts, so a leftover model failure would hide
  // the generation failure set next.
  engine_->model_failure.reset();
  engine_->generation_failure = LocalEngineFailure{"CHAT_LOCAL_ENGINE_FAILED", false};
  EXPECT_EQ(round(nullptr).error(), chat_failure("CHAT_LOCAL_ENGINE_FAILED"));
}

}  // namespace
}  // namespace lorvex::chat
