// Covers: see document_covers.h. The blob is read outside the connection mutex; the blob store
// checks the bytes against the id, so a damaged cover is an error and never shown.
#include "infra/library/document_covers.h"

#include <shared_mutex>

#include "core/helpers/image_signature.h"
#include "infra/blob/blob_store.h"
#include "infra/common/file_io.h"
#include "infra/library/blob_sweep.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

using vault::db_error;

}  // namespace

// Moves cover images between a chosen file, the vault's blob store and the `document_cover` table.
// A file is checked into a `DocumentCover`, which is then stored blob first and row second;
// loading goes the other way, from the row to the blob it names. Replacing or clearing a cover
// notes the old blob id inside the write transaction and offers that blob for release only after
// the commit. Here the connection is held just for the row, and the texts are moved into locals
// that outlive it.
std::expected<std::optional<DocumentCover>, VaultError> load_document_cover(
    vault::Vault& vault, std::string_view document_id) {
  DocumentCover cover;
  std::string blob_id;
  {
    auto db = vault.lock_db();
    auto row = db->query_row(
        "SELECT name, mime, blob_hash FROM document_cover WHERE document_id = ?1", document_id);
    if (!row) {
      // A document without a cover is a normal answer, an empty optional; any other database error
      // is passed on.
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

// Takes no lock and opens no transaction, so within `write_transaction` it reads on the same
// connection and in the same transaction as the change that follows. No cover is an empty
// optional, not an error.
std::expected<std::optional<std::string>, VaultError> document_cover_blob(
    sqlite::Connection& conn, std::string_view document_id) {
  auto r = conn.query_optional_text("SELECT blob_hash FROM document_cover WHERE document_id = ?1",
                                    document_id);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return std::move(*r);
}

std::string_view cover_extension_mime(std::string_view name) {
  const auto dot = name.rfind('.');
  // `.png` and `cover.` both yield nothing, while `a.b.PNG` goes on with `PNG`, since only the
  // last dot counts.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string ext;
  for (char c : name.substr(dot + 1)) {
    // Plain ASCII arithmetic, independent of the locale; other bytes are kept and then match none
    // of the types.
    ext.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  // The returned views point at string literals, so they stay valid after `ext` is gone.
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return {};
}

std::string_view cover_signature_mime(std::span<const std::uint8_t> b) {
  const auto type = helpers::sniff_image_type(b);
  // The sniffer also knows BMP and TIFF, which are not accepted as covers. They are turned into
  // the same empty answer as unknown content.
  if (!type || *type == helpers::ImageType::Bmp || *type == helpers::ImageType::Tiff) return {};
  // The caller compares this text with the one from the extension, so both must spell a type
  // alike, as in `image/jpeg`.
  return helpers::image_type_mime(*type);
}

std::expected<DocumentCover, CoverFileError> read_cover_file(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  DocumentCover cover;
  // A path ending in a slash has an empty file name, and `.` or `..` is returned as it stands; the
  // test below refuses all three.
  cover.name = path.filename().string();
  if (path.empty() || cover.name.empty() || cover.name == "." || cover.name == "..") {
    return std::unexpected(CoverFileError::not_a_file);
  }
  std::error_code ec;
  // The error code form does not throw. It follows symbolic links, so a link is judged by its
  // target, unlike in the folder scan.
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::unexpected(CoverFileError::unreadable);
  // Checked before opening, because reading something like a pipe could block.
  if (!fs::is_regular_file(status)) return std::unexpected(CoverFileError::not_a_file);
  // Larger files are not read: past the limit (when opened, or grown while read) is no cover.
  auto bytes = common::read_file_bytes(path, {.max_bytes = kCoverMaxBytes});
  if (!bytes) {
    return std::unexpected(bytes.error().too_large() ? CoverFileError::not_a_cover
                                                     : CoverFileError::unreadable);
  }
  cover.bytes = std::move(*bytes);
  const auto by_name = cover_extension_mime(cover.name);
  const auto by_content = cover_signature_mime(cover.bytes);
  // The tests for empty are needed: a text file `notes.txt` gives an empty type on both sides, and
  // the two would compare equal. A JPEG named `photo.png` fails on the last comparison.
  if (by_name.empty() || by_content.empty() || by_name != by_content) {
    return std::unexpected(CoverFileError::not_a_cover);
  }
  cover.mime = std::string(by_name);
  return cover;
}

std::expected<void, VaultError> set_document_cover(vault::Vault& vault,
                                                   std::string_view document_id,
                                                   const DocumentCover& cover) {
  // Declared outside the block so that the old id outlives the shared lock and can be released
  // after it.
  std::optional<std::string> superseded;
  {
    std::shared_lock blobs(vault.blob_lock());
    // Stored before the row, so a committed row does not name a blob that has yet to be written.
    auto blob = blob::put_blob(vault.path(), cover.bytes);
    if (!blob) return std::unexpected(std::move(blob.error()));
    auto written = vault::write_transaction(
        vault, [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
          // Read in the same transaction as the upsert, so the id noted is that of the row being
          // replaced.
          auto previous = document_cover_blob(conn, document_id);
          if (!previous) return std::unexpected(std::move(previous.error()));
          // Replacing updates the existing row, `created_at` included, so that column holds the
          // time of the latest setting and not of the first.
          auto r = conn.execute(
              "INSERT INTO document_cover (document_id, name, mime, size, blob_hash, created_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, strftime('%Y-%m-%dT%H:%M:%fZ','now')) "
              "ON CONFLICT(document_id) DO UPDATE SET name = excluded.name, mime = "
              "excluded.mime, size = excluded.size, blob_hash = excluded.blob_hash, "
              "created_at = excluded.created_at",
              document_id, cover.name, cover.mime, static_cast<std::int64_t>(cover.bytes.size()),
              *blob);
          if (!r) return std::unexpected(db_error(std::move(r.error())));
          superseded = superseded_cover_blob(*previous, *blob);
          return {};
        });
    // Leaving here on failure skips the release, so the earlier cover keeps its blob.
    if (!written) return std::unexpected(std::move(written.error()));
  }
  // The sweep takes the blob lock exclusively, so it runs after the shared hold ends.
  if (superseded) release_unreferenced_blobs(vault, {*superseded});
  return {};
}

// Needs no shared blob lock, as it writes no new blob that a sweep could take before a row names
// it.
std::expected<void, VaultError> clear_document_cover(vault::Vault& vault,
                                                     std::string_view document_id) {
  std::optional<std::string> previous;
  auto cleared = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
        auto blob = document_cover_blob(conn, document_id);
        if (!blob) return std::unexpected(std::move(blob.error()));
        previous = *blob;
        // Deleting no row is also a success; `previous` is then empty and nothing is released.
        auto r = conn.execute("DELETE FROM document_cover WHERE document_id = ?1", document_id);
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        return {};
      });
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  // Documents with the same image share one blob, so this only offers it for release; it stays
  // while another row names it.
  if (previous) release_unreferenced_blobs(vault, {*previous});
  return {};
}

// Setting the same image again gives the same blob id and so returns nothing; otherwise the blob
// just stored would be offered for release. With previous `a` and new `b` the result is `a`; with
// no previous cover it is empty.
std::optional<std::string> superseded_cover_blob(const std::optional<std::string>& previous,
                                                 std::string_view new_blob) {
  if (previous && *previous != new_blob) return previous;
  return std::nullopt;
}

}  // namespace lorvex::library
