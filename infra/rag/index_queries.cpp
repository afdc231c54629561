// Read-side statements over the sidecar. Each vault operation holds the connection only for its
// own statements.
#include "infra/rag/index_queries.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "core/rag/chunker.h"
#include "infra/library/stored_text.h"
#include "infra/rag/sidecar.h"

namespace lorvex::rag {
namespace {

using vault::VaultError;

using vault::db_error;

// Reads chunks, tables, outlines and index jobs by joining the vault's own tables with the
// attached "rag" schema, and deletes failed jobs. Functions that take a vault attach the sidecar
// first, because the rag.* names resolve only once it is attached. SQLite errors are turned into
// VaultError, for single values through this helper, so callers handle one error type. The row
// readers take columns by position, so a SELECT list and its reader have to change together. A
// missing row is reported as an empty optional or vector, not as an error.
template <class T>
std::expected<T, VaultError> column(std::expected<T, sqlite::Error> v) {
  if (!v) return std::unexpected(db_error(std::move(v.error())));
  return std::move(*v);
}

}  // namespace

// Two ids give " AND d.category_id IN (?,?)" and are appended to params in the same order. The
// caller's query needs a WHERE already and the alias d for the document table, and must bind
// params in placeholder order. An empty list adds nothing, which means no restriction rather than
// no match.
std::string category_scope_clause(std::span<const std::string> category_ids,
                                  std::vector<std::string>& params) {
  if (category_ids.empty()) return {};
  std::string clause = " AND d.category_id IN (";
  for (std::size_t i = 0; i < category_ids.size(); ++i) {
    if (i > 0) clause += ',';
    // Ids are bound, never written into the SQL, so a quote inside one cannot change the
    // statement.
    clause += '?';
    params.push_back(category_ids[i]);
  }
  clause += ')';
  return clause;
}

// Picks the highest version that has a non-empty outline, which need not be the newest: if version
// 3 holds '[]' and version 2 has headings, version 2 is used. A NULL outline fails the comparison
// and is passed over as well.
std::expected<std::optional<nlohmann::json>, VaultError> latest_outline(
    vault::Vault& vault, std::string_view document_id) {
  auto db = attach_rag_sidecar(vault);
  if (!db) return std::unexpected(std::move(db.error()));
  auto text = db->conn().query_optional_text(
      "SELECT v.outline FROM document_version v WHERE v.document_id = ?1 AND v.outline != '[]' "
      "ORDER BY v.version_no DESC LIMIT 1",
      document_id);
  if (!text) return std::unexpected(db_error(std::move(text.error())));
  // No matching row is a normal answer, so it comes back as success with an empty optional.
  if (!*text) return std::optional<nlohmann::json>{};
  // Not JSON (or anything but white space after the value) reads as no outline.
  nlohmann::json value = nlohmann::json::parse(**text, nullptr, false);
  // The false argument turns exceptions off, so a parse failure shows up as a discarded value and
  // has to be tested for.
  if (value.is_discarded()) return std::optional<nlohmann::json>{};
  return std::optional<nlohmann::json>(std::move(value));
}

// A table counts only if it belongs to the highest version of a draft or parsed document. With
// tables stored for versions 1 and 2, only those of version 2 count; if version 2 has none, the
// document adds zero even though version 1 had some.
std::expected<std::int64_t, VaultError> count_current_tables(vault::Vault& vault) {
  auto db = attach_rag_sidecar(vault);
  if (!db) return std::unexpected(std::move(db.error()));
  auto n = db->conn().query_int64(
      "SELECT COUNT(*) FROM rag.rag_table t JOIN local_document d ON d.id = t.document_id "
      "JOIN document_version v ON v.id = t.version_id AND v.version_no = "
      "(SELECT MAX(version_no) FROM document_version WHERE document_id = d.id) "
      "WHERE d.content_status IN ('draft','parsed')");
  if (!n) return std::unexpected(db_error(std::move(n.error())));
  return *n;
}

// Only chunks cut by the current chunker version count, so a version that was chunked under
// another one gives 0 although rows exist.
std::expected<std::int64_t, VaultError> count_version_chunks(vault::Vault& vault,
                                                             std::string_view version_id) {
  auto db = attach_rag_sidecar(vault);
  if (!db) return std::unexpected(std::move(db.error()));
  auto n = db->conn().query_int64(
      "SELECT COUNT(*) FROM rag.rag_chunk WHERE version_id = ?1 AND chunker_version = ?2",
      version_id, kChunkerVersion);
  if (!n) return std::unexpected(db_error(std::move(n.error())));
  return *n;
}

// Turns a chunk id into the keys load_chunk_window needs to fetch its neighbours. The chunker
// version is part of them because ordinals are only comparable within one chunking of a version.
std::expected<std::optional<ChunkLocation>, VaultError> find_chunk_location(
    vault::Vault& vault, std::string_view chunk_id) {
  auto db = attach_rag_sidecar(vault);
  if (!db) return std::unexpected(std::move(db.error()));
  auto st = db->conn().prepare(
      "SELECT document_id, version_id, chunker_version, ordinal FROM rag.rag_chunk WHERE id = ?1");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto b = st->bind_all(chunk_id); !b) return std::unexpected(db_error(std::move(b.error())));
  auto step = st->step();
  if (!step) return std::unexpected(db_error(std::move(step.error())));
  // An unknown id is not an error; it gives an empty optional.
  if (!*step) return std::optional<ChunkLocation>{};
  ChunkLocation loc;
  auto document_id = column(st->get_text(0));
  if (!document_id) return std::unexpected(std::move(document_id.error()));
  auto version_id = column(st->get_text(1));
  if (!version_id) return std::unexpected(std::move(version_id.error()));
  auto chunker = column(st->get_text(2));
  if (!chunker) return std::unexpected(std::move(chunker.error()));
  auto ordinal = column(st->get_int64(3));
  if (!ordinal) return std::unexpected(std::move(ordinal.error()));
  loc.document_id = std::move(*document_id);
  loc.version_id = std::move(*version_id);
  loc.chunker_version = std::move(*chunker);
  loc.ordinal = *ordinal;
  return std::optional<ChunkLocation>(std::move(loc));
}

// Both ends are included, so ordinals 3 to 5 give at most three rows, in order. A range reaching
// past the first or last chunk simply returns those that exist, and a reversed range returns none.
std::expected<std::vector<ChunkRow>, VaultError> load_chunk_window(vault::Vault& vault,
                                                                   std::string_view version_id,
                                                                   std::string_view chunker_version,
                                                                   std::int64_t first_ordinal,
                                                                   std::int64_t last_ordinal) {
  std::vector<ChunkRow> rows;
  {
    // The statement and the connection handle end with this block, before any text is decoded. The
    // collected rows therefore have to own their bytes and must not point into the statement.
    auto db = attach_rag_sidecar(vault);
    if (!db) return std::unexpected(std::move(db.error()));
    // Only the fixed column list is formatted in; the values are bound. That list relies on the
    // aliases c and d and on the column order read_chunk_row expects.
    auto st = db->conn().prepare(fmt::format(
        "SELECT {} FROM rag.rag_chunk c JOIN local_document d ON d.id = c.document_id WHERE "
        "c.version_id = ?1 AND c.chunker_version = ?2 AND c.ordinal BETWEEN ?3 AND ?4 ORDER BY "
        "c.ordinal",
        kChunkRowColumns));
    if (!st) return std::unexpected(db_error(std::move(st.error())));
    if (auto b = st->bind_all(version_id, chunker_version, first_ordinal, last_ordinal); !b) {
      return std::unexpected(db_error(std::move(b.error())));
    }
    auto collected = collect_chunk_rows(*st);
    if (!collected) return std::unexpected(std::move(collected.error()));
    rows = std::move(*collected);
  }
  for (ChunkRow& row : rows) {
    auto text = library::decode_stored_text(row.content);
    // One chunk that cannot be decoded fails the whole window, so a caller never gets a passage
    // with a silent gap.
    if (!text) return std::unexpected(std::move(text.error()));
    row.text = std::move(*text);
    // Emptied once text holds the decoded form, so the returned rows carry their content in one
    // place only.
    row.content = {};
  }
  return rows;
}

// Reads the row the statement currently stands on, so step() must have returned true before the
// call; it does not advance. The content stays in its stored form and text is left unset, so a
// caller that wants readable text has to decode it, as load_chunk_window does.
std::expected<ChunkRow, VaultError> read_chunk_row(const sqlite::Statement& st) {
  ChunkRow row;
  auto id = column(st.get_text(0));
  if (!id) return std::unexpected(std::move(id.error()));
  auto document_id = column(st.get_text(1));
  if (!document_id) return std::unexpected(std::move(document_id.error()));
  auto version_id = column(st.get_text(2));
  if (!version_id) return std::unexpected(std::move(version_id.error()));
  auto ordinal = column(st.get_int64(3));
  if (!ordinal) return std::unexpected(std::move(ordinal.error()));
  auto start = column(st.get_int64(4));
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = column(st.get_int64(5));
  if (!end) return std::unexpected(std::move(end.error()));
  auto content = column(st.get_blob(6));
  if (!content) return std::unexpected(std::move(content.error()));
  // The heading path here and the context in column 9 are read as optional, so NULL stays distinct
  // from an empty string.
  auto heading = column(st.get_optional_text(7));
  if (!heading) return std::unexpected(std::move(heading.error()));
  auto title = column(st.get_text(8));
  if (!title) return std::unexpected(std::move(title.error()));
  auto context = column(st.get_optional_text(9));
  if (!context) return std::unexpected(std::move(context.error()));
  row.id = std::move(*id);
  row.document_id = std::move(*document_id);
  row.version_id = std::move(*version_id);
  row.ordinal = *ordinal;
  row.start_byte = *start;
  row.end_byte = *end;
  row.content = std::move(*content);
  row.heading_path = std::move(*heading);
  row.title = std::move(*title);
  row.context = std::move(*context);
  return row;
}

// Expects a statement that is already bound and runs it to the end. An error part way drops the
// rows gathered so far, so a result is either complete or an error.
std::expected<std::vector<ChunkRow>, VaultError> collect_chunk_rows(sqlite::Statement& st) {
  std::vector<ChunkRow> rows;
  for (;;) {
    auto step = st.step();
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    // This is the only successful way out; a query that matches nothing leaves here with an empty
    // vector.
    if (!*step) return rows;
    auto row = read_chunk_row(st);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

// Works like read_chunk_row on a row already stepped to, but expects twelve columns in the order
// of the indexes 0 to 11. Any query that feeds it has to select them in that order.
std::expected<TableCandidateRow, VaultError> read_table_candidate_row(const sqlite::Statement& st) {
  TableCandidateRow row;
  auto id = column(st.get_text(0));
  if (!id) return std::unexpected(std::move(id.error()));
  auto document_id = column(st.get_text(1));
  if (!document_id) return std::unexpected(std::move(document_id.error()));
  auto version_id = column(st.get_text(2));
  if (!version_id) return std::unexpected(std::move(version_id.error()));
  auto start = column(st.get_int64(3));
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = column(st.get_int64(4));
  if (!end) return std::unexpected(std::move(end.error()));
  auto heading = column(st.get_optional_text(5));
  if (!heading) return std::unexpected(std::move(heading.error()));
  auto name = column(st.get_text(6));
  if (!name) return std::unexpected(std::move(name.error()));
  auto caption = column(st.get_optional_text(7));
  if (!caption) return std::unexpected(std::move(caption.error()));
  auto columns = column(st.get_text(8));
  if (!columns) return std::unexpected(std::move(columns.error()));
  // The profile is passed on as the raw blob and the columns as plain text; neither is parsed
  // here, so malformed content would not be noticed at this point.
  auto profile = column(st.get_blob(9));
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto row_count = column(st.get_int64(10));
  if (!row_count) return std::unexpected(std::move(row_count.error()));
  auto summary = column(st.get_int64(11));
  if (!summary) return std::unexpected(std::move(summary.error()));
  row.id = std::move(*id);
  row.document_id = std::move(*document_id);
  row.version_id = std::move(*version_id);
  row.start_byte = *start;
  row.end_byte = *end;
  row.heading_path = std::move(*heading);
  row.name = std::move(*name);
  row.caption = std::move(*caption);
  row.columns = std::move(*columns);
  row.profile = std::move(*profile);
  row.row_count = *row_count;
  row.summary_row_count = *summary;
  return row;
}

// Removes only jobs with status 'failed', leaving the document's other jobs alone. The number of
// attempts plays no part, so a failed job that list_failed_index_jobs leaves out is deleted too.
// Having nothing to delete is still success.
std::expected<void, VaultError> clear_failed_index_jobs(vault::Vault& vault,
                                                        std::string_view document_id) {
  auto db = attach_rag_sidecar(vault);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto r = db->conn().execute(
          "DELETE FROM rag.rag_index_job WHERE document_id = ?1 AND status = 'failed'",
          document_id);
      !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  return {};
}

// Does the same for all documents in a single statement.
std::expected<void, VaultError> clear_all_failed_index_jobs(vault::Vault& vault) {
  auto db = attach_rag_sidecar(vault);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto r = db->conn().execute("DELETE FROM rag.rag_index_job WHERE status = 'failed'"); !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  return {};
}

// Lists jobs that have used up their attempts, latest update first. A failed job below
// kMaxIndexAttempts is left out, and the inner join also hides jobs whose document no longer
// exists.
std::expected<std::vector<FailedIndexJob>, VaultError> list_failed_index_jobs(vault::Vault& vault) {
  auto db = attach_rag_sidecar(vault);
  if (!db) return std::unexpected(std::move(db.error()));
  // The attempt limit is a constant of the program, not user input, so it is formatted straight
  // into the SQL.
  auto st = db->conn().prepare(fmt::format(
      "SELECT j.document_id, d.title, j.error_code, j.attempts, j.updated_at FROM "
      "rag.rag_index_job j JOIN local_document d ON d.id = j.document_id WHERE j.status = "
      "'failed' AND j.attempts >= {} ORDER BY j.updated_at DESC",
      kMaxIndexAttempts));
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  std::vector<FailedIndexJob> jobs;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    if (!*step) break;
    FailedIndexJob job;
    auto document_id = column(st->get_text(0));
    if (!document_id) return std::unexpected(std::move(document_id.error()));
    auto title = column(st->get_text(1));
    if (!title) return std::unexpected(std::move(title.error()));
    // The error code may be NULL, so a job without one is still listed.
    auto code = column(st->get_optional_text(2));
    if (!code) return std::unexpected(std::move(code.error()));
    auto attempts = column(st->get_int64(3));
    if (!attempts) return std::unexpected(std::move(attempts.error()));
    auto updated = column(st->get_text(4));
    if (!updated) return std::unexpected(std::move(updated.error()));
    job.document_id = std::move(*document_id);
    job.title = std::move(*title);
    job.error_code = std::move(*code);
    job.attempts = *attempts;
    job.updated_at = std::move(*updated);
    jobs.push_back(std::move(job));
  }
  return jobs;
}

}  // namespace lorvex::rag
