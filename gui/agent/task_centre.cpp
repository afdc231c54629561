// The task centre commands tasks_list, tasks_get and tasks_cancel; see task_centre.h.
//
// A task is addressed by (task type, id) exactly as the list shows it. The list is rebuilt on
// every call from the vault and the application state; cancelling only asks (an agent run or an
// import stops at its next check), and the answer is the row as the list then shows it.
#include "gui/agent/task_centre.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "gui/agent/agent_runtime.h"
#include "gui/agent/agent_task_view.h"
#include "gui/chat/chat_error_map.h"
#include "gui/command_family.h"
#include "gui/vault_frame.h"
#include "infra/agent/agent_tasks.h"
#include "infra/common/ids.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/import_tasks.h"

namespace lorvex::gui {
namespace {

using agent::AgentTaskStatus;
using nlohmann::json;

struct CodeRule {
  std::string_view code;
  std::string_view category;
  std::string_view key;
};

constexpr CodeRule kCodeRules[] = {
    {"AUTH_EXPIRED", "credentials", "backend.task.credentials"},
    {"AUTH_INVALID", "credentials", "backend.task.credentials"},
    {"ACCOUNT_EXPIRED", "credentials", "backend.task.credentials"},
    {"CREDENTIAL_EXPIRED", "credentials", "backend.task.credentials"},
    {"VAULT_NOT_OPEN", "vault", "backend.task.vault_not_open"},
    {"CONNECT_TIMEOUT", "network", "backend.task.network"},
    {"NETWORK_UNAVAILABLE", "network", "backend.task.network"},
    {"REMOTE_CONFLICT", "remote_index", "backend.task.remote_conflict"},
    {"AI_OUTPUT_INVALID", "quality", "backend.task.quality"},
    {"QUALITY_GATE_FAILED", "quality", "backend.task.quality"},
    {"USER_CONFIRMATION_REQUIRED", "user_confirmation", "backend.task.confirmation"},
};

constexpr CodeRule kStatusRules[] = {
    {"queued", "none", "backend.task.queued"},
    {"paused", "credentials", "backend.task.paused"},
    {"running", "none", "backend.task.running"},
    {"syncing", "none", "backend.task.running"},
    {"cancelled", "none", "backend.task.cancelled"},
    {"interrupted", "none", "backend.task.interrupted"},
    {"verification_pending", "remote_index", "backend.task.verification_pending"},
};

TaskBlocker blocker(std::string_view category, std::string_view key) {
  return TaskBlocker{std::string(category), std::string(key), std::string(key) + "_next_step"};
}

std::string text_of(std::string_view key) { return i18n::text(key); }

json message(std::string_view key) {
  return json{{"message_key", key}, {"params", json::object()}};
}

// The members every row has, in the record's order; progress and details are added after.
json task_row(std::string id, std::string type, std::string subject_id, std::string subject_title,
              const std::string& status, std::string status_text, const TaskBlocker& b,
              std::optional<std::string> error_code, std::string created_at, std::string updated_at,
              bool retryable, std::string category, bool cancellable, std::uint32_t attempts = 1) {
  json o = json::object();
  o["id"] = std::move(id);
  o["task_type"] = std::move(type);
  o["subject_id"] = std::move(subject_id);
  o["subject_title"] = std::move(subject_title);
  o["subject_title_presentation"] = nullptr;
  o["status"] = status;
  o["status_text"] = std::move(status_text);
  o["blocker_category"] = b.category;
  o["blocker_explanation"] = text_of(b.explanation_key);
  o["next_step"] = text_of(b.next_step_key);
  o["blocker_presentation"] = message(b.explanation_key);
  o["next_step_presentation"] = message(b.next_step_key);
  o["attempts"] = attempts;
  o["error_code"] = error_code ? json(*error_code) : json();
  o["created_at"] = std::move(created_at);
  o["updated_at"] = std::move(updated_at);
  o["retryable"] = retryable;
  o["category"] = std::move(category);
  o["cancellable"] = cancellable;
  return o;
}

json progress(std::uint64_t current, std::uint64_t total, std::uint64_t percent,
              std::string_view stage) {
  return json{{"current", current},
              {"total", total},
              {"percent", std::min<std::uint64_t>(percent, 100)},
              {"stage_key", stage}};
}

// The import rows, newest first.
std::expected<std::vector<json>, CommandError> import_rows(const AppState& state,
                                                           vault::Vault& vault) {
  auto tasks = library::list_import_tasks(vault);
  if (!tasks) return std::unexpected(map_vault_error(tasks.error()));
  std::vector<json> out;
  for (const auto& t : *tasks) {
    std::string title;
    if (t.root_paths.empty()) {
      title = text_of("backend.task.unknown_document");
    } else {
      const std::filesystem::path first(t.root_paths.front());
      const std::string name = first.filename().string();
      title = name.empty() ? t.root_paths.front() : name;
      if (t.root_paths.size() > 1) title += " (+" + std::to_string(t.root_paths.size() - 1) + ")";
    }
    constexpr std::string_view kShown[] = {"queued", "failed", "running", "succeeded", "cancelled"};
    const bool shown =
        std::find(std::begin(kShown), std::end(kShown), t.status) != std::end(kShown);
    bool running_here = false;
    {
      std::lock_guard lock(state.running_imports->mutex);
      running_here = state.running_imports->flags.contains(t.id);
    }
    json row = task_row(t.id, "import", t.root_paths.empty() ? "" : t.root_paths.front(), title,
                        t.status, shown ? text_of("backend.task.status." + t.status) : t.status,
                        classify_task_blocker(t.status, t.error_code), t.error_code, t.created_at,
                        t.updated_at, t.status == "failed", "pipeline",
                        t.status == "running" && running_here);
    row["details"] = json{{"error_details", t.error_details ? json(*t.error_details) : json()},
                          {"failed", t.failed_files},
                          {"root_paths", t.root_paths},
                          {"skipped", t.skipped_files},
                          {"succeeded", t.succeeded_files},
                          {"total", t.total_files}};
    out.push_back(std::move(row));
  }
  return out;
}

std::string agent_status_key(const agent::AgentTask& t) {
  switch (t.status) {
    case AgentTaskStatus::queued:
      return "backend.task.status.queued";
    case AgentTaskStatus::planning:
      return "backend.task.status.agent_planning";
    case AgentTaskStatus::running:
      return "backend.task.status.running";
    case AgentTaskStatus::failed:
      return "backend.task.status.failed";
    case AgentTaskStatus::cancelled:
      return "backend.task.status.cancelled";
    case AgentTaskStatus::suspended:
      if (t.suspend_reason == agent::SuspendReason::ask) return "backend.task.status.agent_waiting";
      if (t.suspend_reason == agent::SuspendReason::interrupted) {
        return "backend.task.status.interrupted";
      }
      return "backend.task.status.paused";
    case AgentTaskStatus::completed:
      break;
  }
  const std::string overall = agent_overall_status(t);
  if (overall == "completed") return "backend.task.status.succeeded";
  if (overall == "waiting_input") return "backend.task.status.agent_waiting_input";
  if (overall == "delivery_failed") return "backend.task.status.agent_delivery_failed";
  if (overall == "interrupted") return "backend.task.status.interrupted";
  if (overall == "cancelled") return "backend.task.status.cancelled";
  return "backend.task.status.agent_delivering";
}

// Agent rows: tasks unfinished, or finished within the last day.
std::expected<std::vector<json>, CommandError> agent_rows(vault::Vault& vault) {
  auto tasks = agent::list_agent_tasks(vault, std::nullopt, std::nullopt);
  if (!tasks) return std::unexpected(map_chat_store_error(tasks.error()));
  const std::string cutoff =
      common::utc_timestamp(std::chrono::system_clock::now() - std::chrono::seconds(86400));
  std::vector<json> out;
  for (const auto& t : *tasks) {
    if (t.finished_at && *t.finished_at < cutoff) continue;
    TaskBlocker b = blocker("none", "backend.task.running");
    if (t.status == AgentTaskStatus::suspended) {
      b = t.suspend_reason == agent::SuspendReason::ask
              ? blocker("user_confirmation", "backend.task.confirmation")
              : blocker("none", "backend.task.paused");
    } else if (t.status == AgentTaskStatus::failed) {
      const CommandError e = map_agent_error(t.error_code.value_or("internal"));
      b = TaskBlocker{"provider", e.message_key, e.next_step_key};
    }
    const std::uint64_t plan = agent::plan_progress_of(t.plan);
    json row = task_row(t.id, "agent", t.session_id, t.title,
                        std::string(agent::agent_task_status_text(t.status)),
                        text_of(agent_status_key(t)), b, t.error_code, t.created_at, t.updated_at,
                        false, "agent", agent::agent_task_active(t.status));
    row["progress"] = progress(t.current_step, t.max_steps, plan, "backend.task.agent_stage");
    row["details"] =
        json{{"sessionId", t.session_id},
             {"suspendReason",
              t.suspend_reason ? json(std::string(agent::suspend_reason_text(*t.suspend_reason)))
                               : json()},
             {"currentStep", t.current_step},
             {"maxSteps", t.max_steps},
             {"tokenPrompt", t.usage_prompt},
             {"tokenCompletion", t.usage_completion},
             {"planProgress", plan},
             {"error_details", t.error_detail ? json(*t.error_detail) : json()}};
    out.push_back(std::move(row));
  }
  return out;
}

std::expected<json, CommandError> list_task_views(const AppState& state) {
  auto vault = require_open_vault(*state.vault_slot);
  if (!vault) return std::unexpected(vault.error());
  std::vector<json> rows;
  auto imports = import_rows(state, **vault);
  if (!imports) return std::unexpected(imports.error());
  rows = std::move(*imports);
  auto agents = agent_rows(**vault);
  if (!agents) return std::unexpected(agents.error());
  for (auto& r : *agents) rows.push_back(std::move(r));
  std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
    return a["created_at"].get_ref<const std::string&>() >
           b["created_at"].get_ref<const std::string&>();
  });
  json out = json::array();
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

CommandError task_error(std::string_view code, std::string_view key, std::string_view next) {
  return command_error(code, key, next, false);
}

std::expected<json, CommandError> find_task_view(const AppState& state, std::string_view type,
                                                 std::string_view id) {
  auto list = list_task_views(state);
  if (!list) return std::unexpected(list.error());
  const std::string_view wanted = helpers::trim_white_space(id);
  for (auto& row : *list) {
    if (row["task_type"] == type && row["id"] == wanted) return std::move(row);
  }
  return std::unexpected(task_error("TASK_NOT_FOUND",
                                    i18n::keys::backend::error::task_not_found_d18174953f,
                                    i18n::keys::backend::next::task_not_found_6df4016895));
}

CommandResult tasks_list(CommandContext& ctx, const args::tasks_list&) {
  auto list = list_task_views(ctx.state);
  if (!list) return std::unexpected(list.error());
  return std::move(*list);
}

CommandResult tasks_get(CommandContext& ctx, const args::tasks_get& args) {
  auto row = find_task_view(ctx.state, args.taskType, args.taskId);
  if (!row) return std::unexpected(row.error());
  return std::move(*row);
}

CommandResult tasks_cancel(CommandContext& ctx, const args::tasks_cancel& args) {
  auto found = find_task_view(ctx.state, args.taskType, args.taskId);
  if (!found) return std::unexpected(found.error());
  const std::string id = (*found)["id"];
  const std::string& type = args.taskType;
  const CommandError not_cancellable = task_error(
      "TASK_NOT_CANCELLABLE", i18n::keys::backend::error::task_not_cancellable_06f69edd9c,
      i18n::keys::backend::next::task_not_cancellable_b2786a1259);
  if (type == "agent") {
    auto scheduler = current_agent_scheduler(*ctx.state.runtime);
    if (!scheduler) return std::unexpected(scheduler.error());
    if (auto r = (*scheduler)->cancel_task(id); !r) {
      return std::unexpected(map_agent_error(r.error()));
    }
  } else if (type == "import") {
    if (!cancel_running_import(*ctx.state.running_imports, id)) {
      return std::unexpected(not_cancellable);
    }
  } else if (type == "push") {
    return std::unexpected(
        task_error("TASK_CANCELLATION_UNSUPPORTED",
                   i18n::keys::backend::error::task_cancellation_unsupported_2950e8ab2d,
                   i18n::keys::backend::next::task_cancellation_unsupported_80d5784e00));
  } else {
    return std::unexpected(
        command_error("INVALID_INPUT", i18n::keys::backend::error::invalid_input_397fe57cec,
                      "error.invalid_input_next_step", false, {{"task_type", type}}));
  }
  auto after = find_task_view(ctx.state, type, id);
  if (!after) return std::unexpected(after.error());
  return std::move(*after);
}

}  // namespace

TaskBlocker classify_task_blocker(std::string_view status,
                                  const std::optional<std::string>& error_code) {
  if (status == "synced" || status == "succeeded") return blocker("none", "backend.task.succeeded");
  if (error_code) {
    for (const auto& r : kCodeRules) {
      if (r.code == *error_code) return blocker(r.category, r.key);
    }
    return blocker("provider", "backend.task.unknown");
  }
  for (const auto& r : kStatusRules) {
    if (r.code == status) return blocker(r.category, r.key);
  }
  return blocker("unknown", "backend.task.unknown");
}

const CommandHandler tasks_list_handler = command_handler<tasks_list>();
const CommandHandler tasks_get_handler = command_handler<tasks_get>();
const CommandHandler tasks_cancel_handler = command_handler<tasks_cancel>();

}  // namespace lorvex::gui
