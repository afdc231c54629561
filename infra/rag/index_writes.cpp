// Chunk, job, vector and in-memory writes of the indexing runner. Each database write is one
// transaction (or one statement) on the vault connection taken through the sidecar attach.
#include "infra/rag/index_writes.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <bit>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/base/blake3.h"
#include "core/base/hex.h"
#include "core/rag/chunker.h"
#include "core/rag/terms.h"
#include "core/table/row_labels.h"
#include "infra/common/ids.h"
#include "infra/library/stored_text.h"
#include "infra/rag/memory_index.h"
#include "infra/rag/retrieval_state.h"
#include "infra/rag/sidecar.h"
#include "infra/sqlite/transaction.h"

namespace lorvex::rag {
namespace {

using vault::VaultError;

using vault::db_error;

// Runs `body` between begin and commit on `conn`. An error from the body rolls back and is
// returned unchanged; success is reported only after the commit went through. Statements prepared
// inside the body are destroyed when it returns, before the transaction ends.
template <class Body>
std::expected<void, VaultError> in_transaction(sqlite::Connection& conn, Body&& body) {
  auto tx = sqlite::Transaction::begin(conn, sqlite::TransactionMode::Immediate);
  if (!tx) return std::unexpected(db_error(std::move(tx.error())));
  if (auto r = body(); !r) {
    tx->rollback();
    return r;
  }
  if (auto c = tx->commit(); !c) return std::unexpected(db_error(std::move(c.error())));
  return {};
}

// Gives a missing heading or context a single stored form, NULL, which the chunk reader returns as
// no value.
std::optional<std::string> null_if_empty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace

// Builds the text that keyword terms are extracted from; the stored chunk content is not changed
// by it. Heading and context each take a line of their own and leave no blank line when empty:
// heading "H" without context gives "H", a line break, then the content.
std::string chunk_keyword_text(std::string_view content, std::string_view heading_path,
                               std::string_view context) {
  std::string text;
  if (!heading_path.empty()) {
    text.append(heading_path);
    text.push_back('\n');
  }
  if (!context.empty()) {
    text.append(context);
    text.push_back('\n');
  }
  // The content goes in with its table rows labelled, and the context is passed along for that
  // labelling, so it can matter here as well as in its own line.
  text += table::label_wide_table_rows(content, context);
  return text;
}

// Reads content, heading and context, so all three must be final before the call; changing one
// afterwards leaves terms that no longer match the chunk. write_document_chunks stores `terms` as
// it finds them.
std::vector<std::uint8_t> build_chunk_terms(const ChunkToWrite& chunk) {
  return encode_term_record(
      build_term_record(chunk_keyword_text(chunk.content, chunk.heading_path, chunk.context)));
}

// Tasks need no lock because each one reads and writes only its own element. The call returns when
// all of them are done, so the chunks can be written right after it.
void fill_chunk_terms(std::span<ChunkToWrite> chunks) {
  // A chunk's table takes tens of microseconds, enough to be worth a task of its own.
  tbb::parallel_for(std::size_t{0}, chunks.size(),
                    [&](std::size_t i) { chunks[i].terms = build_chunk_terms(chunks[i]); });
}

// Layout: four bytes of scale, lowest byte first on every platform, then one byte per value. A
// scale of 1.0 has the bits 0x3F800000 and is stored as 00 00 80 3F; with three values the blob is
// 7 bytes long.
std::vector<std::uint8_t> encode_stored_vector(const QuantizedVector& v) {
  std::vector<std::uint8_t> out(4 + v.values.size());
  std::uint32_t bits = std::bit_cast<std::uint32_t>(v.scale);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  // An empty vector may hand out a null pointer, which memcpy must not be given even for a length
  // of zero.
  if (!v.values.empty()) std::memcpy(out.data() + 4, v.values.data(), v.values.size());
  return out;
}

std::expected<void, VaultError> write_document_chunks(vault::Vault& vault,
                                                      std::string_view document_id,
                                                      std::string_view version_id,
                                                      std::span<const ChunkToWrite> chunks,
                                                      const std::vector<TableIndexRow>& tables) {
  // Encoding happens before the connection is taken.
  std::vector<std::vector<std::uint8_t>> stored;
  // stored[i] belongs to chunks[i]; the insert loop relies on the two having the same order.
  stored.reserve(chunks.size());
  for (const ChunkToWrite& c : chunks) stored.push_back(library::encode_stored_text(c.content));

  auto db = attach_rag_sidecar(vault);
  if (!db) return std::unexpected(std::move(db.error()));
  sqlite::Connection& conn = db->conn();
  // Job row, old chunks, new chunks and tables change together. If a step fails, the document
  // keeps the chunks it had and its job the status it had; the 'running' set here is replaced
  // before the commit.
  return in_transaction(conn, [&]() -> std::expected<void, VaultError> {
    // An earlier failed job of the version keeps its id and attempt count.
    if (auto r = conn.execute(
            fmt::format("INSERT INTO rag.rag_index_job (id, document_id, version_id, status, "
                        "attempts, error_code, created_at, updated_at) VALUES (?1, ?2, ?3, "
                        "'running', 0, NULL, {0}, {0}) ON CONFLICT(document_id, version_id) DO "
                        "UPDATE SET status = 'running', error_code = NULL, updated_at = "
                        "excluded.updated_at",
                        kSqlNow),
            common::new_uuid_v4(), document_id, version_id);
        !r) {
      return std::unexpected(db_error(std::move(r.error())));
    }
    // Every chunk of every version of the document goes, with its vectors in every space.
    if (auto r = conn.execute("DELETE FROM rag.rag_chunk WHERE document_id = ?1", document_id);
        !r) {
      return std::unexpected(db_error(std::move(r.error())));
    }
    // Prepared once and bound again for each chunk. The bound values below follow the order of the
    // numbered placeholders, while both version texts and the time are part of the statement.
    auto insert = conn.prepare(fmt::format(
        "INSERT INTO rag.rag_chunk (id, document_id, version_id, chunker_version, ordinal, "
        "start_byte, end_byte, content, heading_path, context, terms, tokenizer_version, "
        "created_at) VALUES (?1, ?2, ?3, '{}', ?4, ?5, ?6, ?7, ?8, ?9, ?10, '{}', {})",
        kChunkerVersion, kTermExtractorVersion, kSqlNow));
    if (!insert) return std::unexpected(db_error(std::move(insert.error())));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const ChunkToWrite& c = chunks[i];
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      insert->reset();
      // Chunks get new ids on every write, even when their text is the same, so an id remembered
      // from before a rewrite no longer finds its chunk.
      auto b = insert->bind_all(common::new_uuid_v4(), document_id, version_id, c.ordinal,
                                c.start_byte, c.end_byte, stored[i], null_if_empty(c.heading_path),
                                null_if_empty(c.context), c.terms);
      if (!b) return std::unexpected(db_error(std::move(b.error())));
      if (auto r = insert->run(); !r) return std::unexpected(db_error(std::move(r.error())));
    }
    if (auto r = write_table_index(conn, document_id, version_id, tables); !r) return r;
    // Also reached with no chunks at all: the succeeded job is then the only sign that the version
    // was handled, and it keeps chunking_candidates_sql from returning it.
    if (auto r = conn.execute(
            fmt::format("UPDATE rag.rag_index_job SET status = 'succeeded', updated_at = {} WHERE "
                        "document_id = ?1 AND version_id = ?2",
                        kSqlNow),
            document_id, version_id);
        !r) {
      return std::unexpected(db_error(std::move(r.error())));
    }
    return {};
  });
}

std::expected<void, VaultError> record_index_failure(vault::Vault& vault,
                                                     std::string_view document_id,
                                                     std::string_view version_id,
                                                     std::string_view code) {
  auto db = attach_rag_sidecar(vault);
  if (!db) return std::unexpected(std::move(db.error()));
  // One statement, so it needs no explicit transaction. The first failure inserts a row with 1
  // attempt; later ones add 1 to the count already stored, so the fifth call in a row reaches
  // kMaxIndexAttempts. A succeeded job of the version turns into a failed one, while stored chunks
  // are left alone.
  if (auto r = db->conn().execute(
          fmt::format("INSERT INTO rag.rag_index_job (id, document_id, version_id, status, "
                      "attempts, error_code, created_at, updated_at) VALUES (?1, ?2, ?3, "
                      "'failed', 1, ?4, {0}, {0}) ON CONFLICT(document_id, version_id) DO UPDATE "
                      "SET status = 'failed', attempts = attempts + 1, error_code = "
                      "excluded.error_code, updated_at = excluded.updated_at",
                      kSqlNow),
          common::new_uuid_v4(), document_id, version_id, code);
      !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  return {};
}

std::expected<void, VaultError> write_chunk_embeddings(vault::Vault& vault,
                                                       std::string_view space_id,
                                                       std::span<const ChunkVector> vectors) {
  std::vector<std::vector<std::uint8_t>> blobs;
  blobs.reserve(vectors.size());
  // Quantizing is done before the connection is taken, so others do not wait for it. blobs[i]
  // belongs to vectors[i].
  for (const auto& [id, v] : vectors) blobs.push_back(encode_stored_vector(quantize_int8(v)));

  auto db = attach_rag_sidecar(vault);
  if (!db) return std::unexpected(std::move(db.error()));
  sqlite::Connection& conn = db->conn();
  return in_transaction(conn, [&]() -> std::expected<void, VaultError> {
    // REPLACE swaps out a row that collides on a unique key instead of failing, so a batch can be
    // sent again.
    auto insert = conn.prepare(fmt::format(
        "INSERT OR REPLACE INTO rag.rag_chunk_embedding (chunk_id, space_id, dimensions, vector, "
        "created_at) VALUES (?1, ?2, ?3, ?4, {})",
        kSqlNow));
    if (!insert) return std::unexpected(db_error(std::move(insert.error())));
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      insert->reset();
      // The dimensions are the number of floats given, not the blob length, which also includes
      // the four bytes of scale.
      auto b = insert->bind_all(vectors[i].first, space_id, vectors[i].second.size(), blobs[i]);
      if (!b) return std::unexpected(db_error(std::move(b.error())));
      if (auto r = insert->run(); !r) return std::unexpected(db_error(std::move(r.error())));
    }
    return {};
  });
}

// The same space with the same ids in the same order gives the same text; another order gives
// another hash. The zero byte before each id keeps the boundaries apart: without it "ab", "c" and
// "a", "bc" would hash alike.
std::string embedding_batch_scope(std::string_view space_id,
                                  std::span<const std::string> chunk_ids) {
  base::Blake3Hasher hasher;
  hasher.update(space_id);
  const std::uint8_t zero = 0;
  for (const std::string& id : chunk_ids) {
    hasher.update(std::span<const std::uint8_t>(&zero, 1));
    hasher.update(id);
  }
  return std::string(space_id) + ":" + base::to_hex(hasher.finalize());
}

// Works in three stages: check the index under the shared lock, read and parse the rows without
// it, then swap them in under the exclusive lock. Searches are held up only for the last stage,
// and an error before it leaves the index as it was.
std::expected<void, VaultError> refresh_document_in_memory_index(vault::Vault& vault,
                                                                 RetrievalState& state,
                                                                 std::string_view document_id,
                                                                 const IndexState& space) {
  std::size_t dims = 0;
  {
    std::shared_lock read(state.index_lock);
    // No index in memory, or one of another space, means there is nothing to refresh, which is a
    // success.
    if (!state.index || state.index->space_id != space.space_id) return {};
    dims = state.index->dims;
  }
  std::vector<IndexRow> rows;
  {
    // The inner block gives the connection back before the exclusive lock is requested, so this
    // function does not hold the vault while it waits for the index.
    auto db = attach_rag_sidecar(vault);
    if (!db) return std::unexpected(std::move(db.error()));
    // The space condition sits in the join and not in WHERE, so chunks still without a vector are
    // kept for keyword search. A document that is gone or not indexable gives no rows, and the
    // update then runs with an empty list.
    auto st = db->conn().prepare(fmt::format(
        "SELECT c.rowid, c.id, c.document_id, c.version_id, c.ordinal, c.start_byte, c.end_byte, "
        "c.terms, e.vector FROM rag.rag_chunk c JOIN local_document d ON d.id = c.document_id {} "
        "LEFT JOIN rag.rag_chunk_embedding e ON e.chunk_id = c.id AND e.space_id = ?1 WHERE "
        "d.content_status IN {} AND c.document_id = ?2 ORDER BY c.ordinal",
        kLatestVersionJoinChunk, kIndexableStatuses));
    if (!st) return std::unexpected(db_error(std::move(st.error())));
    if (auto b = st->bind_all(space.space_id, document_id); !b) {
      return std::unexpected(db_error(std::move(b.error())));
    }
    auto loaded = load_index_rows(*st);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    rows = std::move(*loaded);
  }
  // The index's own dimensions: a space id names its dimensions, so they agree with `space`.
  std::vector<IndexEntry> entries;
  entries.reserve(rows.size());
  for (const IndexRow& row : rows) {
    auto entry = parse_index_row(row, dims);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  std::unique_lock write(state.index_lock);
  // Checked again because the index may have been dropped or replaced by one of another space
  // while no lock was held; the rows are then discarded.
  if (state.index && state.index->space_id == space.space_id) {
    update_document_index(*state.index, document_id, std::move(entries));
  }
  return {};
}

}  // namespace lorvex::rag
