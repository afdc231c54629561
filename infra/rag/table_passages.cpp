// Table rows and table passages.
#include "infra/rag/table_passages.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "core/rag/fusion.h"
#include "core/table/sheet_rows.h"
#include "infra/library/stored_text.h"
#include "infra/rag/knowledge_context.h"
#include "infra/rag/sidecar.h"

namespace lorvex::rag {
namespace {

// Returns the bare unexpected value, which converts to the expected type of whichever function
// returns it, whatever its value type.
std::unexpected<TableStorageError> fail(std::string detail) {
  return std::unexpected(TableStorageError{std::move(detail)});
}

// Reads back the kind names stored by the index. An unknown name gives no value instead of falling
// back to text, so the caller can reject the row.
std::optional<table::ColumnKind> kind_from_name(std::string_view name) {
  if (name == "number") return table::ColumnKind::Number;
  if (name == "date") return table::ColumnKind::Date;
  if (name == "bool") return table::ColumnKind::Bool;
  if (name == "text") return table::ColumnKind::Text;
  if (name == "empty") return table::ColumnKind::Empty;
  return std::nullopt;
}

// SQLite integers are signed; a stored -5 becomes 0 here, where a plain cast would give a huge
// offset or count.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Tells whether a cut at this byte keeps characters whole. In a text holding only a two-byte
// character, 0 and 2 are boundaries, 1 lies inside it, and 3 is past the end and refused.
bool on_boundary(std::string_view text, std::uint64_t pos) {
  return pos == text.size() ||
         (pos < text.size() && !base::is_utf8_continuation(static_cast<unsigned char>(text[pos])));
}

}  // namespace

// Strict about what a query depends on, the name and the kind, and lenient about percent and
// scale, which keep their defaults when missing or of another type.
std::expected<TableColumns, TableStorageError> parse_table_columns(std::string_view columns_json) {
  // With exceptions off, bad JSON yields a discarded value that is tested on the next line.
  nlohmann::json doc = nlohmann::json::parse(columns_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return fail("table columns are not a JSON array");
  TableColumns out;
  for (const nlohmann::json& c : doc) {
    if (!c.is_object()) return fail("table column is not an object");
    auto type = c.find("type");
    if (type == c.end() || !type->is_string()) return fail("table column has no type");
    auto kind = kind_from_name(type->get_ref<const std::string&>());
    if (!kind) return fail("table column has an unknown type");
    auto name = c.find("name");
    if (name == c.end() || !name->is_string()) return fail("table column has no name");
    table::ColumnType t;
    t.kind = *kind;
    if (auto p = c.find("percent"); p != c.end() && p->is_boolean()) t.percent = p->get<bool>();
    if (auto s = c.find("scale"); s != c.end() && s->is_number_integer()) {
      // Split by sign so that no value is converted before its range is known. 4294967295 is kept;
      // 4294967296 and -1 leave the default scale.
      if (s->is_number_unsigned()) {
        const auto v = s->get<std::uint64_t>();
        if (v <= std::numeric_limits<std::uint32_t>::max()) t.scale = static_cast<std::uint32_t>(v);
      } else {
        const auto v = s->get<std::int64_t>();
        if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max()) {
          t.scale = static_cast<std::uint32_t>(v);
        }
      }
    }
    // Both lists grow together, so index i means the same column in each.
    out.header_names.push_back(name->get<std::string>());
    out.column_types.push_back(t);
  }
  return out;
}

// Parses the columns from the candidate first, so a bad description fails before the database is
// touched. Then it reads the encoded rows, decodes them and joins both with the candidate's own
// texts and counts.
std::expected<table::QueryTable, TableStorageError> load_table_rows(
    vault::Vault& vault, const TableCandidate& candidate) {
  auto columns = parse_table_columns(candidate.columns);
  if (!columns) return std::unexpected(columns.error());
  std::vector<std::uint8_t> stored;
  {
    // The scope holds the connection for the read only; decoding and parsing a large table happen
    // after it is given back.
    auto db = attach_rag_sidecar(vault);
    if (!db) return fail("sidecar: " + db.error().message());
    auto st = db->conn().query_row("SELECT rows FROM rag.rag_table WHERE id = ?1", candidate.id);
    if (!st) return fail("table rows: " + st.error().to_string());
    auto blob = st->get_blob(0);
    if (!blob) return fail("table rows: " + blob.error().to_string());
    stored = std::move(*blob);
  }
  auto decoded = library::decode_stored_text(stored);
  if (!decoded) return fail("table rows do not decode");
  // Only white space may follow the array (a parser callback would not see trailing text).
  nlohmann::json doc = nlohmann::json::parse(*decoded, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return fail("table rows are not a JSON array");
  // The reverse of encode_row_tuples in the index writer; a tuple of another shape fails the whole
  // table.
  auto rows = table::decode_row_tuples(doc);
  if (!rows) return fail("a table row has another shape");
  table::QueryTable t;
  t.alias = candidate.label;
  t.name = candidate.name;
  t.caption = candidate.caption.value_or("");
  t.columns = std::move(columns->header_names);
  t.column_types = std::move(columns->column_types);
  t.rows = std::move(*rows);
  // Taken from the candidate, not counted again from the decoded rows.
  t.row_count = candidate.row_count;
  t.summary_row_count = candidate.summary_row_count;
  return t;
}

// Cuts the table's Markdown out of the version text. It has no error result: if the text is
// missing or the range does not fit, the passage keeps its ids and offsets but has empty content.
ContextPassage table_passage(vault::Vault& vault, VersionTextCache& cache,
                             const TableCandidate& candidate) {
  auto it = cache.find(candidate.version_id);
  if (it == cache.end()) {
    // The result is cached even when loading gave no text, so several tables of one version cause
    // one load, and a failed one is not repeated with this cache.
    it = cache.emplace(candidate.version_id, load_version_text(vault, candidate.version_id)).first;
  }
  ContextPassage p;
  p.document_id = candidate.document_id;
  p.version_id = candidate.version_id;
  p.heading_path = candidate.heading_path.value_or("");
  p.title = candidate.title;
  if (it->second) {
    const std::string& text = *it->second;
    // The order matters: once start <= end <= size holds, the length cannot wrap around and both
    // positions can be looked up.
    if (candidate.start_byte <= candidate.end_byte && candidate.end_byte <= text.size() &&
        on_boundary(text, candidate.start_byte) && on_boundary(text, candidate.end_byte)) {
      // A range from 10 to 25 copies 15 bytes; the end is exclusive.
      p.content = text.substr(candidate.start_byte, candidate.end_byte - candidate.start_byte);
    }
  }
  p.chunk_ids = candidate.chunk_ids;
  p.start_byte = candidate.start_byte;
  p.end_byte = candidate.end_byte;
  // Puts a table passage ahead of any passage with a finite score.
  p.score = std::numeric_limits<float>::infinity();
  return p;
}

// Entry i belongs to rows[i]. One unreadable description fails the whole call, so the lists can
// never get out of step.
std::expected<std::vector<std::vector<std::string>>, TableStorageError> table_header_names(
    std::span<const TableCandidateRow> rows) {
  std::vector<std::vector<std::string>> out;
  out.reserve(rows.size());
  for (const TableCandidateRow& r : rows) {
    auto columns = parse_table_columns(r.columns);
    if (!columns) return std::unexpected(columns.error());
    out.push_back(std::move(columns->header_names));
  }
  return out;
}

// Copies what the stored row knows. Label, title, chunk ids and score are not set here, although
// the functions above and the ranking read them, so the caller has to fill them in.
TableCandidate candidate_from_row(const TableCandidateRow& row) {
  TableCandidate c;
  c.id = row.id;
  c.document_id = row.document_id;
  c.version_id = row.version_id;
  c.start_byte = non_negative(row.start_byte);
  c.end_byte = non_negative(row.end_byte);
  c.heading_path = row.heading_path;
  c.name = row.name;
  c.caption = row.caption;
  c.columns = row.columns;
  c.profile = row.decoded_profile;
  c.row_count = non_negative(row.row_count);
  c.summary_row_count = non_negative(row.summary_row_count);
  return c;
}

// Highest score first; the stable sort keeps equal scores in their incoming order, which makes the
// result repeatable. It compares keys because a raw NaN compares false with everything and would
// break the strict ordering the sort requires.
void rank_table_candidates(std::vector<TableCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const TableCandidate& a, const TableCandidate& b) {
                     return float_total_order_key(a.score) > float_total_order_key(b.score);
                   });
}

}  // namespace lorvex::rag
