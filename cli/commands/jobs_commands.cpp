// The jobs commands: see jobs_commands.h.
#include "cli/commands/jobs_commands.h"

#include <cstdint>
#include <set>

#include "cli/commands/collaboration_errors.h"
#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/output/labels.h"
#include "cli/output/table.h"
#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"
#include "infra/collaboration/push_submit.h"
#include "infra/collaboration/remote_ocr.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/import_tasks.h"
#include "infra/library/source_operations.h"
#include "infra/library/task_lists.h"
#include "infra/processing/push_tasks.h"

namespace lorvex::cli::commands {
namespace {

// A push task that could not run again; its failure is recorded on the task (`jobs show`).
constexpr int kExitPushNotRun = 4;

using output::print_error_line;
using output::print_line;

std::string opt(const std::optional<std::string>& v, std::string_view absent) {
  return v ? *v : std::string(absent);
}

struct Counts {
  std::uint32_t completed = 0;
  std::uint32_t pending = 0;
  std::uint32_t failed = 0;
};

void count_task(Counts& c, std::string_view status) {
  if (status == "succeeded") {
    ++c.completed;
  } else if (status == "failed" || status == "needs_review") {
    ++c.failed;
  } else if (status != "cancelled") {
    ++c.pending;
  }
}

std::string import_paths_cell(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  if (paths.size() == 1) return paths[0];
  return paths[0] + " (+" + std::to_string(paths.size() - 1) + ")";
}

int print_ocr_task_details(const collaboration::RemoteOcrTask& t) {
  print_line("task_id: " + t.task_id);
  print_line("source_id: " + t.source_id);
  print_line("document_id: " + t.document_id);
  print_line("status: " + t.status);
  print_line("remote_job_id: " +
             (t.remote_job_id ? std::to_string(*t.remote_job_id) : std::string("unknown")));
  print_line("attempts: " + std::to_string(t.attempts));
  print_line("error_code: " + opt(t.error_code, "none"));
  print_line("result_version_id: " + opt(t.result_version_id, "none"));
  print_line("source_and_history: retained");
  const std::string& s = t.status;
  const std::string code = t.error_code.value_or("");
  std::string_view hint = "cli.collaboration.jobs_resume_original_task_id_no_new_submission";
  int status = 7;
  if (s == "failed") {
    hint = "cli.collaboration.source_error_confirmation_required";
    status = 8;
  } else if (s == "succeeded") {
    hint = "cli.collaboration.view_docs_ocr_draft_not_version";
    status = 0;
  } else if (s == "cancelled") {
    hint = "cli.collaboration.local_reading_remains_available";
    status = 0;
  } else if (code == "PERMISSION_DENIED" || code == "RESOURCE_NOT_FOUND_OR_FORBIDDEN" ||
             code == "LorvexResourceNotFoundOrForbidden") {
    hint = "cli.collaboration.restore_authorized_access_do_not_retry_invisible_resource";
    status = 6;
  } else if (code == "CREDENTIAL_EXPIRED" || code == "ACCOUNT_NOT_CONNECTED" ||
             code == "ACCOUNT_IDENTITY_CHANGED" || code == "ACCOUNT_DISCONNECTED") {
    hint = "cli.collaboration.connect_original_identity_jobs_resume";
    status = 5;
  } else if (code == "NETWORK_UNAVAILABLE") {
    hint = "cli.collaboration.restore_network_jobs_resume_original_task_id";
    status = 5;
  } else if (code == "LorvexOCRInterrupted" || code == "LorvexOCRUnavailable") {
    hint = "cli.collaboration.restore_server_ocr_runtime_resume_verifies_original_job";
    status = 7;
  } else if (code == "SUBMISSION_OUTCOME_UNKNOWN") {
    hint = "cli.collaboration.jobs_retry_original_task_id_verify_request";
    status = 7;
  } else if (code == "CREDENTIAL_STORE_UNAVAILABLE") {
    hint = "cli.collaboration.restore_os_credential_access_jobs_resume";
    status = 3;
  } else if (code == "LOCAL_STORAGE_FAILURE") {
    status = 3;
  }
  const bool done = s == "succeeded";
  const bool failed = s == "failed";
  const bool pending = !done && !failed && s != "cancelled";
  print_line(std::string("completed: ") + (done ? "1" : "0"));
  print_line(std::string("pending: ") + (pending ? "1" : "0"));
  print_line(std::string("failed: ") + (failed ? "1" : "0"));
  print_line("next_step: " + std::string(i18n::message_text(hint)));
  return status;
}

void print_import_task(const library::ImportTask& t) {
  std::string roots;
  for (const auto& p : t.root_paths) roots += (roots.empty() ? "" : ", ") + p;
  print_line("task_id: " + t.id);
  print_line("task_type: import");
  print_line("status: " + t.status);
  print_line("root_paths: " + roots);
  print_line(std::string("recursive: ") + (t.recursive ? "true" : "false"));
  print_line(std::string("auto_classify: ") + (t.auto_classify ? "true" : "false"));
  print_line("files_total: " + std::to_string(t.total_files));
  print_line("files_succeeded: " + std::to_string(t.succeeded_files));
  print_line("files_failed: " + std::to_string(t.failed_files));
  print_line("files_skipped: " + std::to_string(t.skipped_files));
  print_line("error_code: " + opt(t.error_code, "none"));
  print_line("error_details: " + opt(t.error_details, "none"));
  print_line("created_at: " + t.created_at);
  print_line("updated_at: " + t.updated_at);
}

void print_push_task_line(vault::Vault& vault, const processing::PushTask& t) {
  auto execution = processing::get_push_task_execution_status(vault, t.id);
  print_line(t.id + " push execution=" + (execution ? *execution : std::string("unavailable")) +
             " push=" + t.status + " save=" + t.remote_save_status +
             " index=" + t.remote_index_status + " attempts=" + std::to_string(t.auto_attempts) +
             " remote_job=" + opt(t.remote_task_id, "unknown") +
             " blocker=" + opt(t.error_code, "none") + " version=" + t.version_id +
             " next_step=jobs resume " + t.id);
}

}  // namespace

int jobs_list(const collaboration::RemoteContext& ctx) {
  vault::Vault& vault = *ctx.vault;
  auto remote = collaboration::list_account_ocr_tasks(vault);
  if (!remote) return report_remote_error(remote.error());
  auto pushes = processing::list_push_tasks(vault);
  auto processing_tasks = library::list_processing_tasks(vault);
  auto imports = library::list_import_tasks(vault);
  const std::vector<processing::PushTask> no_pushes;
  const std::vector<library::ProcessingTaskRow> no_tasks;
  const std::vector<library::ImportTask> no_imports;
  const auto& push_rows = pushes ? *pushes : no_pushes;
  const auto& task_rows = processing_tasks ? *processing_tasks : no_tasks;
  const auto& import_rows = imports ? *imports : no_imports;
  if (remote->empty() && push_rows.empty() && task_rows.empty() && import_rows.empty()) {
    print_line(output::render_title_box(
        i18n::message_text("cli.collaboration.no_background_task_records"),
        i18n::message_text("cli.collaboration.background_task_creation_tip")));
    return kExitOk;
  }
  using output::ColumnAlign;
  output::Table table;
  table.columns = {
      {std::nullopt, i18n::text("cli.collaboration.task_id"), ColumnAlign::Left},
      {std::nullopt, i18n::text("cli.collaboration.task_type"), ColumnAlign::Center},
      {std::nullopt, i18n::text("cli.collaboration.linked_document_or_source"), ColumnAlign::Left},
      {std::nullopt, i18n::text("cli.collaboration.execution_status"), ColumnAlign::Left},
      {std::nullopt, i18n::text("cli.collaboration.remote_link_or_diagnostics"),
       ColumnAlign::Left}};
  Counts counts;
  std::size_t listed = 0;
  for (const auto& t : push_rows) {
    auto execution = processing::get_push_task_execution_status(vault, t.id);
    const std::string shown =
        output::push_status_label(execution ? *execution : std::string(), t.status);
    const std::string remote_cell = t.remote_task_id      ? "remote=" + *t.remote_task_id
                                    : t.target_article_id ? "article=" + *t.target_article_id
                                                          : "-";
    output::add_row(table, {t.id, i18n::text("cli.collaboration.wiki_push"), t.document_id,
                            output::job_status_label(shown), remote_cell});
    if (shown == "synced") {
      ++counts.completed;
    } else if (shown == "failed") {
      ++counts.failed;
    } else {
      ++counts.pending;
    }
    ++listed;
  }
  std::set<std::string, std::less<>> remote_ids;
  for (const auto& t : *remote) {
    remote_ids.insert(t.task_id);
    std::string cell = "-";
    if (t.remote_job_id) {
      cell = "remote=" + std::to_string(*t.remote_job_id) + " err=" + opt(t.error_code, "none");
    } else if (t.error_code && *t.error_code != "none") {
      cell = "err=" + *t.error_code;
    }
    output::add_row(table, {t.task_id, i18n::text("cli.collaboration.ocr_recognition"), t.source_id,
                            output::job_status_label(t.status), cell});
    count_task(counts, t.status);
    ++listed;
  }
  for (const auto& t : task_rows) {
    if (remote_ids.contains(t.id)) continue;
    const std::string cell =
        t.error_code && *t.error_code != "none" ? "err=" + *t.error_code : std::string("-");
    output::add_row(table,
                    {t.id, t.task_type, t.document_id, output::job_status_label(t.status), cell});
    count_task(counts, t.status);
    ++listed;
  }
  for (const auto& t : import_rows) {
    output::add_row(
        table,
        {t.id, i18n::text("cli.collaboration.import_task"),
         output::strip_control_chars(import_paths_cell(t.root_paths)),
         output::job_status_label(t.status),
         "files=" + std::to_string(t.succeeded_files) + "/" + std::to_string(t.total_files) +
             " skipped=" + std::to_string(t.skipped_files) + " err=" + opt(t.error_code, "none")});
    if (t.status == "succeeded") {
      ++counts.completed;
    } else if (t.status == "failed") {
      ++counts.failed;
    } else if (t.status != "cancelled" && t.status != "interrupted") {
      ++counts.pending;
    }
    ++listed;
  }
  (void)output::write_and_flush(output::render_table(table));
  (void)output::write_and_flush(output::format_hint(i18n::format_message(
      "cli.collaboration.task_status_summary", {{"tasks_len_pushes_count", std::to_string(listed)},
                                                {"completed", std::to_string(counts.completed)},
                                                {"pending", std::to_string(counts.pending)},
                                                {"failed", std::to_string(counts.failed)}})));
  return kExitOk;
}

int jobs_show(const collaboration::RemoteContext& ctx, std::string_view task_id) {
  vault::Vault& vault = *ctx.vault;
  if (auto push = processing::get_push_task(vault, task_id); push && *push) {
    print_push_task_line(vault, **push);
    return kExitOk;
  }
  if (auto import = library::get_import_task(vault, task_id); import && *import) {
    print_import_task(**import);
    return kExitOk;
  }
  auto task = collaboration::load_ocr_task(vault, task_id);
  if (!task) return report_remote_error(task.error());
  return print_ocr_task_details(*task);
}

int jobs_resume(const collaboration::RemoteContext& ctx, std::string_view task_id, bool retry) {
  // A push task runs again under its own id and lease rules; resume and retry are alike for it.
  if (auto push = processing::get_push_task(*ctx.vault, task_id); push && *push) {
    auto outcome = collaboration::execute_push_task(ctx, task_id);
    if (!outcome) return kExitPushNotRun;
    print_line("task_id=" + outcome->task_id + " save_status=" + outcome->save_status +
               " index_status=" + outcome->index_status);
    return kExitOk;
  }
  auto task = collaboration::run_remote_ocr_job(ctx, task_id, retry);
  if (!task) return report_remote_error(task.error());
  return print_ocr_task_details(*task);
}

int jobs_cancel(const collaboration::RemoteContext& ctx, std::string_view task_id) {
  vault::Vault& vault = *ctx.vault;
  if (auto import = library::get_import_task(vault, task_id); import && *import) {
    print_error_line(i18n::message_text("capability.import_cancel.cli_reason"));
    return kExitUsage;
  }
  auto cancelled = library::cancel_processing_tasks(vault, task_id);
  if (!cancelled) {
    print_error_line(i18n::format_message("cli.collaboration.database_error",
                                          {{"error", vault_error_message(cancelled.error())}}));
    return kExitFailure;
  }
  if (*cancelled > 0) {
    print_line(i18n::format_message("cli.collaboration.tasks_canceled_successfully",
                                    {{"count", std::to_string(*cancelled)}}));
  } else {
    print_line(i18n::format_message("cli.collaboration.no_cancelable_in_progress_task",
                                    {{"id", task_id}}));
  }
  return kExitOk;
}

}  // namespace lorvex::cli::commands
