// Task lists: see task_lists.h.
#include "infra/library/task_lists.h"

#include <nlohmann/json.hpp>

#include "infra/sqlite/statement.h"

namespace lorvex::library {
namespace {

using vault::db_error;
using vault::VaultError;

std::optional<std::string> optional_text(const sqlite::Statement& st, int i) {
  if (st.is_null(i)) return std::nullopt;
  return st.column_text(i);
}

std::expected<std::vector<ProcessingTaskRow>, VaultError> processing_rows(vault::Vault& vault,
                                                                          std::string_view sql) {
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
    out.push_back(std::move(r));
  }
  return out;
}

constexpr std::string_view kProcessingColumns =
    "SELECT id, document_id, source_id, task_type, status, remote_job_id, error_code, attempts "
    "FROM processing_task ";

}  // namespace

std::expected<std::vector<PushTaskRow>, VaultError> list_push_tasks(vault::Vault& vault) {
  auto db = vault.lock_db();
  auto st = db->prepare(
      "SELECT id, document_id, status, remote_task_id FROM push_task ORDER BY created_at, id");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  std::vector<PushTaskRow> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(db_error(std::move(row.error())));
    if (!*row) break;
    out.push_back(
        {st->column_text(0), st->column_text(1), st->column_text(2), optional_text(*st, 3)});
  }
  return out;
}

std::expected<std::vector<ProcessingTaskRow>, VaultError> list_account_ocr_tasks(
    vault::Vault& vault) {
  return processing_rows(vault, std::string(kProcessingColumns) +
                                    "WHERE task_type = 'ocr' AND account_session_id IS NOT NULL "
                                    "ORDER BY created_at, id");
}

std::expected<std::vector<ProcessingTaskRow>, VaultError> list_processing_tasks(
    vault::Vault& vault) {
  return processing_rows(vault, std::string(kProcessingColumns) + "ORDER BY created_at, id");
}

}  // namespace lorvex::library
