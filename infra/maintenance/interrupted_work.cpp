// Work an exit cut off: see interrupted_work.h.
#include "infra/maintenance/interrupted_work.h"

#include "infra/common/ids.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::maintenance {

using vault::db_error;
using vault::VaultError;

// Both updates bind the same `now`, so rows changed in one run carry one time stamp. Rows already
// interrupted match neither WHERE, so a repeated run leaves their first stamp alone.
std::expected<void, VaultError> mark_interrupted_chat_work(vault::Vault& vault) {
  const std::string now = common::utc_now();
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
        // The order of the two updates does not matter: an error from either leaves the lambda as
        // the transaction's result, and the other update is undone with it.
        for (const char* sql :
             {"UPDATE chat_turn_checkpoint SET state = 'interrupted', updated_at = ?1 WHERE "
              "state IN ('queued', 'running')",
              "UPDATE agent_delivery_item SET state = 'interrupted', updated_at = ?1 WHERE state "
              "IN ('queued', 'running')"}) {
          if (auto r = conn.execute(sql, now); !r) {
            return std::unexpected(db_error(std::move(r.error())));
          }
        }
        return {};
      });
}

std::expected<std::vector<std::string>, VaultError> suspend_interrupted_agent_tasks(
    vault::Vault& vault) {
  const std::string now = common::utc_now();
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<std::vector<std::string>, VaultError> {
        // Only tasks caught in the middle are suspended. Queued tasks had not started, so they
        // keep their status and are returned below.
        if (auto r = conn.execute(
                "UPDATE agent_task SET status = 'suspended', suspend_reason = 'interrupted', "
                "updated_at = ?1 WHERE status IN ('planning', 'running')",
                now);
            !r) {
          return std::unexpected(db_error(std::move(r.error())));
        }
        // This is not tied to the tasks suspended above: it cancels every running step in the
        // vault, whichever task owns it.
        if (auto r = conn.execute(
                "UPDATE agent_task_step SET status = 'cancelled', finished_at = ?1 WHERE status = "
                "'running'",
                now);
            !r) {
          return std::unexpected(db_error(std::move(r.error())));
        }
        // Read inside the same transaction, so the list agrees with the updates just made.
        auto ids = conn.query_column_texts(
            "SELECT id FROM agent_task WHERE status = 'queued' ORDER BY created_at, id");
        if (!ids) return std::unexpected(db_error(std::move(ids.error())));
        return std::move(*ids);
      });
}

}  // namespace lorvex::maintenance
