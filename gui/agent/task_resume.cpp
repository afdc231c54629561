// Resuming and retrying task centre entries; see task_centre.h.
//
// Each type is started again only through the routine that owns its work: the platform's OCR job
// and the push execution (the installed `TaskResumeServices`), the import run (the installed
// re-import, under the task's own id, registered as running meanwhile), the index runner (its
// stored error cleared, or a document's failed jobs deleted, then woken). Refusals change
// nothing. Every entry but a failed document's answers the view the list shows afterwards.
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "gui/agent/task_centre.h"
#include "gui/vault_frame.h"
#include "infra/common/ids.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/import_tasks.h"
#include "infra/library/task_lists.h"
#include "infra/library/version_writer.h"
#include "infra/rag/index_queries.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;
namespace error_keys = i18n::keys::backend::error;
namespace next_keys = i18n::keys::backend::next;

constexpr std::string_view kFailedDocumentPrefix = "rag-index-failed:";

// Everything the installers below set, shared by all threads and guarded by the one mutex. Both
// members start empty; until an installer fills one, the resume that needs it answers the "not
// built" error instead of calling it.
struct Installed {
  std::mutex mutex;
  TaskResumeServices services;
  ImportRerun rerun;
};
// A function-local static is created on first use, and the language makes that creation
// thread-safe, so an installer may run at any point of start-up without depending on the order in
// which globals are built.
Installed& installed() {
  static Installed slot;
  return slot;
}
// Hands out a copy, so the mutex is released before any service is called. A long OCR or push
// start therefore doesn't block the installers, and an install that happens meanwhile takes effect
// from the next resume on.
TaskResumeServices current_services() {
  std::lock_guard lock(installed().mutex);
  return installed().services;
}
ImportRerun current_rerun() {
  std::lock_guard lock(installed().mutex);
  return installed().rerun;
}

CommandError not_found(std::string_view key) {
  return command_error("TASK_NOT_FOUND", key, next_keys::task_not_found_6df4016895, false);
}
CommandError not_retryable(std::string_view key, std::string_view next) {
  return command_error("TASK_NOT_RETRYABLE", key, next, false);
}
CommandError empty_id() {
  return command_error("INVALID_INPUT", error_keys::invalid_input_6f8ac26bdf,
                       "error.invalid_input_next_step", false);
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

// Looks the task up by id and type together, so the id of a cleaning run is answered as not found
// here. The checks run in a fixed order: existence, status, then whether a service is installed. A
// task in the wrong status gets the same refusal whether or not OCR is installed.
std::expected<void, CommandError> resume_ocr(const AppState& state, vault::Vault& vault,
                                             const std::string& id) {
  auto tasks = library::list_processing_tasks(vault);
  if (!tasks) return std::unexpected(map_vault_error(tasks.error()));
  // Points into the vector held by `tasks`, which has to stay alive and unchanged until the last
  // use of `task` in the service call.
  const library::ProcessingTaskRow* task = nullptr;
  for (const auto& t : *tasks) {
    if (t.id == id && t.task_type == "ocr") {
      task = &t;
      break;
    }
  }
  if (!task) return std::unexpected(not_found(error_keys::task_not_found_acabcc2727));
  // The same three statuses make an OCR row retryable in processing_rows; change both together, or
  // the list offers a resume that is refused here.
  if (!one_of(task->status, {"queued", "paused", "verification_pending"})) {
    return std::unexpected(not_retryable(error_keys::task_not_retryable_12f912dd19,
                                         next_keys::task_not_retryable_9b1f90df4c));
  }
  const TaskResumeServices services = current_services();
  if (!services.resume_remote_ocr) return std::unexpected(command_not_built_error("tasks_resume"));
  // The last argument is true only for a task waiting for verification; queued and paused tasks
  // pass false. The service reports just success or failure, so every false becomes the one
  // TASK_RETRY_FAILED error.
  if (!services.resume_remote_ocr(state, vault, id, task->status == "verification_pending")) {
    return std::unexpected(command_error("TASK_RETRY_FAILED",
                                         error_keys::task_retry_failed_1fc052d1f3,
                                         next_keys::task_retry_failed_59d0ba2b6f, true));
  }
  return {};
}

std::expected<void, CommandError> resume_push(const AppState& state, vault::Vault& vault,
                                              const std::string& id) {
  auto task = library::get_push_task(vault, id);
  if (!task) return std::unexpected(map_vault_error(task.error()));
  // Two layers are unwrapped here: the outer one holds a failed query, handled above, and the
  // inner one is empty when no push task has this id.
  if (!*task) return std::unexpected(not_found(error_keys::task_not_found_5dabebb40a));
  if (!one_of((*task)->execution_status, {"verification_pending", "queued", "paused", "failed"})) {
    return std::unexpected(not_retryable(error_keys::task_not_retryable_fd7c755462,
                                         next_keys::task_not_retryable_572861461b));
  }
  const TaskResumeServices services = current_services();
  if (!services.execute_push) return std::unexpected(command_not_built_error("tasks_resume"));
  // Unlike the OCR service, this one returns an error of its own, which is mapped so that the
  // caller learns why the push failed.
  if (auto pushed = services.execute_push(state, vault, id); !pushed) {
    return std::unexpected(map_push_error(pushed.error()));
  }
  return {};
}

// Cleaning runs are never replayed: a new run needs a new confirmation.
CommandError refuse_clean(vault::Vault& vault, const std::string& id) {
  auto tasks = library::list_processing_tasks(vault);
  if (!tasks) return map_vault_error(tasks.error());
  for (const auto& t : *tasks) {
    if (t.id == id && t.task_type == "clean") {
      return command_error("USER_CONFIRMATION_REQUIRED",
                           error_keys::user_confirmation_required_136623acba,
                           next_keys::user_confirmation_required_b1289e21fa, false);
    }
  }
  return not_found(error_keys::task_not_found_4ead2f1dc1);
}

std::expected<void, CommandError> resume_import(const AppState& state, vault::Vault& vault,
                                                const std::string& id) {
  auto task = library::get_import_task(vault, id);
  if (!task) return std::unexpected(map_vault_error(task.error()));
  if (!*task) return std::unexpected(not_found(error_keys::task_not_found_304e22b1fd));
  // Matches the `retryable` flag of import_rows, which is set for failed imports alone. Queued,
  // running, succeeded and cancelled ones are refused.
  if ((*task)->status != "failed") {
    return std::unexpected(not_retryable(error_keys::task_not_retryable_12f912dd19,
                                         next_keys::task_not_retryable_9b1f90df4c));
  }
  const ImportRerun rerun = current_rerun();
  if (!rerun) return std::unexpected(command_not_built_error("tasks_resume"));
  // Starts from the stored paths and options of the failed run, not from anything the caller sent.
  // Passing the same id keeps the run under its existing entry, which resume_task then looks for
  // in the list.
  return rerun(state, vault, (*task)->root_paths, (*task)->recursive, (*task)->auto_classify, id);
}

// The made-up entry a failed document's resume answers: queued again, no attempt yet.
json requeued_document_view(const std::string& id, std::string_view document_id) {
  const std::string now = common::utc_now();
  json o = json::object();
  o["id"] = id;
  o["task_type"] = "rag_index_failed";
  o["subject_id"] = std::string(document_id);
  o["subject_title"] = std::string(document_id);
  o["subject_title_presentation"] = nullptr;
  o["status"] = "queued";
  o["status_text"] = i18n::text("backend.task.status.queued");
  o["blocker_category"] = "none";
  o["blocker_explanation"] = "";
  o["next_step"] = "";
  o["blocker_presentation"] = localized_message_json(message_ref("backend.task.queued"));
  o["next_step_presentation"] =
      localized_message_json(message_ref("backend.task.queued_next_step"));
  o["attempts"] = 0;
  o["error_code"] = nullptr;
  o["created_at"] = now;
  o["updated_at"] = now;
  o["retryable"] = false;
  o["category"] = "indexing";
  o["cancellable"] = false;
  return o;
}

}  // namespace

// Replaces the whole set of services, including those set one by one through the two functions
// below. Those calls must therefore come after this one to last. The import rerun is kept apart
// and isn't touched.
void install_task_resume_services(TaskResumeServices services) {
  std::lock_guard lock(installed().mutex);
  installed().services = std::move(services);
}

void install_remote_ocr_resume(decltype(TaskResumeServices::resume_remote_ocr) resume) {
  std::lock_guard lock(installed().mutex);
  installed().services.resume_remote_ocr = std::move(resume);
}

void install_push_resume(decltype(TaskResumeServices::execute_push) execute) {
  std::lock_guard lock(installed().mutex);
  installed().services.execute_push = std::move(execute);
}

void install_import_rerun(ImportRerun rerun) {
  std::lock_guard lock(installed().mutex);
  installed().rerun = std::move(rerun);
}

std::expected<json, CommandError> resume_task(const AppState& state, std::string_view task_type,
                                              std::string_view task_id) {
  const std::string id(helpers::trim_white_space(task_id));
  if (id.empty()) return std::unexpected(empty_id());
  auto vault = require_open_vault(*state.vault_slot);
  if (!vault) return std::unexpected(vault.error());
  vault::Vault& v = **vault;

  // Starts out as success. The indexing branch never assigns it, because clearing the error and
  // waking the runner report no result.
  std::expected<void, CommandError> started;
  if (task_type == "ocr") {
    started = resume_ocr(state, v, id);
  } else if (task_type == "push") {
    started = resume_push(state, v, id);
  } else if (task_type == "clean") {
    return std::unexpected(refuse_clean(v, id));
  } else if (task_type == "import") {
    started = resume_import(state, v, id);
  } else if (task_type == "rag_indexing") {
    {
      // The inner block frees the mutex before the runner is woken and before list_task_views
      // runs, since indexing_rows takes this same mutex on this same thread. Clearing the error
      // turns the entry from failed to queued.
      std::lock_guard lock(state.runtime->rag_error_mutex);
      state.runtime->rag_last_error.reset();
    }
    library::notify_rag_runner(v);
  } else if (task_type == "rag_index_failed") {
    std::string_view document_id = id;
    // Accepts a bare document id as well as the row id from the list, and strips the prefix
    // however often it occurs: "rag-index-failed:rag-index-failed:42" becomes "42". What remains
    // is a view into `id`. An id made of prefixes alone ends up empty and is refused.
    while (document_id.starts_with(kFailedDocumentPrefix)) {
      document_id.remove_prefix(kFailedDocumentPrefix.size());
    }
    if (document_id.empty()) return std::unexpected(empty_id());
    // The failed jobs go first and the wake-up follows, so that the woken runner no longer meets
    // them. If the deletion fails, the runner isn't woken.
    if (!rag::clear_failed_index_jobs(v, document_id)) {
      return std::unexpected(command_error("DATABASE_ERROR", error_keys::database_error_6c0764c0db,
                                           next_keys::database_error_b8d1fed87c, true));
    }
    library::notify_rag_runner(v);
    // Returns without reading the list, because the failed entry was built from the jobs just
    // deleted. The answer keeps the id as the caller gave it, with or without the prefix.
    return requeued_document_view(id, document_id);
  } else {
    return std::unexpected(command_error("INVALID_INPUT", error_keys::invalid_input_397fe57cec,
                                         "error.invalid_input_next_step", false,
                                         {{"task_type", task_type}}));
  }
  if (!started) return std::unexpected(std::move(started.error()));

  // The fresh view; only the id is compared.
  auto list = list_task_views(state);
  if (!list) return std::unexpected(list.error());
  // The list is built after the start, so the row shows the state at that moment. An entry that is
  // no longer listed by then gives TASK_NOT_FOUND, even though the start itself succeeded.
  for (auto& row : *list) {
    if (row["id"] == id) return std::move(row);
  }
  return std::unexpected(not_found(error_keys::task_not_found_304e22b1fd));
}

}  // namespace lorvex::gui
