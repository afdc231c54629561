// The task centre: every background job of the open vault and of the running program as one
// flat list of task views (OCR and cleaning tasks, pushes, imports, the model download, the
// indexing backlog and documents whose indexing failed for good, agent tasks, the GPU probe and
// the performance run), each with status, blocker and next step, newest first; the lookup of one
// view by (task type, id); and resuming or retrying one (`resume_task`, the one routine behind
// both tasks_resume and tasks_retry).
//
// The list is rebuilt from the vault and the application state on every call. The remote halves
// of an OCR or push resume (running the platform's OCR job again, executing a stored push) belong
// to the collaboration client; they reach the task centre through `TaskResumeServices`, and a
// resume that needs one that is not installed answers COMMAND_NOT_BUILT after its own checks.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/agent/push_error_map.h"
#include "gui/app_state.h"
#include "gui/command_error.h"
#include "infra/vault/vault.h"

namespace lorvex::gui {

struct TaskBlocker {
  std::string category;  // none, credentials, vault, network, remote_index, quality,
                         // user_confirmation, provider, unknown
  std::string explanation_key;
  std::string next_step_key;
  bool operator==(const TaskBlocker&) const = default;
};

TaskBlocker classify_task_blocker(std::string_view status,
                                  const std::optional<std::string>& error_code);

// Every task view, newest first (stable: equal times keep the order of their sources).
std::expected<nlohmann::json, CommandError> list_task_views(const AppState& state);
// The view whose type is `type` exactly and whose id is `id` without its outer white space.
std::expected<nlohmann::json, CommandError> find_task_view(const AppState& state,
                                                           std::string_view type,
                                                           std::string_view id);

struct TaskResumeServices {
  // Runs the platform OCR job of a processing task again; `manual` lets it run although its
  // automatic attempts are used up. Any outcome of the job counts as success; an error means the
  // run itself failed.
  std::function<std::expected<void, std::string>(const AppState&, vault::Vault&,
                                                 std::string_view task_id, bool manual)>
      resume_remote_ocr;
  // Executes a stored push task again.
  std::function<std::expected<void, PushFailure>(const AppState&, vault::Vault&,
                                                 std::string_view task_id)>
      execute_push;
};
// Replaces the installed services (the collaboration family installs its own; tests install
// doubles and put back an empty record).
void install_task_resume_services(TaskResumeServices services);
// Each family sets only its own member (their installers run in no fixed order).
void install_remote_ocr_resume(decltype(TaskResumeServices::resume_remote_ocr) resume);
void install_push_resume(decltype(TaskResumeServices::execute_push) execute);

// Runs a failed import task again under its own id (its roots scanned again and every source not
// parsed yet parsed, classified afterwards when the task asked for it); the import family
// installs it with the command handlers. Without one an import resume answers COMMAND_NOT_BUILT.
using ImportRerun = std::function<std::expected<void, CommandError>(
    const AppState&, vault::Vault&, const std::vector<std::string>& root_paths, bool recursive,
    bool auto_classify, const std::string& task_id)>;
void install_import_rerun(ImportRerun rerun);

// Starts a stalled or failed entry again through the subsystem that owns it and answers its fresh
// view: "ocr", "push", "clean" (always refused: a cleaning run needs a new confirmation),
// "import" (re-imported under its own id), "rag_indexing" and "rag_index_failed".
std::expected<nlohmann::json, CommandError> resume_task(const AppState& state,
                                                        std::string_view task_type,
                                                        std::string_view task_id);

}  // namespace lorvex::gui
