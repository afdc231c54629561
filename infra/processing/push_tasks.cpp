// Push task rows: see push_tasks.h.
#include "infra/processing/push_tasks.h"

#include "infra/processing/processing_tasks.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::processing {
namespace {

using vault::db_error;
using vault::VaultError;

// Reads push task rows and records their remote progress. Unlike a bare column list, this text is
// a whole SELECT up to the table name, and callers append a clause that starts with a space.
// `select_push_tasks` runs it and maps each row through `read_push_task`, which depends on the
// column order here; single lookups take the first row of that result. The yes-or-no questions
// skip the mapping and ask SQLite for an EXISTS value. `execution_status` and `status` are
// separate columns, and the update below writes only the latter.
constexpr std::string_view kPushColumns =
    "SELECT id, document_id, account_session_id, target_category_id, target_article_id, "
    "version_id, version_fingerprint, wiki_content_hash, chunker_version, chunk_manifest_hash, "
    "operation, logic_key, request_hash, idempotency_key, status, remote_save_status, "
    "remote_index_status, auto_attempts, remote_task_id, last_verified_at, error_code, "
    "created_by_sys_user_id, confirmed_at, created_at, updated_at, execution_status FROM "
    "push_task";

// Reads all 26 columns in the order of `kPushColumns` and reports at the end. The first failure is
// kept and later ones are dropped, so the error names the earliest bad column; a partly filled
// task is never returned.
std::expected<PushTask, VaultError> read_push_task(const sqlite::Statement& st) {
  PushTask t;
  int c = 0;
  std::optional<VaultError> failure;
  auto text = [&](std::string& out) {
    // The counter moves on even when the read fails, so the following fields still meet their own
    // columns.
    auto v = st.get_text(c++);
    if (!v && !failure) failure = db_error(std::move(v.error()));
    if (v) out = std::move(*v);
  };
  auto optional = [&](std::optional<std::string>& out) {
    auto v = st.get_optional_text(c++);
    if (!v && !failure) failure = db_error(std::move(v.error()));
    if (v) out = std::move(*v);
  };
  text(t.id);
  text(t.document_id);
  text(t.account_session_id);
  text(t.target_category_id);
  optional(t.target_article_id);
  text(t.version_id);
  text(t.version_fingerprint);
  text(t.wiki_content_hash);
  text(t.chunker_version);
  text(t.chunk_manifest_hash);
  text(t.operation);
  text(t.logic_key);
  text(t.request_hash);
  text(t.idempotency_key);
  text(t.status);
  text(t.remote_save_status);
  text(t.remote_index_status);
  // Column 17 is the only integer and advances the same counter; moving this block would shift
  // every field after it.
  auto attempts = st.get_int64(c++);
  if (!attempts && !failure) failure = db_error(std::move(attempts.error()));
  if (attempts) t.auto_attempts = *attempts;
  optional(t.remote_task_id);
  optional(t.last_verified_at);
  optional(t.error_code);
  optional(t.created_by_sys_user_id);
  optional(t.confirmed_at);
  text(t.created_at);
  text(t.updated_at);
  text(t.execution_status);
  if (failure) return std::unexpected(std::move(*failure));
  return t;
}

// Runs one SELECT with its arguments bound in order to ?1, ?2 and so on; with no arguments nothing
// is bound. The lock is held until all rows are copied out, so the tasks returned no longer depend
// on the statement.
template <class... Args>
std::expected<std::vector<PushTask>, VaultError> select_push_tasks(vault::Vault& vault,
                                                                   const std::string& sql,
                                                                   const Args&... args) {
  auto db = vault.lock_db();
  auto st = db->prepare(sql);
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto b = st->bind_all(args...); !b) return std::unexpected(db_error(std::move(b.error())));
  std::vector<PushTask> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(db_error(std::move(row.error())));
    if (!*row) return out;
    auto t = read_push_task(*st);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
}

// Separates the three outcomes of a lookup: an error is passed on, no row is a success holding an
// empty optional, and otherwise the first row is moved out.
std::expected<std::optional<PushTask>, VaultError> first_of(
    std::expected<std::vector<PushTask>, VaultError> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<PushTask>{};
  return std::optional<PushTask>(std::move(rows->front()));
}

// Expects a query that yields one integer and has the document id as ?1. Its callers wrap their
// condition in EXISTS, which gives 0 or 1 even when no row matches, so a document without push
// tasks answers false and not an error.
std::expected<bool, VaultError> exists(vault::Vault& vault, std::string_view sql,
                                       std::string_view document_id) {
  auto db = vault.lock_db();
  auto n = db->query_int64(sql, document_id);
  if (!n) return std::unexpected(db_error(std::move(n.error())));
  return *n != 0;
}

}  // namespace

std::expected<std::vector<PushTask>, VaultError> list_push_tasks(vault::Vault& vault) {
  // The id settles ties between rows created at the same time, which keeps the order steady from
  // call to call.
  return select_push_tasks(vault, std::string(kPushColumns) + " ORDER BY created_at, id");
}

std::expected<std::optional<PushTask>, VaultError> get_push_task(vault::Vault& vault,
                                                                 std::string_view id) {
  return first_of(select_push_tasks(vault, std::string(kPushColumns) + " WHERE id = ?1", id));
}

std::expected<std::optional<PushTask>, VaultError> find_push_task_by_logic_key(
    vault::Vault& vault, std::string_view logic_key) {
  return first_of(
      select_push_tasks(vault, std::string(kPushColumns) + " WHERE logic_key = ?1", logic_key));
}

// Reads the one column directly instead of mapping a full row, so a caller that asks repeatedly
// does not pay for the other 25.
std::expected<std::string, VaultError> get_push_task_execution_status(vault::Vault& vault,
                                                                      std::string_view id) {
  auto db = vault.lock_db();
  auto s = db->query_text("SELECT execution_status FROM push_task WHERE id=?1", id);
  if (!s) return std::unexpected(db_error(std::move(s.error())));
  return std::move(*s);
}

std::expected<bool, VaultError> has_active_push_task(vault::Vault& vault,
                                                     std::string_view document_id) {
  return exists(vault,
                "SELECT EXISTS(SELECT 1 FROM push_task WHERE document_id = ?1 AND "
                "execution_status IN ('queued','running') AND (local_lease_until IS NULL OR "
                "local_lease_until > unixepoch()) AND NOT (execution_status = 'queued' AND "
                "error_code = 'PUSH_REQUIRES_RECOVERY'))",
                document_id);
}

// All three conditions must hold. The lease must be NULL, so a row that still carries a lease time
// is left out even when that time has passed.
std::expected<bool, VaultError> has_push_awaiting_recovery(vault::Vault& vault,
                                                           std::string_view document_id) {
  return exists(vault,
                "SELECT EXISTS(SELECT 1 FROM push_task WHERE document_id = ?1 AND "
                "execution_status = 'queued' AND error_code = 'PUSH_REQUIRES_RECOVERY' AND "
                "local_lease_until IS NULL)",
                document_id);
}

// Records progress reported by the remote side. Every call sets `status` to 'syncing', whatever
// the two remote statuses say, and leaves `execution_status` and the lease alone.
std::expected<void, VaultError> update_push_task_status(
    vault::Vault& vault, std::string_view id, std::string_view remote_save_status,
    std::string_view remote_index_status, const std::optional<std::string>& remote_task_id) {
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
        // A missing remote task id keeps the one already stored, so a later report without it does
        // not lose the link. The error code is cleared each time, so a row marked
        // PUSH_REQUIRES_RECOVERY no longer counts in `has_push_awaiting_recovery`. An unknown id
        // changes no row and still succeeds.
        auto u = conn.execute(
            std::string("UPDATE push_task SET status = 'syncing', remote_save_status = ?2, "
                        "remote_index_status = ?3, remote_task_id = COALESCE(?4, "
                        "remote_task_id), error_code = NULL, updated_at = ") +
                std::string(kTaskTimestampSql) + " WHERE id = ?1",
            id, remote_save_status, remote_index_status, remote_task_id);
        if (!u) return std::unexpected(db_error(std::move(u.error())));
        return {};
      });
}

}  // namespace lorvex::processing
