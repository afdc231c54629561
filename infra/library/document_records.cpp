// Document record helpers. The connection mutex is held for one statement (the transaction in
// set_content_status) and released before any further library call that takes it again.
#include "infra/library/document_records.h"

#include "core/text/normalize.h"
#include "infra/blob/blob_store.h"
#include "infra/library/document_reads.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

using vault::db_error;

}  // namespace

// Small queries and updates on document, version, source and asset rows, shared by larger
// operations. next_version_no works on a connection passed in by the caller and so joins the
// caller's transaction; the others take the vault and lock the connection themselves.
// read_retained_original builds on load_source_blob_info and then reads the blob, while
// version_fingerprint combines a stored column with a hash of the Markdown from the read cache.
// set_content_status is the one writer and invalidates the document list after its commit.
std::expected<std::int64_t, VaultError> next_version_no(sqlite::Connection& conn,
                                                        std::string_view document_id) {
  // Versions 1, 2 and 5 give 6, and a document without versions gives 1, because COALESCE turns
  // the NULL maximum into 0. Nothing is reserved: the number holds only if the insert follows in
  // the same write transaction.
  auto n = conn.query_int64(
      "SELECT COALESCE(MAX(version_no), 0) + 1 FROM document_version WHERE document_id = ?1",
      document_id);
  if (!n) return std::unexpected(db_error(std::move(n.error())));
  return *n;
}

// Adds up the sizes recorded in the asset rows without opening blobs. SUM over no rows is NULL,
// which COALESCE turns into 0, so a version without assets is not an error.
std::expected<std::uint64_t, VaultError> version_asset_bytes(vault::Vault& vault,
                                                             std::string_view version_id) {
  auto db = vault.lock_db();
  auto n =
      db->query_int64("SELECT COALESCE(SUM(size), 0) FROM asset WHERE version_id = ?1", version_id);
  if (!n) return std::unexpected(db_error(std::move(n.error())));
  // A negative total is returned as 0; casting it directly would wrap, turning -1 into
  // 18446744073709551615.
  return *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
}

// Only builds the error value and looks nothing up; the caller decides that the document is
// missing.
VaultError sync_document_missing_error() {
  return VaultError::invalid_operation("SYNC_DOCUMENT_MISSING", "document does not exist");
}

// Has three outcomes: the blob details, an empty optional when there is no retained original, or
// an error when the query itself fails.
std::expected<std::optional<SourceBlobInfo>, VaultError> load_source_blob_info(
    vault::Vault& vault, std::string_view document_id) {
  auto db = vault.lock_db();
  auto row = db->query_row(
      "SELECT s.source_hash, s.media_type, s.size, s.blob_hash FROM source s JOIN "
      "local_document_source l ON l.source_id = s.id WHERE l.document_id = ?1 AND "
      "l.relation_kind = 'primary' AND s.original_retained = 1 LIMIT 1",
      document_id);
  if (!row) {
    // An unknown document, one without a primary source and one whose original is no longer
    // retained all end here, and the caller cannot tell them apart.
    if (row.error().kind == sqlite::ErrorKind::NoRows) return std::optional<SourceBlobInfo>{};
    return std::unexpected(db_error(std::move(row.error())));
  }
  auto hash = row->get_text(0);
  auto media = row->get_text(1);
  auto size = row->get_int64(2);
  auto blob = row->get_text(3);
  if (!hash) return std::unexpected(db_error(hash.error()));
  if (!media) return std::unexpected(db_error(media.error()));
  if (!size) return std::unexpected(db_error(size.error()));
  if (!blob) return std::unexpected(db_error(blob.error()));
  return SourceBlobInfo{std::move(*hash), std::move(*media), *size, std::move(*blob)};
}

// Keeps the empty result and the error apart: no retained original gives an empty optional, but a
// recorded blob that cannot be read is an error.
std::expected<std::optional<std::vector<std::uint8_t>>, VaultError> read_retained_original(
    vault::Vault& vault, std::string_view document_id) {
  auto info = load_source_blob_info(vault, document_id);
  if (!info) return std::unexpected(std::move(info.error()));
  if (!*info) return std::optional<std::vector<std::uint8_t>>{};
  // The connection mutex was released when load_source_blob_info returned, so reading a large file
  // does not block the database.
  auto bytes = blob::read_blob(vault.path(), (*info)->blob_hash);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

// Returns the hash as stored in the version row; unlike version_fingerprint, it recomputes nothing
// from the Markdown.
std::expected<std::string, VaultError> version_wiki_content_hash(vault::Vault& vault,
                                                                 std::string_view version_id) {
  auto db = vault.lock_db();
  auto t =
      db->query_text("SELECT wiki_content_hash FROM document_version WHERE id = ?1", version_id);
  if (!t) return std::unexpected(db_error(std::move(t.error())));
  return std::move(*t);
}

// EXISTS gives 0 or 1 and can stop at the first match. An unknown document has no versions and so
// gives false.
std::expected<bool, VaultError> has_ai_cleaned_version(vault::Vault& vault,
                                                       std::string_view document_id) {
  auto db = vault.lock_db();
  auto n = db->query_int64(
      "SELECT EXISTS(SELECT 1 FROM document_version WHERE document_id = ?1 AND kind = "
      "'ai_cleaned')",
      document_id);
  if (!n) return std::unexpected(db_error(std::move(n.error())));
  return *n != 0;
}

// Stores the status text as given, without checking it against a list of known values, and moves
// updated_at in the same statement. An id that matches no row still counts as success.
std::expected<void, VaultError> set_content_status(vault::Vault& vault,
                                                   std::string_view document_id,
                                                   std::string_view status) {
  auto r = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
        auto u = conn.execute(
            "UPDATE local_document SET content_status = ?1, updated_at = "
            "strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ?2",
            status, document_id);
        if (!u) return std::unexpected(db_error(std::move(u.error())));
        return {};
      });
  // After a failure the row is unchanged, so the cached list is still right and is left alone.
  if (!r) return r;
  invalidate_document_cache(vault, document_id);
  return {};
}

// Returns only the descriptive columns, not the asset bytes, and the order by id makes repeated
// calls comparable. A version without assets gives an empty vector.
std::expected<std::vector<AssetName>, VaultError> list_asset_names(vault::Vault& vault,
                                                                   std::string_view version_id) {
  auto db = vault.lock_db();
  auto st = db->prepare("SELECT id,name,mime FROM asset WHERE version_id=?1 ORDER BY id");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto b = st->bind_all(version_id); !b) return std::unexpected(db_error(b.error()));
  std::vector<AssetName> out;
  // Just an initial allocation; the vector grows beyond four when needed.
  out.reserve(4);
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    if (!*step) return out;
    auto id = st->get_text(0);
    auto name = st->get_text(1);
    auto mime = st->get_text(2);
    if (!id) return std::unexpected(db_error(id.error()));
    if (!name) return std::unexpected(db_error(name.error()));
    if (!mime) return std::unexpected(db_error(mime.error()));
    out.push_back({std::move(*id), std::move(*name), std::move(*mime)});
  }
}

// Returns the fingerprint saved with the version next to one computed now from its text. The
// comparison is left to the caller.
std::expected<VersionFingerprints, VaultError> version_fingerprint(vault::Vault& vault,
                                                                   std::string_view version_id) {
  VersionFingerprints out;
  {
    // The block ends the connection lock before read_version_markdown is called, which takes the
    // same mutex on a cache miss and would otherwise block.
    auto db = vault.lock_db();
    auto t = db->query_text("SELECT version_fingerprint FROM document_version WHERE id = ?1",
                            version_id);
    if (!t) return std::unexpected(db_error(std::move(t.error())));
    out.stored = std::move(*t);
  }
  auto markdown = read_version_markdown(vault, version_id);
  if (!markdown) return std::unexpected(std::move(markdown.error()));
  // Newlines are normalized before hashing, so the text that is hashed does not depend on the
  // line-ending style in which the Markdown was saved.
  out.current = text::normalized_text_sha256(text::normalize_newlines(*markdown));
  return out;
}

}  // namespace lorvex::library
