// Source states, pending imports and the ignore mark: see source_status.h.
#include "infra/library/source_status.h"

#include <unordered_map>

#include "infra/library/parse_source.h"

namespace lorvex::library {
namespace {

using vault::db_error;
using vault::VaultError;

}  // namespace

// Works in two passes, sources first and then all locations, and joins them in memory. That takes
// two statements however many sources there are, and a source with several paths still gives one
// row.
std::expected<std::vector<SourceStatusRow>, VaultError> list_sources_with_status(
    vault::Vault& vault) {
  // One lock spans both statements, so no other user of this connection can change the tables
  // between the passes.
  auto db = vault.lock_db();
  std::vector<SourceStatusRow> rows;
  {
    // The subqueries look up the status and the two flags without multiplying rows, as joins to
    // several documents would. COALESCE turns a missing document into an empty string, so column 3
    // is not NULL.
    auto st = db->prepare(
        "SELECT s.id,s.source_hash,s.media_type, COALESCE((SELECT d.content_status FROM "
        "local_document_source lds JOIN local_document d ON d.id=lds.document_id WHERE "
        "lds.source_id=s.id ORDER BY lds.created_at,lds.id LIMIT 1),''), EXISTS(SELECT 1 FROM "
        "parsed_source ps WHERE ps.source_id=s.id), EXISTS(SELECT 1 FROM ignored_source ig WHERE "
        "ig.source_id=s.id) FROM source s ORDER BY s.discovered_at,s.id");
    if (!st) return std::unexpected(db_error(std::move(st.error())));
    while (true) {
      auto step = st->step();
      if (!step) return std::unexpected(db_error(std::move(step.error())));
      if (!*step) break;
      SourceStatusRow row;
      row.id = st->column_text(0);
      row.source_hash = st->column_text(1);
      row.media_type = st->column_text(2);
      row.content_status = st->column_text(3);
      row.parsed = st->column_int64(4) != 0;
      row.ignored = st->column_int64(5) != 0;
      rows.push_back(std::move(row));
    }
  }
  std::unordered_map<std::string, std::vector<std::string>> paths;
  {
    // Within a source the primary location sorts first, and appending in this order is what gives
    // each list its promised order.
    auto st = db->prepare(
        "SELECT source_id,path FROM source_location ORDER BY source_id,is_primary DESC,id");
    if (!st) return std::unexpected(db_error(std::move(st.error())));
    while (true) {
      auto step = st->step();
      if (!step) return std::unexpected(db_error(std::move(step.error())));
      if (!*step) break;
      paths[st->column_text(0)].push_back(st->column_text(1));
    }
  }
  for (auto& row : rows) {
    // A source without locations has no entry in the map and keeps an empty path list.
    if (auto it = paths.find(row.id); it != paths.end()) {
      row.paths = std::move(it->second);
      paths.erase(it);
    }
  }
  return rows;
}

std::expected<std::vector<PendingImport>, VaultError> list_pending_imports(vault::Vault& vault) {
  auto db = vault.lock_db();
  // Each subquery pins one link and one location, so a source with three documents and two paths
  // gives one row and not six. These are inner joins, so a source lacking either is left out; the
  // left joins serve only the two IS NULL tests.
  auto st = db->prepare(
      "SELECT s.id,d.id,d.title,d.content_status,sl.path FROM source s JOIN "
      "local_document_source lds ON lds.id=(SELECT id FROM local_document_source WHERE "
      "source_id=s.id ORDER BY created_at,id LIMIT 1) JOIN local_document d ON "
      "d.id=lds.document_id JOIN source_location sl ON sl.id=(SELECT id FROM source_location "
      "WHERE source_id=s.id ORDER BY is_primary DESC,id LIMIT 1) LEFT JOIN parsed_source ps ON "
      "ps.source_id=s.id LEFT JOIN ignored_source ig ON ig.source_id=s.id WHERE ps.source_id IS "
      "NULL AND ig.source_id IS NULL ORDER BY s.discovered_at,s.id");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  std::vector<PendingImport> out;
  while (true) {
    auto step = st->step();
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    if (!*step) break;
    // The columns fill the struct by position. All five fields are strings, so a change of order
    // in the query or in PendingImport would still compile and silently swap values.
    out.push_back(PendingImport{st->column_text(0), st->column_text(1), st->column_text(2),
                                st->column_text(3), st->column_text(4)});
  }
  return out;
}

std::expected<void, VaultError> ignore_source(vault::Vault& vault, std::string_view source_id) {
  auto db = vault.lock_db();
  // Selecting from source makes an unknown id insert nothing instead of a mark without a source.
  // OR IGNORE lets an existing mark stand, with its first time.
  auto inserted = db->execute(
      "INSERT OR IGNORE INTO ignored_source(source_id,ignored_at) SELECT "
      "id,strftime('%Y-%m-%dT%H:%M:%fZ','now') FROM source WHERE id=?1",
      source_id);
  if (!inserted) return std::unexpected(db_error(std::move(inserted.error())));
  // A count above 0 means a new mark. A count of 0 is ambiguous, either marked before or no such
  // source, and the query below tells the two apart under the same lock.
  if (db->changes() > 0) return {};
  auto already =
      db->query_int64("SELECT EXISTS(SELECT 1 FROM ignored_source WHERE source_id=?1)", source_id);
  if (!already) return std::unexpected(db_error(std::move(already.error())));
  if (*already != 0) return {};
  return std::unexpected(VaultError::invalid_operation("SOURCE_NOT_FOUND", "source not found"));
}

std::expected<DocumentSyncEntry, VaultError> retry_source(vault::Vault& vault,
                                                          std::string_view source_id) {
  {
    // The delete is a statement of its own, finished before the parse starts. A source without a
    // mark deletes no rows, which is no error, so retrying also works for a source that was not
    // ignored.
    auto db = vault.lock_db();
    if (auto r = db->execute("DELETE FROM ignored_source WHERE source_id=?1", source_id); !r) {
      return std::unexpected(db_error(std::move(r.error())));
    }
  }
  return parse_source(vault, source_id);
}

std::expected<std::optional<std::string>, VaultError> document_for_id_or_source(
    vault::Vault& vault, std::string_view id) {
  auto db = vault.lock_db();
  // The left join keeps documents without any source, which must still be found by their own id. A
  // document with several links yields several joined rows, and LIMIT 1 reduces them to one
  // answer.
  auto found = db->query_optional_text(
      "SELECT d.id FROM local_document d LEFT JOIN local_document_source ds ON ds.document_id = "
      "d.id WHERE d.id = ?1 OR ds.source_id = ?1 LIMIT 1",
      id);
  if (!found) return std::unexpected(db_error(std::move(found.error())));
  return std::move(*found);
}

}  // namespace lorvex::library
