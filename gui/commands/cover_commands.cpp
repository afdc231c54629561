// The document cover commands: doc_cover_get, doc_cover_set and doc_cover_clear. A cover is one
// local image per document, kept beside it (not versioned, no push state): the bytes live once in
// the vault's blob store and one `document_cover` row names the blob.
//
// Invariants: an image is accepted only when the type named by its file extension and the type
// named by its content signature agree and it holds at most 5 MiB; the file is checked before the
// vault is looked at. A new blob is written under the blob lock held shared until the row naming
// it is committed, so a concurrent sweep cannot take it; a replaced or cleared cover's old blob is
// released afterwards and only when no row names it. The answer's `size` is the byte count sent.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "core/helpers/base64.h"
#include "core/helpers/image_signature.h"
#include "core/helpers/unicode_text.h"
#include "gui/commands/docs_commands.h"
#include "gui/vault_frame.h"
#include "infra/blob/blob_store.h"
#include "infra/common/file_io.h"
#include "infra/library/blob_sweep.h"
#include "infra/library/document_covers.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

constexpr std::uintmax_t kCoverMaxBytes = 5'242'880;
constexpr std::string_view kCoverRequestInvalid = "backend.error.editor_invalid_request.1d5378973b";

CommandError cover_invalid_error() {
  return command_error("COVER_INVALID", "backend.error.cover_invalid.6c13b8b9b4",
                       "backend.next.cover_invalid.fd8bae64c7", false);
}

CommandError cover_request_error() {
  return command_error("INVALID_INPUT", kCoverRequestInvalid,
                       "backend.next.editor_invalid_request.ad025afe03", false);
}

std::expected<std::string, Rejection> cover_document_id(const CommandArgs& args) {
  auto raw = args.string("documentId");
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::string id(helpers::trim_white_space(*raw));
  if (id.empty()) return std::unexpected(cover_request_error());
  return id;
}

// The type named by the extension: the text after the last dot, lower-cased; none when the name
// has no dot, its only dot is the first character, or it ends in a dot.
std::string_view cover_extension_mime(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string ext;
  for (char c : name.substr(dot + 1)) {
    ext.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return {};
}

// The cover types by signature: PNG, JPEG, GIF and WebP; empty for anything else.
std::string_view cover_signature_mime(const std::vector<std::uint8_t>& b) {
  const auto type = helpers::sniff_image_type(b);
  if (!type || *type == helpers::ImageType::Bmp || *type == helpers::ImageType::Tiff) return {};
  return helpers::image_type_mime(*type);
}

json cover_view_json(const std::string& name, const std::string& mime,
                     const std::vector<std::uint8_t>& bytes) {
  return json{
      {"name", name},
      {"mime", mime},
      {"size", bytes.size()},
      {"dataUrl", "data:" + mime + ";base64," +
                      helpers::base64_encode(bytes, helpers::Base64Alphabet::Standard, true)}};
}

struct CoverImage {
  std::string name;
  std::string mime;
  std::vector<std::uint8_t> bytes;
};

// Reads and checks the chosen file: its name, at most 5 MiB (larger files are not read), and an
// extension and signature that name the same image type.
std::expected<CoverImage, Rejection> read_cover_image(const std::string& path_text) {
  namespace fs = std::filesystem;
  const fs::path path(path_text);
  CoverImage image;
  image.name = path.filename().string();
  if (path_text.empty() || image.name.empty() || image.name == "." || image.name == "..") {
    return std::unexpected(cover_request_error());
  }
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::unexpected(io_error_record());
  if (!fs::is_regular_file(status)) return std::unexpected(cover_request_error());
  auto bytes = common::read_file_bytes(path, {.max_bytes = kCoverMaxBytes});
  if (!bytes) {
    return std::unexpected(bytes.error().too_large() ? cover_invalid_error() : io_error_record());
  }
  image.bytes = std::move(*bytes);
  const auto by_name = cover_extension_mime(image.name);
  const auto by_content = cover_signature_mime(image.bytes);
  if (by_name.empty() || by_content.empty() || by_name != by_content) {
    return std::unexpected(cover_invalid_error());
  }
  image.mime = std::string(by_name);
  return image;
}

CommandResult doc_cover_get(CommandContext& ctx, const CommandArgs& args) {
  auto id = cover_document_id(args);
  if (!id) return std::unexpected(std::move(id.error()));
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto cover = library::load_document_cover(v, *id);
    if (!cover) return std::unexpected(map_vault_error(cover.error()));
    if (!*cover) return json(nullptr);
    return cover_view_json((*cover)->name, (*cover)->mime, (*cover)->bytes);
  });
}

CommandResult doc_cover_set(CommandContext& ctx, const CommandArgs& args) {
  auto id = cover_document_id(args);
  if (!id) return std::unexpected(std::move(id.error()));
  auto path = args.string("path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto image = read_cover_image(*path);
  if (!image) return std::unexpected(std::move(image.error()));
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    std::optional<std::string> superseded;
    {
      std::shared_lock blobs(v.blob_lock());
      auto blob = blob::put_blob(v.path(), image->bytes);
      if (!blob) return std::unexpected(map_vault_error(blob.error()));
      auto written = vault::write_transaction(
          v, [&](sqlite::Connection& conn) -> std::expected<void, vault::VaultError> {
            auto previous = library::document_cover_blob(conn, *id);
            if (!previous) return std::unexpected(std::move(previous.error()));
            auto r = conn.execute(
                "INSERT INTO document_cover (document_id, name, mime, size, blob_hash, created_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, strftime('%Y-%m-%dT%H:%M:%fZ','now')) "
                "ON CONFLICT(document_id) DO UPDATE SET name = excluded.name, mime = "
                "excluded.mime, size = excluded.size, blob_hash = excluded.blob_hash, "
                "created_at = excluded.created_at",
                *id, image->name, image->mime, static_cast<std::int64_t>(image->bytes.size()),
                *blob);
            if (!r) return std::unexpected(vault::db_error(std::move(r.error())));
            superseded = library::superseded_cover_blob(*previous, *blob);
            return {};
          });
      if (!written) return std::unexpected(map_vault_error(written.error()));
    }
    // The sweep takes the blob lock exclusively, so it runs after the shared hold ends.
    if (superseded) library::release_unreferenced_blobs(v, {*superseded});
    return cover_view_json(image->name, image->mime, image->bytes);
  });
}

CommandResult doc_cover_clear(CommandContext& ctx, const CommandArgs& args) {
  auto id = cover_document_id(args);
  if (!id) return std::unexpected(std::move(id.error()));
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    std::optional<std::string> previous;
    auto cleared = vault::write_transaction(
        v, [&](sqlite::Connection& conn) -> std::expected<void, vault::VaultError> {
          auto blob = library::document_cover_blob(conn, *id);
          if (!blob) return std::unexpected(std::move(blob.error()));
          previous = *blob;
          auto r = conn.execute("DELETE FROM document_cover WHERE document_id = ?1", *id);
          if (!r) return std::unexpected(vault::db_error(std::move(r.error())));
          return {};
        });
    if (!cleared) return std::unexpected(map_vault_error(cleared.error()));
    if (previous) library::release_unreferenced_blobs(v, {*previous});
    return json(nullptr);
  });
}

WorkerFailure cover_worker() {
  return [] { return worker_failed_error("backend.error.ipc_worker_failed.04c688f057"); };
}

}  // namespace

void register_cover_commands(Dispatcher& d) {
  d.register_command("doc_cover_get", doc_cover_get, cover_worker());
  d.register_command("doc_cover_set", doc_cover_set, cover_worker());
  d.register_command("doc_cover_clear", doc_cover_clear, cover_worker());
}

}  // namespace lorvex::gui
