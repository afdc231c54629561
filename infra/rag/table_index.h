// The structured tables of a document version in the index: every pipe table of its Markdown,
// with its columns and inferred kinds, its statistical profile and all body rows, serialised as
// compact JSON and stored in rag.rag_table, plus one rag.rag_table_state row per version that
// marks the version as done for this extractor label (also when it has no table).
//
// Extraction is pure and never fails; all offsets refer to the newline-normalised text. Writing
// replaces every stored table of the document (all versions) inside the caller's transaction, so
// readers see either the old or the new set.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "infra/sqlite/connection.h"
#include "infra/vault/vault_error.h"

namespace lorvex::rag {

inline constexpr std::string_view kTableExtractorVersion = "lorvex-table-v1";

struct TableIndexRow {
  std::string heading_path;  // empty when no heading is above the table
  std::string name;          // may be empty
  std::string caption;       // empty when there is none
  std::string columns;       // [{"name","percent","scale","type"}, ...]
  std::string profile;       // the table profile JSON
  std::string rows;          // [[row number, summary 0/1, [cells...]], ...]
  std::uint64_t ordinal = 0;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::uint64_t row_count = 0;          // data rows
  std::uint64_t summary_row_count = 0;  // total and subtotal rows
};

std::vector<TableIndexRow> extract_tables_for_index(std::string_view markdown);

// Replaces the document's stored tables with `tables` for `version_id` and records the version's
// table count. Runs on a connection with the sidecar attached, inside the caller's transaction;
// returns the first failing statement's error (the caller rolls back).
std::expected<void, vault::VaultError> write_table_index(sqlite::Connection& conn,
                                                         std::string_view document_id,
                                                         std::string_view version_id,
                                                         const std::vector<TableIndexRow>& tables);

}  // namespace lorvex::rag
