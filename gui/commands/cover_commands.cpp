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
#include <fstream>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "core/helpers/base64.h"
#include "gui/command_family.h"
#include "gui/vault_frame.h"
#include "infra/blob/blob_store.h"
#include "infra/library/blob_sweep.h"
#include "infra/library/document_covers.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

constexpr std::uintmax_t kCoverMaxBytes = 5'242'880;

CommandError cover_invalid_error() {
  return command_error("COVER_INVALID", "backend.error.cover_invalid.6c13b8b9b4",
                       "backend.next.cover_invalid.fd8bae64c7", false);
}

// The record of a request the cover commands cannot act on (also a blank document id: the rows'
// rule).
CommandError cover_request_error() { return arg_error(kCoverRequestInvalid); }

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

std::string_view cover_signature_mime(const std::vector<std::uint8_t>& b) {
  const auto at = [&](std::size_t offset, std::string_view text) {
    if (b.size() < offset + text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (b[offset + i] != static_cast<std::uint8_t>(text[i])) return false;
    }
    return true;
  };
  if (b.size() >= 12 && at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  if (at(0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (at(0, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "image/gif";
  return {};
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
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(io_error_record());
  if (size > kCoverMaxBytes) return std::unexpected(cover_invalid_error());
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(io_error_record());
  image.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad() || image.bytes.size() > kCoverMaxBytes) return std::unexpected(io_error_record());
  const auto by_name = cover_extension_mime(image.name);
  const auto by_content = cover_signature_mime(image.bytes);
  if (by_name.empty() || by_content.empty() || by_name != by_content) {
    return std::unexpected(cover_invalid_error());
  }
  image.mime = std::string(by_name);
  return image;
}

CommandResult doc_cover_get(CommandContext& ctx, const args::doc_cover_get& args) {
  const std::string* id = &args.documentId;
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto cover = library::load_document_cover(v, *id);
    if (!cover) return std::unexpected(map_vault_error(cover.error()));
    if (!*cover) return json(nullptr);
    return cover_view_json((*cover)->name, (*cover)->mime, (*cover)->bytes);
  });
}

CommandResult doc_cover_set(CommandContext& ctx, const args::doc_cover_set& args) {
  const std::string* id = &args.documentId;
  auto image = read_cover_image(args.path);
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

CommandResult doc_cover_clear(CommandContext& ctx, const args::doc_cover_clear& args) {
  const std::string* id = &args.documentId;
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

constexpr std::string_view kCoverWorkerKey = "backend.error.ipc_worker_failed.04c688f057";

}  // namespace

const CommandHandler doc_cover_get_handler = command_handler<doc_cover_get>(kCoverWorkerKey);
const CommandHandler doc_cover_set_handler = command_handler<doc_cover_set>(kCoverWorkerKey);
const CommandHandler doc_cover_clear_handler = command_handler<doc_cover_clear>(kCoverWorkerKey);

}  // namespace lorvex::gui
