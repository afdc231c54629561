// Serialising extracted tables into their stored rows, and the one prepared insert that writes
// all tables of a version. The table engine decides everything about the tables themselves; this
// file only fixes the JSON shapes and the columns they go into.
#include "infra/rag/table_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/table/sheet_rows.h"
#include "core/text/normalize.h"
#include "infra/common/ids.h"
#include "infra/library/stored_text.h"
#include "infra/rag/index_state.h"

namespace lorvex::rag {
namespace {

using vault::VaultError;

using vault::db_error;

// One object per column, keys in alphabetical order.
std::string columns_json(const table::ExtractedTable& t) {
  // The ordered variant writes keys in the order of insertion, so the assignments below fix the
  // stored text.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Names and kinds are paired by index; with four names and three kinds only three objects are
  // written and nothing is read past the end.
  const std::size_t n = std::min(t.columns.size(), t.column_types.size());
  for (std::size_t i = 0; i < n; ++i) {
    const table::ColumnType& type = t.column_types[i];
    const bool number = type.kind == table::ColumnKind::Number;
    nlohmann::ordered_json c = nlohmann::ordered_json::object();
    c["name"] = t.columns[i];
    // Percent and scale have a meaning for numbers only; other kinds get false and 0 whatever the
    // type holds, so equal columns give equal text.
    c["percent"] = number && type.percent;
    c["scale"] = number ? type.scale : 0u;
    c["type"] = std::string(table::column_kind_name(type.kind));
    out.push_back(std::move(c));
  }
  // Indent -1 gives one compact line. The replace handler turns invalid UTF-8 in a column name
  // into U+FFFD, where the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Normalises the line endings, lets the table engine find the tables and turns each into one row,
// in the order found. Text without a table gives an empty list, which write_table_index accepts.
std::vector<TableIndexRow> extract_tables_for_index(std::string_view markdown) {
  // Must come before the extraction, since the byte offsets are counted in this text: each CRLF
  // before a table would otherwise shift it by one byte.
  const std::string text = text::normalize_newlines(markdown);
  std::vector<table::ExtractedTable> tables = table::extract_sheet_rows(text);
  std::vector<TableIndexRow> out;
  out.reserve(tables.size());
  for (table::ExtractedTable& t : tables) {
    TableIndexRow row;
    row.columns = columns_json(t);
    row.profile = table::table_profile_json(t.profile);
    row.rows = table::encode_row_tuples(t.rows);
    // The texts can be moved out because the extracted tables are local and dropped at the end.
    row.heading_path = std::move(t.heading_path);
    row.name = std::move(t.name);
    row.caption = std::move(t.caption);
    row.ordinal = t.ordinal;
    row.start_byte = t.start_byte;
    row.end_byte = t.end_byte;
    // The counts come from the profile and split the encoded rows: three data rows and one total
    // row are four tuples, stored as 3 and 1.
    row.row_count = t.profile.row_count;
    row.summary_row_count = t.profile.summary_row_count;
    out.push_back(std::move(row));
  }
  return out;
}

// Deletes by document, not by version, so the tables of an earlier version go too. Then it inserts
// one row per table and finally the state row; the first error ends the work and leaves the
// undoing to the caller.
std::expected<void, VaultError> write_table_index(sqlite::Connection& conn,
                                                  std::string_view document_id,
                                                  std::string_view version_id,
                                                  const std::vector<TableIndexRow>& tables) {
  if (auto r = conn.execute("DELETE FROM rag.rag_table WHERE document_id = ?1", document_id); !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  if (auto r = conn.execute("DELETE FROM rag.rag_table_state WHERE document_id = ?1", document_id);
      !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  // Prepared once and run per table. The label and the time expression are put into the SQL text,
  // as an expression cannot be bound as a parameter; the values that vary are all bound.
  auto insert = conn.prepare(fmt::format(
      "INSERT INTO rag.rag_table (id, document_id, version_id, extractor_version, ordinal, "
      "start_byte, end_byte, heading_path, name, caption, columns, profile, rows, row_count, "
      "summary_row_count, created_at) VALUES (?1, ?2, ?3, '{}', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
      "?12, ?13, ?14, {})",
      kTableExtractorVersion, kSqlNow));
  if (!insert) return std::unexpected(db_error(std::move(insert.error())));
  for (const TableIndexRow& t : tables) {
    // An empty heading or caption is stored as NULL; the name is bound as it is, so a missing name
    // is an empty string.
    std::optional<std::string> heading;
    if (!t.heading_path.empty()) heading = t.heading_path;
    std::optional<std::string> caption;
    if (!t.caption.empty()) caption = t.caption;
    // SQLite refuses to bind to a statement that has been stepped and not reset, so this is needed
    // from the second table on.
    insert->reset();
    // The 14 values follow ?1 to ?14 in order. Ids are new at each write, so an id read before a
    // rewrite no longer finds its table. Profile and rows are stored encoded and must be decoded
    // by readers; columns stay plain text.
    auto b = insert->bind_all(
        common::new_uuid_v4(), document_id, version_id, t.ordinal, t.start_byte, t.end_byte,
        heading, t.name, caption, t.columns, library::encode_stored_text(t.profile),
        library::encode_stored_text(t.rows), t.row_count, t.summary_row_count);
    if (!b) return std::unexpected(db_error(std::move(b.error())));
    if (auto r = insert->run(); !r) return std::unexpected(db_error(std::move(r.error())));
  }
  // Written for an empty list too, with a count of 0, so that a version without tables can be told
  // from one not yet processed.
  if (auto r = conn.execute(
          fmt::format(
              "INSERT INTO rag.rag_table_state (version_id, document_id, extractor_version, "
              "table_count, created_at) VALUES (?1, ?2, '{}', ?3, {})",
              kTableExtractorVersion, kSqlNow),
          version_id, document_id, tables.size());
      !r) {
    return std::unexpected(db_error(std::move(r.error())));
  }
  return {};
}

}  // namespace lorvex::rag
