// Import task rows: see import_tasks.h.
#include "infra/library/import_tasks.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "infra/common/json_text.h"
#include "infra/library/document_reads.h"
#include "infra/library/import_in_flight.h"
#include "infra/library/source_import.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

// This is an SQL expression that is spliced into the statement text. Bound as a parameter it would
// be stored as the literal words instead of being evaluated. It yields milliseconds and a "Z", as
// in 2024-05-01T10:20:30.123Z, so its text differs from that of import_task_timestamp even for the
// same instant.
constexpr std::string_view kNowSql = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";

// Bytes in a path that are not valid UTF-8 become U+FFFD instead of making the dump throw. Such a
// path therefore does not read back byte for byte from the row.
std::string root_paths_json(const std::vector<std::string>& paths) {
  try {
    return nlohmann::json(paths).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return "[]";
  }
}

// All or nothing: ["/a", 1] gives an empty list, not ["/a"], and so does text that is not JSON. A
// damaged column thus leaves the rest of the row readable.
std::vector<std::string> parse_root_paths(std::string_view text) {
  try {
    auto value = nlohmann::json::parse(text);
    if (!value.is_array()) return {};
    std::vector<std::string> out;
    for (const auto& v : value) {
      if (!v.is_string()) return {};
      out.push_back(v.get<std::string>());
    }
    return out;
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// Turns a plain SQLite result into the error type that a write_transaction callback returns, so
// the single-statement writers below can pass their result straight through.
std::expected<void, VaultError> db(std::expected<void, sqlite::Error> r) {
  if (!r) return std::unexpected(VaultError::database(std::move(r.error())));
  return {};
}

}  // namespace

std::string import_task_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return library::rfc3339_utc(static_cast<std::int64_t>(nanos));
}

std::expected<std::int64_t, VaultError> interrupt_running_import_tasks(vault::Vault& vault) {
  std::vector<std::string> marked;
  // The ids are collected in a variable outside the callback because they are needed after the
  // transaction has ended.
  auto changed = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<std::int64_t, VaultError> {
        // A source that a dead run was reading alone is marked failed first (see
        // import_in_flight.h); the rows keep their records as the history later runs read.
        auto settled = settle_dead_in_flight(conn);
        if (!settled) return std::unexpected(std::move(settled.error()));
        marked = std::move(*settled);
        // This has to follow the settling step, which looks for rows that are still 'running'.
        // With the status changed first, it would find no dead run to judge.
        auto r = conn.execute(std::string("UPDATE import_task SET status='interrupted', "
                                          "updated_at=") +
                              std::string(kNowSql) + " WHERE status='running'");
        if (!r) return std::unexpected(VaultError::database(std::move(r.error())));
        // The count belongs to the latest statement, so nothing may be executed between the UPDATE
        // and this read.
        return conn.changes();
      });
  // The cached documents are dropped after the commit. Dropped earlier, a reader could fill the
  // cache again with the state from before the commit.
  for (const std::string& document_id : marked) invalidate_document_cache(vault, document_id);
  return changed;
}

std::expected<void, VaultError> create_import_task(vault::Vault& vault, const ImportTask& task) {
  return vault::write_transaction(vault, [&](sqlite::Connection& conn) {
    // Both timestamps come from the caller here, while the later updates take the database's
    // clock. The thirteen values must keep the order of the column list, since they are bound by
    // position.
    return db(conn.execute(
        "INSERT INTO import_task (id, root_paths, recursive, auto_classify, status, total_files, "
        "succeeded_files, failed_files, skipped_files, error_code, error_details, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
        task.id, root_paths_json(task.root_paths), task.recursive ? 1 : 0,
        task.auto_classify ? 1 : 0, task.status, task.total_files, task.succeeded_files,
        task.failed_files, task.skipped_files, task.error_code, task.error_details, task.created_at,
        task.updated_at));
  });
}

std::expected<void, VaultError> update_import_task_counts(vault::Vault& vault,
                                                          std::string_view task_id,
                                                          const ImportCounts& counts) {
  return vault::write_transaction(vault, [&](sqlite::Connection& conn) {
    // The counters are absolute values, not increments, so repeating a call does no harm. An id
    // that matches no row changes nothing and still counts as success.
    return db(conn.execute(
        std::string("UPDATE import_task SET total_files=?1, succeeded_files=?2, failed_files=?3, "
                    "skipped_files=?4, updated_at=") +
            std::string(kNowSql) + " WHERE id=?5",
        counts.total, counts.succeeded, counts.failed, counts.skipped, task_id));
  });
}

std::expected<void, VaultError> finish_import_task(
    vault::Vault& vault, std::string_view task_id, std::string_view status,
    const ImportCounts& counts, const std::optional<std::string>& error_code,
    const std::optional<std::string>& error_details) {
  return vault::write_transaction(vault, [&](sqlite::Connection& conn) {
    // The status is written as given, whatever the row held before, and the two error columns are
    // overwritten together with it. As above, an unknown id is not reported.
    return db(conn.execute(
        std::string("UPDATE import_task SET status=?1, total_files=?2, succeeded_files=?3, "
                    "failed_files=?4, skipped_files=?5, error_code=?6, error_details=?7, "
                    "updated_at=") +
            std::string(kNowSql) + " WHERE id=?8",
        status, counts.total, counts.succeeded, counts.failed, counts.skipped, error_code,
        error_details, task_id));
  });
}

namespace {

// The order is a contract with import_task_from_row, which reads these columns by index 0 to 12. A
// column added in the middle shifts each index after it.
constexpr std::string_view kImportTaskColumns =
    "id, root_paths, recursive, auto_classify, status, total_files, succeeded_files, "
    "failed_files, skipped_files, error_code, error_details, created_at, updated_at";

// Takes a statement that is already positioned on a row, so the single lookup and the listing
// share it. The values are copied into the task, which stays valid after the statement steps on.
ImportTask import_task_from_row(const sqlite::Statement* row) {
  ImportTask t;
  t.id = row->column_text(0);
  t.root_paths = parse_root_paths(row->column_text_view(1));
  t.recursive = row->column_int64(2) != 0;
  t.auto_classify = row->column_int64(3) != 0;
  t.status = row->column_text(4);
  t.total_files = row->column_int64(5);
  t.succeeded_files = row->column_int64(6);
  t.failed_files = row->column_int64(7);
  t.skipped_files = row->column_int64(8);
  // NULL stays an empty optional, so a task without an error can be told from one whose error text
  // is empty.
  if (!row->is_null(9)) t.error_code = row->column_text(9);
  if (!row->is_null(10)) t.error_details = row->column_text(10);
  t.created_at = row->column_text(11);
  t.updated_at = row->column_text(12);
  return t;
}

}  // namespace

std::expected<std::optional<ImportTask>, VaultError> get_import_task(vault::Vault& vault,
                                                                     std::string_view task_id) {
  auto lock = vault.lock_db();
  auto row = lock->query_row(
      "SELECT " + std::string(kImportTaskColumns) + " FROM import_task WHERE id=?1", task_id);
  if (!row) {
    // An unknown id is an ordinary answer, a success holding no task. Other database errors are
    // passed on as failures.
    if (row.error().kind == sqlite::ErrorKind::NoRows) return std::optional<ImportTask>{};
    return std::unexpected(VaultError::database(std::move(row.error())));
  }
  return std::optional<ImportTask>(import_task_from_row(&*row));
}

std::expected<std::vector<ImportTask>, VaultError> list_import_tasks(vault::Vault& vault) {
  auto lock = vault.lock_db();
  // The id breaks ties between equal creation times, which keeps the order the same from call to
  // call. The times are compared as text.
  auto st = lock->prepare("SELECT " + std::string(kImportTaskColumns) +
                          " FROM import_task ORDER BY created_at DESC, id");
  if (!st) return std::unexpected(VaultError::database(std::move(st.error())));
  std::vector<ImportTask> out;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(VaultError::database(std::move(step.error())));
    if (!*step) return out;
    out.push_back(import_task_from_row(&*st));
  }
}

std::string import_failure_details_json(const BatchParseResult& batch) {
  nlohmann::json details = nlohmann::json::array();
  for (const auto& o : batch.outcomes) {
    // An outcome can carry a failure and still be marked skipped; it is left out here. Of a
    // parsed, a failed and a skipped-with-failure outcome, just the second gets an object.
    if (!o.failure || o.skipped) continue;
    nlohmann::json item = nlohmann::json::object();
    item["source_id"] = o.source_id;
    item["code"] = std::string(vault::import_failure_code_text(o.failure->kind));
    item["detail"] = common::json_text_or_null(o.failure->detail);
    details.push_back(std::move(item));
  }
  // A failure message may quote bytes of a broken file. Replacing invalid UTF-8 keeps one such
  // message from making the whole dump throw.
  return details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lorvex::library
