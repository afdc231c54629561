// Activation, lookup and progress counts of embedding spaces. Every operation holds the vault
// connection (through the sidecar attach) for its whole duration, so an activation and a read
// never interleave.
#include "infra/rag/index_state.h"

#include <fmt/format.h>

#include <utility>

#include "core/rag/chunker.h"
#include "infra/rag/sidecar.h"
#include "infra/sqlite/transaction.h"

namespace lorvex::rag {
namespace {

using vault::VaultError;

using vault::db_error;

// Clamps a negative number to 0; a plain cast would turn -1 into the largest 64-bit value. Used
// for the row counts and for the stored dimensions.
std::uint64_t as_count(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }

}  // namespace

std::string_view source_kind_text(SpaceSourceKind kind) {
  return kind == SpaceSourceKind::external ? "external" : "local";
}

std::string chunking_candidates_sql() {
  // The constants are formatted into the text, so it has no parameters and can be wrapped as a
  // subquery, as compute_index_counts does. The succeeded-job test also covers a version that
  // produced no chunks, which would otherwise be offered again on every run. A job with 4 failed
  // attempts leaves its version in the list, one with 5 takes it out.
  return fmt::format(
      "SELECT d.id, d.title, v.id, v.version_no FROM local_document d {} WHERE d.content_status "
      "IN {} AND NOT EXISTS (SELECT 1 FROM rag.rag_chunk c WHERE c.version_id = v.id AND "
      "c.chunker_version = '{}') AND NOT EXISTS (SELECT 1 FROM rag.rag_index_job j WHERE "
      "j.version_id = v.id AND j.status = 'succeeded') AND NOT EXISTS (SELECT 1 FROM "
      "rag.rag_index_job j WHERE j.version_id = v.id AND j.status = 'failed' AND j.attempts >= "
      "{})",
      kLatestVersionJoinDocument, kIndexableStatuses, kChunkerVersion, kMaxIndexAttempts);
}

std::expected<void, VaultError> activate_index_space(vault::Vault& vault, const IndexState& state) {
  auto db = attach_rag_sidecar(vault);
  if (!db) return std::unexpected(std::move(db.error()));
  sqlite::Connection& conn = db->conn();
  // Immediate mode takes the write lock before the first read, so no other connection can change
  // the active space between the check and the two updates.
  auto tx = sqlite::Transaction::begin(conn, sqlite::TransactionMode::Immediate);
  if (!tx) return std::unexpected(db_error(std::move(tx.error())));

  // Both the id and the dimensions must match: a space active with 4 dimensions and activated with
  // 6 goes on to the upsert. Source kind and model id are not compared.
  auto already = conn.query_int64(
      "SELECT EXISTS(SELECT 1 FROM rag.rag_index_state WHERE space_id = ?1 AND is_active = 1 AND "
      "dimensions = ?2)",
      state.space_id, state.dimensions);
  if (!already) return std::unexpected(db_error(std::move(already.error())));
  if (*already != 0) {
    tx->rollback();
    return {};
  }
  // The old active row goes first: the partial unique index refuses a second active row.
  if (auto r = conn.execute("UPDATE rag.rag_index_state SET is_active = 0 WHERE is_active = 1");
      !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  // A first activation stores the same time in both columns. On a conflict created_at is not in
  // the update list, which is how a known space keeps it.
  const std::string upsert = fmt::format(
      "INSERT INTO rag.rag_index_state (space_id, source_kind, model_id, dimensions, is_active, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 1, {0}, {0}) ON CONFLICT(space_id) DO "
      "UPDATE SET source_kind = excluded.source_kind, model_id = excluded.model_id, dimensions = "
      "excluded.dimensions, is_active = 1, updated_at = excluded.updated_at",
      kSqlNow);
  if (auto r = conn.execute(upsert, state.space_id, source_kind_text(state.source_kind),
                            state.model_id, state.dimensions);
      !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  // The flag moves for other connections only here; until then they still read the former active
  // space, not a moment with none.
  if (auto c = tx->commit(); !c) return std::unexpected(db_error(std::move(c.error())));
  return {};
}

std::expected<std::optional<IndexState>, VaultError> active_index_state(vault::Vault& vault) {
  auto db = attach_rag_sidecar(vault);
  if (!db) return std::unexpected(std::move(db.error()));
  auto st = db->conn().prepare(
      "SELECT space_id, source_kind, model_id, dimensions FROM rag.rag_index_state WHERE "
      "is_active = 1");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  auto step = st->step();
  if (!step) return std::unexpected(db_error(std::move(step.error())));
  // No active space is a success without a value. One step is enough, since the index admits at
  // most one active row.
  if (!*step) return std::optional<IndexState>{};
  auto space = st->get_text(0);
  auto kind = st->get_text(1);
  auto model = st->get_text(2);
  auto dims = st->get_int64(3);
  if (!space) return std::unexpected(db_error(std::move(space.error())));
  if (!kind) return std::unexpected(db_error(std::move(kind.error())));
  if (!model) return std::unexpected(db_error(std::move(model.error())));
  if (!dims) return std::unexpected(db_error(std::move(dims.error())));
  IndexState state;
  state.space_id = std::move(*space);
  // Any stored text other than "external" reads as local, the counterpart of source_kind_text.
  state.source_kind = *kind == "external" ? SpaceSourceKind::external : SpaceSourceKind::local;
  state.model_id = std::move(*model);
  state.dimensions = as_count(*dims);
  return std::optional<IndexState>(std::move(state));
}

std::expected<IndexCounts, VaultError> compute_index_counts(vault::Vault& vault,
                                                            std::string_view space_id) {
  auto db = attach_rag_sidecar(vault);
  if (!db) return std::unexpected(std::move(db.error()));
  sqlite::Connection& conn = db->conn();
  // Shared start of the first two counts. It must end inside the WHERE clause, because the second
  // count appends a further AND condition to it.
  const std::string chunks = fmt::format(
      "SELECT COUNT(*) FROM rag.rag_chunk c JOIN local_document d ON d.id = c.document_id {} "
      "WHERE d.content_status IN {}",
      kLatestVersionJoinChunk, kIndexableStatuses);
  IndexCounts counts;
  auto total = conn.query_int64(chunks);
  if (!total) return std::unexpected(db_error(std::move(total.error())));
  counts.total_chunks = as_count(*total);
  // EXISTS keeps this a count of chunks, so it cannot exceed the total above. The space id is the
  // only parameter.
  auto indexed = conn.query_int64(chunks +
                                      " AND EXISTS (SELECT 1 FROM rag.rag_chunk_embedding e WHERE "
                                      "e.chunk_id = c.id AND e.space_id = ?1)",
                                  space_id);
  if (!indexed) return std::unexpected(db_error(std::move(indexed.error())));
  counts.indexed_chunks = as_count(*indexed);
  auto pending = conn.query_int64("SELECT COUNT(*) FROM (" + chunking_candidates_sql() + ")");
  if (!pending) return std::unexpected(db_error(std::move(pending.error())));
  counts.pending_documents = as_count(*pending);
  // Uses the same limit as chunking_candidates_sql, so a version is not both pending and failed:
  // its fifth failure moves it from one count to the other. Jobs are unique per document and
  // version, so the join does not count a version twice.
  auto failed = conn.query_int64(fmt::format(
      "SELECT COUNT(*) FROM local_document d {} JOIN rag.rag_index_job j ON j.version_id = v.id "
      "WHERE d.content_status IN {} AND j.status = 'failed' AND j.attempts >= {}",
      kLatestVersionJoinDocument, kIndexableStatuses, kMaxIndexAttempts));
  if (!failed) return std::unexpected(db_error(std::move(failed.error())));
  counts.failed_documents = as_count(*failed);
  return counts;
}

}  // namespace lorvex::rag
