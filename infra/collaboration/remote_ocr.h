// Platform OCR tasks: processing tasks of type "ocr" whose recognition the maker's platform does
// for the connected account. The submission body is frozen into the task when the user
// confirms, so every attempt sends exactly what was confirmed; the platform answers each
// submission and poll with a job description, which is applied at most once: the first
// successful job stores the recognised text as a new "parsed" version, marks the document
// "draft", ties the version to the task and wakes the indexing runner, all in one transaction.
//
// Failures are single remote error codes. Leases are Unix seconds from the database clock.
// `run_remote_ocr_job` (PROVISIONAL, like the gate it calls) drives one task one step: submit or
// poll, then apply.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/collaboration/boundary_records.h"
#include "infra/collaboration/remote_gate.h"

namespace lorvex::collaboration {

inline constexpr std::uint64_t kMaxRemoteOcrSourceBytes = 25165824;
inline constexpr std::int64_t kRemoteOcrLeaseSeconds = 75;
inline constexpr std::uint32_t kRemoteOcrSubmitAttempts = 3;

struct PendingOcrSource {
  std::string source_id;
  std::string source_hash;
  std::string media_type;
  std::uint64_t size = 0;
  std::string document_id;
};

struct RemoteOcrTask {
  std::string task_id;
  std::string source_id;
  std::string document_id;
  std::string account_session_id;
  std::string status;
  std::optional<std::uint64_t> remote_job_id;
  std::uint32_t attempts = 0;
  std::optional<std::string> error_code;
  std::optional<std::string> result_version_id;
  std::string tenant_id;
  std::string sys_user_id;
  std::optional<std::string> sub_user_id;
  std::string endpoint;
};

std::expected<PendingOcrSource, RemoteErrorCode> find_pending_ocr_sources(vault::Vault& vault,
                                                                          std::string_view id);
std::expected<RemoteOcrTask, RemoteErrorCode> create_ocr_task(
    vault::Vault& vault, std::string_view task_id, std::string_view id,
    std::string_view account_session_id, const BoundaryConfirmation& confirmation);
std::expected<RemoteOcrTask, RemoteErrorCode> load_ocr_task(vault::Vault& vault,
                                                            std::string_view task_id);
std::expected<std::vector<RemoteOcrTask>, RemoteErrorCode> list_account_ocr_tasks(
    vault::Vault& vault);
std::expected<void, RemoteErrorCode> lease_ocr_task(vault::Vault& vault, std::string_view task_id);
std::expected<std::string, RemoteErrorCode> load_ocr_request(vault::Vault& vault,
                                                             std::string_view task_id);
std::expected<void, RemoteErrorCode> finish_ocr_task(vault::Vault& vault, std::string_view task_id,
                                                     std::string_view status,
                                                     std::string_view error_code);
// `job` is the platform's job description as JSON text.
std::expected<RemoteOcrTask, RemoteErrorCode> apply_ocr_result(vault::Vault& vault,
                                                               std::string_view task_id,
                                                               std::string_view job);

// One step of a task: settled tasks are returned as they are; a failed session gate or another
// account pauses the task; a task without a job after three attempts (unless `force`) becomes
// "verification_pending"; otherwise it is leased, its job polled (or its frozen request sent),
// and the answer applied.
std::expected<RemoteOcrTask, RemoteErrorCode> run_remote_ocr_job(const RemoteContext& ctx,
                                                                 std::string_view task_id,
                                                                 bool force);

}  // namespace lorvex::collaboration
