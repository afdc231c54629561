// The agent task commands through the real dispatcher and vault runtime: a task started from
// the composer plans, asks, takes the answer and finishes with a result message while its events
// reach the window; the task views; the state checks and error texts of the control commands; a
// chat request handed over to a task. The model is a fake OpenAI-compatible server on
// 127.0.0.1 that answers a script.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "gui/agent/agent_runtime.h"
#include "gui/chat/agent_handoff.h"
#include "gui/chat/chat_services.h"
#include "gui/chat/scheduler/chat_scheduler.h"
#include "gui/testing/headless_driver.h"
#include "gui/vault_runtime.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/message_writing.h"
#include "infra/config/config_save.h"
#include "infra/providers/provider_store.h"
#include "infra/testing/chat_model_fixture.h"
#include "testing/eventually.h"
#include "testing/http_server.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;
using testing::HeadlessDriver;
using namespace std::chrono_literals;
namespace t = chat::test;

// One scripted reply: its text, or one tool call (name, arguments).
struct Scripted {
  std::string text;
  // When set, the fake server ends the reply with finish reason "tool_calls", otherwise with
  // "stop". A reply holding both sends the text first and the call after it.
  std::optional<std::pair<std::string, std::string>> call;
};

// Each test gets its own driver, vault, provider record and chat session, and a fake model server
// that lives as long as the fixture. The test thread queues replies with script() while the
// server's handler takes them off the queue, so replies_, bodies_ and calls_ are only touched
// under mutex_.
class AgentTaskCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The starters go in before vault_init, because the agent scheduler is read from the runtime
    // as soon as that call returns.
    install_chat_services_starter();
    install_chat_scheduler_starter();
    install_agent_scheduler_starter();
    driver_ = std::make_unique<HeadlessDriver>();
    auto init = driver_->call("vault_init", {{"path", (driver_->home() / "a.vault").string()}});
    ASSERT_TRUE(init.ok) << init.value.dump();
    auto agents = current_agent_scheduler(*driver_->state().runtime);
    ASSERT_TRUE(agents.has_value());
    // Kept as a shared pointer of the fixture's own, so TearDown can still question the scheduler
    // after the driver is gone.
    scheduler_ = *agents;
    providers::ProviderConfigInput input;
    input.id = "33333333-3333-4333-8333-333333333333";
    input.name = "Fake";
    input.provider_type = "openai_compatible";
    input.endpoint = server_.url("/v1/chat/completions");
    input.model_name = "fake-model";
    input.is_active = true;
    ASSERT_TRUE(providers::save_provider_config(*vault(), input).has_value());
    // A window that holds the agent's prompt and the whole tool list.
    auto config = load_config_for_command(true);
    ASSERT_TRUE(config.has_value());
    config->chat.context_tokens = 65536;
    ASSERT_TRUE(config::save_global_config(*config).has_value());
    // The changed config is handed over directly, so the chat services take up the new context
    // size without the vault being opened again.
    rebuild_chat_services(service_handles(driver_->state()), *config);
    chat_store::ChatSessionScope scope;
    scope.grounded_only = false;
    auto session = chat_store::create_chat_session(*vault(), scope);
    ASSERT_TRUE(session.has_value());
    session_ = session->id;
  }
  void TearDown() override {
    // The driver goes first, then the wait lets the scheduler come to its end. Only after that are
    // the hooks cleared. They are reached through free functions and outlive the fixture, so
    // leaving them set would carry them into the next test.
    driver_.reset();
    EXPECT_TRUE(lorvex::testing::eventually([&] { return scheduler_->finished(); }, 20s));
    runtime_starters().build_chat_services = nullptr;
    runtime_starters().start_chat_scheduler = nullptr;
    runtime_starters().start_agent_scheduler = nullptr;
    installed_agent_task_maker() = nullptr;
  }
  std::shared_ptr<vault::Vault> vault() { return driver_->state().vault_slot->vault(); }
  // Adds to the end of the queue, so a test can script in stages. Replies must be queued before
  // the command that makes the model run, since a request that finds the queue empty is answered
  // with status 500.
  void script(std::vector<Scripted> replies) {
    std::lock_guard lock(mutex_);
    for (auto& r : replies) replies_.push_back(std::move(r));
  }
  // Returns a copy, so the caller can walk the requests without the lock while the server may
  // still be adding to them.
  std::vector<json> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  json task(const std::string& id) {
    auto got = driver_->call("agent_task_get", {{"taskId", id}});
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns json. After a failure the caller gets the error value.
    EXPECT_TRUE(got.ok) << got.value.dump();
    return got.value;
  }
  // Waits up to 20 seconds. A payload without a taskId reads as an empty string and so does not
  // match a real id.
  bool event_for(std::string_view name, const std::string& id) {
    return driver_
        ->wait_for_event(name, 20s, [&](const json& p) { return p.value("taskId", "") == id; })
        .has_value();
  }

  std::unique_ptr<HeadlessDriver> driver_;
  std::shared_ptr<chat_agent::AgentScheduler> scheduler_;
  std::string session_;
  std::mutex mutex_;
  std::deque<Scripted> replies_;
  std::vector<json> bodies_;
  // Counts the replies served, text replies included, and numbers the tool call ids: the first
  // reply uses "call0", the second "call1". The ids therefore stay distinct across the requests of
  // one test.
  int calls_ = 0;
  // Declared last on purpose of lifetime: members are destroyed in reverse order, so the server
  // goes before the mutex, queue and request list that its handler uses.
  lorvex::testing::HttpServer server_{
      [this](const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
        Scripted reply;
        int n = 0;
        {
          std::lock_guard lock(mutex_);
          // Parsing without exceptions turns a malformed body into a discarded value instead of
          // throwing inside the handler. The body is recorded before the queue is checked, so even
          // an unscripted request shows up in bodies().
          bodies_.push_back(json::parse(r.body, nullptr, false));
          if (replies_.empty()) {
            w.reply(500, "unscripted");
            return;
          }
          reply = replies_.front();
          replies_.pop_front();
          n = calls_++;
        }
        std::vector<std::string> pieces;
        if (!reply.text.empty()) pieces.push_back(t::content_event(reply.text));
        if (reply.call) {
          pieces.push_back(t::tool_call_event(0, "call" + std::to_string(n), reply.call->first,
                                              reply.call->second));
        }
        pieces.push_back(t::finish_event(reply.call ? "tool_calls" : "stop"));
        pieces.push_back(t::sse_done());
        t::sse_reply(pieces)(r, w);
      }};
};

TEST_F(AgentTaskCommands, AStartedTaskAsksTakesTheAnswerAndFinishes) {
  // The model is asked once per step and each request takes one reply: the first creates a plan
  // with two items, the second asks the user and thereby suspends the task.
  script({{"", std::make_pair("plan_create",
                              R"({"phases":[{"name":"Work","items":["look","answer"]}]})")},
          {"", std::make_pair("ask_user",
                              R"({"question":"Short or long?","options":["short","long"]})")}});
  auto started = driver_->call("agent_task_start", {{"sessionId", session_},
                                                    {"goal", "  Summarise the notes  "},
                                                    {"attachmentIds", json::array()},
                                                    {"documentIds", json::array()},
                                                    {"maxSteps", 12}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string id = started.value["id"];
  // The goal was sent with two spaces on either side; it is stored trimmed, and the title is taken
  // from the trimmed text.
  EXPECT_EQ(started.value["goal"], "Summarise the notes");
  EXPECT_EQ(started.value["title"], "Summarise the notes");
  EXPECT_EQ(started.value["maxSteps"], 12);
  EXPECT_EQ(started.value["solutions"], json::array());
  EXPECT_EQ(started.value["plan"], json({{"phases", json::array()}}));

  ASSERT_TRUE(event_for("lorvex://agent-ask", id));
  ASSERT_TRUE(event_for("lorvex://agent-plan", id));
  json asked = task(id);
  EXPECT_EQ(asked["status"], "suspended");
  EXPECT_EQ(asked["suspendReason"], "ask");
  EXPECT_EQ(asked["overallStatus"], "suspended");
  EXPECT_EQ(asked["ask"]["options"], json::array({"short", "long"}));
  // Neither of the two plan items has been worked on yet, so progress is still 0.
  EXPECT_EQ(asked["progress"], 0);
  ASSERT_EQ(asked["steps"].size(), 2u);
  EXPECT_EQ(asked["steps"][0]["tool"], "plan_create");
  EXPECT_EQ(asked["steps"][0]["status"], "succeeded");
  EXPECT_EQ(asked["deck"], json());

  // Only an offered option is an answer; pausing a waiting task is refused.
  EXPECT_TRUE(driver_->call("agent_task_reply_ask", {{"taskId", id}, {"selectedOption", "long "}})
                  .rejected_with("INVALID_INPUT"));
  EXPECT_TRUE(driver_->call("agent_task_pause", {{"taskId", id}})
                  .rejected_with("AGENT_INVALID_TRANSITION"));
  // Resume is refused too: a task suspended by a question goes on through agent_task_reply_ask.
  EXPECT_TRUE(driver_->call("agent_task_resume", {{"taskId", id}})
                  .rejected_with("AGENT_INVALID_TRANSITION"));
  // Queued before the answer is sent, because the answer sets the model going again and both
  // earlier replies are used up.
  script({{"Here is the long summary.", std::nullopt}});
  auto replied = driver_->call("agent_task_reply_ask",
                               {{"taskId", id}, {"selectedOption", "long"}, {"note", "  "}});
  ASSERT_TRUE(replied.ok) << replied.value.dump();
  ASSERT_TRUE(event_for("lorvex://agent-done", id));
  const auto done = driver_->events_named("lorvex://agent-done").back().payload;
  EXPECT_EQ(done["finalAnswer"], "Here is the long summary.");
  ASSERT_TRUE(done["resultMessageId"].is_string());
  // The answer went to the model as the asking call's result.
  bool answered = false;
  // The last recorded request is the one made after the answer. The tool content is compared as
  // text, so member order counts, and the blank note has to arrive as null.
  const json messages = bodies().back()["messages"];
  for (const auto& m : messages) {
    if (m["role"] == "tool" && m["content"] == R"({"note":null,"selected_option":"long"})") {
      answered = true;
    }
  }
  EXPECT_TRUE(answered);

  auto list = driver_->call("agent_task_list", {{"sessionId", session_}});
  ASSERT_TRUE(list.ok);
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["status"], "completed");
  // No scripted reply touches the plan items, so the rise from 0 to 100 comes with the completion
  // of the task itself.
  EXPECT_EQ(list.value[0]["progress"], 100);
  EXPECT_EQ(list.value[0]["resultMessageId"], done["resultMessageId"]);
  EXPECT_EQ(driver_->call("agent_task_list", {{"status", "failed"}}).value, json::array());
  EXPECT_TRUE(
      driver_->call("agent_task_list", {{"status", "Completed"}}).rejected_with("INVALID_INPUT"));
  // A finished task cannot be cancelled.
  auto cancel = driver_->call("agent_task_cancel", {{"taskId", id}});
  ASSERT_TRUE(cancel.rejected_with("AGENT_INVALID_TRANSITION"));
  EXPECT_EQ(cancel.value["message_key"], "backend.error.agent_invalid_transition");
}

TEST_F(AgentTaskCommands, StartAndControlRefusals) {
  auto start = [&](json goal, json max_steps) {
    json args = {{"sessionId", session_},
                 {"goal", std::move(goal)},
                 {"attachmentIds", json::array()},
                 {"documentIds", json::array()}};
    // A null step count leaves maxSteps out of the arguments altogether, which tests the command
    // without that optional value.
    if (!max_steps.is_null()) args["maxSteps"] = std::move(max_steps);
    return driver_->call("agent_task_start", args);
  };
  EXPECT_TRUE(start(" ", nullptr).rejected_with("INVALID_INPUT"));
  EXPECT_TRUE(start("goal", 101).rejected_with("INVALID_INPUT"));
  EXPECT_TRUE(driver_
                  ->call("agent_task_start", {{"sessionId", "nope"},
                                              {"goal", "x"},
                                              {"attachmentIds", json::array()},
                                              {"documentIds", json::array()}})
                  .rejected_with("CHAT_SESSION_NOT_FOUND"));
  // Runs after the three refused starts and shows that none of them left a task behind.
  EXPECT_EQ(driver_->call("agent_task_list").value, json::array());
  auto missing = driver_->call("agent_task_cancel", {{"taskId", "nope"}});
  ASSERT_TRUE(missing.rejected_with("AGENT_TASK_NOT_FOUND"));
  EXPECT_EQ(missing.value["message_key"], "backend.error.agent_task_not_found");
}

TEST_F(AgentTaskCommands, AChatRequestIsHandedOverToANewTask) {
  auto message = chat_store::append_chat_message(
      *vault(), session_, chat::ChatRole::user, chat_store::ChatMessageStatus::complete,
      "Build a long report", {}, {}, {}, {}, std::nullopt);
  ASSERT_TRUE(message);
  auto maker = installed_agent_task_maker();
  ASSERT_TRUE(maker);
  // Scripted before the launch, since the new task may call the model at once.
  script({{"The report.", std::nullopt}});
  auto id = launch_agent_task(driver_->state().runtime, *maker, session_, *message);
  ASSERT_TRUE(id) << id.error().code;
  // The streamed lambda runs only when the assertion fails. It then lists the events seen, each
  // payload cut to 300 characters, followed by the task view.
  ASSERT_TRUE(event_for("lorvex://agent-done", *id)) << [&] {
    std::string names;
    for (const auto& e : driver_->events())
      names += e.name + " " + e.payload.dump().substr(0, 300) + "\n";
    return names + task(*id).dump();
  }();
  json done = task(*id);
  EXPECT_EQ(done["userMessageId"], *message);
  EXPECT_EQ(done["maxSteps"], 0);
  EXPECT_EQ(done["goal"], "Build a long report");
  // The request message is the goal of the task, not part of its background.
  const json first = bodies().front()["messages"];
  // Index 1 directly follows the opening message. Had the request also been passed on as
  // background, an extra message would stand in the way here.
  EXPECT_EQ(first[1]["content"], "Build a long report");
}

}  // namespace
}  // namespace lorvex::gui
