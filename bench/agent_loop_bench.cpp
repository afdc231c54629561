// The agent loop's own cost per step, without the model: each step takes a scripted reply at
// once (no network), runs its tool call (a plan update or a chat tool answering 800 or 2000
// characters, the latter kept as an artifact), writes its step rows and stores the step (the
// whole conversation, rewritten into the vault). A run of 24 steps ends with a final answer;
// the figure is the time per step, the median over the repetitions. Target: under 20 ms.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "infra/agent/agent_tasks.h"
#include "infra/chat/agent/agent_run.h"
#include "infra/common/ids.h"
#include "infra/vault/database.h"
#include "infra/vault/vault.h"

namespace lorvex {
namespace {

namespace fs = std::filesystem;
using chat_agent::AgentToolResult;
using chat_agent::AgentToolStatus;
using nlohmann::json;

constexpr int kSteps = 24;

class SilentEvents final : public chat_agent::AgentEvents {
 public:
  void status(const agent::AgentTask&) override {}
  void plan(std::string_view, const agent::AgentPlan&) override {}
  void step(std::string_view, const chat_agent::AgentStepEvent&) override {}
  void ask(std::string_view, const agent::AgentAskPayload&) override {}
  void artifact(std::string_view, const agent::AgentArtifact&) override {}
  void done(const agent::AgentTask&) override {}
  void error(const agent::AgentTask&, std::string_view) override {}
};

class InstantTools final : public chat_agent::AgentToolbox {
 public:
  json definitions() override {
    return json::array({json{{"type", "function"},
                             {"function",
                              {{"name", "lookup"},
                               {"description", "look something up"},
                               {"parameters", {{"type", "object"}}}}}}});
  }
  AgentToolResult run(const chat::ChatToolCall&, const std::atomic<bool>&) override {
    ++calls_;
    return AgentToolResult{AgentToolStatus::ok,
                           std::string(calls_ % 4 == 0 ? 2000 : 800, 'a' + calls_ % 26), "q"};
  }
  chat_agent::EvidenceCounts evidence() const override {
    chat_agent::EvidenceCounts e;
    e.web_results = calls_;
    return e;
  }

 private:
  std::uint64_t calls_ = 0;
};

struct Workspace {
  fs::path root = fs::temp_directory_path() / ("lorvex-agent-bench-" + common::new_uuid_v4());
  std::shared_ptr<vault::Vault> vault;
  Workspace() {
    fs::create_directories(root);
    auto conn = vault::open_vault_connection(root / "agent.vault");
    if (!conn) return;
    (void)vault::insert_vault_meta(*conn, "bench");
    vault = std::make_shared<vault::Vault>(root / "agent.vault", "bench", std::move(*conn));
    auto db = vault->lock_db();
    (void)db->execute(
        "INSERT INTO chat_session (id, title, created_at, updated_at) VALUES ('s', 't', 'x', "
        "'x')");
  }
  ~Workspace() {
    vault.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The reply of step n: a plan update every third step, else a chat tool call.
chat_agent::ModelReply scripted_reply(int n) {
  chat_agent::ModelReply r;
  r.usage = agent::AgentTokenUsage{1200, 80, 0, 0};
  if (n == 0) {
    json phases = json::array();
    json items = json::array();
    for (int i = 0; i < 10; ++i) items.push_back("item " + std::to_string(i));
    phases.push_back({{"name", "work"}, {"items", items}});
    r.tool_calls.push_back({"", "plan_create", json{{"phases", phases}}.dump(), nullptr});
  } else if (n >= kSteps) {
    r.text = "The conclusion.";
  } else if (n % 3 == 0) {
    r.tool_calls.push_back(
        {"", "plan_step_update",
         json{{"phase_index", 0}, {"item_index", n % 10}, {"status", "completed"}}.dump(),
         nullptr});
  } else {
    r.tool_calls.push_back({"", "lookup", json{{"q", n}}.dump(), nullptr});
  }
  return r;
}

void BM_AgentLoopStep(benchmark::State& state) {
  Workspace ws;
  if (!ws.vault) {
    state.SkipWithError("vault");
    return;
  }
  auto services = std::make_shared<chat_agent::AgentServices>();
  auto events = std::make_shared<SilentEvents>();
  for (auto _ : state) {
    state.PauseTiming();
    agent::NewAgentTask row;
    row.session_id = "s";
    row.goal = "Write a report";
    row.messages = {{chat::ChatRole::system, std::string(5000, 's'), {}, {}, {}},
                    {chat::ChatRole::user, "Write a report", {}, {}, {}}};
    auto task = agent::insert_agent_task(*ws.vault, row);
    auto planning = agent::transition_agent_task(
        *ws.vault, task->id, agent::AgentTaskStatus::queued, agent::AgentTaskStatus::planning, {});
    chat_agent::AgentRunContext run;
    run.task = *planning;
    run.conversation = row.messages;
    run.services = services;
    run.vault = ws.vault;
    run.events = events;
    run.cancel = std::make_shared<std::atomic<bool>>(false);
    run.toolbox = std::make_unique<InstantTools>();
    run.texts = chat_agent::AgentTexts(true);
    run.limits.context_window = 1000000;
    run.limits.max_output_tokens = 4096;
    int n = 0;
    run.call_model = [&n](const std::vector<chat::ChatMessage>&, const json*) {
      return std::expected<chat_agent::ModelReply, chat::ChatError>(scripted_reply(n++));
    };
    state.ResumeTiming();
    auto outcome = chat_agent::run_agent_loop(run);
    if (outcome.kind != chat_agent::AgentLoopOutcome::Kind::completed) {
      state.SkipWithError(("run ended " + outcome.code).c_str());
      return;
    }
  }
  // Seconds per step (inverted rate over the steps of each run).
  state.counters["per_step"] = benchmark::Counter(
      kSteps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AgentLoopStep)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly();

}  // namespace
}  // namespace lorvex
