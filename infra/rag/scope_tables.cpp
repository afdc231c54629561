// Loading the scope's tables; see the header.
#include "infra/rag/scope_tables.h"

#include <utility>

#include "infra/library/stored_text.h"
#include "infra/rag/index_queries.h"
#include "infra/rag/sidecar.h"

namespace lorvex::rag {

// Turns a category list into one SELECT plus its bound values, copies the matching rows out under
// the connection lock, and builds the ScopeTable records once the lock is gone. The clause builder
// fills params while producing its text, so it runs before the statement is prepared and bound. A
// failure at any stage returns at once as a VaultError.
std::expected<std::vector<ScopeTable>, vault::VaultError> load_scope_tables(
    vault::Vault& vault, std::span<const std::string> category_ids) {
  std::vector<std::string> params;
  const std::string clause = category_scope_clause(category_ids, params);
  // The newest version is chosen before its job is looked at: if version 3 has no succeeded job
  // but version 2 has, the document yields nothing. EXISTS, unlike a join, cannot repeat a table
  // when several jobs match.
  const std::string sql =
      "SELECT t.id, t.document_id, t.version_id, t.start_byte, t.end_byte, t.heading_path, "
      "t.name, t.caption, t.columns, t.profile, t.row_count, t.summary_row_count, d.title FROM "
      "local_document d JOIN document_version v ON v.document_id = d.id AND v.version_no = "
      "(SELECT MAX(version_no) FROM document_version WHERE document_id = d.id) JOIN rag.rag_table "
      "t ON t.version_id = v.id WHERE d.content_status IN ('draft','parsed')" +
      clause +
      " AND EXISTS (SELECT 1 FROM rag.rag_index_job j WHERE j.version_id = v.id AND j.status = "
      "'succeeded') ORDER BY t.document_id, t.ordinal";

  std::vector<std::pair<TableCandidateRow, std::string>> rows;
  {
    auto db = attach_rag_sidecar(vault);
    if (!db) return std::unexpected(std::move(db.error()));
    auto st = db->conn().prepare(sql);
    if (!st) return std::unexpected(vault::db_error(std::move(st.error())));
    // SQLite numbers parameters from 1, so params[0] binds to parameter 1.
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (auto b = st->bind_text(static_cast<int>(i + 1), params[i]); !b) {
        return std::unexpected(vault::db_error(std::move(b.error())));
      }
    }
    while (true) {
      auto more = st->step();
      if (!more) return std::unexpected(vault::db_error(std::move(more.error())));
      if (!*more) break;
      auto row = read_table_candidate_row(*st);
      if (!row) return std::unexpected(std::move(row.error()));
      // Index 12 is d.title, the last of the thirteen selected columns; changing the SELECT list
      // means adjusting it.
      auto title = st->get_text(12);
      if (!title) return std::unexpected(vault::db_error(std::move(title.error())));
      rows.emplace_back(std::move(*row), std::move(*title));
    }
  }

  std::vector<ScopeTable> out;
  out.reserve(rows.size());
  for (auto& [row, title] : rows) {
    auto profile = library::decode_stored_text(row.profile);
    if (!profile) return std::unexpected(std::move(profile.error()));
    out.push_back({std::move(row.id), std::move(row.document_id), std::move(row.version_id),
                   row.start_byte, row.end_byte, std::move(row.heading_path), std::move(row.name),
                   std::move(row.caption), std::move(row.columns), std::move(*profile),
                   row.row_count, row.summary_row_count, std::move(title)});
  }
  return out;
}

}  // namespace lorvex::rag
