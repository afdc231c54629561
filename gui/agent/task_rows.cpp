// The rows of the task centre's list; see task_centre.h.
//
// Sources, in this order: processing tasks, push tasks and import tasks of the vault; the model
// download in progress; the indexing backlog of the open vault and its documents whose indexing
// failed for good; agent tasks (unfinished, or finished within the last day); the running GPU
// probe and the active performance run. A failing query of the three vault tables or of the agent
// tasks ends the call; a failure while reading the index leaves only the indexing rows out. Every
// source is read under its own locks, one after the other.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "gui/agent/agent_runtime.h"
#include "gui/agent/agent_task_view.h"
#include "gui/agent/task_centre.h"
#include "gui/chat/chat_error_map.h"
#include "gui/rag_status.h"
#include "gui/runtime_callbacks.h"
#include "gui/vault_frame.h"
#include "infra/agent/agent_tasks.h"
#include "infra/common/ids.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/import_tasks.h"
#include "infra/library/task_lists.h"
#include "infra/rag/index_queries.h"
#include "infra/rag/index_state.h"
#include "infra/rag/retrieval_state.h"

namespace lorvex::gui {
namespace {

using agent::AgentTaskStatus;
using nlohmann::json;

// One row of either table below: `code` is an error code or a status, and `key` names the
// explanation text. The matching next step is found by adding "_next_step" to the key.
struct CodeRule {
  std::string_view code;
  std::string_view category;
  std::string_view key;
};

// Checked by classify_task_blocker before the statuses. Several codes may share one key, as the
// four credential codes do; a code that isn't listed becomes "provider" with the unknown text.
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

// Used only when a task has no error code. "failed" has no entry, so a failed task without a code
// is classed as unknown. Agent rows choose their blocker themselves, which is why a paused agent
// task isn't blamed on credentials as a paused task is here.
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
  // Each key given here needs a second catalogue text: "backend.task.network" also calls for
  // "backend.task.network_next_step".
  return TaskBlocker{std::string(category), std::string(key), std::string(key) + "_next_step"};
}

std::string text_of(std::string_view key) { return i18n::text(key); }

// A reference to a catalogue text, without parameters, which goes out beside the text already
// looked up in row_json.
json message(std::string_view key) {
  return json{{"message_key", key}, {"params", json::object()}};
}

bool listed(std::string_view status, std::initializer_list<std::string_view> statuses) {
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

// "backend.task.status.<key>" when the source knows the status, else the status itself.
std::string status_text(const std::string& status, std::string_view key, bool known) {
  return known ? text_of("backend.task.status." + std::string(key)) : status;
}

// The rows of a synthetic entry are made now; rows read from the vault keep their stored times.
std::string now_text() { return common::utc_now(); }

// What every row has; `blocker_text` false leaves the explanation and next step empty (running
// synthetic entries, whose presentations still carry the running keys).
struct Row {
  std::string id;
  std::string type;
  std::string subject_id;
  std::string subject_title;
  std::optional<std::string> subject_key;  // the title is this catalogue text
  std::string status;
  std::string status_text;
  TaskBlocker blocker;
  bool blocker_text = true;
  std::uint32_t attempts = 1;
  std::optional<std::string> error_code;
  std::string created_at;
  std::string updated_at;
  bool retryable = false;
  std::string category;
  bool cancellable = false;
};

// Turns a row into the object the list returns. Missing optional values become null rather than
// absent, so every row has the same keys. Sources that have more to say add "progress" or
// "details" to the result afterwards. `created_at` has to be a string, since list_task_views sorts
// by it.
json row_json(const Row& r) {
  json o = json::object();
  o["id"] = r.id;
  o["task_type"] = r.type;
  o["subject_id"] = r.subject_id;
  o["subject_title"] = r.subject_title;
  o["subject_title_presentation"] = r.subject_key ? message(*r.subject_key) : json();
  o["status"] = r.status;
  o["status_text"] = r.status_text;
  o["blocker_category"] = r.blocker.category;
  o["blocker_explanation"] = r.blocker_text ? text_of(r.blocker.explanation_key) : std::string();
  o["next_step"] = r.blocker_text ? text_of(r.blocker.next_step_key) : std::string();
  o["blocker_presentation"] = message(r.blocker.explanation_key);
  o["next_step_presentation"] = message(r.blocker.next_step_key);
  o["attempts"] = r.attempts;
  o["error_code"] = r.error_code ? json(*r.error_code) : json();
  o["created_at"] = r.created_at;
  o["updated_at"] = r.updated_at;
  o["retryable"] = r.retryable;
  o["category"] = r.category;
  o["cancellable"] = r.cancellable;
  return o;
}

// The stored count is a signed 64-bit number while the row holds an unsigned 32-bit one. A plain
// cast would wrap, turning -1 into 4294967295; clamping gives 0 instead, and counts that are too
// large stop at the maximum.
std::uint32_t attempts_of(std::int64_t n) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, UINT32_MAX));
}

// Computed in floating point so that multiplying a large byte count by 100 can't overflow. The
// result is cut, not rounded: 3 of 8 is 37.5 and gives 37. A total of zero gives 0, and a current
// value above the total gives 100.
std::uint64_t percent_of(std::uint64_t current, std::uint64_t total) {
  if (total == 0) return 0;
  const double p = static_cast<double>(current) * 100.0 / static_cast<double>(total);
  return static_cast<std::uint64_t>(std::clamp(p, 0.0, 100.0));
}

json progress(std::uint64_t current, std::uint64_t total, std::uint64_t percent,
              std::string_view stage) {
  return json{{"current", current},
              {"total", total},
              {"percent", std::min<std::uint64_t>(percent, 100)},
              {"stage_key", stage}};
}

// A missing document's title and its presentation.
void unknown_subject(Row& r) {
  r.subject_title = text_of("backend.task.unknown_document");
  r.subject_key = "backend.task.unknown_document";
}

// --- Vault tables -------------------------------------------------------------------------

std::expected<std::vector<json>, CommandError> processing_rows(vault::Vault& vault) {
  auto tasks = library::list_processing_tasks(vault);
  if (!tasks) return std::unexpected(map_vault_error(tasks.error()));
  std::vector<json> out;
  for (const auto& t : *tasks) {
    Row r;
    r.id = t.id;
    r.type = t.task_type;
    r.subject_id = t.document_id;
    if (t.document_title) {
      r.subject_title = *t.document_title;
    } else {
      unknown_subject(r);
    }
    r.status = t.status;
    r.status_text = status_text(t.status, t.status,
                                listed(t.status, {"queued", "failed", "paused", "running",
                                                  "succeeded", "verification_pending"}));
    r.blocker = classify_task_blocker(t.status, t.error_code);
    r.attempts = attempts_of(t.attempts);
    r.error_code = t.error_code;
    r.created_at = t.created_at;
    r.updated_at = t.updated_at;
    r.category = "pipeline";
    if (t.task_type == "ocr") {
      // resume_ocr accepts these same statuses. A running OCR task can be cancelled but not
      // resumed, and a paused one can be resumed but not cancelled.
      r.retryable = listed(t.status, {"queued", "paused", "verification_pending"});
      r.cancellable = listed(t.status, {"queued", "running"});
    } else if (t.task_type == "clean") {
      r.cancellable =
          listed(t.status, {"queued", "paused", "failed", "running", "verification_pending"});
    }
    out.push_back(row_json(r));
  }
  return out;
}

// The status a push row shows: a running execution is "syncing", a finished one the row's own
// sync status, any other execution status as it is.
std::string push_display_status(const library::PushTaskRow& t) {
  if (t.execution_status == "running") return "syncing";
  if (t.execution_status == "succeeded") return t.status;
  return t.execution_status;
}

std::expected<std::vector<json>, CommandError> push_rows(vault::Vault& vault) {
  auto tasks = library::list_push_tasks(vault);
  if (!tasks) return std::unexpected(map_vault_error(tasks.error()));
  // Pairs a shown status with the last part of its text key. They differ only for "failed", which
  // uses a push text of its own, "backend.task.status.push_failed".
  constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"queued", "queued"},       {"synced", "synced"},
      {"failed", "push_failed"},  {"paused", "paused"},
      {"syncing", "syncing"},     {"modified", "modified"},
      {"cancelled", "cancelled"}, {"verification_pending", "verification_pending"},
  };
  std::vector<json> out;
  for (const auto& t : *tasks) {
    Row r;
    r.id = t.id;
    r.type = "push";
    r.subject_id = t.document_id;
    if (t.document_title) {
      r.subject_title = *t.document_title;
    } else {
      unknown_subject(r);
    }
    r.status = push_display_status(t);
    // The raw status is the fallback and stays when no pair below matches.
    r.status_text = r.status;
    for (const auto& [status, key] : kTexts) {
      if (status == r.status) r.status_text = status_text(r.status, key, true);
    }
    // Classified by the shown status, not the execution status: "syncing" has a rule of its own,
    // and "synced" counts as success even when an old error code is still stored.
    r.blocker = classify_task_blocker(r.status, t.error_code);
    r.attempts = attempts_of(t.auto_attempts);
    r.error_code = t.error_code;
    r.created_at = t.created_at;
    r.updated_at = t.updated_at;
    r.retryable = listed(r.status, {"queued", "paused", "failed", "verification_pending"});
    r.category = "pipeline";
    out.push_back(row_json(r));
  }
  return out;
}

// "Reports (+2)": the first path's last component (the whole path when it has none), and how
// many more there are.
std::string import_title(const std::vector<std::string>& roots) {
  if (roots.empty()) return text_of("backend.task.unknown_document");
  std::filesystem::path first(roots.front());
  // A trailing separator leaves the last component empty, so "/data/Reports/" is first cut to
  // "/data/Reports", which yields "Reports". The comparison with the parent stops the loop at a
  // root such as "/", whose parent is itself.
  while (!first.empty() && first.filename().empty() && first.has_parent_path() &&
         first.parent_path() != first) {
    first = first.parent_path();
  }
  const std::string name = first.filename().string();
  std::string title = name.empty() || !base::is_valid_utf8(name) ? roots.front() : name;
  // Counts the paths beyond the first: three roots give " (+2)", and a single root gets no suffix.
  if (roots.size() > 1) title += " (+" + std::to_string(roots.size() - 1) + ")";
  return title;
}

std::expected<std::vector<json>, CommandError> import_rows(const AppState& state,
                                                           vault::Vault& vault) {
  auto tasks = library::list_import_tasks(vault);
  if (!tasks) return std::unexpected(map_vault_error(tasks.error()));
  std::vector<json> out;
  for (const auto& t : *tasks) {
    bool running_here = false;
    {
      // Held just for the lookup and taken anew for each task, so imports can start or finish
      // between two rows.
      std::lock_guard lock(state.running_imports->mutex);
      running_here = state.running_imports->flags.contains(t.id);
    }
    Row r;
    r.id = t.id;
    r.type = "import";
    r.subject_id = t.root_paths.empty() ? "" : t.root_paths.front();
    r.subject_title = import_title(t.root_paths);
    r.status = t.status;
    r.status_text =
        status_text(t.status, t.status,
                    listed(t.status, {"queued", "failed", "running", "succeeded", "cancelled"}));
    r.blocker = classify_task_blocker(t.status, t.error_code);
    r.error_code = t.error_code;
    r.created_at = t.created_at;
    r.updated_at = t.updated_at;
    r.retryable = t.status == "failed";
    r.category = "pipeline";
    // The stored status alone isn't enough. A task marked running in the vault but without a flag
    // in `running_imports` has nothing here that a cancel could reach, so it isn't offered.
    r.cancellable = t.status == "running" && running_here;
    json row = row_json(r);
    // Added after row_json because only imports carry these counts. `error_details` is null when
    // nothing was stored, so the key is present either way.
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

// --- Program state ------------------------------------------------------------------------

// A running entry of the program's own work: no blocker, the running keys as presentation.
Row running_entry(std::string id, std::string type, std::string created_at, std::string category) {
  Row r;
  r.id = std::move(id);
  r.type = std::move(type);
  r.status = "running";
  r.status_text = text_of("backend.task.status.running");
  r.blocker = TaskBlocker{"none", "backend.task.running", "backend.task.running_next_step"};
  r.blocker_text = false;
  r.created_at = std::move(created_at);
  r.updated_at = now_text();
  r.category = std::move(category);
  return r;
}

// The model download in progress (engine package installs are not model downloads).
std::optional<json> download_row(const AppState& state) {
  const auto label = state.runtime->downloads.slot_label();
  // No label means that no download holds the slot. Engine packages use the same slot and are told
  // apart only by the "engine:" prefix of their label.
  if (!label || label->starts_with("engine:")) return std::nullopt;
  const auto [done, total] = state.runtime->downloads.progress();
  // The start time isn't known here, so the row gets the current time on each call, which places
  // it ahead of the older stored tasks in the sorted list.
  Row r = running_entry("download:" + *label, "model_download", now_text(), "download");
  r.subject_id = *label;
  r.subject_title = *label;
  r.cancellable = true;
  json row = row_json(r);
  row["progress"] = progress(done, total, percent_of(done, total), "backend.task.download_stage");
  return row;
}

// The indexing backlog and the documents whose indexing failed for good; nothing when any read
// of the index fails.
std::vector<json> indexing_rows(const AppState& state, const std::shared_ptr<vault::Vault>& vault) {
  std::vector<json> out;
  auto space = rag::active_index_state(*vault);
  // Failures in this function aren't reported. They end it with the rows collected so far, so a
  // broken index never hides the other tasks.
  if (!space) return out;
  auto retrieval = rag::retrieval_state_for(vault);
  auto counts =
      rag::cached_index_counts(*vault, *retrieval, *space ? (*space)->space_id : std::string());
  if (!counts) return out;
  RuntimeServices& rt = *state.runtime;
  const bool busy = rt.indexing.load();
  // Either sign is enough. With no pending documents but 90 of 100 chunks indexed there is still a
  // backlog.
  const bool backlog =
      counts->pending_documents > 0 || counts->indexed_chunks < counts->total_chunks;
  bool shown = busy;
  // A running indexer is always shown, even when the counts reveal no backlog. When idle, a
  // backlog is shown only if something could work on it: a remote embedding provider, or else a
  // local model that is ready. Without either, the list has no active indexing row.
  if (!shown) {
    if (remote_embedding_provider(*vault, "embedding")) {
      shown = backlog;
    } else {
      shown = backlog && check_rag_model_ready(rt, state.config_file_in_use, false).kind ==
                             ModelReadiness::Kind::ready;
    }
  }
  if (shown) {
    std::optional<std::string> last_error;
    // While the indexer runs, the last error is ignored, so the row reads "running" with no error.
    // Once idle, the same stored error makes it "failed", and without one it is "queued". The
    // error is copied so that the lock isn't held while the row is built.
    if (!busy) {
      std::lock_guard lock(rt.rag_error_mutex);
      last_error = rt.rag_last_error;
    }
    const std::string status = busy ? "running" : (last_error ? "failed" : "queued");
    Row r;
    // A fixed id, as there is at most one such row. Resuming it through resume_task has to pass
    // this id, because the fresh row is found by comparing it.
    r.id = "rag-indexing-active";
    r.type = "rag_indexing";
    r.subject_key = "backend.task.rag_indexing_title";
    r.status = status;
    r.status_text = text_of("backend.task.status." + status);
    r.blocker_text = false;
    r.blocker = TaskBlocker{"none", "backend.task.running", "backend.task.running_next_step"};
    if (last_error) {
      const CommandError e = rag_command_error(*last_error, true);
      r.blocker = TaskBlocker{"provider", e.message_key, e.next_step_key};
      // Turned back on, since a failed backlog has something to explain, unlike a running or
      // queued one.
      r.blocker_text = true;
      r.error_code = last_error;
    }
    r.created_at = now_text();
    r.updated_at = r.created_at;
    // Only a stored error makes the row retryable, since clearing that error is what a resume
    // does. A queued backlog just waits for the runner.
    r.retryable = last_error.has_value();
    r.category = "indexing";
    json row = row_json(r);
    if (last_error) {
      const CommandError e = rag_command_error(*last_error, true);
      // Replaces the texts that row_json looked up by key with those the error itself carries. The
      // presentation fields keep the error's keys.
      row["blocker_explanation"] = e.message;
      row["next_step"] = e.next_step;
    }
    row["progress"] = progress(counts->indexed_chunks, counts->total_chunks,
                               percent_of(counts->indexed_chunks, counts->total_chunks),
                               "backend.task.rag_indexing_stage");
    row["details"] = json{{"indexed_chunks", counts->indexed_chunks},
                          {"pending_documents", counts->pending_documents},
                          {"total_chunks", counts->total_chunks}};
    out.push_back(std::move(row));
  }
  if (counts->failed_documents > 0) {
    auto jobs = rag::list_failed_index_jobs(*vault);
    // If the failed jobs can't be read, the active row added above is still returned.
    if (!jobs) return out;
    for (const auto& j : *jobs) {
      Row r;
      // The prefix must stay equal to kFailedDocumentPrefix in task_resume.cpp, which strips it to
      // get back to the document id.
      r.id = "rag-index-failed:" + j.document_id;
      r.type = "rag_index_failed";
      r.subject_id = j.document_id;
      r.subject_title = j.title;
      r.status = "failed";
      r.status_text = text_of("backend.task.status.failed");
      r.blocker = classify_task_blocker("failed", j.error_code);
      r.attempts = attempts_of(j.attempts);
      r.error_code = j.error_code;
      // Both times come from the job's last update, so the entry is sorted by its latest failure
      // rather than by when the document was first queued.
      r.created_at = j.updated_at;
      r.updated_at = j.updated_at;
      r.retryable = true;
      r.category = "indexing";
      out.push_back(row_json(r));
    }
  }
  return out;
}

// Picks the status text for an agent task, which is finer than the stored status. Suspended tasks
// are split by their reason, and completed ones leave the switch so that agent_overall_status can
// decide; a completed task may still be waiting for input or have failed to deliver.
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
  // Reached by a completed task whose overall status is none of those above; it is shown as still
  // delivering.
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
    // Compares timestamps as text, which gives the order in time only as long as stored times and
    // utc_timestamp share one fixed format. Tasks without a finish time are always kept, and one
    // finished exactly at the cutoff stays as well.
    if (t.finished_at && *t.finished_at < cutoff) continue;
    // The default for every status other than suspended and failed, including completed and
    // cancelled tasks that are still listed.
    TaskBlocker b = blocker("none", "backend.task.running");
    if (t.status == AgentTaskStatus::suspended) {
      b = t.suspend_reason == agent::SuspendReason::ask
              ? blocker("user_confirmation", "backend.task.confirmation")
              : blocker("none", "backend.task.paused");
    } else if (t.status == AgentTaskStatus::failed) {
      // A failed task without a stored code is explained as "internal", while its `error_code`
      // field stays null.
      const CommandError e = map_agent_error(t.error_code.value_or("internal"));
      b = TaskBlocker{"provider", e.message_key, e.next_step_key};
    }
    const std::uint64_t plan = agent::plan_progress_of(t.plan);
    Row r;
    r.id = t.id;
    r.type = "agent";
    r.subject_id = t.session_id;
    r.subject_title = t.title;
    r.status = std::string(agent::agent_task_status_text(t.status));
    r.status_text = text_of(agent_status_key(t));
    r.blocker = b;
    r.error_code = t.error_code;
    r.created_at = t.created_at;
    r.updated_at = t.updated_at;
    r.category = "agent";
    r.cancellable = agent::agent_task_active(t.status);
    json row = row_json(r);
    // The step counts and the percentage measure different things: the numbers are steps used
    // against the limit, while the percentage comes from the plan. Step 3 of 10 can therefore
    // stand next to 50 percent.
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

// A hardware row: the running keys, "hardware", never retryable.
json hardware_row(std::string id, std::string type, std::string_view title_key,
                  std::string created_at, json progress_record, bool cancellable, json details) {
  Row r = running_entry(std::move(id), std::move(type), std::move(created_at), "hardware");
  r.subject_key = std::string(title_key);
  r.cancellable = cancellable;
  json row = row_json(r);
  row["progress"] = std::move(progress_record);
  row["details"] = std::move(details);
  return row;
}

// The running GPU probe and the active performance run.
std::vector<json> hardware_rows(const AppState& state) {
  std::vector<json> out;
  PerfState& perf = *state.runtime->perf;
  {
    // Stays locked until the row is built, because `run` and `steps` refer straight into the
    // shared probe state instead of copying it.
    std::lock_guard lock(perf.probe_run_mutex);
    if (perf.probe_run && perf.probe_run->snapshot.state == "running") {
      const auto& run = *perf.probe_run;
      const auto& steps = run.snapshot.steps;
      const std::uint64_t total = steps.size();
      // Counts each step that is in any state but running. With 2 of 3 such steps the integer
      // division gives 200 / 3 = 66 percent, and an empty step list gives 0 instead of dividing by
      // zero.
      const std::uint64_t done = static_cast<std::uint64_t>(
          std::count_if(steps.begin(), steps.end(),
                        [](const GpuProbeStep& s) { return s.state != ProbeStepState::running; }));
      out.push_back(hardware_row(
          "gpu-probe:" + run.snapshot.run_id, "gpu_probe", "backend.task.gpu_probe_title",
          run.started_at,
          progress(done, total, total ? done * 100 / total : 0, "backend.task.gpu_probe_stage"),
          true, json{{"trigger", run.snapshot.trigger}}));
    }
  }
  // The flag is tested first without a lock. The start time is a separate value and may be unset
  // even when the flag is on; in that case no row is made, as the row needs a time to sort by.
  if (perf.perf_job_running.load()) {
    std::lock_guard started(perf.started_at_mutex);
    if (perf.perf_started_at) {
      std::optional<ChatTuneProgress> tune;
      {
        // Taken while `started_at_mutex` is held. Code that needs both mutexes must lock them in
        // this order, or two threads could wait for each other forever. Copying the progress keeps
        // this inner lock short.
        std::lock_guard lock(perf.tune_progress_mutex);
        tune = perf.latest_tune_progress;
      }
      // Without tuning progress the run counts as measuring: no numbers are known and it can't be
      // cancelled. Once progress exists, the same entry, under the same id, shows a percentage and
      // can be cancelled.
      if (!tune) {
        out.push_back(hardware_row("perf-profile-active", "perf_profile",
                                   "backend.task.perf_profile_title", *perf.perf_started_at,
                                   progress(0, 0, 0, "backend.task.perf_profile_measuring_stage"),
                                   false, json::object()));
      } else {
        out.push_back(hardware_row(
            "perf-profile-active", "perf_profile", "backend.task.perf_profile_title",
            *perf.perf_started_at,
            progress(tune->percent, 100, tune->percent, "backend.task.perf_profile_tuning_stage"),
            true,
            json{{"step", tune->step},
                 {"index", tune->index},
                 {"total", tune->total},
                 {"device", tune->device ? json(*tune->device) : json()}}));
      }
    }
  }
  return out;
}

}  // namespace

// Decides in three stages: success first, then the error code, then the status. A succeeded task
// with a leftover AUTH_EXPIRED is thus not blocked, while a paused one with CONNECT_TIMEOUT is a
// network problem and not the credentials one that "paused" alone would mean.
TaskBlocker classify_task_blocker(std::string_view status,
                                  const std::optional<std::string>& error_code) {
  if (status == "synced" || status == "succeeded") return blocker("none", "backend.task.succeeded");
  if (error_code) {
    for (const auto& r : kCodeRules) {
      if (r.code == *error_code) return blocker(r.category, r.key);
    }
    // An error code that is present but not in the table ends the search here, so the status rules
    // aren't consulted for it.
    return blocker("provider", "backend.task.unknown");
  }
  for (const auto& r : kStatusRules) {
    if (r.code == status) return blocker(r.category, r.key);
  }
  return blocker("unknown", "backend.task.unknown");
}

// Builds the whole list anew on each call, including the index counts and all agent tasks. Callers
// after a single entry, such as find_task_view and resume_task, pay the same price.
std::expected<json, CommandError> list_task_views(const AppState& state) {
  auto vault = require_open_vault(*state.vault_slot);
  if (!vault) return std::unexpected(vault.error());
  std::vector<json> rows;
  const auto append = [&](std::vector<json>&& more) {
    for (auto& r : more) rows.push_back(std::move(r));
  };
  // The required sources return their error at once and drop the rows gathered so far, so a caller
  // never gets a partial list from a failed table.
  auto processing = processing_rows(**vault);
  if (!processing) return std::unexpected(processing.error());
  append(std::move(*processing));
  auto pushes = push_rows(**vault);
  if (!pushes) return std::unexpected(pushes.error());
  append(std::move(*pushes));
  auto imports = import_rows(state, **vault);
  if (!imports) return std::unexpected(imports.error());
  append(std::move(*imports));
  if (auto download = download_row(state)) rows.push_back(std::move(*download));
  append(indexing_rows(state, *vault));
  auto agents = agent_rows(**vault);
  if (!agents) return std::unexpected(agents.error());
  append(std::move(*agents));
  append(hardware_rows(state));
  // Newest first, comparing the timestamps as text. Being stable, the sort leaves rows with equal
  // times in the order in which the sources were read, so their places don't change between calls.
  std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
    return a["created_at"].get_ref<const std::string&>() >
           b["created_at"].get_ref<const std::string&>();
  });
  json out = json::array();
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

std::expected<json, CommandError> find_task_view(const AppState& state, std::string_view type,
                                                 std::string_view id) {
  auto list = list_task_views(state);
  if (!list) return std::unexpected(list.error());
  const std::string_view wanted = helpers::trim_white_space(id);
  for (auto& row : *list) {
    // The type must match exactly, while the id is compared without surrounding white space.
    // Checking both matters because ids come from separate sources, and the type tells which one
    // is meant.
    if (row["task_type"] == type && row["id"] == wanted) return std::move(row);
  }
  return std::unexpected(
      command_error("TASK_NOT_FOUND", i18n::keys::backend::error::task_not_found_d18174953f,
                    i18n::keys::backend::next::task_not_found_6df4016895, false));
}

}  // namespace lorvex::gui
