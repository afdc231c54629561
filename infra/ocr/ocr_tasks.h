// The local OCR tasks of a vault (rows of `processing_task` with task type "ocr"): created from
// the user's confirmation or resumed when the same input, provider, model and endpoint come
// again; leased for 120 seconds at a time with at most 5 leases in a task's life; finished as
// failed by the run, or completed by storing the recognised text as a new version.
//
// A lease is decided by one UPDATE, so two runners never both hold one; lease times are set and
// compared with the database clock (`unixepoch()`). A run that holds the
// lease extends it before each page it sends (`extend_ocr_task_lease`), by the longest time one
// page may take, so a slow page never lets a second runner lease the same task.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/processing/processing_tasks.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::ocr {

using vault::Vault;
using vault::VaultError;

struct OcrConfirmation {
  std::string provider;
  std::string model_version;
  std::string endpoint;
  std::string data_boundary;
  std::string subject;
  std::string confirmation_id;
  std::string confirmed_at;
  bool operator==(const OcrConfirmation&) const = default;
};

inline constexpr std::int64_t kOcrLeaseSeconds = 120;
inline constexpr std::int64_t kOcrMaxAttempts = 5;

// The compact JSON of the seven members in order, and its reading (every member a string,
// nothing after the object).
std::string stored_confirmation_json(const OcrConfirmation& c);
std::optional<OcrConfirmation> read_stored_confirmation(std::string_view text);

std::expected<std::string, VaultError> create_or_resume_ocr_task(Vault& vault,
                                                                 std::string_view document_id,
                                                                 std::string_view input_version_id,
                                                                 const OcrConfirmation& c);

// OCR_LEASE_OR_RETRY_LIMIT unless the task could be leased (running, one more attempt).
std::expected<void, VaultError> lease_local_ocr_task(Vault& vault, std::string_view task_id);

// Moves the lease of a running task to now + `seconds` (never earlier than it is); false when the
// task is not running any more.
std::expected<bool, VaultError> extend_ocr_task_lease(Vault& vault, std::string_view task_id,
                                                      std::int64_t seconds);

// The one finish of every processing task (processing_tasks.h).
using processing::finish_processing_task;

std::expected<std::vector<std::uint8_t>, VaultError> read_source_original(Vault& vault,
                                                                          std::string_view id);

// Stores the text as a new "parsed" version of the document (the input version's assets copied),
// marks the task succeeded and the document "draft"; returns the new version id.
std::expected<std::string, VaultError> complete_ocr_task(Vault& vault, std::string_view document_id,
                                                         std::string_view input_version_id,
                                                         std::string_view task_id,
                                                         std::string_view text);

}  // namespace lorvex::ocr
