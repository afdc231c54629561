// The rows of `push_task` as the task centre, the push execution and the sync status read them,
// and the one status write of an answered push. A push task is one confirmed push of a document
// version to the remote wiki; the collaboration layer creates and executes it.
//
// Lease times are compared with the database clock (`unixepoch()`), as the lease writer sets
// them. The reads select every column the record holds in its order; a NULL where the record
// needs a value fails the read with a database error.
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

struct PushTask {
  std::string id;
  std::string document_id;
  std::string account_session_id;
  std::string target_category_id;
  std::optional<std::string> target_article_id;
  std::string version_id;
  std::string version_fingerprint;
  std::string wiki_content_hash;
  std::string chunker_version;
  std::string chunk_manifest_hash;
  std::string operation;
  std::string logic_key;
  std::string request_hash;
  std::string idempotency_key;
  std::string status;
  std::string remote_save_status;
  std::string remote_index_status;
  std::int64_t auto_attempts = 0;
  std::optional<std::string> remote_task_id;
  std::optional<std::string> last_verified_at;
  std::optional<std::string> error_code;
  std::optional<std::string> created_by_sys_user_id;
  std::optional<std::string> confirmed_at;
  std::string created_at;
  std::string updated_at;
  std::string execution_status;
};

// Every push task, by created_at, then id.
std::expected<std::vector<PushTask>, vault::VaultError> list_push_tasks(vault::Vault& vault);
std::expected<std::optional<PushTask>, vault::VaultError> get_push_task(vault::Vault& vault,
                                                                        std::string_view id);
std::expected<std::optional<PushTask>, vault::VaultError> find_push_task_by_logic_key(
    vault::Vault& vault, std::string_view logic_key);

// The database error of a query without rows for an unknown id.
std::expected<std::string, vault::VaultError> get_push_task_execution_status(vault::Vault& vault,
                                                                             std::string_view id);
// A queued or running task with no lease or a live one, other than one waiting for recovery.
std::expected<bool, vault::VaultError> has_active_push_task(vault::Vault& vault,
                                                            std::string_view document_id);
// A queued task with PUSH_REQUIRES_RECOVERY and no lease.
std::expected<bool, vault::VaultError> has_push_awaiting_recovery(vault::Vault& vault,
                                                                  std::string_view document_id);
// The statuses an answered push reports: status 'syncing', the two remote statuses, the remote
// task id when given (kept otherwise), no error code; one immediate transaction.
std::expected<void, vault::VaultError> update_push_task_status(
    vault::Vault& vault, std::string_view id, std::string_view remote_save_status,
    std::string_view remote_index_status, const std::optional<std::string>& remote_task_id);

}  // namespace lorvex::processing
