// The task centre commands tasks_list, tasks_get, tasks_cancel, tasks_resume and tasks_retry;
// see task_centre.h.
//
// A task is addressed by (task type, id) exactly as the list shows it. Cancelling only asks: a
// flag is raised for work that runs elsewhere (download, probe, performance run, import, agent
// run) and processing tasks change status in the vault at once; the answer is the row as the list
// then shows it. Resume and retry are one routine (`resume_task`) on the gate's shared side.
#include "gui/agent/task_centre.h"

#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "gui/agent/agent_runtime.h"
#include "gui/command_family.h"
#include "gui/vault_frame.h"
#include "infra/common/ids.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/source_operations.h"
#include "infra/library/task_lists.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;
namespace error_keys = i18n::keys::backend::error;
namespace next_keys = i18n::keys::backend::next;

CommandError not_cancellable() {
  return command_error("TASK_NOT_CANCELLABLE", error_keys::task_not_cancellable_06f69edd9c,
                       next_keys::task_not_cancellable_b2786a1259, false);
}

// The answer to cancelling the model download: built without the list, whether or not a
// download runs.
json cancelled_download_view(std::string_view id) {
  std::string_view subject = id;
  while (subject.starts_with("download:")) subject.remove_prefix(9);
  const std::string now = common::utc_now();
  json o = json::object();
  o["id"] = std::string(id);
  o["task_type"] = "model_download";
  o["subject_id"] = std::string(subject);
  o["subject_title"] = std::string(subject);
  o["subject_title_presentation"] = nullptr;
  o["status"] = "cancelled";
  o["status_text"] = i18n::text("backend.task.status.cancelled");
  o["blocker_category"] = "none";
  o["blocker_explanation"] = "";
  o["next_step"] = "";
  o["blocker_presentation"] = localized_message_json(message_ref("backend.task.running"));
  o["next_step_presentation"] =
      localized_message_json(message_ref("backend.task.running_next_step"));
  o["attempts"] = 1;
  o["error_code"] = nullptr;
  o["created_at"] = now;
  o["updated_at"] = now;
  o["retryable"] = false;
  o["category"] = "download";
  o["cancellable"] = false;
  return o;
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
  const std::string& type = args.taskType;
  if (type == "model_download") {
    (void)ctx.state.runtime->downloads.cancel_running();
    return cancelled_download_view(args.taskId);
  }
  auto found = find_task_view(ctx.state, type, args.taskId);
  if (!found) return std::unexpected(found.error());
  const std::string id = (*found)["id"];
  if (type == "gpu_probe" || type == "perf_profile") {
    PerfState& perf = *ctx.state.runtime->perf;
    if (type == "gpu_probe") {
      std::lock_guard lock(perf.probe_run_mutex);
      if (perf.probe_run && perf.probe_run->cancel) perf.probe_run->cancel->store(true);
    } else {
      perf.chat_tune_cancel_requested.store(true);
    }
    (*found)["status"] = "cancelling";
    (*found)["cancellable"] = false;
    return std::move(*found);
  }
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(vault.error());
  if (type == "ocr" || type == "clean") {
    auto changed = type == "ocr"
                       ? library::cancel_processing_tasks(**vault, id)
                       : library::cancel_clean_tasks_of_document(
                             **vault, (*found)["subject_id"].get_ref<const std::string&>());
    if (!changed) return std::unexpected(map_vault_error(changed.error()));
    if (*changed == 0) return std::unexpected(not_cancellable());
  } else if (type == "agent") {
    auto gate = ctx.state.gate->enter_shared();
    if (!gate) return std::unexpected(std::move(gate.error()));
    auto scheduler = current_agent_scheduler(*ctx.state.runtime);
    if (!scheduler) return std::unexpected(scheduler.error());
    if (auto r = (*scheduler)->cancel_task(id); !r) {
      return std::unexpected(map_agent_error(r.error()));
    }
  } else if (type == "import") {
    if (!cancel_running_import(*ctx.state.running_imports, id)) {
      return std::unexpected(not_cancellable());
    }
  } else if (type == "push") {
    return std::unexpected(command_error(
        "TASK_CANCELLATION_UNSUPPORTED", error_keys::task_cancellation_unsupported_2950e8ab2d,
        next_keys::task_cancellation_unsupported_80d5784e00, false));
  } else {
    return std::unexpected(command_error("INVALID_INPUT", error_keys::invalid_input_397fe57cec,
                                         "error.invalid_input_next_step", false,
                                         {{"task_type", type}}));
  }
  auto after = find_task_view(ctx.state, type, id);
  if (!after) return std::unexpected(after.error());
  return std::move(*after);
}

// Resume and retry: one routine, on the gate's shared side for the whole run (an import retry
// keeps the vault open until the re-import ends).
CommandResult resume_command(const AppState& state, std::string_view type, std::string_view id) {
  auto gate = state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  auto view = resume_task(state, type, id);
  if (!view) return std::unexpected(std::move(view.error()));
  return std::move(*view);
}

CommandResult tasks_resume(CommandContext& ctx, const args::tasks_resume& args) {
  return resume_command(ctx.state, args.taskType, args.taskId);
}

CommandResult tasks_retry(CommandContext& ctx, const args::tasks_retry& args) {
  return resume_command(ctx.state, args.taskType, args.taskId);
}

}  // namespace

const CommandHandler tasks_list_handler = command_handler<tasks_list>();
const CommandHandler tasks_get_handler = command_handler<tasks_get>();
const CommandHandler tasks_cancel_handler = command_handler<tasks_cancel>();
const CommandHandler tasks_resume_handler =
    command_handler<tasks_resume>(error_keys::ipc_worker_failed_2975a7774e);
const CommandHandler tasks_retry_handler =
    command_handler<tasks_retry>(error_keys::ipc_worker_failed_2975a7774e);

}  // namespace lorvex::gui
