// Source lookups. Missing rows are answers (false, nothing), never errors.
#include "infra/library/source_records.h"

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

using vault::db_error;

// The lower-cased extension of the last path component, or nothing.
std::optional<std::string> extension_of(std::string_view name) {
  // Trailing slashes go first, so "a/b.md/" still has the last component "b.md" and the extension
  // "md".
  std::string_view rest = name;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::size_t slash = rest.rfind('/');
  std::string_view component = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  // Without the test for "..", its second dot would pass the check below and give an empty
  // extension instead of none.
  if (component.empty() || component == "..") return std::nullopt;
  std::size_t dot = component.rfind('.');
  // A dot at position 0 starts a name and not an extension, so ".profile" has none. The last dot
  // decides: "a.tar.gz" gives "gz", and "name." gives an empty extension, which matches no entry
  // in the tables below.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = component.substr(dot + 1);
  // An extension that is not valid UTF-8 counts as none, so the media type falls back to the
  // generic one and the title keeps the full name.
  if (!base::is_valid_utf8(ext)) return std::nullopt;
  return helpers::ascii_lower(ext);
}

// Expects SQL of the form SELECT EXISTS(...) with one parameter. Such a query yields one row
// holding 0 or 1, so absence arrives as a value and an error here means that the query itself
// failed.
std::expected<bool, VaultError> exists(sqlite::Connection& conn, std::string_view sql,
                                       std::string_view a) {
  auto r = conn.query_int64(sql, a);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return *r != 0;
}

}  // namespace

// The returned view points at a string literal, so it stays valid after the call, unlike the local
// extension it was chosen by.
std::string_view media_type_for_file_name(std::string_view file_name) {
  auto ext = extension_of(file_name);
  if (!ext) return "application/octet-stream";
  struct Entry {
    std::string_view ext, type;
  };
  // Keys must be lower case, because extension_of lowers the extension and the comparison is
  // exact: "SCAN.JPG" is looked up as "jpg".
  static constexpr Entry kTable[] = {
      {"md", "text/markdown"},
      {"markdown", "text/markdown"},
      {"txt", "text/plain"},
      {"pdf", "application/pdf"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"gif", "image/gif"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
  };
  for (const auto& e : kTable) {
    if (e.ext == *ext) return e.type;
  }
  return "application/octet-stream";
}

// Only a known extension is cut, and the folders go with it: "papers/Report.PDF" becomes "Report".
// In the cases that return the name unchanged, its folders stay too.
std::string title_from_file_name(std::string_view name) {
  // This list is wider than the media type table: "data.csv" gets the title "data" although its
  // media type is the generic one. A type added to that table needs an entry here as well if its
  // extension is to leave the title.
  static constexpr std::string_view kTitleExtensions[] = {
      "md",   "txt",  "pdf",  "doc",  "ppt",  "xls",  "csv",     "tsv",
      "png",  "jpg",  "bmp",  "gif",  "tif",  "htm",  "docx",    "pptx",
      "xlsx", "json", "jpeg", "webp", "tiff", "html", "markdown"};
  auto ext = extension_of(name);
  if (!ext) return std::string(name);
  bool known = false;
  for (auto e : kTitleExtensions) known = known || e == *ext;
  // An unknown ending may be part of the title: "Version 1.5" has the extension "5" and must not
  // shrink to "Version 1".
  if (!known) return std::string(name);
  std::string_view rest = name;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::size_t slash = rest.rfind('/');
  std::string_view component = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  // The search for the dot cannot fail here, since extension_of found one in this same component.
  // Only the last ending is cut, so "a.b.md" gives "a.b".
  std::string_view stem = helpers::trim_white_space(component.substr(0, component.rfind('.')));
  // " .md" gets this far because its dot is not at position 0, but its stem trims to nothing, so
  // the whole name serves as the title.
  if (stem.empty()) return std::string(name);
  return std::string(stem);
}

std::string_view doc_kind_for_media_type(std::string_view media_type) {
  if (media_type == "application/pdf") return "pdf";
  if (media_type.starts_with("image/")) return "image";
  if (media_type == "application/vnd.openxmlformats-officedocument.presentationml.presentation") {
    return "presentation";
  }
  if (media_type == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet") {
    return "table";
  }
  // Markdown, plain text, Word files and the generic type all end here.
  return "document";
}

std::expected<bool, VaultError> source_has_document(sqlite::Connection& conn,
                                                    std::string_view source_id) {
  return exists(conn, "SELECT EXISTS(SELECT 1 FROM local_document_source WHERE source_id = ?1)",
                source_id);
}

std::expected<bool, VaultError> source_has_location(sqlite::Connection& conn,
                                                    std::string_view source_id) {
  return exists(conn, "SELECT EXISTS(SELECT 1 FROM source_location WHERE source_id=?1)", source_id);
}

std::expected<std::optional<std::string>, VaultError> first_document_of_source(
    sqlite::Connection& conn, std::string_view source_id) {
  // When several documents link the source, the oldest link decides.
  auto r = conn.query_optional_text(
      "SELECT document_id FROM local_document_source WHERE source_id=?1 ORDER BY created_at "
      "LIMIT 1",
      source_id);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  // The outer level reports a failed query; an empty optional inside a success means that no
  // document links the source.
  return std::move(*r);
}

std::expected<std::optional<std::string>, VaultError> document_at_other_source_path(
    sqlite::Connection& conn, std::string_view path, std::string_view source_id) {
  // Leaving out the given source keeps a document linked through it at this path from matching by
  // that link. No order is asked for, so callers may rely only on getting some match, not a
  // particular one.
  auto r = conn.query_optional_text(
      "SELECT lds.document_id FROM source_location sl JOIN local_document_source lds ON "
      "lds.source_id = sl.source_id WHERE sl.path = ?1 AND sl.source_id <> ?2 LIMIT 1",
      path, source_id);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return std::move(*r);
}

std::expected<bool, VaultError> document_source_link_exists(sqlite::Connection& conn,
                                                            std::string_view document_id,
                                                            std::string_view source_id) {
  auto r = conn.query_int64(
      "SELECT EXISTS(SELECT 1 FROM local_document_source WHERE document_id=?1 AND source_id=?2)",
      document_id, source_id);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return *r != 0;
}

std::expected<void, VaultError> execute_plain(sqlite::Connection& conn, std::string_view sql) {
  auto r = conn.execute(sql);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return {};
}

std::expected<void, VaultError> delete_source_rows(sqlite::Connection& conn,
                                                   std::string_view source_id) {
  // The rows that carry the source's id go before the source row itself. A failure stops the loop
  // with the earlier deletes already done, so the caller's transaction has to be rolled back to
  // undo them.
  for (std::string_view sql :
       {"DELETE FROM ignored_source WHERE source_id = ?1",
        "DELETE FROM source_location WHERE source_id = ?1", "DELETE FROM source WHERE id = ?1"}) {
    if (auto r = conn.execute(sql, source_id); !r) {
      return std::unexpected(db_error(std::move(r.error())));
    }
  }
  return {};
}

}  // namespace lorvex::library
