// Agent tasks run end to end by the scheduler's worker threads against a scripted model on a
// loopback OpenAI-compatible server and a real vault: plan, a chat tool with an artifact, a
// question, the answer, the result message; pause and resume; cancel; a shutdown in the middle
// of a run and the resume after it; the repeated-call guard; the limits' forced answer; the
// conversation fitted to the window by a digest or an elision.
//
// The chat tools are a scripted toolbox (the run's interface to the chat tool runner): the test
// is about the run, its storage and its events, not about the tools themselves.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/rag/budget.h"
#include "infra/agent/agent_tasks.h"
#include "infra/chat/agent/agent_opening.h"
#include "infra/chat/agent/agent_scheduler.h"
#include "infra/chat/agent/meta_tools.h"
#include "infra/chat/model/model_call_services.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/providers/provider_store.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/chat_model_fixture.h"
#include "infra/testing/vault_template_fixture.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace lorvex::chat_agent {
namespace {

using agent::AgentTaskStatus;
using agent::SuspendReason;
using nlohmann::json;
using namespace std::chrono_literals;

// One scripted model reply: text and tool calls (name, arguments).
struct Reply {
  std::string text;
  std::vector<std::pair<std::string, std::string>> calls = {};
  bool cut = false;  // ended at the length limit
};

std::vector<std::string> pieces_of(const Reply& r, int call_base) {
  std::vector<std::string> p;
  if (!r.text.empty()) p.push_back(chat::test::content_event(r.text));
  for (std::size_t i = 0; i < r.calls.size(); ++i) {
    p.push_back(chat::test::tool_call_event(static_cast<int>(i),
                                            "c" + std::to_string(call_base + i), r.calls[i].first,
                                            r.calls[i].second));
  }
  p.push_back(chat::test::usage_event({{"prompt_tokens", 100}, {"completion_tokens", 10}}));
  p.push_back(
      chat::test::finish_event(r.cut ? "length" : (r.calls.empty() ? "stop" : "tool_calls")));
  p.push_back(chat::test::sse_done());
  return p;
}

class RecordingEvents final : public AgentEvents {
 public:
  void status(const agent::AgentTask& task) override {
    add("status:" + std::string(agent::agent_task_status_text(task.status)));
  }
  void plan(std::string_view, const agent::AgentPlan& plan) override {
    add("plan:" + std::to_string(agent::plan_progress_of(plan)));
  }
  void step(std::string_view, const AgentStepEvent& step) override {
    add("step:" + step.tool.value_or("answer") + ":" +
        std::string(agent::agent_step_status_text(step.status)));
  }
  void ask(std::string_view, const agent::AgentAskPayload& ask) override {
    add("ask:" + ask.question);
  }
  void artifact(std::string_view, const agent::AgentArtifact& a) override {
    add("artifact:" + std::to_string(a.char_count));
  }
  void done(const agent::AgentTask& task) override {
    add("done:" + task.final_answer.value_or(""));
  }
  void error(const agent::AgentTask&, std::string_view code) override {
    add("error:" + std::string(code));
  }

  bool wait_for(const std::string& event, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, limit, [&] { return std::find(seen_.begin(), seen_.end(), event) != seen_.end(); });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  void add(std::string e) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(e));
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

// The run's chat tools: every call of "web_fetch" answers the next scripted text.
class ScriptedToolbox final : public AgentToolbox {
 public:
  explicit ScriptedToolbox(std::shared_ptr<std::deque<AgentToolResult>> results)
      : results_(std::move(results)) {}
  json definitions() override {
    return json::array({json{{"type", "function"},
                             {"function",
                              {{"name", "web_fetch"},
                               {"description", "fetch"},
                               {"parameters", {{"type", "object"}}}}}}});
  }
  AgentToolResult run(const chat::ChatToolCall& call, const std::atomic<bool>&) override {
    if (call.name != "web_fetch" || results_->empty()) {
      return AgentToolResult{AgentToolStatus::rejected, "unknown", ""};
    }
    AgentToolResult r = results_->front();
    results_->pop_front();
    ++evidence_.web_results;
    return r;
  }
  EvidenceCounts evidence() const override { return evidence_; }

 private:
  std::shared_ptr<std::deque<AgentToolResult>> results_;
  EvidenceCounts evidence_;
};

class FixedServices final : public AgentRunServices {
 public:
  explicit FixedServices(std::shared_ptr<const AgentServices> s) : services_(std::move(s)) {}
  std::shared_ptr<const AgentServices> current() override { return services_; }

 private:
  std::shared_ptr<const AgentServices> services_;
};

class AgentTaskRun : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = library::test::open_template_vault(dir_ / "agent.vault");
    ASSERT_TRUE(vault_);
    {
      auto db = vault_->lock_db();
      ASSERT_TRUE(db->execute(
          "INSERT INTO chat_session (id, title, created_at, updated_at) VALUES ('s1', 'one', "
          "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')"));
    }
    providers::ProviderConfigInput input;
    input.id = "11111111-1111-4111-8111-111111111111";
    input.name = "Fake";
    input.provider_type = "openai_compatible";
    input.endpoint = server_.url("/v1/chat/completions");
    input.model_name = "fake-model";
    input.is_active = true;
    ASSERT_TRUE(providers::save_provider_config(*vault_, input).has_value());
    auto services = std::make_shared<AgentServices>();
    services->model_call = std::make_shared<chat::ModelCallServices>();
    services->model_call->chat.auto_failover = false;
    services->model_call->secrets = std::make_shared<chat::test::MapSecrets>();
    services->model_call->sleep = [](std::chrono::milliseconds) {};
    services->english = true;
    services->context_window = 200000;
    services->max_output_tokens = 4096;
    services->make_toolbox = [results = tool_results_](const AgentToolboxRequest&) {
      return std::make_unique<ScriptedToolbox>(results);
    };
    services_ = services;
    events_ = std::make_shared<RecordingEvents>();
  }
  void TearDown() override {
    for (auto& s : schedulers_) s->shutdown();
    release_held();
    for (auto& s : schedulers_) {
      EXPECT_TRUE(lorvex::testing::eventually([&] { return s->finished(); }, 20s));
    }
  }

  std::shared_ptr<AgentScheduler> scheduler(bool start = true) {
    auto s = std::make_shared<AgentScheduler>(vault_, events_,
                                              std::make_shared<FixedServices>(services_));
    if (start) EXPECT_TRUE(s->start({}));
    schedulers_.push_back(s);
    return s;
  }

  void script(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    for (auto& r : replies) replies_.push_back(std::move(r));
  }
  // The next request (or the n-th from now) is held until `release_held` (a rendezvous with
  // the test).
  void hold_next(int n = 1) {
    std::lock_guard lock(mutex_);
    hold_at_ = static_cast<int>(bodies_.size()) + n;
  }
  void release_held() {
    {
      std::lock_guard lock(mutex_);
      hold_at_ = 0;
      released_ = true;
    }
    held_cv_.notify_all();
  }
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return held_cv_.wait_for(lock, 20s, [&] { return holding_; });
  }
  std::vector<json> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

  std::string start(std::string goal, std::uint32_t max_steps = 0) {
    StartAgentTask request;
    request.session_id = "s1";
    request.goal = std::move(goal);
    request.max_steps = max_steps;
    auto task = start_agent_task(*schedulers_.back(), request);
    EXPECT_TRUE(task) << (task ? "" : task.error());
    return task ? task->id : std::string();
  }
  agent::AgentTask load(const std::string& id) {
    auto t = agent::load_agent_task(*vault_, id);
    EXPECT_TRUE(t);
    return t ? *t : agent::AgentTask{};
  }
  std::optional<std::string> text(std::string_view sql, std::string_view id) {
    auto db = vault_->lock_db();
    auto r = db->query_optional_text(sql, id);
    return r ? *r : std::nullopt;
  }

  config::ScopedAppHome home_;
  ::lorvex::testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<const AgentServices> services_;
  std::shared_ptr<RecordingEvents> events_;
  std::shared_ptr<std::deque<AgentToolResult>> tool_results_ =
      std::make_shared<std::deque<AgentToolResult>>();
  std::vector<std::shared_ptr<AgentScheduler>> schedulers_;

  std::mutex mutex_;
  std::condition_variable held_cv_;
  int hold_at_ = 0;
  bool holding_ = false;
  bool released_ = false;
  std::deque<Reply> replies_;
  std::vector<json> bodies_;
  int calls_ = 0;
  ::lorvex::testing::HttpServer server_{[this](const ::lorvex::testing::RecordedRequest& r,
                                               ::lorvex::testing::HttpResponseWriter& w) {
    Reply reply;
    int base = 0;
    {
      std::unique_lock lock(mutex_);
      bodies_.push_back(json::parse(r.body, nullptr, false));
      if (static_cast<int>(bodies_.size()) == hold_at_) {
        hold_at_ = 0;
        holding_ = true;
        released_ = false;
        held_cv_.notify_all();
        held_cv_.wait_for(lock, 30s, [&] { return released_; });
        holding_ = false;
      }
      if (replies_.empty()) {
        w.reply(500, "unscripted");
        return;
      }
      reply = replies_.front();
      replies_.pop_front();
      base = calls_;
      calls_ += static_cast<int>(reply.calls.size());
    }
    chat::test::sse_reply(pieces_of(reply, base))(r, w);
  }};
};

const std::string kPlan = R"({"phases":[{"name":"Research","items":["read","write"]}]})";

TEST_F(AgentTaskRun, PlansCallsAToolAsksAndFinishesAfterTheAnswer) {
  tool_results_->push_back(AgentToolResult{AgentToolStatus::ok, std::string(2000, 'w'), "url=x"});
  script({Reply{"I will plan.", {{"plan_create", kPlan}}},
          Reply{"", {{"web_fetch", R"({"url":"http://example.test/"})"}}},
          Reply{"",
                {{"ask_user", R"({"question":" Which format? ","options":["A ","B"]})"},
                 {"web_fetch", "{}"}}}});
  scheduler();
  const std::string id = start("Write a short report\nwith details");
  ASSERT_TRUE(events_->wait_for("ask:Which format?"));

  agent::AgentTask asked = load(id);
  EXPECT_EQ(asked.status, AgentTaskStatus::suspended);
  EXPECT_EQ(asked.suspend_reason, SuspendReason::ask);
  ASSERT_TRUE(asked.ask);
  EXPECT_EQ(asked.ask->options, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(asked.ask->tool_call_id, "c2");
  EXPECT_EQ(asked.title, "Write a short report");
  EXPECT_EQ(asked.current_step, 3u);
  EXPECT_EQ(asked.usage_prompt, 300u);
  ASSERT_EQ(asked.plan.phases.size(), 1u);
  // The long tool result became an artifact; the model saw its note instead.
  auto artifacts = agent::list_agent_artifacts(*vault_, id);
  ASSERT_TRUE(artifacts);
  ASSERT_EQ(artifacts->size(), 1u);
  EXPECT_EQ((*artifacts)[0].char_count, 2000);
  EXPECT_EQ((*artifacts)[0].title, "web_fetch · url=x");
  // The stored conversation: the asking call has no tool message, the call after it was
  // rejected with the question notice.
  auto stored = agent::load_task_messages(*vault_, id);
  ASSERT_TRUE(stored);
  const auto& last = stored->back();
  EXPECT_EQ(last.role, chat::ChatRole::tool);
  EXPECT_EQ(last.tool_call_id, "c3");
  EXPECT_EQ(last.content, AgentTexts(true)[AgentText::skipped_question]);
  EXPECT_EQ((*stored)[stored->size() - 2].tool_calls.size(), 2u);
  const std::string artifact_note = (*stored)[5].content;
  EXPECT_EQ(json::parse(artifact_note)["artifact_id"], (*artifacts)[0].id);
  // Every request began with the meta tools, then the offered chat tools.
  for (const auto& body : bodies()) {
    ASSERT_TRUE(body["tools"].is_array());
    EXPECT_EQ(body["tools"][0]["function"]["name"], "plan_create");
    EXPECT_EQ(body["tools"][3]["function"]["name"], "read_artifact");
    EXPECT_EQ(body["tools"].back()["function"]["name"], "web_fetch");
  }

  // The answer puts the task back in the queue; the next run finishes it.
  script({Reply{"  Final report in Markdown.  "}});
  events_->clear();
  auto replied = schedulers_.back()->reply_task(id, "B");
  ASSERT_TRUE(replied) << replied.error();
  ASSERT_TRUE(events_->wait_for("done:Final report in Markdown."));
  agent::AgentTask done = load(id);
  EXPECT_EQ(done.status, AgentTaskStatus::completed);
  EXPECT_EQ(done.final_answer, "Final report in Markdown.");
  EXPECT_TRUE(done.finished_at);
  for (const auto& item : done.plan.phases[0].items) {
    EXPECT_EQ(item.status, agent::PlanItemStatus::completed);
  }
  ASSERT_TRUE(done.result_message_id);
  EXPECT_EQ(text("SELECT content FROM chat_message WHERE id = ?1", *done.result_message_id),
            "Final report in Markdown.");
  // The resumed run sent the answer as the result of the asking call and the resume notice.
  const json last_request = bodies().back();
  const json& messages = last_request["messages"];
  bool answer_sent = false;
  for (const auto& m : messages) {
    if (m["role"] == "tool" && m["tool_call_id"] == "c2" && m["content"] == "B") answer_sent = true;
  }
  EXPECT_TRUE(answer_sent) << messages.dump();
  EXPECT_EQ(messages.back()["content"], AgentTexts(true)[AgentText::resume_notice]);
  // The status moved queued -> planning -> running; the answer was recorded as a step.
  auto steps = agent::list_task_steps(*vault_, id);
  ASSERT_TRUE(steps);
  EXPECT_EQ(steps->back().thought, "Final report in Markdown.");
  EXPECT_FALSE(steps->back().tool_name);
}

TEST_F(AgentTaskRun, PauseStopsARunAndResumeContinuesIt) {
  script({Reply{"", {{"plan_create", kPlan}}}, Reply{"Done after the pause."}});
  hold_next();
  scheduler();
  const std::string id = start("Investigate");
  ASSERT_TRUE(wait_held());
  ASSERT_TRUE(schedulers_.back()->pause_task(id));
  // A second pause, or a cancel after it, keeps the stronger request.
  auto handle = schedulers_.back()->find_run_handle(id);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->reason(), AgentStopReason::pause);
  release_held();
  ASSERT_TRUE(events_->wait_for("status:suspended"));
  ASSERT_TRUE(
      lorvex::testing::eventually([&] { return !schedulers_.back()->find_run_handle(id); }));
  agent::AgentTask paused = load(id);
  EXPECT_EQ(paused.status, AgentTaskStatus::suspended);
  EXPECT_EQ(paused.suspend_reason, SuspendReason::paused);
  // The model call in flight was abandoned: nothing of that step was stored.
  EXPECT_EQ(paused.current_step, 0u);
  EXPECT_TRUE(paused.plan.phases.empty());
  // A paused task cannot be answered; it resumes.
  EXPECT_EQ(schedulers_.back()->reply_task(id, "x").error(), "AGENT_INVALID_TRANSITION");
  auto resumed = schedulers_.back()->resume_task(id);
  ASSERT_TRUE(resumed) << resumed.error();
  ASSERT_TRUE(events_->wait_for("done:Done after the pause."));
  EXPECT_EQ(load(id).status, AgentTaskStatus::completed);
  EXPECT_EQ(schedulers_.back()->resume_task(id).error(), "AGENT_INVALID_TRANSITION");
}

TEST_F(AgentTaskRun, CancelEndsQueuedAndRunningTasks) {
  // A queued task without workers: cancelled at once and taken out of the queue.
  auto idle = scheduler(/*start=*/false);
  const std::string queued = start("Queued");
  idle->enqueue(queued);
  ASSERT_EQ(idle->queued().size(), 2u);
  ASSERT_TRUE(idle->cancel_task(queued));
  EXPECT_TRUE(idle->queued().empty());
  EXPECT_EQ(load(queued).status, AgentTaskStatus::cancelled);
  EXPECT_EQ(idle->cancel_task(queued).error(), "AGENT_INVALID_TRANSITION");
  EXPECT_EQ(idle->cancel_task("nope").error(), "AGENT_TASK_NOT_FOUND");

  // A running task: the run sees the request and ends cancelled; the pause after it cannot
  // weaken the request.
  script({Reply{"", {{"plan_create", kPlan}}}});
  hold_next();
  scheduler();
  const std::string running = start("Running");
  ASSERT_TRUE(wait_held());
  ASSERT_TRUE(schedulers_.back()->cancel_task(running));
  ASSERT_TRUE(schedulers_.back()->pause_task(running));
  EXPECT_EQ(schedulers_.back()->find_run_handle(running)->reason(), AgentStopReason::cancel);
  release_held();
  ASSERT_TRUE(events_->wait_for("status:cancelled"));
  ASSERT_TRUE(lorvex::testing::eventually([&] { return load(running).finished_at.has_value(); }));
  EXPECT_EQ(load(running).status, AgentTaskStatus::cancelled);
}

TEST_F(AgentTaskRun, AShutdownMidRunLeavesTheTaskInterruptedAndItResumesLater) {
  // The second model call is in flight when the scheduler stops.
  script({Reply{"", {{"plan_create", kPlan}}}});
  hold_next(2);
  auto first = scheduler();
  const std::string id = start("Long task");
  ASSERT_TRUE(wait_held());
  first->shutdown();
  release_held();
  ASSERT_TRUE(lorvex::testing::eventually([&] { return first->finished(); }, 20s));
  agent::AgentTask interrupted = load(id);
  EXPECT_EQ(interrupted.status, AgentTaskStatus::suspended);
  EXPECT_EQ(interrupted.suspend_reason, SuspendReason::interrupted);
  // The next scheduler of the vault resumes it from its stored conversation.
  script({Reply{"Resumed and done."}});
  auto second = scheduler();
  auto resumed = second->resume_task(id);
  ASSERT_TRUE(resumed) << resumed.error();
  ASSERT_TRUE(events_->wait_for("done:Resumed and done."));
  const json messages = bodies().back()["messages"];
  EXPECT_EQ(messages.back()["content"], AgentTexts(true)[AgentText::resume_notice]);
  // The plan made before the shutdown was kept.
  EXPECT_EQ(load(id).plan.phases.size(), 1u);
}

TEST_F(AgentTaskRun, ARunLetGoAfterTheVaultClosedWritesNothing) {
  script({Reply{"", {{"plan_create", kPlan}}}});
  hold_next(2);
  auto first = scheduler();
  const std::string id = start("Slow task");
  ASSERT_TRUE(wait_held());
  const agent::AgentTask before = load(id);
  ASSERT_EQ(before.status, AgentTaskStatus::running);
  // The runtime stopped the scheduler and gave up waiting for it: the run is let go.
  first->shutdown();
  first->release_vault();
  release_held();
  ASSERT_TRUE(lorvex::testing::eventually([&] { return first->finished(); }, 20s));
  const agent::AgentTask after = load(id);
  EXPECT_EQ(after.status, AgentTaskStatus::running);
  EXPECT_EQ(after.updated_at, before.updated_at);
  EXPECT_EQ(after.current_step, before.current_step);
}

TEST_F(AgentTaskRun, TheThirdGuardTripEndsTheRun) {
  for (int i = 0; i < 2; ++i) {
    tool_results_->push_back(AgentToolResult{AgentToolStatus::ok, "page", "u"});
  }
  const auto same = std::make_pair(std::string("web_fetch"), std::string(R"({"url":"x"})"));
  const auto spaced = std::make_pair(std::string("web_fetch"), std::string(R"({ "url" : " x " })"));
  script({Reply{"", {same}}, Reply{"", {spaced}}, Reply{"", {same}}, Reply{"", {same}}});
  scheduler();
  const std::string id = start("Loop forever");
  ASSERT_TRUE(events_->wait_for("error:guard_tripped"));
  agent::AgentTask failed = load(id);
  EXPECT_EQ(failed.status, AgentTaskStatus::failed);
  EXPECT_EQ(failed.error_code, "guard_tripped");
  auto steps = agent::list_task_steps(*vault_, id);
  ASSERT_TRUE(steps);
  ASSERT_EQ(steps->size(), 4u);
  EXPECT_EQ((*steps)[0].status, agent::AgentStepStatus::succeeded);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ((*steps)[i].status, agent::AgentStepStatus::rejected);
    EXPECT_EQ((*steps)[i].result_summary, "guard_identical_call");
  }
  // Only one call ran; the stored conversation ends with the second trip's step.
  EXPECT_EQ(tool_results_->size(), 1u);
  EXPECT_EQ(load(id).current_step, 3u);
}

TEST_F(AgentTaskRun, AStepLimitEndsWithTheForcedAnswer) {
  tool_results_->push_back(AgentToolResult{AgentToolStatus::ok, "one", "a"});
  tool_results_->push_back(AgentToolResult{AgentToolStatus::ok, "two", "b"});
  script({Reply{"", {{"web_fetch", R"({"n":1})"}}}, Reply{"", {{"web_fetch", R"({"n":2})"}}},
          Reply{"Forced conclusion."}});
  scheduler();
  const std::string id = start("Two steps only", 2);
  ASSERT_TRUE(
      events_->wait_for("done:" + std::string(AgentTexts(true)[AgentText::step_limit_prefix]) +
                        "\n\nForced conclusion."));
  // The forced call had no tools and ended with the limit's instruction.
  const json last = bodies().back();
  EXPECT_FALSE(last.contains("tools"));
  EXPECT_EQ(last["messages"].back()["content"],
            AgentTexts(true)[AgentText::step_limit_instruction]);
  EXPECT_EQ(load(id).status, AgentTaskStatus::completed);
}

TEST_F(AgentTaskRun, AnEmptyReplyAndAnEmptyForcedReplyFailTheTask) {
  script({Reply{""}, Reply{"   "}});
  scheduler();
  const std::string id = start("Say nothing");
  ASSERT_TRUE(events_->wait_for("error:empty_answer"));
  EXPECT_EQ(load(id).status, AgentTaskStatus::failed);
}

TEST_F(AgentTaskRun, AModelFailureFailsTheTaskWithItsCode) {
  scheduler();
  const std::string id = start("Nothing scripted");
  ASSERT_TRUE(
      lorvex::testing::eventually([&] { return load(id).status == AgentTaskStatus::failed; }, 20s));
  EXPECT_EQ(load(id).error_code, "CHAT_PROVIDER_ERROR");
}

TEST_F(AgentTaskRun, TheSessionsThinkingEffortReachesEveryModelCall) {
  chat_store::ChatSessionScope scope;
  scope.thinking_effort = config::ThinkingEffort::High;
  ASSERT_TRUE(chat_store::update_chat_session(*vault_, "s1", std::nullopt, scope));
  script({Reply{"", {{"plan_create", kPlan}}}, Reply{"Done."}});
  scheduler();
  const std::string id = start("Think hard");
  ASSERT_TRUE(events_->wait_for("done:Done."));
  // Thinking on raises the output limit to the thinking floor (the setting is 4096).
  for (const auto& body : bodies())
    EXPECT_EQ(body["max_tokens"], 8192) << body.dump().substr(0, 200);
  scope.thinking_effort.reset();
  ASSERT_TRUE(chat_store::update_chat_session(*vault_, "s1", std::nullopt, scope));
  script({Reply{"Plain."}});
  start("Think less");
  ASSERT_TRUE(events_->wait_for("done:Plain."));
  EXPECT_EQ(bodies().back()["max_tokens"], 4096);
}

TEST_F(AgentTaskRun, StartChecksComeBeforeTheVault) {
  scheduler(/*start=*/false);
  StartAgentTask request;
  request.session_id = "s1";
  request.goal = "  \n ";
  EXPECT_EQ(start_agent_task(*schedulers_.back(), request).error(), "INVALID_INPUT");
  request.goal = "ok";
  request.max_steps = 101;
  EXPECT_EQ(start_agent_task(*schedulers_.back(), request).error(), "INVALID_INPUT");
  request.max_steps = 100;
  request.session_id = "missing";
  EXPECT_EQ(start_agent_task(*schedulers_.back(), request).error(), "CHAT_SESSION_NOT_FOUND");
  EXPECT_TRUE(agent::list_agent_tasks(*vault_, std::nullopt, std::nullopt)->empty());
  // The stored user message holds the goal as typed; the task's goal is trimmed.
  request.session_id = "s1";
  request.goal = "  Plan a trip  ";
  auto task = start_agent_task(*schedulers_.back(), request);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->goal, "Plan a trip");
  EXPECT_EQ(task->max_steps, 100u);
  ASSERT_TRUE(task->user_message_id);
  EXPECT_EQ(text("SELECT content FROM chat_message WHERE id = ?1", *task->user_message_id),
            "Plan a trip");
  EXPECT_EQ(schedulers_.back()->queued(), std::vector<std::string>{task->id});
}

namespace {

// The run's window measured against its own estimate: the opening of an empty session with the
// goal below, and the tool list of every model round.
constexpr std::string_view kFitGoal = "Gather the tide notes";

std::uint64_t opening_tokens(const json& first_request) {
  std::uint64_t n = 0;
  for (const auto& m : first_request["messages"]) {
    if (m.contains("content") && m["content"].is_string()) {
      n += rag::estimate_tokens(m["content"].get<std::string>());
    }
  }
  return n;
}

std::uint64_t tool_list_tokens() {
  json tools = meta_tool_definitions();
  tools.push_back(json{
      {"type", "function"},
      {"function",
       {{"name", "web_fetch"}, {"description", "fetch"}, {"parameters", {{"type", "object"}}}}}});
  return rag::estimate_tokens(tools.dump(-1, ' ', false, json::error_handler_t::replace));
}

// A tool result that stays in the conversation (below the artifact threshold).
std::string tide_page(int n) {
  std::string out;
  while (out.size() < 1300)
    out += "The tide at the harbour rises twice a day number " + std::to_string(n) + ". ";
  return out;
}

}  // namespace

// Before each model round the conversation is made to fit the window: older steps condensed by
// the model into a digest of facts; an empty digest drops them behind a marker instead; a window
// with no room beside the reserved answer fails the task before any call.
TEST_F(AgentTaskRun, ContextFittingDigestsOrElidesOlderSteps) {
  const auto add_session = [&](const std::string& id) {
    auto db = vault_->lock_db();
    ASSERT_TRUE(db->execute(
        "INSERT INTO chat_session (id, title, created_at, updated_at) VALUES (?1, 'fit', "
        "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')",
        id));
  };
  const auto start_in = [&](AgentScheduler& s, const std::string& session) {
    StartAgentTask request;
    request.session_id = session;
    request.goal = std::string(kFitGoal);
    auto task = start_agent_task(s, request);
    EXPECT_TRUE(task) << (task ? "" : task.error());
    return task ? task->id : std::string();
  };

  // The opening of an empty session, measured on a probe run with room to spare.
  add_session("probe");
  script({Reply{"Nothing to gather."}});
  auto probe = scheduler();
  (void)start_in(*probe, "probe");
  ASSERT_TRUE(events_->wait_for("done:Nothing to gather."));
  const std::uint64_t base = opening_tokens(bodies().front()) + tool_list_tokens();
  const std::uint64_t page = rag::estimate_tokens(tide_page(1));
  ASSERT_GT(page, 200u);

  // Room for the plan and one page, not for a second one.
  auto fitted = std::make_shared<AgentServices>(*services_);
  fitted->max_output_tokens = 1000;
  fitted->context_window = 1000 + 512 + base + page + page / 2 + 60;
  services_ = fitted;

  struct Case {
    std::string session;
    std::string digest;  // the model's fact list; empty: no digest
    std::string marker;  // what takes the older steps' place
  };
  const AgentTexts texts(true);
  const Case cases[] = {
      {"digest", "Fact: the tide rises twice a day.",
       std::string(texts[AgentText::milestone_header]) + "\nFact: the tide rises twice a day."},
      {"elide", "",
       std::string(texts[AgentText::milestone_header]) + "\n" +
           std::string(texts[AgentText::elided_notice])},
  };
  for (const Case& c : cases) {
    add_session(c.session);
    tool_results_->push_back(AgentToolResult{AgentToolStatus::ok, tide_page(1), "p1"});
    tool_results_->push_back(AgentToolResult{AgentToolStatus::ok, tide_page(2), "p2"});
    script({Reply{"", {{"plan_create", kPlan}}}, Reply{"", {{"web_fetch", R"({"page":1})"}}},
            Reply{"", {{"web_fetch", R"({"page":2})"}}}, Reply{c.digest},
            Reply{"The tide rises twice a day."}});
    const std::size_t before = bodies().size();
    events_->clear();
    auto s = scheduler();
    const std::string id = start_in(*s, c.session);
    ASSERT_TRUE(events_->wait_for("done:The tide rises twice a day.")) << c.session;
    const std::vector<json> sent = bodies();
    ASSERT_EQ(sent.size(), before + 5) << c.session;
    // The digest call: the folded steps' transcript and the instruction, without tools.
    const json& digest = sent[before + 3];
    EXPECT_FALSE(digest.contains("tools")) << c.session;
    ASSERT_EQ(digest["messages"].size(), 1u) << c.session;
    const std::string asked = digest["messages"][0]["content"];
    EXPECT_NE(asked.find("结果: The tide at the harbour"), std::string::npos) << c.session;
    EXPECT_TRUE(asked.ends_with(texts[AgentText::milestone_instruction])) << c.session;
    // The round after it sees the marker in place of the older steps, and no page any more.
    bool marked = false;
    for (const auto& m : sent[before + 4]["messages"]) {
      const std::string content = m.value("content", "");
      if (m["role"] == "user" && content == c.marker) marked = true;
      EXPECT_EQ(content.find("rises twice a day number 1"), std::string::npos) << c.session;
    }
    EXPECT_TRUE(marked) << c.session << ": " << sent[before + 4].dump().substr(0, 2000);
    EXPECT_EQ(load(id).status, AgentTaskStatus::completed);
    // The digest call's tokens count towards the task.
    EXPECT_EQ(load(id).usage_prompt, 500u) << c.session;
  }

  // No room at all beside the reserved answer: the task fails before any model call.
  add_session("tight");
  auto tight = std::make_shared<AgentServices>(*services_);
  tight->context_window = 4096;
  tight->max_output_tokens = 3584;
  services_ = tight;
  const std::size_t before = bodies().size();
  events_->clear();
  auto s = scheduler();
  const std::string id = start_in(*s, "tight");
  ASSERT_TRUE(events_->wait_for("error:CHAT_REQUEST_TOO_LARGE"));
  EXPECT_EQ(bodies().size(), before);
  EXPECT_EQ(load(id).status, AgentTaskStatus::failed);
}
}  // namespace
}  // namespace lorvex::chat_agent
