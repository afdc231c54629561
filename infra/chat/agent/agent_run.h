// One run of an agent task: what a run is given (the services of the open vault, its event
// sink, its chat tools), the state it keeps while it runs (`AgentRunContext`), the loop that
// drives it step by step until an outcome, and the run entry that turns the outcome into the
// task's status.
//
// A run owns its context on its worker thread. The only state other threads touch is the cancel
// flag and stop reason of its run handle (cancel, pause, shutdown). The run holds its own
// reference to the vault for as long as it runs, so its last write never meets a closed
// connection. Every storage statement takes the vault's connection lock for itself; no lock is
// held across a model call, a tool call or an event.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/messages.h"
#include "infra/agent/agent_store.h"
#include "infra/agent/agent_tasks.h"
#include "infra/chat/agent/agent_guards.h"
#include "infra/chat/agent/agent_texts.h"
#include "infra/chat/model/chat_error.h"
#include "infra/config/global_config.h"
#include "infra/providers/stored_provider.h"
#include "infra/vault/vault.h"

namespace lorvex::chat {
struct ModelCallServices;
}

namespace lorvex::chat_agent {

// What the run tells the window (lorvex://agent-... events). Operations never fail towards the
// run and are called on the run's thread with no lock held.
struct AgentStepEvent {
  std::uint32_t step_index = 0;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> thought;
  std::optional<std::string> tool;
  std::optional<std::string> arguments_preview;
  agent::AgentStepStatus status = agent::AgentStepStatus::running;
  std::optional<std::string> summary;
};

class AgentEvents {
 public:
  virtual ~AgentEvents() = default;
  virtual void status(const agent::AgentTask& task) = 0;
  virtual void plan(std::string_view task_id, const agent::AgentPlan& plan) = 0;
  virtual void step(std::string_view task_id, const AgentStepEvent& step) = 0;
  virtual void ask(std::string_view task_id, const agent::AgentAskPayload& ask) = 0;
  virtual void artifact(std::string_view task_id, const agent::AgentArtifact& artifact) = 0;
  // The task's deck draft changed: its title and slide titles.
  virtual void deck(std::string_view /*task_id*/, std::string_view /*title*/,
                    const std::vector<std::string>& /*slide_titles*/) {}
  virtual void done(const agent::AgentTask& task) = 0;
  virtual void error(const agent::AgentTask& task, std::string_view code) = 0;
};

// What one chat tool call gave the run.
enum class AgentToolStatus : std::uint8_t { ok, degraded, failed, rejected, cancelled };
struct AgentToolResult {
  AgentToolStatus status = AgentToolStatus::ok;
  std::string text;              // the composed result blocks; empty when nothing came back
  std::string argument_preview;  // the runner's preview of the arguments (artifact titles)
};

// How much evidence the run's tools have gathered so far (part of the progress signature).
struct EvidenceCounts {
  std::uint64_t knowledge_refs = 0;
  std::uint64_t citations = 0;
  std::uint64_t web_results = 0;
  std::uint64_t other_lists = 0;
  std::uint64_t last_list = 0;
  bool operator==(const EvidenceCounts&) const = default;
};

// The ordinary chat tools of one run: the definitions offered to the model and the execution of
// one call at a time. It keeps the run's tool state (evidence, outputs) between calls.
class AgentToolbox {
 public:
  virtual ~AgentToolbox() = default;
  // The provider definitions of the offered tools (a JSON array), for the current step.
  virtual nlohmann::json definitions() = 0;
  virtual AgentToolResult run(const chat::ChatToolCall& call, const std::atomic<bool>& cancel) = 0;
  virtual EvidenceCounts evidence() const = 0;
};

// What a toolbox is made for.
struct AgentToolboxRequest {
  std::shared_ptr<vault::Vault> vault;
  std::string task_id;
  std::string session_id;
  std::string goal;
  std::vector<std::string> disabled_tools;  // the chat setting's and the agent's own
  std::string locale;
};

// The services of the open vault a run (and task creation) takes at its start.
struct AgentServices {
  std::shared_ptr<chat::ModelCallServices> model_call;
  // Makes the chat tools of one run; none: the run offers only its meta tools.
  std::function<std::unique_ptr<AgentToolbox>(const AgentToolboxRequest&)> make_toolbox;
  bool english = false;                  // the interface language is English
  std::uint64_t agent_token_budget = 0;  // fixed into a task when it is created; 0: none
  bool deck_video_enabled = false;
  std::uint64_t deck_max_images = 12;  // pictures a task may register
  std::uint64_t pptx_max_slides = 30;  // slides a deck draft may hold
  std::int64_t history_turns = 0;
  std::uint64_t context_window = 32768;
  std::uint64_t max_output_tokens = 4096;
  config::ThinkingEffort thinking_effort = config::ThinkingEffort::Off;
  std::vector<std::string> disabled_tools;
  std::vector<std::string> disabled_skills;
};

// Hands a run the current services of the open vault, or none.
class AgentRunServices {
 public:
  virtual ~AgentRunServices() = default;
  virtual std::shared_ptr<const AgentServices> current() = 0;
};

enum class AgentStopReason : std::uint8_t { none = 0, pause = 1, cancel = 2, shutdown = 3 };

// One per running task, shared between its worker and whoever stops it.
struct AgentRunHandle {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // Raised once the vault's runtime let the run go after closing: from then on the run writes
  // nothing (the next open marks the task interrupted).
  std::shared_ptr<const std::atomic<bool>> vault_released;
  std::atomic<std::uint8_t> stop_reason{0};

  AgentStopReason reason() const { return static_cast<AgentStopReason>(stop_reason.load()); }
  // Cancel always wins; pause and shutdown only when no reason is set yet.
  void request(AgentStopReason why);
};

struct AgentLimits {
  std::uint64_t call_cap = 0;  // tool calls handled per step; 0: no cap
  std::uint64_t token_budget = 0;
  std::uint64_t context_window = 0;
  std::uint64_t max_output_tokens = 0;
  std::uint64_t artifact_threshold = 1500;
  std::uint32_t max_steps = 0;
  std::uint32_t no_progress_notice_after = 6;
  std::uint32_t no_progress_stop_after = 9;
};

// The progress signature: evidence, plan updates, artifacts and file changes after a step.
using ProgressSignature = std::array<std::uint64_t, 8>;

// One model reply as the loop uses it.
struct ModelReply {
  std::string text;
  std::vector<chat::ChatToolCall> tool_calls;
  std::optional<agent::AgentTokenUsage> usage;  // increments of this call (cache_base included)
  bool truncated = false;
  bool cancelled = false;
};

struct AgentRunContext {
  agent::AgentTask task;
  agent::AgentPlan plan;
  std::vector<chat::ChatMessage> conversation;
  providers::StoredProvider provider;
  std::shared_ptr<const AgentServices> services;
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<AgentEvents> events;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<const std::atomic<bool>> vault_released;  // see AgentRunHandle
  std::unique_ptr<AgentToolbox> toolbox;
  AgentTexts texts{false};
  AgentLimits limits;
  agent::AgentTokenUsage usage;
  std::deque<RecentCall> recent_calls;
  ProgressSignature last_signature{};
  std::uint64_t plan_updates = 0;
  std::uint64_t artifacts_created = 0;
  std::uint64_t file_changes = 0;
  std::uint32_t guard_trips = 0;
  std::uint32_t no_progress_steps = 0;
  bool no_progress_notice_sent = false;
  config::ThinkingEffort thinking_effort = config::ThinkingEffort::Off;
  // How the model is called; the run entry sets the provider call keyed by the task id, tests
  // may replace it.
  std::function<std::expected<ModelReply, chat::ChatError>(
      const std::vector<chat::ChatMessage>& messages, const nlohmann::json* tools)>
      call_model;
};

struct AgentLoopOutcome {
  enum class Kind : std::uint8_t { error, suspended, completed, stopped, failed };
  Kind kind = Kind::stopped;
  std::string code;                           // error and failed
  std::optional<std::string> detail;          // error and failed: the model service's wording
  std::optional<agent::AgentAskPayload> ask;  // suspended
  std::string answer;                         // completed
  bool truncated = false;                     // completed
};

// The loop of one run; writes step rows, the step store, plan changes and events itself.
AgentLoopOutcome run_agent_loop(AgentRunContext& run);

// The run of one task by a worker: start, loop, final status. Every result goes to the task row
// and the events.
void run_agent_task(const std::shared_ptr<const AgentServices>& services,
                    const std::shared_ptr<vault::Vault>& vault, std::string_view task_id,
                    AgentRunHandle& handle, const std::shared_ptr<AgentEvents>& events);

// Moves the run's task with the run's token totals; the reread task replaces the run's one and
// goes to the status event. The error's code on failure (nothing changes then).
std::expected<void, std::string> transition_run_task(AgentRunContext& run,
                                                     agent::AgentTaskStatus to,
                                                     agent::AgentTaskPatch patch);

// False once the vault's runtime let the run go: nothing may be written any more.
bool run_may_write(const AgentRunContext& run);

// The text split at white space and joined with single spaces, cut to n characters plus "…".
std::string one_line_preview(std::string_view text, std::size_t n);

// Calls whose id is blank get "call_<step>_<index>".
void complete_tool_call_ids(std::vector<chat::ChatToolCall>& calls, std::uint32_t step);

// The code a storage failure reaches commands and task rows with: the coded error's own code,
// CHAT_STORAGE_FAILED for any other.
std::string storage_code(const vault::VaultError& error);

}  // namespace lorvex::chat_agent
