// Tests of the provider dispatch and the streamed request against a fake OpenAI-compatible server
// on 127.0.0.1 (and, for public endpoints, through the real address guards over a fake name
// service): the request body and headers, thinking members, keys, error statuses, the repetition
// without tools, redirects, dropped connections before and after the first token, stalls, cancels,
// the session header and the readable error texts.
#include "infra/chat/model/chat_dispatch.h"

#include <gtest/gtest.h>

#include <thread>

#include "infra/chat/model/provider_messages.h"
#include "infra/providers/provider_store.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/chat_model_fixture.h"
#include "infra/testing/loopback_transport_fixture.h"
#include "infra/testing/vault_template_fixture.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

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

// GoogleTest builds a new fixture for each test, so server, secrets and record start fresh. Within
// one test they persist: request counts go on rising and `record_.answer` grows from call to call,
// which the expected values below take into account.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The services share this object with the fixture, so a test can add a key or switch on read
    // failures between two calls and the next call sees it.
    services_.secrets = secrets_;
    services_.chat.temperature = 0.3f;
  }

  std::string endpoint() const { return server_.url("/v1/chat/completions"); }
  // The id is what the secret lookup uses, so a key for this provider goes under `keys["p1"]`. Its
  // endpoint is on the loopback host, hence it also works without a key.
  providers::StoredProvider local(std::string id = "p1") {
    return test::openai_provider(std::move(id), endpoint(), "m");
  }
  // The defaults describe the plainest request: no tools, no repetition, thinking off, no cancel
  // flag. Each test overrides only what it examines. Every call writes to the same record and
  // sink.
  std::expected<StreamOutcome, ChatError> call(const providers::StoredProvider& p,
                                               const json* tools = nullptr,
                                               bool retry_without_tools = false,
                                               ThinkingEffort effort = ThinkingEffort::Off,
                                               float temperature = 0.3f,
                                               const std::atomic<bool>* cancel = nullptr) {
    return call_chat_provider(services_,
                              {.messages = messages_,
                               .tools = tools,
                               .provider = p,
                               .thinking = effort,
                               .max_output_tokens = 512,
                               .temperature = temperature,
                               .attempt_key = "attempt-1",
                               .session_key = "session-1",
                               .cancel = cancel,
                               .retry_without_tools = retry_without_tools},
                              record_, sink_);
  }
  // The index counts all requests the server has received in this test, from 0, whichever handler
  // answered them. `at` throws when the expected request never arrived, instead of reading past
  // the end.
  json sent_body(std::size_t i = 0) const { return json::parse(server_.requests().at(i).body); }

  // Members are built in declaration order and destroyed in reverse, so this one is in place
  // before the services and the server exist and goes last.
  config::ScopedAppHome home_;
  std::shared_ptr<test::MapSecrets> secrets_ = std::make_shared<test::MapSecrets>();
  ModelCallServices services_;
  HttpServer server_{sse_reply({content_event("Hel"), content_event("lo"), sse_done()})};
  std::vector<ChatMessage> messages_ = {ChatMessage{ChatRole::system, "be brief", {}, {}, {}},
                                        ChatMessage{ChatRole::user, "hi", {}, {}, {}}};
  ChatStreamRecord record_;
  test::RecordingSink sink_;
  const json tools_ = json::parse(
      R"([{"type":"function","function":{"name":"calc","description":"d","parameters":{}}}])");
};

TEST_F(Dispatch, RequestBodyHeadersAndStreamedAnswer) {
  secrets_->keys["p1"] = "sk-1";
  auto outcome = call(local(), &tools_);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().code;
  EXPECT_EQ(outcome->kind, StreamOutcome::Kind::Finished);
  EXPECT_TRUE(outcome->done_received);
  EXPECT_EQ(record_.answer, "Hello");
  EXPECT_EQ(sink_.tokens, (std::vector<std::string>{"Hel", "lo"}));

  const RecordedRequest r = server_.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat/completions");
  EXPECT_EQ(r.header("Accept"), "text/event-stream");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "LorVEX/1.0");
  EXPECT_EQ(r.header("Authorization"), "Bearer sk-1");
  EXPECT_FALSE(r.header("x-opencode-session"));
  // The whole text can be compared because nlohmann's `json` keeps object keys sorted:
  // `max_tokens` comes first and `tools` last, whatever order the dispatch set them in.
  EXPECT_EQ(r.body, R"({"max_tokens":512,"messages":[{"content":"be brief","role":"system"},)"
                    R"({"content":"hi","role":"user"}],"model":"m","stream":true,)"
                    R"("stream_options":{"include_usage":true},"temperature":0.3,"tools":)" +
                        tools_.dump() + "}");
}

TEST_F(Dispatch, TemperatureThinkingMembersAndTheStoredEndpoint) {
  ASSERT_TRUE(call(local(), nullptr, false, ThinkingEffort::High, std::nanf("")));
  // JSON has no NaN, so the member arrives as null rather than being left out.
  EXPECT_TRUE(sent_body(0)["temperature"].is_null());

  providers::StoredProvider reasoning = local();
  reasoning.thinking_protocol = "OpenAIEffort";
  ASSERT_TRUE(call(reasoning, &tools_, false, ThinkingEffort::High));
  const json body = sent_body(1);
  EXPECT_EQ(body["reasoning_effort"], "high");
  // The dispatch had set a temperature of 0.3; the thinking adapter took it out again. The tools,
  // added after it, arrive unchanged.
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_EQ(body["tools"], tools_);

  providers::StoredProvider off = local();
  off.thinking_protocol = "none";
  ASSERT_TRUE(call(off, nullptr, false, ThinkingEffort::High));
  // Compares with the double 0.3 and so also checks the conversion: a float merely widened would
  // arrive as about 0.3000000119 and fail. Protocol "none" sends no thinking member even at high
  // effort.
  EXPECT_EQ(sent_body(2)["temperature"], 0.3);
  EXPECT_FALSE(sent_body(2).contains("reasoning_effort"));

  // An endpoint with leading blanks is sent as stored; one of blanks only is no endpoint.
  providers::StoredProvider padded = local();
  padded.endpoint = "  " + endpoint();
  EXPECT_TRUE(call(padded).has_value());
  // Three calls came before the padded one, which makes four. The blank and the absent endpoint
  // below fail before anything is sent.
  EXPECT_EQ(server_.request_count(), 4u);
  providers::StoredProvider blank = local();
  blank.endpoint = "   ";
  EXPECT_EQ(call(blank).error(), chat_failure(kChatProviderRequired));
  blank.endpoint.reset();
  EXPECT_EQ(call(blank).error(), chat_failure(kChatProviderRequired));
}

TEST_F(Dispatch, KeysOfLocalAndPublicEndpoints) {
  ASSERT_TRUE(call(local()).has_value());
  EXPECT_FALSE(server_.requests().at(0).header("Authorization"));
  secrets_->keys["p1"] = "   ";  // blank counts as none
  ASSERT_TRUE(call(local()).has_value());
  EXPECT_FALSE(server_.requests().at(1).header("Authorization"));

  const auto remote = test::openai_provider("p2", "https://api.example.test/v1/chat/completions");
  // No key is stored under "p2" and the host is public, so the call ends before any lookup of the
  // name.
  EXPECT_EQ(call(remote).error(), chat_failure(kKeychainError));
  // From here reading fails instead of finding nothing. The public endpoint gives the same error
  // as before, and the local one still works, because a private host needs no key whatever the
  // reason for its absence.
  secrets_->fail = true;
  EXPECT_EQ(call(remote).error(), chat_failure(kKeychainError));
  EXPECT_TRUE(call(local()).has_value());
  // Only the three local calls reached the server; the two remote ones ended at the key check.
  EXPECT_EQ(server_.request_count(), 3u);

  // A platform provider never needs an endpoint: it goes to the relay.
  providers::StoredProvider platform = local("p3");
  platform.provider_type = "corvane_platform";
  platform.endpoint.reset();
  // With no relay connected, the relay's own error proves which path was taken: the other one
  // would have answered CHAT_PROVIDER_REQUIRED for the absent endpoint.
  services_.platform = nullptr;
  EXPECT_EQ(call(platform).error(), chat_failure(kChatPlatformNotConnected));
}

TEST_F(Dispatch, ErrorStatuses) {
  struct Case {
    int status;
    std::string body;
    ChatError expected;
  };
  // Fills in what all error statuses have in common, the class and no network failure, so that
  // each case below states only code, detail, status and whether a retry makes sense.
  auto status_error = [](std::string_view code, std::string detail, std::uint16_t status,
                         bool retryable) {
    return ChatError{
        std::string(code), std::move(detail), ChatFailureClass::error_status, status, false,
        retryable};
  };
  // The detail is "HTTP" and the status, followed by whatever readable text the body yields. HTML
  // and an empty object yield none. The 400 case also shows a double blank reduced to one and
  // message and type joined by "; ".
  const std::vector<Case> cases = {
      {429, R"({"error":{"message":"slow down"}})",
       status_error(kChatProviderError, "HTTP 429: slow down", 429, true)},
      {503, "<html>down</html>", status_error(kChatProviderError, "HTTP 503", 503, true)},
      {404, R"({"message":"no such model"})",
       status_error(kChatProviderError, "HTTP 404: no such model", 404, false)},
      {403, R"({"error":{"type":"forbidden"}})",
       status_error(kChatProviderAuthFailed, "HTTP 403: forbidden", 403, false)},
      {401, "{}", status_error(kChatProviderAuthFailed, "HTTP 401", 401, false)},
      {400, R"({"error":{"message":"bad  model","type":"invalid_request_error"}})",
       status_error(kChatProviderError, "HTTP 400: bad model; invalid_request_error", 400, false)},
  };
  for (const Case& c : cases) {
    server_.set_handler(HttpServer::fixed(c.status, c.body));
    // Tools are sent but the repetition is off, so the 400 case too is reported after a single
    // request.
    EXPECT_EQ(call(local(), &tools_, false).error(), c.expected) << c.status;
  }
}

TEST_F(Dispatch, RefusedToolsAreDroppedOnceAndRemembered) {
  // Decides by the body alone, so the same handler refuses the first request and answers its
  // repetition, with no count of requests needed.
  server_.set_handler([](const RecordedRequest& r, HttpResponseWriter& w) {
    if (json::parse(r.body).contains("tools")) {
      w.reply(400, R"({"error":{"message":"tools not supported"}})");
      return;
    }
    sse_reply({content_event("plain"), sse_done()})(r, w);
  });
  // Without the repetition the 400 is final.
  EXPECT_EQ(call(local(), &tools_, false).error().status, 400);
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_TRUE(services_.native_tool_refusals.keys.empty());

  auto outcome = call(local(), &tools_, true);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(record_.answer, "plain");
  // One request from the call without repetition, then two from this one: the refused and the
  // repeated. Index 2 below is therefore the request without tools.
  ASSERT_EQ(server_.request_count(), 3u);
  EXPECT_FALSE(sent_body(2).contains("tools"));
  // The entry joins id, endpoint and model with "|", so another model at the same endpoint is not
  // affected by this refusal.
  EXPECT_TRUE(services_.native_tool_refusals.keys.contains("p1|" + endpoint() + "|m"));

  // A failed repetition returns its own failure and records nothing.
  services_.native_tool_refusals.keys.clear();
  server_.set_handler([](const RecordedRequest& r, HttpResponseWriter& w) {
    w.reply(json::parse(r.body).contains("tools") ? 400 : 503, "{}");
  });
  // The 503 of the repetition is returned, not the 400 that caused it. Two more requests bring the
  // count from three to five.
  EXPECT_EQ(call(local(), &tools_, true).error().status, 503);
  EXPECT_EQ(server_.request_count(), 5u);
  EXPECT_TRUE(services_.native_tool_refusals.keys.empty());
}

TEST_F(Dispatch, RedirectsAndDroppedConnections) {
  // The redirect is not followed. It counts as a transport failure, because no usable answer came,
  // but not as a network failure, because its text is none of the four that
  // is_network_failure_text knows.
  server_.set_handler(HttpServer::fixed(307, "", {{"Location", "http://127.0.0.1:1/x"}}));
  auto redirected = call(local());
  EXPECT_EQ(redirected.error(),
            (ChatError{std::string(kChatProviderError), "PROVIDER_REDIRECT_BLOCKED",
                       ChatFailureClass::transport, 0, false, true}));

  // Closes before any response head, so the request itself fails and the dispatch builds the
  // error. Nothing was streamed and the record stays empty.
  server_.set_handler([](const RecordedRequest&, HttpResponseWriter& w) { w.close_connection(); });
  auto before = call(local());
  EXPECT_EQ(before.error(), (ChatError{std::string(kChatProviderError), "PROVIDER_REQUEST_FAILED",
                                       ChatFailureClass::transport, 0, true, true}));
  EXPECT_TRUE(record_.answer.empty());

  // Here the head with status 200 arrives first, so the stream consumer has taken over when the
  // connection drops. The code therefore differs from the case before, and the text received so
  // far stays in the record.
  server_.set_handler([](const RecordedRequest&, HttpResponseWriter& w) {
    w.send_head(200, {{"Content-Type", "text/event-stream"}}, std::nullopt, true);
    w.write(content_event("partial"));
    w.close_connection();
  });
  auto after = call(local());
  EXPECT_EQ(after.error().code, kChatStreamReadFailed);
  EXPECT_TRUE(after.error().network_failure);
  EXPECT_EQ(record_.answer, "partial");
}

TEST_F(Dispatch, StallAndCancel) {
  std::atomic<bool> hold{true};
  // Sends one token and then keeps the stream open without data, until `hold` is cleared or
  // `pause` reports false.
  server_.set_handler([&](const RecordedRequest&, HttpResponseWriter& w) {
    w.send_head(200, {{"Content-Type", "text/event-stream"}}, std::nullopt, true);
    w.write(content_event("first"));
    while (hold.load()) {
      if (!w.pause(10ms)) return;
    }
  });
  services_.stream_idle_timeout = 300ms;
  EXPECT_EQ(call(local()).error().code, kChatStreamIdleTimeout);
  EXPECT_EQ(record_.answer, "first");

  // Far longer than the test should take, so that the cancel and not the idle limit ends the
  // second call.
  services_.stream_idle_timeout = 60s;
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    // Cancels once two tokens are shown (or at the wait limit, which fails the case below).
    lorvex::testing::eventually(
        [&] {
          std::lock_guard lock(sink_.mutex);
          // The sink still holds the token of the first call, so two means that the second call
          // has delivered its own. The cancel thus hits a running stream, not the wait for the
          // head.
          return sink_.tokens.size() >= 2;
        },
        lorvex::testing::kWaitLimit, 1ms);
    // Set even when the wait ran out, so that the call below still ends and the thread can be
    // joined.
    cancel.store(true);
  });
  auto cancelled = call(local(), nullptr, false, ThinkingEffort::Off, 0.3f, &cancel);
  // Must come before the ASSERT: a failed one returns from the test, and destroying a thread that
  // is still joinable ends the whole process.
  canceller.join();
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->kind, StreamOutcome::Kind::Cancelled);
  // One "first" from the timed-out call and one from this call, since both append to the same
  // record.
  EXPECT_EQ(record_.answer, "firstfirst");
  hold.store(false);
}

TEST_F(Dispatch, OversizedBodyIsRefusedBeforeConnecting) {
  const std::size_t before = server_.connection_count();
  // 50331648 is 48 × 1024 × 1024, so this text alone is 48 MiB and the JSON around it makes the
  // body longer still.
  messages_.push_back(ChatMessage{ChatRole::user, std::string(50331648, 'x'), {}, {}, {}});
  EXPECT_EQ(call(local()).error(),
            (ChatError{std::string(kChatProviderError), "PROVIDER_REQUEST_TOO_LARGE",
                       ChatFailureClass::transport, 0, false, true}));
  // Counts connections rather than requests, which shows that the body was refused before a
  // connection was even opened.
  EXPECT_EQ(server_.connection_count(), before);
}

TEST_F(Dispatch, PublicEndpointsGoThroughTheGuards) {
  http::LoopbackTransport loop{server_};
  loop.dns.table = {{"api.opencode.test", {"93.184.216.35"}},
                    {"api.example.test", {"93.184.216.34"}},
                    {"generativelanguage.googleapis.com", {"142.250.0.1"}},
                    {"inside.example.test", {"10.0.0.7"}}};
  services_.transport = loop.transport();
  // All four hosts are public by name, so each provider needs a key. Without one the calls would
  // stop at KEYCHAIN_ERROR and never reach the address guards.
  for (const char* id : {"o", "e", "g", "i"}) secrets_->keys[id] = "key";

  ASSERT_TRUE(call(test::openai_provider("o", "https://api.opencode.test/v1/chat/completions")));
  // The request's session key "session-1" with "lorvex-" in front. The next provider, at a host
  // outside opencode, gets no such header.
  EXPECT_EQ(server_.requests().at(0).header("x-opencode-session"), "lorvex-session-1");
  ASSERT_TRUE(call(test::openai_provider("e", "https://api.example.test/v1/chat/completions")));
  EXPECT_FALSE(server_.requests().at(1).header("x-opencode-session"));

  // Gemini's endpoint counts an unreported cache figure as 0.
  server_.set_handler(sse_reply(
      {test::usage_event({{"prompt_tokens", 10}, {"completion_tokens", 2}}), sse_done()}));
  ASSERT_TRUE(call(test::openai_provider(
      "g", "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions")));
  EXPECT_EQ(record_.usage->cached_tokens, 0u);

  // A name that resolves to a private address never leaves the guards.
  auto blocked = call(test::openai_provider("i", "https://inside.example.test/v1"));
  // The name looks public, but the table maps it to 10.0.0.7. The refusal comes from the resolved
  // address, and the count below stays at the three earlier requests.
  EXPECT_EQ(blocked.error().detail, "PROVIDER_DNS_ADDRESS_BLOCKED");
  EXPECT_FALSE(blocked.error().network_failure);
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST(ProviderMessages, CompactionAndErrorTexts) {
  // Runs of white space become one blank and the ends are trimmed. U+3000 and U+00A0 count as
  // white space too, not just the ASCII characters.
  EXPECT_EQ(compact_provider_message("  a\t\n b\u3000c \u00a0 "), "a b c");
  EXPECT_EQ(compact_provider_message(" \n\t "), "");
  // 299 + 1 + 4 gives 304 characters, of which 300 are kept. The "é" takes two bytes in UTF-8, so
  // the result has 301 bytes: the limit counts characters and does not split one.
  const std::string long_text = std::string(299, 'x') + "é" + "yyyy";
  EXPECT_EQ(compact_provider_message(long_text), std::string(299, 'x') + "é");
  EXPECT_EQ(provider_error_message(502, "not json"), "HTTP 502");
  // A blank message adds nothing, not even the colon. In the next case `error` is a string rather
  // than an object, and its text is not used.
  EXPECT_EQ(provider_error_message(400, R"({"message":"  "})"), "HTTP 400");
  EXPECT_EQ(provider_error_message(400, R"({"error":"text"})"), "HTTP 400");
  // The parts come from two levels: the status inside `error` first, then the message beside it.
  EXPECT_EQ(
      provider_error_message(429, R"({"error":{"status":"RESOURCE_EXHAUSTED"},"message":"quota"})"),
      "HTTP 429: RESOURCE_EXHAUSTED; quota");
  EXPECT_EQ(provider_key(test::openai_provider("id", "https://e.test", "m")),
            "id|https://e.test|m");
  providers::StoredProvider no_endpoint = test::openai_provider("id", "", "m");
  no_endpoint.endpoint.reset();
  // An absent endpoint leaves its place empty but keeps both separators.
  EXPECT_EQ(provider_key(no_endpoint), "id||m");
  EXPECT_EQ(temperature_json(0.3f).dump(), "0.3");
}

// The vault refuses kinds other than the three it knows, so a differently spelt kind cannot be
// stored; the local engine's kind stands for "any other kind".
TEST(LoadChatProvider, OnlyTheTwoChatKinds) {
  lorvex::testing::TempDir dir;
  auto vault = library::test::open_template_vault(dir.path() / "c.vault");
  ASSERT_TRUE(vault);
  // `value()` throws if the read failed, so this checks the inner optional: an empty vault is a
  // success that holds no provider.
  EXPECT_FALSE(load_chat_provider(*vault).value());
  providers::ProviderConfigInput input;
  input.id = "c1";
  input.name = "Chat";
  input.provider_type = "local";
  input.endpoint = "https://api.example.test/v1";
  input.model_name = "m";
  input.is_active = true;
  ASSERT_TRUE(providers::save_provider_config(*vault, input));
  // The row exists and is active, so only its kind can be the reason for none.
  EXPECT_FALSE(load_chat_provider(*vault).value());
  // Saved again under the same id with nothing but the kind changed, which ties the different
  // result to the kind alone.
  input.provider_type = "openai_compatible";
  ASSERT_TRUE(providers::save_provider_config(*vault, input));
  auto loaded = load_chat_provider(*vault);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->id, "c1");
  EXPECT_EQ(stored_provider_of(**loaded).endpoint, "https://api.example.test/v1");
}

}  // namespace
}  // namespace lorvex::chat
