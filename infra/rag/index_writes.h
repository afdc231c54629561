// The writes of the indexing runner: a chunk's keyword term table, the replacement of a
// document's chunks together with its tables and its job in one transaction, a failed attempt,
// the quantised vectors of a batch of chunks, the scope text of an embedding batch, and the
// refresh of one document in the in-memory index after its rows changed.
//
// Invariants:
// - One committed `write_document_chunks` leaves exactly the chunks of the version just chunked
//   (chunker label "lorvex-rag-v6") with their tables and a "succeeded" job; the vectors of the
//   document's old chunks go with them in every space (foreign-key cascade). A failure leaves
//   everything as it was, and the job is not counted as failed.
// - Vectors are written per batch, each batch atomically; a repeated batch is harmless.
// - Term tables and quantisation are computed before the connection is taken; no operation holds
//   the connection and an index lock at the same time.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/rag/vectors.h"
#include "infra/rag/index_state.h"
#include "infra/rag/table_index.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::rag {

struct RetrievalState;

inline constexpr std::string_view kRagSourceUnavailable = "RAG_SOURCE_UNAVAILABLE";
inline constexpr std::string_view kRagDocumentTooLarge = "RAG_DOCUMENT_TOO_LARGE";

struct ChunkToWrite {
  std::string content;
  std::string heading_path;  // may be empty
  std::string context;       // may be empty (the table header of a chunk inside a table)
  std::uint64_t ordinal = 0;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::vector<std::uint8_t> terms;  // the term table
};

// The text keyword terms are taken from: heading path and context (each followed by a line feed,
// each left out when empty) and the content with wide-table rows labelled by their column names.
std::string chunk_keyword_text(std::string_view content, std::string_view heading_path,
                               std::string_view context);
// The term table of the chunk's keyword text: total (u32), n (u32), then n times hash (u64) and
// count (u16), little-endian, hashes ascending.
std::vector<std::uint8_t> build_chunk_terms(const ChunkToWrite& chunk);
// Sets `terms` of every chunk to its build_chunk_terms table, several chunks at a time on the
// data-parallel pool. Each table depends on its own chunk only, so the bytes are those of a
// one-by-one build.
void fill_chunk_terms(std::span<ChunkToWrite> chunks);

// The stored vector: the scale as a little-endian 32-bit float, then one signed byte per
// dimension.
std::vector<std::uint8_t> encode_stored_vector(const QuantizedVector& v);

std::expected<void, vault::VaultError> write_document_chunks(
    vault::Vault& vault, std::string_view document_id, std::string_view version_id,
    std::span<const ChunkToWrite> chunks, const std::vector<TableIndexRow>& tables);

// One more failed attempt of the version with `code`; existing chunks are left alone.
std::expected<void, vault::VaultError> record_index_failure(vault::Vault& vault,
                                                            std::string_view document_id,
                                                            std::string_view version_id,
                                                            std::string_view code);

using ChunkVector = std::pair<std::string, std::vector<float>>;  // chunk id, embedding

// Stores the vectors of one batch in `space_id`, all or none. A chunk deleted meanwhile fails the
// batch (foreign key).
std::expected<void, vault::VaultError> write_chunk_embeddings(vault::Vault& vault,
                                                              std::string_view space_id,
                                                              std::span<const ChunkVector> vectors);

// space id, ":", hex BLAKE3 of the space id followed by (0x00, chunk id) per chunk.
std::string embedding_batch_scope(std::string_view space_id,
                                  std::span<const std::string> chunk_ids);

// Replaces the document's entries in the installed in-memory index with its current rows, when
// an index for `space` is installed; otherwise does nothing (the next build reads the sidecar).
std::expected<void, vault::VaultError> refresh_document_in_memory_index(
    vault::Vault& vault, RetrievalState& state, std::string_view document_id,
    const IndexState& space);

}  // namespace lorvex::rag
