// Chat turns end to end through the desktop back end: the headless driver opens a vault (the
// runtime builds the chat services bundle and starts the chat scheduler), the chat commands queue
// turns, and the workers run them against a fake OpenAI-compatible server on 127.0.0.1 whose
// replies the test holds and releases per question.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "gui/chat/chat_services.h"
#include "gui/chat/scheduler/chat_scheduler.h"
#include "gui/chat/scheduler/desktop_chat_sink.h"
#include "gui/testing/headless_driver.h"
#include "gui/vault_runtime.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/message_reads.h"
#include "infra/chat/store/message_writing.h"
#include "infra/i18n/message_keys.h"
#include "infra/providers/provider_store.h"
#include "infra/testing/chat_model_fixture.h"
#include "infra/testing/llama_fixture.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;
using testing::CallResult;
using testing::HeadlessDriver;
using testing::RecordedEvent;
using namespace std::chrono_literals;

// Replies by the question's first word: "hold-…" streams a reasoning and a first answer piece,
// then waits for its release; "wait-…" sends nothing until released; "fail-<status>" answers
// with that status; "drop-…" breaks the stream; anything else is answered at once.
class FakeChatServer {
 public:
  FakeChatServer()
      : server_([this](const lorvex::testing::RecordedRequest& r,
                       lorvex::testing::HttpResponseWriter& w) { handle(r, w); }) {}

  std::string url() const { return server_.url("/v1/chat/completions"); }
  void release(const std::string& key) {
    std::lock_guard lock(mutex_);
    released_.insert(key);
  }
  std::size_t requests_for(const std::string& key) {
    std::lock_guard lock(mutex_);
    return seen_.count(key);
  }

 private:
  static std::string question_key(const lorvex::testing::RecordedRequest& r) {
    auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages")) return {};
    const auto& content = body["messages"].back()["content"];
    const std::string text = content.is_string() ? content.get<std::string>() : content.dump();
    return text.substr(0, text.find_first_of(" \n"));
  }
  bool released(const std::string& key) {
    std::lock_guard lock(mutex_);
    return released_.contains(key);
  }
  void wait_release(const std::string& key, lorvex::testing::HttpResponseWriter& w) {
    while (!released(key)) {
      if (!w.pause(10ms)) return;
    }
  }
  void handle(const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
    const std::string key = question_key(r);
    {
      std::lock_guard lock(mutex_);
      seen_.insert(key);
    }
    namespace t = chat::test;
    if (key.starts_with("fail-")) {
      w.reply(std::stoi(key.substr(5)), R"({"error":{"message":"refused by the fake"}})",
              {{"Content-Type", "application/json"}});
      return;
    }
    if (key.starts_with("wait-")) wait_release(key, w);
    w.send_head(200, {{"Content-Type", "text/event-stream"}}, std::nullopt, true);
    if (key.starts_with("drop-")) {
      w.write(t::content_event("half an "));
      w.close_connection();
      return;
    }
    if (key.starts_with("hold-")) {
      w.write(t::reasoning_event("thinking "));
      w.write(t::content_event("first "));
      wait_release(key, w);
    }
    w.write(t::content_event("answer to "));
    w.write(t::content_event(key));
    w.write(t::sse_done());
    w.finish();
  }

  std::mutex mutex_;
  std::multiset<std::string> seen_;
  std::set<std::string> released_;
  lorvex::testing::HttpServer server_;
};

class ChatJobsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    install_chat_services_starter();
    install_chat_scheduler_starter();
    driver_ = std::make_unique<HeadlessDriver>();
    vault_path_ = driver_->home() / "chat.vault";
    auto init = driver_->call("vault_init", {{"path", vault_path_.string()}});
    ASSERT_TRUE(init.ok) << init.value.dump();
    remember_scheduler();
  }
  void TearDown() override {
    driver_.reset();
    // Every worker ends after the stop (nothing joins them): wait for that here, so no worker
    // outlives the test's server and starters.
    for (auto& s : schedulers_) {
      for (int i = 0; i < 1000 && !s->finished(); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(s->finished());
    }
    runtime_starters().build_chat_services = nullptr;
    runtime_starters().start_chat_scheduler = nullptr;
  }

  void remember_scheduler() {
    auto s = current_chat_scheduler(*driver_->state().runtime);
    ASSERT_TRUE(s.has_value());
    schedulers_.push_back(*s);
  }
  std::shared_ptr<vault::Vault> vault() { return driver_->state().vault_slot->vault(); }
  void use_remote_provider(const std::string& endpoint) {
    providers::ProviderConfigInput input;
    input.id = "33333333-3333-4333-8333-333333333333";
    input.name = "Fake";
    input.provider_type = "openai_compatible";
    input.endpoint = endpoint;
    input.model_name = "fake-model";
    input.is_active = true;
    ASSERT_TRUE(providers::save_provider_config(*vault(), input).has_value());
  }
  std::string new_session() {
    chat_store::ChatSessionScope scope;
    scope.grounded_only = false;
    auto session = chat_store::create_chat_session(*vault(), scope);
    EXPECT_TRUE(session.has_value());
    return session ? session->id : std::string();
  }
  CallResult send(const std::string& session, const std::string& text) {
    return driver_->call("chat_send", {{"sessionId", session}, {"text", text}});
  }
  std::vector<RecordedEvent> turn_events(const std::string& request_id) {
    std::vector<RecordedEvent> out;
    for (auto& e : driver_->events()) {
      if (e.name.starts_with("lorvex://chat-") && e.payload.value("requestId", "") == request_id) {
        out.push_back(std::move(e));
      }
    }
    return out;
  }
  std::vector<std::string> states(const std::string& request_id) {
    std::vector<std::string> out;
    for (const auto& e : turn_events(request_id)) {
      if (e.name == event_name(AppEvent::ChatState)) out.push_back(e.payload["state"]);
    }
    return out;
  }
  bool wait_state(const std::string& request_id, const std::string& state,
                  std::chrono::milliseconds timeout = 60s) {
    return driver_
        ->wait_for_event(event_name(AppEvent::ChatState), timeout,
                         [&](const json& p) {
                           return p.value("requestId", "") == request_id &&
                                  p.value("state", "") == state;
                         })
        .has_value();
  }
  // The turn's last state event among completed, failed and cancelled.
  std::string wait_end(const std::string& request_id) {
    auto e = driver_->wait_for_event(event_name(AppEvent::ChatState), 60s, [&](const json& p) {
      const std::string s = p.value("state", "");
      return p.value("requestId", "") == request_id &&
             (s == "completed" || s == "failed" || s == "cancelled");
    });
    return e ? e->payload["state"].get<std::string>() : std::string("none");
  }
  // Sends a "hold-…" question and waits until its first answer piece arrived: the turn is then
  // streaming, held by the server until the test releases the key. Its request id, or "" when
  // the send failed or nothing arrived.
  std::string start_held_turn(const std::string& session, const std::string& question) {
    auto sent = send(session, question);
    EXPECT_TRUE(sent.ok) << sent.value.dump();
    if (!sent.ok) return {};
    const std::string request = sent.value["requestId"];
    const bool streaming =
        driver_
            ->wait_for_event(event_name(AppEvent::ChatToken), 30s,
                             [&](const json& p) { return p["requestId"] == request; })
            .has_value();
    EXPECT_TRUE(streaming) << question;
    return streaming ? request : std::string();
  }
  std::string checkpoint_state(const std::string& request_id) {
    auto db = vault()->lock_db();
    auto s =
        db->query_optional_text("SELECT state FROM chat_turn_checkpoint WHERE id = ?1", request_id);
    return s && *s ? **s : std::string("absent");
  }
  std::size_t message_count(const std::string& session) {
    auto all = chat_store::list_session_messages(*vault(), session);
    return all ? all->size() : 0;
  }

  FakeChatServer server_;
  std::unique_ptr<HeadlessDriver> driver_;
  std::filesystem::path vault_path_;
  std::vector<SharedChatScheduler> schedulers_;
};

TEST_F(ChatJobsEndToEnd, SendRunsTheTurnAndEmitsItsEventsInOrder) {
  use_remote_provider(server_.url());
  const std::string session = new_session();
  auto sent = send(session, "  hold-one tell me  ");
  ASSERT_TRUE(sent.ok) << sent.value.dump();
  ASSERT_EQ(sent.value.size(), 2u);
  const std::string request = sent.value["requestId"];
  const std::string user_id = sent.value["userMessageId"];
  EXPECT_EQ(request.size(), 36u);
  // "queued" was announced before the command answered.
  ASSERT_FALSE(states(request).empty());
  EXPECT_EQ(states(request)[0], "queued");
  // The stored question is trimmed.
  auto question = chat_store::load_chat_message(*vault(), user_id);
  ASSERT_TRUE(question.has_value());
  EXPECT_EQ(question->content, "hold-one tell me");

  ASSERT_TRUE(wait_state(request, "running"));
  EXPECT_EQ(checkpoint_state(request), "running");
  // A second send to the busy session is refused and stores nothing.
  const std::size_t before = message_count(session);
  EXPECT_TRUE(send(session, "again").rejected_with("CHAT_SESSION_BUSY"));
  EXPECT_EQ(message_count(session), before);
  server_.release("hold-one");
  ASSERT_EQ(wait_end(request), "completed");

  const auto events = turn_events(request);
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.name);
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(names.front(), event_name(AppEvent::ChatState));
  EXPECT_EQ(names.back(), event_name(AppEvent::ChatState));
  EXPECT_EQ(names[names.size() - 2], event_name(AppEvent::ChatDone));
  EXPECT_EQ(states(request), (std::vector<std::string>{"queued", "running", "completed"}));
  std::string streamed, reasoning;
  std::uint64_t last_seq = 0;
  bool seen_done = false;
  for (const auto& e : events) {
    if (e.name == event_name(AppEvent::ChatDone)) seen_done = true;
    if (e.name != event_name(AppEvent::ChatToken) && e.name != event_name(AppEvent::ChatThinking))
      continue;
    EXPECT_FALSE(seen_done) << "a delta after chat-done";
    EXPECT_EQ(e.payload["seq"].get<std::uint64_t>(), last_seq + 1);
    last_seq = e.payload["seq"];
    EXPECT_EQ(e.payload["sessionId"], session);
    (e.name == event_name(AppEvent::ChatToken) ? streamed : reasoning) += e.payload["text"];
  }
  EXPECT_EQ(reasoning, "thinking ");
  EXPECT_EQ(streamed, "first answer to hold-one");
  const json& done = events[events.size() - 2].payload;
  EXPECT_EQ(done["answer"], "first answer to hold-one");
  EXPECT_EQ(done["status"], "complete");
  EXPECT_EQ(done["replayed"], false);
  auto stored = chat_store::list_session_messages(*vault(), session);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ(done["assistantMessageId"], stored->back().id);
  EXPECT_EQ(checkpoint_state(request), "completed");
  {
    auto db = vault()->lock_db();
    auto doc = db->query_optional_text(
        "SELECT checkpoint_json FROM chat_turn_checkpoint WHERE id = ?1", request);
    ASSERT_TRUE(doc && *doc);
    EXPECT_EQ(**doc, R"({"requestId":")" + request + R"(","sessionId":")" + session +
                         R"(","state":"completed","version":1})");
  }
  // The session is free again.
  auto next = send(session, "plain-two");
  ASSERT_TRUE(next.ok) << next.value.dump();
  EXPECT_EQ(wait_end(next.value["requestId"]), "completed");
}

TEST_F(ChatJobsEndToEnd, ProviderFailuresReachTheWindowAsMappedChatErrors) {
  use_remote_provider(server_.url());
  struct Case {
    std::string question;
    std::string code;
    std::string_view message_key;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"fail-401", "CHAT_PROVIDER_AUTH_FAILED",
       i18n::keys::backend::error::chat_provider_auth_failed_3e4becd3f1, false},
      {"fail-403", "CHAT_PROVIDER_AUTH_FAILED",
       i18n::keys::backend::error::chat_provider_auth_failed_3e4becd3f1, false},
      {"fail-400", "CHAT_PROVIDER_ERROR",
       i18n::keys::backend::error::chat_provider_error_bd2070c760, false},
      {"fail-429", "CHAT_PROVIDER_ERROR",
       i18n::keys::backend::error::chat_provider_error_bd2070c760, true},
      {"fail-503", "CHAT_PROVIDER_ERROR",
       i18n::keys::backend::error::chat_provider_error_bd2070c760, true},
      {"drop-stream", "CHAT_STREAM_FAILED",
       i18n::keys::backend::error::chat_stream_failed_a9fbd9b03b, true},
  };
  for (const auto& c : cases) {
    const std::string session = new_session();
    auto sent = send(session, c.question);
    ASSERT_TRUE(sent.ok) << sent.value.dump();
    const std::string request = sent.value["requestId"];
    EXPECT_EQ(wait_end(request), "failed") << c.question;
    std::vector<json> errors;
    for (const auto& e : turn_events(request)) {
      if (e.name == event_name(AppEvent::ChatError)) errors.push_back(e.payload);
      EXPECT_NE(e.name, event_name(AppEvent::ChatDone)) << c.question;
    }
    ASSERT_EQ(errors.size(), 1u) << c.question;
    EXPECT_EQ(errors[0]["code"], c.code) << c.question;
    EXPECT_EQ(errors[0]["messageKey"], c.message_key) << c.question;
    EXPECT_EQ(errors[0]["retryable"], c.retryable) << c.question;
    EXPECT_TRUE(errors[0]["assistantMessageId"].is_null());
    EXPECT_EQ(checkpoint_state(request), "failed");
  }
  // No provider server at all: the connection is refused.
  std::string dead;
  {
    lorvex::testing::HttpServer gone(lorvex::testing::HttpServer::fixed(200, ""));
    dead = gone.url("/v1/chat/completions");
  }
  use_remote_provider(dead);
  const std::string session = new_session();
  auto sent = send(session, "plain-refused");
  ASSERT_TRUE(sent.ok) << sent.value.dump();
  const std::string request = sent.value["requestId"];
  EXPECT_EQ(wait_end(request), "failed");
  auto events = turn_events(request);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].name, event_name(AppEvent::ChatError));
  EXPECT_EQ(events[events.size() - 2].payload["code"], "CHAT_PROVIDER_ERROR");
  EXPECT_EQ(events[events.size() - 2].payload["retryable"], true);
}

TEST_F(ChatJobsEndToEnd, CancelTakesAQueuedJobOutAndStopsRunningTurns) {
  use_remote_provider(server_.url());
  const std::string s1 = new_session(), s2 = new_session(), s3 = new_session();
  auto a = send(s1, "hold-a first");
  auto b = send(s2, "wait-b second");
  ASSERT_TRUE(a.ok && b.ok);
  const std::string ra = a.value["requestId"], rb = b.value["requestId"];
  // Two sessions run at once; the third waits in the queue.
  ASSERT_TRUE(wait_state(ra, "running"));
  ASSERT_TRUE(wait_state(rb, "running"));
  auto c = send(s3, "plain-c third");
  ASSERT_TRUE(c.ok);
  const std::string rc = c.value["requestId"];
  EXPECT_EQ(states(rc), (std::vector<std::string>{"queued"}));
  EXPECT_TRUE(send(s3, "plain-c again").rejected_with("CHAT_SESSION_BUSY"));

  // Cancelling the queued job ends it at once; it never reaches the model.
  ASSERT_TRUE(driver_->call("chat_cancel", {{"requestId", rc}}).ok);
  EXPECT_EQ(states(rc), (std::vector<std::string>{"queued", "cancelled"}));
  EXPECT_EQ(checkpoint_state(rc), "cancelled");
  auto cancelled_event = turn_events(rc).back().payload;
  EXPECT_EQ(cancelled_event["userMessageId"], c.value["userMessageId"]);

  // Mid-stream: the first answer piece has arrived.
  ASSERT_TRUE(driver_
                  ->wait_for_event(event_name(AppEvent::ChatToken), 30s,
                                   [&](const json& p) { return p["requestId"] == ra; })
                  .has_value());
  ASSERT_TRUE(driver_->call("chat_cancel", {{"requestId", ra}}).ok);
  // Before the first token: the model has not answered at all.
  ASSERT_TRUE(driver_->call("chat_cancel", {{"requestId", rb}}).ok);
  for (const std::string& r : {ra, rb}) {
    const std::string end = wait_end(r);
    EXPECT_EQ(end, "cancelled") << r;
    std::size_t finals = 0;
    for (const auto& e : turn_events(r)) {
      if (e.name == event_name(AppEvent::ChatDone)) {
        ++finals;
        EXPECT_EQ(e.payload["status"], "cancelled");
      }
      if (e.name == event_name(AppEvent::ChatError)) ++finals;
    }
    EXPECT_EQ(finals, 1u) << r;
  }
  for (const auto& e : turn_events(rb)) EXPECT_NE(e.name, event_name(AppEvent::ChatToken));
  // The cancelled turn streamed its first piece only.
  server_.release("hold-a");
  server_.release("wait-b");
  EXPECT_EQ(server_.requests_for("plain-c"), 0u);

  // Cancelling twice, or an id that names no turn, is no error.
  EXPECT_TRUE(driver_->call("chat_cancel", {{"requestId", rc}}).ok);
  EXPECT_TRUE(driver_->call("chat_cancel", {{"requestId", "no-such-turn"}}).ok);
  EXPECT_FALSE(driver_->call("chat_cancel").shell_text().empty());
  // The sessions are free again.
  auto again = send(s3, "plain-c now");
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(wait_end(again.value["requestId"]), "completed");
}

// The server holds the answer after its first piece until the test releases it, so the cancel
// certainly reaches a turn that is still streaming: the turn stops on its flag, and both the
// stored checkpoint and the last announced state say so.
TEST_F(ChatJobsEndToEnd, CancellingARunningTurnRecordsItAsCancelled) {
  use_remote_provider(server_.url());
  const std::string session = new_session();
  const std::string request = start_held_turn(session, "hold-stop question");
  ASSERT_FALSE(request.empty());
  EXPECT_EQ(checkpoint_state(request), "running");
  ASSERT_TRUE(driver_->call("chat_cancel", {{"requestId", request}}).ok);
  ASSERT_EQ(wait_end(request), "cancelled");
  // Only now may the server finish: the turn was still held when the cancel arrived.
  server_.release("hold-stop");
  EXPECT_EQ(states(request), (std::vector<std::string>{"queued", "running", "cancelled"}));
  EXPECT_EQ(checkpoint_state(request), "cancelled");
  std::size_t done = 0;
  for (const auto& e : turn_events(request)) {
    if (e.name != event_name(AppEvent::ChatDone)) continue;
    ++done;
    EXPECT_EQ(e.payload["status"], "cancelled");
  }
  EXPECT_EQ(done, 1u);
  // The partial answer is kept as a cancelled message.
  auto stored = chat_store::list_session_messages(*vault(), session);
  ASSERT_TRUE(stored && stored->size() == 2u);
  EXPECT_EQ(stored->back().content, "first ");
  EXPECT_EQ(stored->back().status, chat_store::ChatMessageStatus::cancelled);
  // The session is free again.
  auto next = send(session, "plain-after cancel");
  ASSERT_TRUE(next.ok) << next.value.dump();
  EXPECT_EQ(wait_end(next.value["requestId"]), "completed");
}

TEST_F(ChatJobsEndToEnd, AJobWaitsWhileItsSessionRunsAndOthersPassIt) {
  use_remote_provider(server_.url());
  const std::string s1 = new_session(), s2 = new_session();
  auto a = send(s1, "hold-pa first");
  ASSERT_TRUE(a.ok);
  const std::string ra = a.value["requestId"];
  // The turn has checked its question and streams.
  ASSERT_TRUE(driver_
                  ->wait_for_event(event_name(AppEvent::ChatToken), 30s,
                                   [&](const json& p) { return p["requestId"] == ra; })
                  .has_value());
  // A second job of the same session (as an agent task's deliveries queue them) waits in the
  // queue; a later job of another session passes it.
  auto qb = chat_store::append_chat_message(*vault(), s1, chat::ChatRole::user,
                                            chat_store::ChatMessageStatus::complete,
                                            "plain-pb second", {}, {}, {}, {}, std::nullopt);
  ASSERT_TRUE(qb.has_value());
  ASSERT_TRUE(build_chat_job(*schedulers_[0], s1, "req-b", *qb, false).has_value());
  auto c = send(s2, "plain-pc other");
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(wait_end(c.value["requestId"]), "completed");
  EXPECT_EQ(states("req-b"), (std::vector<std::string>{"queued"}));
  server_.release("hold-pa");
  ASSERT_EQ(wait_end(ra), "completed");
  // b starts only after a ended; its question is no longer the last message (a's answer
  // followed it), so the turn refuses it with one error.
  EXPECT_EQ(wait_end("req-b"), "failed");
  std::size_t a_completed = 0, b_running = 0, index = 0;
  for (const auto& e : driver_->events()) {
    ++index;
    if (e.name != event_name(AppEvent::ChatState)) continue;
    if (e.payload["requestId"] == ra && e.payload["state"] == "completed") a_completed = index;
    if (e.payload["requestId"] == "req-b" && e.payload["state"] == "running") b_running = index;
  }
  EXPECT_LT(a_completed, b_running);
  std::vector<json> errors;
  for (const auto& e : turn_events("req-b")) {
    if (e.name == event_name(AppEvent::ChatError)) errors.push_back(e.payload);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "INVALID_INPUT");
  EXPECT_EQ(errors[0]["answer"], "");
}

TEST_F(ChatJobsEndToEnd, ClosingTheVaultDuringATurnInterruptsItWithoutHarm) {
  use_remote_provider(server_.url());
  const std::string session = new_session();
  auto sent = send(session, "hold-close question");
  ASSERT_TRUE(sent.ok);
  const std::string request = sent.value["requestId"];
  ASSERT_TRUE(driver_
                  ->wait_for_event(event_name(AppEvent::ChatToken), 30s,
                                   [&](const json& p) { return p["requestId"] == request; })
                  .has_value());
  // A turn cut off by a killed program: its row is still "running".
  {
    auto db = vault()->lock_db();
    ASSERT_TRUE(db->execute("INSERT INTO chat_turn_checkpoint (id, session_id, user_message_id, "
                            "assistant_message_id, task_id, state, checkpoint_json, created_at, "
                            "updated_at) SELECT 'killed-turn', session_id, user_message_id, NULL, "
                            "NULL, 'running', '{}', created_at, updated_at FROM "
                            "chat_turn_checkpoint WHERE id = ?1",
                            request)
                    .has_value());
  }
  auto closed = driver_->call("vault_close");
  ASSERT_TRUE(closed.ok) << closed.value.dump();
  // The running turn was cancelled by the stop and ended; the workers end.
  const std::string end = wait_end(request);
  EXPECT_EQ(end, "cancelled");
  for (auto& s : schedulers_) {
    for (int i = 0; i < 1000 && !s->finished(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(s->finished());
  }
  // Commands find no scheduler now; cancel still answers.
  EXPECT_TRUE(send(session, "plain-x").rejected_with("VAULT_NOT_OPEN"));
  EXPECT_TRUE(driver_->call("chat_cancel", {{"requestId", request}}).ok);
  server_.release("hold-close");

  auto reopened = driver_->call("vault_open", {{"path", vault_path_.string()}});
  ASSERT_TRUE(reopened.ok) << reopened.value.dump();
  remember_scheduler();
  EXPECT_EQ(checkpoint_state("killed-turn"), "interrupted");
  // The end was recorded while the turn still held the vault, or the row was left running and
  // the reopening marked it interrupted.
  const std::string row = checkpoint_state(request);
  EXPECT_TRUE(row == end || row == "interrupted") << row;
  // Opening follows config.toml's default provider, which names none here.
  use_remote_provider(server_.url());
  auto next = send(session, "plain-after reopen");
  ASSERT_TRUE(next.ok) << next.value.dump();
  EXPECT_EQ(wait_end(next.value["requestId"]), "completed");
}

// An agent scheduler stand-in for the runtime's slot: its stop waits (bounded) until the chat
// turn it watches has announced its end as cancelled, and remembers whether it did.
class TurnWatchingAgents final : public WorkerService {
 public:
  TurnWatchingAgents(const HeadlessDriver& driver, std::string request_id)
      : driver_(driver), request_id_(std::move(request_id)) {}
  void request_stop() override {
    saw_cancelled_turn_ = driver_
                              .wait_for_event(event_name(AppEvent::ChatState), 30s,
                                              [&](const json& p) {
                                                return p.value("requestId", "") == request_id_ &&
                                                       p.value("state", "") == "cancelled";
                                              })
                              .has_value();
    stopped_ = true;
  }
  bool finished() const override { return stopped_.load(); }
  bool saw_cancelled_turn() const { return saw_cancelled_turn_.load(); }

 private:
  const HeadlessDriver& driver_;
  std::string request_id_;
  std::atomic<bool> saw_cancelled_turn_{false};
  std::atomic<bool> stopped_{false};
};

// Stopping the runtime cancels the running turns first: the turn has ended cancelled (and
// recorded so while the vault was still open) before the agent scheduler is asked to stop.
TEST_F(ChatJobsEndToEnd, StoppingTheRuntimeCancelsRunningTurnsFirst) {
  use_remote_provider(server_.url());
  const std::string session = new_session();
  const std::string request = start_held_turn(session, "hold-shutdown question");
  ASSERT_FALSE(request.empty());
  RuntimeServices& rt = *driver_->state().runtime;
  auto agents = std::make_shared<TurnWatchingAgents>(*driver_, request);
  {
    std::lock_guard lock(rt.agent_scheduler_mutex);
    rt.agent_scheduler = agents;
  }
  ASSERT_TRUE(driver_->call("vault_close").ok);
  server_.release("hold-shutdown");
  EXPECT_TRUE(agents->saw_cancelled_turn());
  EXPECT_EQ(wait_end(request), "cancelled");
  auto reopened = driver_->call("vault_open", {{"path", vault_path_.string()}});
  ASSERT_TRUE(reopened.ok) << reopened.value.dump();
  remember_scheduler();
  EXPECT_EQ(checkpoint_state(request), "cancelled");
}

// Closing the vault (as quitting the program does) waits for the turns it cancels to record
// their end, so nothing is cut off: a turn that had streamed text keeps it as a stopped answer,
// one that had none ends with its question alone; either way its last state is already
// announced and stored when the close returns, not left "running" for the next start to find.
TEST_F(ChatJobsEndToEnd, ClosingTheVaultKeepsWhatTheStoppedTurnHad) {
  struct Case {
    const char* key;
    const char* question;
    std::size_t messages;  // stored in the session afterwards
    const char* kept;      // the stopped answer's text, when one is stored
  };
  const Case cases[] = {
      {"hold-quit", "hold-quit question", 2, "first "},
      {"wait-quit", "wait-quit question", 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    use_remote_provider(server_.url());
    const std::string session = new_session();
    auto sent = send(session, c.question);
    ASSERT_TRUE(sent.ok) << sent.value.dump();
    const std::string request = sent.value["requestId"];
    // The model has the request (and, for "hold-", the first piece is on its way or shown).
    ASSERT_TRUE(wait_state(request, "running"));
    if (c.kept != nullptr) {
      ASSERT_TRUE(driver_
                      ->wait_for_event(event_name(AppEvent::ChatToken), 30s,
                                       [&](const json& p) { return p["requestId"] == request; })
                      .has_value());
    }
    ASSERT_TRUE(driver_->call("vault_close").ok);
    // No waiting here: the close itself waited for the turn's end.
    const auto announced = states(request);
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced.back(), "cancelled");
    server_.release(c.key);

    auto reopened = driver_->call("vault_open", {{"path", vault_path_.string()}});
    ASSERT_TRUE(reopened.ok) << reopened.value.dump();
    remember_scheduler();
    EXPECT_EQ(checkpoint_state(request), "cancelled");
    auto stored = chat_store::list_session_messages(*vault(), session);
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), c.messages);
    if (c.kept != nullptr) {
      EXPECT_EQ(stored->back().content, c.kept);
      EXPECT_EQ(stored->back().status, chat_store::ChatMessageStatus::cancelled);
    }
  }
}

TEST_F(ChatJobsEndToEnd, RetryAndRegenerateAnswerTheLatestQuestionAgain) {
  use_remote_provider(server_.url());
  const std::string session = new_session();
  auto sent = send(session, "plain-q question");
  ASSERT_TRUE(sent.ok);
  ASSERT_EQ(wait_end(sent.value["requestId"]), "completed");
  auto stored = chat_store::list_session_messages(*vault(), session);
  ASSERT_TRUE(stored && stored->size() == 2u);
  const std::string question = (*stored)[0].id, answer = (*stored)[1].id;

  // A question that already has an answer cannot be retried; an answer is no question.
  auto retried = driver_->call("chat_retry", {{"sessionId", session}, {"userMessageId", question}});
  EXPECT_TRUE(retried.rejected_with("INVALID_INPUT"));
  EXPECT_EQ(retried.value["message_key"],
            i18n::keys::backend::error::chat_retry_invalid_22fb812b27);
  EXPECT_TRUE(driver_->call("chat_retry", {{"sessionId", session}, {"userMessageId", answer}})
                  .rejected_with("INVALID_INPUT"));
  // A message of another session reads as invalid, not missing; an unknown id as missing.
  const std::string other = new_session();
  auto foreign = driver_->call("chat_retry", {{"sessionId", other}, {"userMessageId", question}});
  EXPECT_EQ(foreign.value["message_key"],
            i18n::keys::backend::error::chat_retry_invalid_22fb812b27);
  auto missing = driver_->call("chat_retry", {{"sessionId", session}, {"userMessageId", "nope"}});
  EXPECT_EQ(missing.value["message_key"],
            i18n::keys::backend::error::chat_message_not_found_301569ad26);
  // Regenerating anything but the latest answer is refused.
  for (const std::string& id : {question, std::string("nope")}) {
    auto r = driver_->call("chat_regenerate", {{"sessionId", session}, {"assistantMessageId", id}});
    EXPECT_EQ(r.value["message_key"],
              i18n::keys::backend::error::chat_regenerate_invalid_9c41e07d52)
        << id;
  }

  // Regenerate replaces the answer.
  auto regen =
      driver_->call("chat_regenerate", {{"sessionId", session}, {"assistantMessageId", answer}});
  ASSERT_TRUE(regen.ok) << regen.value.dump();
  EXPECT_EQ(regen.value["userMessageId"], question);
  const std::string regen_request = regen.value["requestId"];
  ASSERT_EQ(wait_end(regen_request), "completed");
  EXPECT_EQ(turn_events(regen_request).front().payload["assistantMessageId"], answer);
  stored = chat_store::list_session_messages(*vault(), session);
  ASSERT_TRUE(stored && stored->size() == 2u);
  EXPECT_EQ((*stored)[0].id, question);
  EXPECT_NE((*stored)[1].id, answer);
  EXPECT_EQ(server_.requests_for("plain-q"), 2u);

  // A question left without an answer is retried.
  auto lone = chat_store::append_chat_message(*vault(), session, chat::ChatRole::user,
                                              chat_store::ChatMessageStatus::complete,
                                              "plain-r unanswered", {}, {}, {}, {}, std::nullopt);
  ASSERT_TRUE(lone.has_value());
  auto retry = driver_->call(
      "chat_retry", {{"sessionId", session}, {"userMessageId", *lone}, {"skipRouting", nullptr}});
  ASSERT_TRUE(retry.ok) << retry.value.dump();
  ASSERT_EQ(retry.value.size(), 1u);
  ASSERT_EQ(wait_end(retry.value["requestId"]), "completed");
  EXPECT_EQ(message_count(session), 4u);
}

TEST_F(ChatJobsEndToEnd, SendChecksItsInputAndTheLocalModelFirst) {
  const std::string session = new_session();
  // Without a remote provider the local model must be ready; nothing is stored or reserved.
  auto local = send(session, "hello");
  EXPECT_TRUE(local.rejected_with("CHAT_LOCAL_MODEL_NOT_READY")) << local.value.dump();
  EXPECT_EQ(message_count(session), 0u);
  EXPECT_TRUE(
      driver_->call("chat_regenerate", {{"sessionId", session}, {"assistantMessageId", "x"}})
          .rejected_with("CHAT_LOCAL_MODEL_NOT_READY"));
  use_remote_provider(server_.url());
  EXPECT_TRUE(send(session, "   ").rejected_with("INVALID_INPUT"));
  EXPECT_TRUE(send("no-such-session", "hello").rejected_with("CHAT_SESSION_NOT_FOUND"));
  auto docs = driver_->call(
      "chat_send",
      {{"sessionId", session}, {"text", "x"}, {"documentIds", {"a", " a ", "b", "", "c", "d"}}});
  EXPECT_TRUE(docs.rejected_with("CHAT_DOCUMENT_LIMIT"));
  // Images: more than the configured four per message, then ids that name no staged image.
  auto many = driver_->call(
      "chat_send",
      {{"sessionId", session}, {"text", "x"}, {"attachmentIds", {"1", "2", "3", "4", "5"}}});
  EXPECT_TRUE(many.rejected_with("CHAT_IMAGE_LIMIT"));
  auto unstaged = driver_->call(
      "chat_send", {{"sessionId", session}, {"text", " "}, {"attachmentIds", {"img-1"}}});
  EXPECT_TRUE(unstaged.rejected_with("INVALID_INPUT"));
  EXPECT_EQ(message_count(session), 0u);
  auto ok = send(session, "plain-ok fine");
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  EXPECT_EQ(wait_end(ok.value["requestId"]), "completed");
}

// Without a remote provider the local llama.cpp engine answers, here with a tiny random-weight
// GGUF model installed as the catalogue's local chat model.
TEST_F(ChatJobsEndToEnd, TheLocalEngineAnswersWhenNoRemoteProviderIsActive) {
#ifdef LORVEX_TSAN
  // ggml's worker pool synchronises through its own spin barriers in uninstrumented code, which
  // ThreadSanitizer reports as races in the matrix kernels.
  GTEST_SKIP() << "llama.cpp's thread pool is opaque to ThreadSanitizer";
#endif
  const char* lib = std::getenv("LORVEX_LLAMA_LIB_DIR");
  if (lib == nullptr || !std::filesystem::is_directory(lib)) GTEST_SKIP() << "no llama.cpp";
  const auto gguf = driver_->home() / "tiny.gguf";
  if (!llama::test::build_tiny_model(gguf)) GTEST_SKIP() << "gguf-py or numpy is missing";
  lorvex::testing::ScopedEnvs pack_env;
  ASSERT_NE(llama::test::install_chat_pack(driver_->home() / "pack",
                                           lorvex::testing::read_file(gguf), pack_env),
            nullptr);
  {
    std::ofstream config(driver_->home() / "config.toml");
    config << "[performance]\nchat_engine = \"llama\"\nchat_threads = 2\n\n[chat]\n"
              "max_output_tokens = 16\nmax_output_tokens_auto = false\n";
  }
  // The bundle is built from the configuration when the vault opens.
  ASSERT_TRUE(driver_->call("vault_close").ok);
  auto reopened = driver_->call("vault_open", {{"path", vault_path_.string()}});
  ASSERT_TRUE(reopened.ok) << reopened.value.dump();
  remember_scheduler();
  const std::string session = new_session();
  auto sent = send(session, "plain-local hello there");
  ASSERT_TRUE(sent.ok) << sent.value.dump();
  const std::string request = sent.value["requestId"];
  ASSERT_EQ(wait_end(request), "completed");
  EXPECT_EQ(server_.requests_for("plain-local"), 0u);
  auto events = turn_events(request);
  ASSERT_GE(events.size(), 2u);
  const json& done = events[events.size() - 2].payload;
  ASSERT_EQ(events[events.size() - 2].name, event_name(AppEvent::ChatDone)) << done.dump();
  auto stored = chat_store::list_session_messages(*vault(), session);
  ASSERT_TRUE(stored && stored->size() == 2u);
  EXPECT_EQ(done["assistantMessageId"], stored->back().id);
  EXPECT_EQ(done["answer"], stored->back().content);
  ASSERT_TRUE(stored->back().usage.has_value());
  EXPECT_GT(stored->back().usage->prompt_tokens, 0u);
}

}  // namespace
}  // namespace lorvex::gui

namespace lorvex::gui {
namespace {

// The chat scheduler as the session commands reach it: deleting a session stops its turn,
// compaction takes the scheduler's reservation, and a stored turn is put back on the queue.

TEST_F(ChatJobsEndToEnd, DeletingASessionStopsItsRunningTurnBeforeItsRowsGo) {
  use_remote_provider(server_.url());
  const std::string doomed = new_session(), other = new_session();
  auto sent = send(doomed, "hold-doomed question");
  ASSERT_TRUE(sent.ok) << sent.value.dump();
  const std::string request = sent.value["requestId"];
  ASSERT_TRUE(driver_
                  ->wait_for_event(event_name(AppEvent::ChatToken), 30s,
                                   [&](const json& p) { return p["requestId"] == request; })
                  .has_value());

  auto deleted = driver_->call("chat_session_delete", {{"sessionId", doomed}});
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  // The turn had ended before the deletion answered: it was stopped (its partial answer stored
  // as cancelled, then deleted with the session), not left to write later.
  const std::string end = wait_end(request);
  EXPECT_EQ(end, "cancelled");
  for (const auto& e : turn_events(request)) {
    if (e.name == event_name(AppEvent::ChatDone)) {
      EXPECT_EQ(e.payload["status"], "cancelled");
    }
  }
  server_.release("hold-doomed");
  {
    auto db = vault()->lock_db();
    for (const char* sql : {"SELECT count(*) FROM chat_session WHERE id = ?1",
                            "SELECT count(*) FROM chat_message WHERE session_id = ?1",
                            "SELECT count(*) FROM chat_turn_checkpoint WHERE session_id = ?1"}) {
      EXPECT_EQ(db->query_int64(sql, doomed).value_or(-1), 0) << sql;
    }
    EXPECT_EQ(db->query_int64("SELECT count(*) FROM pragma_foreign_key_check").value_or(-1), 0);
  }
  // The scheduler carries on: the freed slot runs another session's turn.
  auto next = send(other, "plain-after delete");
  ASSERT_TRUE(next.ok) << next.value.dump();
  EXPECT_EQ(wait_end(next.value["requestId"]), "completed");
  EXPECT_TRUE(send(doomed, "plain-gone").rejected_with("CHAT_SESSION_NOT_FOUND"));
}

TEST_F(ChatJobsEndToEnd, CompactionTakesTheSchedulersReservationOfTheSession) {
  use_remote_provider(server_.url());
  const std::string session = new_session();
  auto held = send(session, "hold-compact first");
  ASSERT_TRUE(held.ok) << held.value.dump();
  ASSERT_TRUE(wait_state(held.value["requestId"], "running"));
  // A running turn holds the session: compaction waits for nothing and refuses.
  EXPECT_TRUE(driver_->call("chat_compact_session", {{"sessionId", session}})
                  .rejected_with("CHAT_SESSION_BUSY"));
  server_.release("hold-compact");
  ASSERT_EQ(wait_end(held.value["requestId"]), "completed");
  for (const char* text : {"plain-second question", "plain-third question"}) {
    auto r = send(session, text);
    ASSERT_TRUE(r.ok) << r.value.dump();
    ASSERT_EQ(wait_end(r.value["requestId"]), "completed") << text;
  }

  // Six messages: the two pairs before the last question are folded into the summary.
  auto compacted = driver_->call("chat_compact_session", {{"sessionId", session}});
  ASSERT_TRUE(compacted.ok) << compacted.value.dump();
  EXPECT_EQ(compacted.value, json({{"compacted", true}, {"coveredOrdinal", 3}}));
  {
    auto db = vault()->lock_db();
    EXPECT_EQ(db->query_int64("SELECT covered_ordinal FROM chat_session_summary WHERE "
                              "session_id = ?1",
                              session)
                  .value_or(-1),
              3);
  }
  // The reservation was given back: the session takes a new turn.
  auto after = send(session, "plain-after compaction");
  ASSERT_TRUE(after.ok) << after.value.dump();
  EXPECT_EQ(wait_end(after.value["requestId"]), "completed");
}

TEST_F(ChatJobsEndToEnd, AnInterruptedTurnIsResumedOnTheScheduler) {
  use_remote_provider(server_.url());
  const std::string session = new_session();
  auto sent = send(session, "plain-resume question");
  ASSERT_TRUE(sent.ok) << sent.value.dump();
  const std::string request = sent.value["requestId"];
  ASSERT_EQ(wait_end(request), "completed");
  // The program was killed while the turn ran: its row was left "running".
  {
    auto db = vault()->lock_db();
    ASSERT_TRUE(
        db->execute("UPDATE chat_turn_checkpoint SET state = 'running' WHERE id = ?1", request)
            .has_value());
  }
  ASSERT_TRUE(driver_->call("vault_close").ok);
  auto reopened = driver_->call("vault_open", {{"path", vault_path_.string()}});
  ASSERT_TRUE(reopened.ok) << reopened.value.dump();
  remember_scheduler();
  ASSERT_EQ(checkpoint_state(request), "interrupted");
  // Opening follows config.toml's default provider, which names none here.
  use_remote_provider(server_.url());
  driver_->clear_events();

  auto resumed = driver_->call(
      "chat_turn_resume", {{"input", {{"requestId", request}, {"choice", {{"kind", "free"}}}}}});
  ASSERT_TRUE(resumed.ok) << resumed.value.dump();
  EXPECT_TRUE(resumed.value.is_null());
  // An answer turn names no deliverable: the resume job completes without running a step.
  ASSERT_EQ(wait_end(request), "completed");
  EXPECT_EQ(states(request), (std::vector<std::string>{"queued", "running", "completed"}));
  EXPECT_EQ(checkpoint_state(request), "completed");
  EXPECT_EQ(message_count(session), 2u);
  EXPECT_TRUE(driver_->call("chat_turn_resume", {{"input", {{"requestId", "no-such-turn"}}}})
                  .rejected_with("CHECKPOINT_NOT_FOUND"));
  // The session is free afterwards.
  auto next = send(session, "plain-next");
  ASSERT_TRUE(next.ok) << next.value.dump();
  EXPECT_EQ(wait_end(next.value["requestId"]), "completed");
}

}  // namespace
}  // namespace lorvex::gui
