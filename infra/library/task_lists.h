// Read-only lists of a vault's task tables as the command-line job views show them: push tasks,
// platform OCR tasks (processing tasks of a connected account) and every processing task (the
// import runs are listed by import_tasks.h). Each read takes the connection lock for its
// statement only and returns rows in the order its name states; a failed query returns its
// error and no partial list.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

struct PushTaskRow {
  std::string id;
  std::string document_id;
  std::string status;
  std::optional<std::string> remote_task_id;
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
};

// Every push task, by created_at, then id.
std::expected<std::vector<PushTaskRow>, vault::VaultError> list_push_tasks(vault::Vault& vault);
// The OCR processing tasks that belong to an account session, by created_at, then id.
std::expected<std::vector<ProcessingTaskRow>, vault::VaultError> list_account_ocr_tasks(
    vault::Vault& vault);
// Every processing task, by created_at, then id.
std::expected<std::vector<ProcessingTaskRow>, vault::VaultError> list_processing_tasks(
    vault::Vault& vault);
// The import runs: list_import_tasks in import_tasks.h.

}  // namespace lorvex::library
