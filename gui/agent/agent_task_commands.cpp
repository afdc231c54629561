// The agent task commands: agent_task_start, agent_task_list, agent_task_get,
// agent_task_reply_ask, agent_task_pause, agent_task_resume and agent_task_cancel, and the
// desktop errors of the agent's codes.
//
// The commands that change a task check its state first and then ask the scheduler, whose
// changes are compare-and-set on the task row; a pause or cancel of a running task only posts
// the request to its run, which ends the task itself at its next check.
#include <nlohmann/json.hpp>
#include <set>

#include "core/helpers/unicode_text.h"
#include "gui/agent/agent_runtime.h"
#include "gui/agent/agent_task_view.h"
#include "gui/chat/chat_error_map.h"
#include "gui/command_family.h"
#include "gui/vault_frame.h"
#include "infra/agent/agent_tasks.h"
#include "infra/chat/agent/agent_opening.h"
#include "infra/chat/agent/agent_task_reads.h"
#include "infra/chat/store/message_reads.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

struct AgentErrorRow {
  std::string_view code;
  std::string_view message_key;
  std::string_view next_key;
  bool retryable;
};

constexpr AgentErrorRow kAgentErrors[] = {
    {"internal", "backend.error.agent_internal", "backend.next.agent_internal", false},
    {"empty_answer", "backend.error.agent_empty_answer", "backend.next.agent_empty_answer", false},
    {"no_progress", "backend.error.agent_no_progress", "backend.next.agent_no_progress", false},
    {"step_limit_exceeded", "backend.error.agent_step_limit_exceeded",
     "backend.next.agent_step_limit_exceeded", false},
    {"token_budget_exceeded", "backend.error.agent_token_budget_exceeded",
     "backend.next.agent_token_budget_exceeded", false},
    {"guard_tripped", "backend.error.agent_guard_tripped", "backend.next.agent_guard_tripped",
     false},
    {"AGENT_TASK_NOT_FOUND", "backend.error.agent_task_not_found",
     "backend.next.agent_task_not_found", false},
    {"AGENT_INVALID_TRANSITION", "backend.error.agent_invalid_transition",
     "backend.next.agent_invalid_transition", false},
    {"AGENT_ON_DEVICE_UNSUPPORTED", "backend.error.agent_on_device_unsupported",
     "backend.next.agent_on_device_unsupported", false},
    {"INVALID_INPUT", "error.invalid_input", "error.invalid_input_next_step", false},
    {"VAULT_NOT_OPEN", "backend.error.vault_not_open", "backend.next.vault_not_open", true},
};

constexpr std::string_view kStatusWords[] = {"queued",    "planning", "running",  "suspended",
                                             "completed", "failed",   "cancelled"};

std::unexpected<CommandError> agent_failure(std::string_view code) {
  return std::unexpected(map_agent_error(code));
}

CommandResult agent_task_start(CommandContext& ctx, const args::agent_task_start& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& vault) -> CommandResult {
    if (auto s = chat_store::load_chat_session_with_messages(vault, args.sessionId); !s) {
      return std::unexpected(map_chat_store_error(s.error()));
    }
    std::set<std::string, std::less<>> documents;
    for (const auto& id : args.documentIds) {
      const std::string trimmed(helpers::trim_white_space(id));
      if (!trimmed.empty()) documents.insert(trimmed);
    }
    if (documents.size() > 3) {
      return std::unexpected(command_error("CHAT_DOCUMENT_LIMIT",
                                           "backend.error.chat_document_limit",
                                           "error.invalid_input_next_step", false));
    }
    // Images and documents reach a message through the staging commands; nothing is staged in
    // this build, so any id names no staged item.
    if (!documents.empty()) {
      return std::unexpected(command_error("CHAT_DOCUMENT_INVALID",
                                           "backend.error.chat_document_invalid",
                                           "error.invalid_input_next_step", false));
    }
    if (!args.attachmentIds.empty()) return agent_failure("INVALID_INPUT");
    auto scheduler = current_agent_scheduler(*ctx.state.runtime);
    if (!scheduler) return std::unexpected(scheduler.error());
    if (args.maxSteps && (*args.maxSteps < 0 || *args.maxSteps > 100)) {
      return agent_failure("INVALID_INPUT");
    }
    chat_agent::StartAgentTask request;
    request.session_id = args.sessionId;
    request.goal = args.goal;
    if (args.maxSteps) request.max_steps = static_cast<std::uint32_t>(*args.maxSteps);
    auto task = chat_agent::start_agent_task(**scheduler, request);
    if (!task) return agent_failure(task.error());
    return agent_task_view(*task, {});
  });
}

CommandResult agent_task_list(CommandContext& ctx, const args::agent_task_list& args) {
  std::optional<agent::AgentTaskStatus> status;
  if (args.status) {
    status = agent::agent_task_status_from_text(*args.status);
    if (!status) return std::unexpected(invalid_input_error("error.invalid_input"));
  }
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(vault.error());
  std::optional<std::string_view> session;
  if (args.sessionId) session = *args.sessionId;
  auto tasks = agent::list_agent_tasks(**vault, session, status);
  if (!tasks) return std::unexpected(map_chat_store_error(tasks.error()));
  std::vector<std::string> ids;
  for (const auto& t : *tasks) ids.push_back(t.id);
  auto solutions = chat_agent::load_task_solutions(**vault, ids);
  if (!solutions) return std::unexpected(map_chat_store_error(solutions.error()));
  json out = json::array();
  for (const auto& t : *tasks) {
    auto it = solutions->find(t.id);
    out.push_back(agent_task_view(
        t, it == solutions->end() ? std::span<const chat_store::ChatSolution>{} : it->second));
  }
  return out;
}

CommandResult agent_task_get(CommandContext& ctx, const args::agent_task_get& args) {
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(vault.error());
  auto task = agent::load_agent_task(**vault, args.taskId);
  if (!task) return std::unexpected(map_chat_store_error(task.error()));
  auto deck = chat_agent::load_deck_summary(**vault, args.taskId);
  if (!deck) return std::unexpected(map_chat_store_error(deck.error()));
  const std::vector<std::string> ids{task->id};
  auto solutions = chat_agent::load_task_solutions(**vault, ids);
  if (!solutions) return std::unexpected(map_chat_store_error(solutions.error()));
  auto steps = agent::list_task_steps(**vault, args.taskId);
  if (!steps) return std::unexpected(map_chat_store_error(steps.error()));
  auto artifacts = agent::list_agent_artifacts(**vault, args.taskId);
  if (!artifacts) return std::unexpected(map_chat_store_error(artifacts.error()));
  auto own = solutions->find(task->id);
  json out = agent_task_view(
      *task, own == solutions->end() ? std::span<const chat_store::ChatSolution>{} : own->second);
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? json(*v) : json(); };
  json step_list = json::array();
  for (const auto& s : *steps) {
    step_list.push_back(json{{"id", s.id},
                             {"stepIndex", s.step_index},
                             {"thought", text_or_null(s.thought)},
                             {"tool", text_or_null(s.tool_name)},
                             {"toolArguments", text_or_null(s.tool_arguments)},
                             {"toolCallId", text_or_null(s.tool_call_id)},
                             {"status", std::string(agent::agent_step_status_text(s.status))},
                             {"resultSummary", text_or_null(s.result_summary)},
                             {"artifactId", text_or_null(s.artifact_id)},
                             {"createdAt", s.created_at},
                             {"finishedAt", text_or_null(s.finished_at)}});
  }
  json artifact_list = json::array();
  for (const auto& a : *artifacts) {
    artifact_list.push_back(json{{"id", a.id},
                                 {"title", a.title},
                                 {"kind", a.kind},
                                 {"summary", a.summary},
                                 {"charCount", a.char_count},
                                 {"createdAt", a.created_at}});
  }
  out["steps"] = std::move(step_list);
  out["artifacts"] = std::move(artifact_list);
  out["deck"] = *deck ? json{{"title", (*deck)->title}, {"pages", (*deck)->pages}} : json();
  return out;
}

CommandResult agent_task_reply_ask(CommandContext& ctx, const args::agent_task_reply_ask& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& vault) -> CommandResult {
    auto task = agent::load_agent_task(vault, args.taskId);
    if (!task) return agent_failure(chat_agent::storage_code(task.error()));
    if (!task->ask || task->suspend_reason != agent::SuspendReason::ask) {
      return agent_failure("AGENT_INVALID_TRANSITION");
    }
    const auto& options = task->ask->options;
    if (std::find(options.begin(), options.end(), args.selectedOption) == options.end()) {
      return agent_failure("INVALID_INPUT");
    }
    json answer = json::object();
    const std::string note =
        args.note ? std::string(helpers::trim_white_space(*args.note)) : std::string();
    answer["note"] = note.empty() ? json() : json(note);
    answer["selected_option"] = args.selectedOption;
    auto scheduler = current_agent_scheduler(*ctx.state.runtime);
    if (!scheduler) return std::unexpected(scheduler.error());
    auto replied = (*scheduler)->reply_task(args.taskId, answer.dump());
    if (!replied) {
      return agent_failure(replied.error() == "task_messages_unreadable" ? "CHAT_STORAGE_FAILED"
                                                                         : replied.error());
    }
    return json(nullptr);
  });
}

// pause, resume and cancel share their shape: the open vault, the scheduler, the change.
template <class Change>
CommandResult control(CommandContext& ctx, Change&& change) {
  return with_open_vault(ctx.state, [&](vault::Vault&) -> CommandResult {
    auto scheduler = current_agent_scheduler(*ctx.state.runtime);
    if (!scheduler) return std::unexpected(scheduler.error());
    if (auto r = change(**scheduler); !r) return agent_failure(r.error());
    return json(nullptr);
  });
}

CommandResult agent_task_pause(CommandContext& ctx, const args::agent_task_pause& args) {
  return control(ctx, [&](chat_agent::AgentScheduler& s) { return s.pause_task(args.taskId); });
}

CommandResult agent_task_resume(CommandContext& ctx, const args::agent_task_resume& args) {
  return control(ctx, [&](chat_agent::AgentScheduler& s) -> std::expected<void, std::string> {
    auto r = s.resume_task(args.taskId);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

CommandResult agent_task_cancel(CommandContext& ctx, const args::agent_task_cancel& args) {
  return control(ctx, [&](chat_agent::AgentScheduler& s) { return s.cancel_task(args.taskId); });
}

}  // namespace

CommandError map_agent_error(std::string_view code) {
  for (const auto& row : kAgentErrors) {
    if (row.code == code) {
      return command_error(code, row.message_key, row.next_key, row.retryable);
    }
  }
  return map_chat_error(code == "CHAT_STORAGE_FAILED" ? code : code, false);
}

const CommandHandler agent_task_start_handler = command_handler<agent_task_start>();
const CommandHandler agent_task_list_handler = command_handler<agent_task_list>();
const CommandHandler agent_task_get_handler = command_handler<agent_task_get>();
const CommandHandler agent_task_reply_ask_handler = command_handler<agent_task_reply_ask>();
const CommandHandler agent_task_pause_handler = command_handler<agent_task_pause>();
const CommandHandler agent_task_resume_handler = command_handler<agent_task_resume>();
const CommandHandler agent_task_cancel_handler = command_handler<agent_task_cancel>();

}  // namespace lorvex::gui
