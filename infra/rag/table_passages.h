// Stored tables read back for exact computation and citation: the columns JSON of a table back
// into header names and column types, the stored rows of one candidate table loaded into the
// table engine's form, and a citable passage for a candidate table.
//
// Invariants: a load either yields every row of the table or fails as a whole (never a partial
// table); the vault connection is held only for the one row statement, decoding happens after it
// is released; a table passage never fails (without its version text it has empty content but
// still carries the document, the range and the chunk ids).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/rag/passages.h"
#include "core/table/column_profile.h"
#include "core/table/query_execution.h"
#include "infra/rag/index_queries.h"
#include "infra/vault/vault.h"

namespace lorvex::rag {

inline constexpr std::string_view kChatStorageFailed = "CHAT_STORAGE_FAILED";

// One table offered to the planning model (and cited by the answer).
struct TableCandidate {
  std::string label;  // "T1", "T2", ...
  std::string id;
  std::string document_id;
  std::string version_id;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::optional<std::string> heading_path;
  std::string name;
  std::optional<std::string> caption;
  std::string columns;  // the columns JSON
  std::string profile;  // the profile JSON, decoded from its stored form
  std::uint64_t row_count = 0;
  std::uint64_t summary_row_count = 0;
  std::string title;                   // the document title; empty until known
  std::vector<std::string> chunk_ids;  // no duplicates, first-seen order
  float score = 0.0f;
};

struct TableColumns {
  std::vector<std::string> header_names;
  std::vector<table::ColumnType> column_types;
};

// The error of every failing step here: the turn (or tool) ends with CHAT_STORAGE_FAILED.
struct TableStorageError {
  std::string detail;  // English, for logs
};

// Version id -> the version text after newline normalisation (none cached as well).
using VersionTextCache = std::unordered_map<std::string, std::optional<std::string>>;

// An array of objects with a "type" among number, date, bool, text, empty and a string "name";
// "percent" when boolean (else false), "scale" when a non-negative 32-bit integer (else 0).
std::expected<TableColumns, TableStorageError> parse_table_columns(std::string_view columns_json);

// The candidate's columns and its stored rows ("SELECT rows FROM rag.rag_table WHERE id = ?1").
std::expected<table::QueryTable, TableStorageError> load_table_rows(
    vault::Vault& vault, const TableCandidate& candidate);

// The candidate as a passage: the version text over the table's range (empty when that range is
// not on character boundaries of the text), score positive infinity.
ContextPassage table_passage(vault::Vault& vault, VersionTextCache& cache,
                             const TableCandidate& candidate);

// The header names of each row's columns JSON, in order; the first failure fails the whole list.
std::expected<std::vector<std::vector<std::string>>, TableStorageError> table_header_names(
    std::span<const TableCandidateRow> rows);

// The twelve stored fields of a table row as a new candidate (no label, title, chunks or score).
TableCandidate candidate_from_row(const TableCandidateRow& row);

// Stable ranking: higher score first under the IEEE total order.
void rank_table_candidates(std::vector<TableCandidate>& candidates);

}  // namespace lorvex::rag
