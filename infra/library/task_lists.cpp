// Task lists: see task_lists.h.
#include "infra/library/task_lists.h"

#include <nlohmann/json.hpp>

#include "infra/sqlite/statement.h"

namespace lorvex::library {
namespace {

using vault::db_error;
using vault::VaultError;

// Reads rows of the processing_task and push_task tables into plain structs, and cancels a
// document's cleaning tasks with one UPDATE. The two column constants fix the SELECT order, and
// the row readers pick fields by position, so a constant and its reader must change together. List
// functions append their own WHERE and ORDER BY to a constant, step until no row is left and drop
// what they collected if a step fails. Database errors pass through db_error on their way out.
std::optional<std::string> optional_text(const sqlite::Statement& st, int i) {
  // NULL is tested first so that it stays distinct from an empty string, which comes back as a
  // present value.
  if (st.is_null(i)) return std::nullopt;
  return st.column_text(i);
}

std::expected<std::vector<ProcessingTaskRow>, VaultError> processing_rows(vault::Vault& vault,
                                                                          std::string_view sql) {
  // Declared before the statement, so the statement is destroyed first and the connection lock is
  // let go only after that.
  auto db = vault.lock_db();
  auto st = db->prepare(sql);
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  std::vector<ProcessingTaskRow> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(db_error(std::move(row.error())));
    if (!*row) break;
    ProcessingTaskRow r;
    r.id = st->column_text(0);
    r.document_id = st->column_text(1);
    r.source_id = optional_text(*st, 2);
    r.task_type = st->column_text(3);
    r.status = st->column_text(4);
    r.remote_job_id = optional_text(*st, 5);
    r.error_code = optional_text(*st, 6);
    r.attempts = st->column_int64(7);
    r.created_at = st->column_text(8);
    r.updated_at = st->column_text(9);
    r.document_title = optional_text(*st, 10);
    out.push_back(std::move(r));
  }
  return out;
}

// Indexes 0 (t.id) to 10 (d.title) are what processing_rows reads. The LEFT JOIN keeps a task
// whose document row is gone, with a NULL title. The trailing space lets a WHERE or ORDER BY be
// appended directly.
constexpr std::string_view kProcessingColumns =
    "SELECT t.id, t.document_id, t.source_id, t.task_type, t.status, t.remote_job_id, "
    "t.error_code, t.attempts, t.created_at, t.updated_at, d.title FROM processing_task t "
    "LEFT JOIN local_document d ON d.id = t.document_id ";

constexpr std::string_view kPushColumns =
    "SELECT p.id, p.document_id, p.status, p.remote_task_id, p.execution_status, p.error_code, "
    "p.auto_attempts, p.created_at, p.updated_at, d.title FROM push_task p "
    "LEFT JOIN local_document d ON d.id = p.document_id ";

// Expects a statement already stepped onto a row and built from kPushColumns: index 0 is p.id and
// index 9 is d.title.
PushTaskRow push_row(const sqlite::Statement& st) {
  PushTaskRow r;
  r.id = st.column_text(0);
  r.document_id = st.column_text(1);
  r.status = st.column_text(2);
  r.remote_task_id = optional_text(st, 3);
  r.execution_status = st.column_text(4);
  r.error_code = optional_text(st, 5);
  r.auto_attempts = st.column_int64(6);
  r.created_at = st.column_text(7);
  r.updated_at = st.column_text(8);
  r.document_title = optional_text(st, 9);
  return r;
}

}  // namespace

std::expected<std::vector<PushTaskRow>, VaultError> list_push_tasks(vault::Vault& vault) {
  auto db = vault.lock_db();
  auto st = db->prepare(std::string(kPushColumns) + "ORDER BY p.created_at, p.id");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  std::vector<PushTaskRow> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(db_error(std::move(row.error())));
    if (!*row) break;
    out.push_back(push_row(*st));
  }
  return out;
}

std::expected<std::optional<PushTaskRow>, VaultError> get_push_task(vault::Vault& vault,
                                                                    std::string_view id) {
  auto db = vault.lock_db();
  auto st = db->prepare(std::string(kPushColumns) + "WHERE p.id = ?1");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto bound = st->bind(1, id); !bound)
    return std::unexpected(db_error(std::move(bound.error())));
  auto row = st->step();
  if (!row) return std::unexpected(db_error(std::move(row.error())));
  // No match is a success holding an empty optional; the error side is kept for database failures.
  if (!*row) return std::optional<PushTaskRow>();
  return std::optional<PushTaskRow>(push_row(*st));
}

std::expected<std::int64_t, VaultError> cancel_clean_tasks_of_document(
    vault::Vault& vault, std::string_view document_id) {
  auto db = vault.lock_db();
  // The status list decides what can still be cancelled: a row already 'cancelled' does not match,
  // so a second call changes nothing and leaves its updated_at alone. The time is UTC with
  // milliseconds, in the form 2026-01-02T03:04:05.678Z.
  auto r = db->execute(
      "UPDATE processing_task SET status='cancelled', "
      "updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE document_id=?1 AND "
      "task_type='clean' AND status IN ('queued','running','paused','failed',"
      "'verification_pending')",
      document_id);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  // Read while the lock is still held, so no other user of the connection can run a statement that
  // replaces the count.
  return db->changes();
}

std::expected<std::vector<ProcessingTaskRow>, VaultError> list_account_ocr_tasks(
    vault::Vault& vault) {
  // The session id is only filtered on and is not part of the returned row. The joined string is a
  // temporary that lives until the call returns, which is long enough for the string_view
  // parameter.
  return processing_rows(vault,
                         std::string(kProcessingColumns) +
                             "WHERE t.task_type = 'ocr' AND t.account_session_id IS NOT NULL "
                             "ORDER BY t.created_at, t.id");
}

std::expected<std::vector<ProcessingTaskRow>, VaultError> list_processing_tasks(
    vault::Vault& vault) {
  return processing_rows(vault, std::string(kProcessingColumns) + "ORDER BY t.created_at, t.id");
}

}  // namespace lorvex::library
