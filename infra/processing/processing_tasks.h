// The rows of `processing_task`: one document's pass through OCR (task type "ocr") or AI cleaning
// ("clean"), with what the user confirmed, where the task stands and what it produced.
//
// Statuses: queued, running, paused, verification_pending, succeeded, needs_review, failed,
// cancelled. Active (resumable or replaceable): queued, running, paused, failed,
// verification_pending. Final (never leased again): succeeded, needs_review, cancelled.
//
// Leases are integer Unix seconds in `local_lease_until`, set and compared with SQLite's
// `unixepoch()`, so every process judges them by the same clock. A lease is decided by one
// conditional UPDATE; a lease carries no token, and finishing does not ask who holds it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::processing {

using vault::Vault;
using vault::VaultError;

// The row as lists return it; `model_version` reads a NULL as empty text.
struct ProcessingTask {
  std::string id;
  std::string document_id;
  std::optional<std::string> source_id;
  std::optional<std::string> input_version_id;
  std::optional<std::string> result_version_id;
  std::string task_type;
  std::string provider_type;
  std::string provider_name;
  std::string model_version;
  std::string data_boundary;
  std::string confirmation_id;
  std::string confirmation_hash;
  std::string confirmation_at;
  std::string status;
  std::optional<std::string> remote_job_id;
  std::int64_t attempts = 0;
  std::optional<std::string> error_code;
  std::string created_at;
  std::string updated_at;
};

// A task with the title of its document (none when the document row is gone), as the task
// centre lists them.
struct ProcessingTaskWithTitle {
  ProcessingTask task;
  std::optional<std::string> title;
};

// The row time form written by the database: UTC with milliseconds and "Z".
inline constexpr std::string_view kTaskTimestampSql = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";

// The tasks whose document and type equal the given ones (every one when absent), oldest first.
std::expected<std::vector<ProcessingTask>, VaultError> list_processing_tasks(
    Vault& vault, const std::optional<std::string>& document_id,
    const std::optional<std::string>& task_type);

// Every task with its document's title, oldest first, then by id.
std::expected<std::vector<ProcessingTaskWithTitle>, VaultError> list_processing_tasks_with_titles(
    Vault& vault);

// Sets the status, keeps the result version when none is given, sets the error code (NULL when
// none), clears the lease and stamps `updated_at`; one immediate transaction. An unknown id is
// no failure.
std::expected<void, VaultError> finish_processing_task(Vault& vault, std::string_view task_id,
                                                       std::string_view status,
                                                       const std::optional<std::string>& version,
                                                       const std::optional<std::string>& code);

// Cancelling and pausing tasks are the library's (`library::cancel_processing_tasks`,
// `library::cancel_clean_tasks_of_document`, `library::pause_queued_processing_tasks`).

}  // namespace lorvex::processing
