// The referenced blob set; see referenced_blobs.h.
#include "infra/maintenance/referenced_blobs.h"

#include <utility>

namespace lorvex::maintenance {

using vault::db_error;
using vault::VaultError;

// Builds one query over the tables that hold blob hashes and runs it to list the hashes in use.
// The text is put together on the first call and shared afterwards.
const std::string& referenced_blob_sql() {
  static const std::string sql = [] {
    struct Ref {
      const char* table;
      const char* column;
      const char* condition;
    };
    // Clearing original_retained ends a source's claim on its blob. A chat attachment counts only
    // once its inline data is empty.
    static constexpr Ref kRefs[] = {
        {"asset", "blob_hash", "1"},
        {"source", "blob_hash", "original_retained = 1"},
        {"document_cover", "blob_hash", "1"},
        {"chat_attachment", "content_hash", "length(data) = 0"},
        {"chat_document_attachment", "pdf_hash", "pdf_hash IS NOT NULL"},
    };
    std::string s;
    for (const Ref& r : kRefs) {
      // UNION drops duplicates, so a hash in both asset and source comes back once.
      if (!s.empty()) s += " UNION ";
      s += std::string("SELECT ") + r.column + " FROM " + r.table + " WHERE " + r.condition;
    }
    return s;
  }();
  return sql;
}

std::expected<std::vector<std::string>, VaultError> referenced_blob_query(
    sqlite::Connection& conn) {
  auto st = conn.prepare(referenced_blob_sql());
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  std::vector<std::string> ids;
  for (;;) {
    auto step = st->step();
    // A failure midway discards the partial list, which would make used blobs look unreferenced.
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    if (!*step) return ids;
    auto id = st->get_text(0);
    if (!id) return std::unexpected(db_error(id.error()));
    ids.push_back(std::move(*id));
  }
}

}  // namespace lorvex::maintenance
