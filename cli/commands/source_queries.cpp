// Source queries: see source_queries.h.
#include "cli/commands/source_queries.h"

#include <unordered_map>

namespace lorvex::cli::commands {
namespace {

using vault::VaultError;

using vault::db_error;

}  // namespace

// Reads source state for listings and resolves ids to documents. The listing runs two queries, one
// for the rows and one for the locations, and joins them in memory by source id. Each function
// holds the connection lock until it returns, and a database error ends it at once, dropping the
// rows read so far.
std::expected<std::vector<SourceStatusRow>, VaultError> list_sources_with_status(
    vault::Vault& vault) {
  auto db = vault.lock_db();
  std::vector<SourceStatusRow> rows;
  {
    // The document state comes from a subquery limited to the oldest link, not from a join, so a
    // source linked to three documents still gives one row.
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
    // Descending `is_primary` puts 1 before 0, and rows are appended as they arrive, so the
    // primary path lands at the front of its list.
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
    // A source without a location is not in the map and keeps an empty path list.
    if (auto it = paths.find(row.id); it != paths.end()) {
      row.paths = std::move(it->second);
      paths.erase(it);
    }
  }
  return rows;
}

std::expected<std::optional<std::string>, VaultError> resolve_local_documents(vault::Vault& vault,
                                                                              std::string_view id) {
  auto db = vault.lock_db();
  // The left join keeps documents that have no source link, so they are still found by their own
  // id. A document with several links gives several joined rows, of which LIMIT 1 takes one.
  auto found = db->query_optional_text(
      "SELECT d.id FROM local_document d LEFT JOIN local_document_source ds ON ds.document_id = "
      "d.id WHERE d.id = ?1 OR ds.source_id = ?1 LIMIT 1",
      id);
  if (!found) return std::unexpected(db_error(std::move(found.error())));
  return std::move(*found);
}

}  // namespace lorvex::cli::commands
