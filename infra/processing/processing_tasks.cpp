// The processing task rows: see processing_tasks.h.
#include "infra/processing/processing_tasks.h"

#include "infra/vault/write_transaction.h"

namespace lorvex::processing {
namespace {

using vault::db_error;

// Reads and closes rows of `processing_task`. Both lists select this column text under the alias
// `t` and pass each row to `read_task`, which takes the columns by position, so a change here
// needs the same change there. The lists hold the database lock until the last row is copied, and
// one unreadable row fails the whole list. Finishing a task is a separate write in its own
// transaction.
constexpr std::string_view kTaskColumns =
    "t.id, t.document_id, t.source_id, t.input_version_id, t.result_version_id, t.task_type, "
    "t.provider_type, t.provider_name, COALESCE(t.model_version, ''), t.data_boundary, "
    "t.confirmation_id, t.confirmation_hash, t.confirmation_at, t.status, t.remote_job_id, "
    "t.attempts, t.error_code, t.created_at, t.updated_at";

// Reads the nineteen columns of kTaskColumns, starting at column 0.
std::expected<ProcessingTask, VaultError> read_task(const sqlite::Statement& st) {
  ProcessingTask t;
  // Shared by both lambdas and advanced by every read, so the order of the calls below is what
  // ties a field to its column.
  int c = 0;
  auto text = [&](std::string& out) -> std::expected<void, VaultError> {
    auto v = st.get_text(c++);
    if (!v) return std::unexpected(db_error(std::move(v.error())));
    out = std::move(*v);
    return {};
  };
  auto optional = [&](std::optional<std::string>& out) -> std::expected<void, VaultError> {
    auto v = st.get_optional_text(c++);
    if (!v) return std::unexpected(db_error(std::move(v.error())));
    out = std::move(*v);
    return {};
  };
  // A braced list is evaluated left to right, which the column counter depends on; plain function
  // arguments would give no such order. All fifteen reads run before the first result is tested,
  // and the earliest failure in column order is returned.
  for (auto r : {text(t.id), text(t.document_id), optional(t.source_id),
                 optional(t.input_version_id), optional(t.result_version_id), text(t.task_type),
                 text(t.provider_type), text(t.provider_name), text(t.model_version),
                 text(t.data_boundary), text(t.confirmation_id), text(t.confirmation_hash),
                 text(t.confirmation_at), text(t.status), optional(t.remote_job_id)}) {
    if (!r) return std::unexpected(r.error());
  }
  // Column 15, the only integer, splits the text reads in two; the counter then goes on with
  // columns 16 to 18.
  auto attempts = st.get_int64(c++);
  if (!attempts) return std::unexpected(db_error(std::move(attempts.error())));
  t.attempts = *attempts;
  for (auto r : {optional(t.error_code), text(t.created_at), text(t.updated_at)}) {
    if (!r) return std::unexpected(r.error());
  }
  return t;
}

}  // namespace

std::expected<std::vector<ProcessingTask>, VaultError> list_processing_tasks(
    Vault& vault, const std::optional<std::string>& document_id,
    const std::optional<std::string>& task_type) {
  auto db = vault.lock_db();
  // An absent filter is bound as NULL and switches its condition off: no document with type
  // "clean" lists the cleaning tasks of every document.
  auto st = db.conn().prepare(std::string("SELECT ") + std::string(kTaskColumns) +
                              " FROM processing_task t WHERE (?1 IS NULL OR t.document_id = ?1) "
                              "AND (?2 IS NULL OR t.task_type = ?2) ORDER BY t.created_at");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto b = st->bind_all(document_id, task_type); !b) {
    return std::unexpected(db_error(std::move(b.error())));
  }
  std::vector<ProcessingTask> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(db_error(std::move(row.error())));
    if (!*row) return out;
    auto task = read_task(*st);
    if (!task) return std::unexpected(task.error());
    out.push_back(std::move(*task));
  }
}

std::expected<std::vector<ProcessingTaskWithTitle>, VaultError> list_processing_tasks_with_titles(
    Vault& vault) {
  auto db = vault.lock_db();
  // The left join keeps a task whose document row is gone, with a NULL title. The `t.` prefixes
  // matter here, as both tables have an `id`.
  auto st = db.conn().prepare(std::string("SELECT ") + std::string(kTaskColumns) +
                              ", d.title FROM processing_task t LEFT JOIN local_document d ON "
                              "d.id = t.document_id ORDER BY t.created_at, t.id");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  std::vector<ProcessingTaskWithTitle> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(db_error(std::move(row.error())));
    if (!*row) return out;
    auto task = read_task(*st);
    if (!task) return std::unexpected(task.error());
    // The title follows the nineteen shared columns 0 to 18; adding a column to `kTaskColumns`
    // moves this index.
    auto title = st->get_optional_text(19);
    if (!title) return std::unexpected(db_error(std::move(title.error())));
    out.push_back({std::move(*task), std::move(*title)});
  }
}

std::expected<void, VaultError> finish_processing_task(Vault& vault, std::string_view task_id,
                                                       std::string_view status,
                                                       const std::optional<std::string>& version,
                                                       const std::optional<std::string>& code) {
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
        // The two optional values act differently: without a version the earlier result stays,
        // while without a code the earlier error is erased. The row is found by id alone, so this
        // serves both task types.
        auto u = conn.execute(
            std::string("UPDATE processing_task SET status = ?2, result_version_id = "
                        "COALESCE(?3, result_version_id), error_code = ?4, local_lease_until = "
                        "NULL, updated_at = ") +
                std::string(kTaskTimestampSql) + " WHERE id = ?1",
            task_id, status, version, code);
        if (!u) return std::unexpected(db_error(std::move(u.error())));
        return {};
      });
}

}  // namespace lorvex::processing
