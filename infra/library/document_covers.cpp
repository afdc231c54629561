// Cover reads. The blob is read outside the connection mutex; the blob store checks the bytes
// against the id, so a damaged cover is an error and never shown.
#include "infra/library/document_covers.h"

#include "infra/blob/blob_store.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

using vault::db_error;

}  // namespace

std::expected<std::optional<DocumentCover>, VaultError> load_document_cover(
    vault::Vault& vault, std::string_view document_id) {
  DocumentCover cover;
  std::string blob_id;
  {
    auto db = vault.lock_db();
    auto row = db->query_row(
        "SELECT name, mime, blob_hash FROM document_cover WHERE document_id = ?1", document_id);
    if (!row) {
      if (row.error().kind == sqlite::ErrorKind::NoRows) return std::optional<DocumentCover>{};
      return std::unexpected(db_error(std::move(row.error())));
    }
    auto name = row->get_text(0);
    auto mime = row->get_text(1);
    auto blob = row->get_text(2);
    if (!name) return std::unexpected(db_error(name.error()));
    if (!mime) return std::unexpected(db_error(mime.error()));
    if (!blob) return std::unexpected(db_error(blob.error()));
    cover.name = std::move(*name);
    cover.mime = std::move(*mime);
    blob_id = std::move(*blob);
  }
  auto bytes = blob::read_blob(vault.path(), blob_id);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  cover.bytes = std::move(*bytes);
  return std::optional<DocumentCover>(std::move(cover));
}

std::expected<std::optional<std::string>, VaultError> document_cover_blob(
    sqlite::Connection& conn, std::string_view document_id) {
  auto r = conn.query_optional_text("SELECT blob_hash FROM document_cover WHERE document_id = ?1",
                                    document_id);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return std::move(*r);
}

std::optional<std::string> superseded_cover_blob(const std::optional<std::string>& previous,
                                                 std::string_view new_blob) {
  if (previous && *previous != new_blob) return previous;
  return std::nullopt;
}

}  // namespace lorvex::library
