// Lists of a vault's task tables as the command-line job views and the desktop task centre show
// them: push tasks, platform OCR tasks (processing tasks of a connected account) and every
// processing task (the import runs are listed by import_tasks.h), each with its document's title;
// and the cancellation of a document's cleaning tasks. Each read takes the connection lock for
// its statement only and returns rows in the order its name states; a failed query returns its
// error and no partial list.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

struct PushTaskRow {
  std::string id;
  std::string document_id;
  std::string status;
  std::optional<std::string> remote_task_id;
  std::string execution_status;
  std::optional<std::string> error_code;
  std::int64_t auto_attempts = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> document_title;  // none when the document row is gone
};

struct ProcessingTaskRow {
  std::string id;
  std::string document_id;
  std::optional<std::string> source_id;
  std::string task_type;  // "ocr" or "clean"
  std::string status;
  std::optional<std::string> remote_job_id;
  std::optional<std::string> error_code;
  std::int64_t attempts = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> document_title;  // none when the document row is gone
};

// Every push task, by created_at, then id.
std::expected<std::vector<PushTaskRow>, vault::VaultError> list_push_tasks(vault::Vault& vault);
// The OCR processing tasks that belong to an account session, by created_at, then id.
std::expected<std::vector<ProcessingTaskRow>, vault::VaultError> list_account_ocr_tasks(
    vault::Vault& vault);
// Every processing task, by created_at, then id.
std::expected<std::vector<ProcessingTaskRow>, vault::VaultError> list_processing_tasks(
    vault::Vault& vault);
// The push task with this id, or nothing.
std::expected<std::optional<PushTaskRow>, vault::VaultError> get_push_task(vault::Vault& vault,
                                                                           std::string_view id);
// The import runs: list_import_tasks in import_tasks.h.

// Marks cancelled the cleaning tasks of a document that are queued, running, paused, failed or
// awaiting verification; returns the number of rows changed.
std::expected<std::int64_t, vault::VaultError> cancel_clean_tasks_of_document(
    vault::Vault& vault, std::string_view document_id);

}  // namespace lorvex::library
