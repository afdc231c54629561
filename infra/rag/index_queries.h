// The read side of the sidecar that the rest of the system shares: the category clause of
// retrieval scopes, the readers of chunk rows and table candidate rows, the lookups of the
// document reading and outline tools, the failed-job list and reset of the task centre, and the
// index counts of the status view (cached per vault in retrieval_state.h).
//
// Each operation that takes the vault attaches the sidecar, runs its statement, converts the
// rows and releases the connection before it returns; the row readers run under the lock their
// caller holds. A NULL in a column read as non-optional text, or a column of another type, is a
// database error, never an empty value.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "infra/rag/index_state.h"
#include "infra/sqlite/statement.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::rag {

struct ChunkLocation {
  std::string document_id;
  std::string version_id;
  std::string chunker_version;
  std::int64_t ordinal = 0;

  bool operator==(const ChunkLocation&) const = default;
};

// One chunk with its document's title. `text` is filled by the operations that decode `content`
// (which then drop the stored bytes).
struct ChunkRow {
  std::string id;
  std::string document_id;
  std::string version_id;
  std::int64_t ordinal = 0;
  std::int64_t start_byte = 0;
  std::int64_t end_byte = 0;
  std::vector<std::uint8_t> content;
  std::optional<std::string> heading_path;
  std::string title;
  std::optional<std::string> context;
  std::string text;
};

// The column list every chunk-row query selects, from rag.rag_chunk c joined with
// local_document d.
inline constexpr std::string_view kChunkRowColumns =
    "c.id, c.document_id, c.version_id, c.ordinal, c.start_byte, c.end_byte, c.content, "
    "c.heading_path, d.title, c.context";

struct TableCandidateRow {
  std::string id;
  std::string document_id;
  std::string version_id;
  std::int64_t start_byte = 0;
  std::int64_t end_byte = 0;
  std::optional<std::string> heading_path;
  std::string name;
  std::optional<std::string> caption;
  std::string columns;                // the columns JSON
  std::vector<std::uint8_t> profile;  // stored text of the profile JSON
  std::int64_t row_count = 0;
  std::int64_t summary_row_count = 0;
  std::string decoded_profile;  // empty when read
};

struct FailedIndexJob {
  std::string document_id;
  std::string title;
  std::optional<std::string> error_code;
  std::int64_t attempts = 0;
  std::string updated_at;
};

// " AND d.category_id IN (?,?,...)" with one placeholder per id, the ids appended to `params` in
// order; the empty text (and no parameter) for no ids. The statement must alias its document
// table `d`, and the clause must come where exactly the parameters so far precede it.
std::string category_scope_clause(std::span<const std::string> category_ids,
                                  std::vector<std::string>& params);

// The newest outline other than "[]" of the document, parsed; none when there is none or it is
// not valid JSON.
std::expected<std::optional<nlohmann::json>, vault::VaultError> latest_outline(
    vault::Vault& vault, std::string_view document_id);
// Tables extracted from the newest version of every draft or parsed document.
std::expected<std::int64_t, vault::VaultError> count_current_tables(vault::Vault& vault);
// Chunks of the version made by the current chunker.
std::expected<std::int64_t, vault::VaultError> count_version_chunks(vault::Vault& vault,
                                                                    std::string_view version_id);
std::expected<std::optional<ChunkLocation>, vault::VaultError> find_chunk_location(
    vault::Vault& vault, std::string_view chunk_id);
// Chunks with ordinals first..last (inclusive) of a version and chunker, in ordinal order, with
// `text` decoded; the first chunk that does not decode fails the call.
std::expected<std::vector<ChunkRow>, vault::VaultError> load_chunk_window(
    vault::Vault& vault, std::string_view version_id, std::string_view chunker_version,
    std::int64_t first_ordinal, std::int64_t last_ordinal);

// Reads the current row of a statement selecting kChunkRowColumns.
std::expected<ChunkRow, vault::VaultError> read_chunk_row(const sqlite::Statement& st);
// Steps a prepared, bound chunk query to its end; the first error discards the rows read.
std::expected<std::vector<ChunkRow>, vault::VaultError> collect_chunk_rows(sqlite::Statement& st);
// Reads the current row of a statement selecting the twelve table candidate columns.
std::expected<TableCandidateRow, vault::VaultError> read_table_candidate_row(
    const sqlite::Statement& st);

// The entries of `loaded` in the order of `ids`, each taken out of the map at most once; ids
// without an entry are skipped, entries not asked for stay in the map.
template <class T>
std::vector<T> take_in_id_order(std::span<const std::string> ids,
                                std::unordered_map<std::string, T>& loaded) {
  std::vector<T> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    auto node = loaded.extract(id);
    if (!node.empty()) out.push_back(std::move(node.mapped()));
  }
  return out;
}

// Deletes the document's failed jobs, making its version eligible for indexing again.
std::expected<void, vault::VaultError> clear_failed_index_jobs(vault::Vault& vault,
                                                               std::string_view document_id);
// Deletes every failed job of every document and space, so that the runner takes those versions
// up again as not yet indexed.
std::expected<void, vault::VaultError> clear_all_failed_index_jobs(vault::Vault& vault);
// Jobs that failed 5 or more times, of documents that still exist, newest update first.
std::expected<std::vector<FailedIndexJob>, vault::VaultError> list_failed_index_jobs(
    vault::Vault& vault);

}  // namespace lorvex::rag
