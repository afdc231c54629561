// Originals and the sweep. The reference check is one statement built from the table of
// referencing columns, in the order the check runs them. The sweep checks every candidate under
// the connection mutex first, then removes the unreferenced ones in parallel, all under the
// exclusive blob lock.
#include "infra/library/blob_sweep.h"

#include <tbb/parallel_for.h>

#include <mutex>
#include <shared_mutex>

#include "infra/blob/blob_store.h"

namespace lorvex::library {
namespace {

using vault::db_error;

// Decides which stored originals may go and removes their files. release_source_originals clears
// the retained flag inside the caller's transaction and hands back blob ids; once that has
// committed, those ids can go to release_unreferenced_blobs, which asks blob_is_referenced about
// each one. That check runs the single statement built here on first use and kept for later calls.
// A released id is only a candidate, since another row may still name the same blob.
const std::string& reference_check_sql() {
  static const std::string sql = [] {
    struct Ref {
      const char* table;
      const char* column;
      const char* condition;
    };
    const Ref refs[] = {
        {"asset", "blob_hash", "1"},
        {"source", "blob_hash", "original_retained = 1"},
        {"document_cover", "blob_hash", "1"},
        {"chat_attachment", "content_hash", "length(data) = 0"},
        {"chat_document_attachment", "pdf_hash", "pdf_hash IS NOT NULL"},
    };
    // The result has the form SELECT EXISTS(...) OR EXISTS(...), and the terms all use ?1, so one
    // bound id serves every table. A condition of "1" adds no restriction. A new column that names
    // blobs needs an entry in refs, or the sweep would treat its blobs as unreferenced.
    std::string s = "SELECT ";
    bool first = true;
    for (const Ref& r : refs) {
      if (!first) s += " OR ";
      first = false;
      s += std::string("EXISTS(SELECT 1 FROM ") + r.table + " WHERE " + r.column + " = ?1 AND " +
           r.condition + ")";
    }
    return s;
  }();
  return sql;
}

}  // namespace

std::expected<std::vector<std::string>, vault::VaultError> release_source_originals(
    sqlite::Connection& conn, std::string_view document_id) {
  // A source without a parsed_source row keeps its original, as do images.
  auto st = conn.prepare(
      "SELECT s.id, s.blob_hash FROM source s JOIN local_document_source l ON l.source_id = s.id "
      "WHERE l.document_id = ?1 AND s.original_retained = 1 AND s.media_type NOT LIKE 'image/%' "
      "AND EXISTS(SELECT 1 FROM parsed_source p WHERE p.source_id = s.id)");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto b = st->bind_all(document_id); !b) return std::unexpected(db_error(b.error()));
  // The rows are read to the end before any update, because the updates change original_retained,
  // which the select filters on.
  std::vector<std::pair<std::string, std::string>> rows;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    if (!*step) break;
    auto id = st->get_text(0);
    if (!id) return std::unexpected(db_error(id.error()));
    auto blob = st->get_text(1);
    if (!blob) return std::unexpected(db_error(blob.error()));
    rows.emplace_back(std::move(*id), std::move(*blob));
  }
  std::vector<std::string> released;
  for (auto& [source_id, blob_id] : rows) {
    auto r = conn.execute("UPDATE source SET original_retained = 0 WHERE id = ?1", source_id);
    if (!r) return std::unexpected(db_error(std::move(r.error())));
    released.push_back(std::move(blob_id));
  }
  return released;
}

std::expected<bool, vault::VaultError> blob_is_referenced(sqlite::Connection& conn,
                                                          std::string_view blob_id) {
  auto row = conn.query_row(reference_check_sql(), blob_id);
  if (!row) return std::unexpected(db_error(std::move(row.error())));
  auto v = row->get_bool(0);
  if (!v) return std::unexpected(db_error(v.error()));
  return *v;
}

void release_unreferenced_blobs(vault::Vault& vault, const std::vector<std::string>& candidates) {
  if (candidates.empty()) return;
  // The blob lock is taken before the connection mutex and held until the last removal, so the
  // answers gathered below still hold when the files go.
  std::unique_lock blob_guard(vault.blob_lock());
  const auto store = blob::blob_store_dir(vault.path());
  // These point into candidates, which must stay unchanged until the removals finish.
  std::vector<const std::string*> unreferenced;
  {
    // The inner scope gives the connection back before the slow disk work starts.
    auto db = vault.lock_db();
    for (const std::string& id : candidates) {
      auto r = blob_is_referenced(db.conn(), id);
      if (r && !*r) unreferenced.push_back(&id);  // a failed check keeps the blob
    }
  }
  // Each removal waits for its zeros to reach the disk; many wait together.
  tbb::parallel_for(std::size_t{0}, unreferenced.size(),
                    [&](std::size_t i) { (void)blob::remove_blob(store, *unreferenced[i]); });
}

std::expected<std::pair<std::string, bool>, vault::VaultError> read_source_blob(
    sqlite::Connection& conn, std::string_view source_id) {
  auto row =
      conn.query_row("SELECT blob_hash, original_retained FROM source WHERE id=?1", source_id);
  if (!row) return std::unexpected(db_error(std::move(row.error())));
  auto blob = row->get_text(0);
  if (!blob) return std::unexpected(db_error(blob.error()));
  auto retained = row->get_bool(1);
  if (!retained) return std::unexpected(db_error(retained.error()));
  return std::pair<std::string, bool>(std::move(*blob), *retained);
}

}  // namespace lorvex::library
