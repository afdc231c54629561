// The document cover commands: doc_cover_get, doc_cover_set and doc_cover_clear, over the
// library's covers (infra/library/document_covers.h: the file check, the blob and row writes).
// The chosen file is checked before the vault is looked at. The answer's `size` is the byte
// count sent.
#include <nlohmann/json.hpp>

#include "core/helpers/base64.h"
#include "core/helpers/unicode_text.h"
#include "gui/commands/docs_commands.h"
#include "gui/vault_frame.h"
#include "infra/library/document_covers.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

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

json cover_view_json(const library::DocumentCover& cover) {
  return json{{"name", cover.name},
              {"mime", cover.mime},
              {"size", cover.bytes.size()},
              {"dataUrl",
               "data:" + cover.mime + ";base64," +
                   helpers::base64_encode(cover.bytes, helpers::Base64Alphabet::Standard, true)}};
}

CommandError cover_file_error(library::CoverFileError error) {
  switch (error) {
    case library::CoverFileError::not_a_file:
      return cover_request_error();
    case library::CoverFileError::not_a_cover:
      return cover_invalid_error();
    case library::CoverFileError::unreadable:
      break;
  }
  return io_error_record();
}

CommandResult doc_cover_get(CommandContext& ctx, const CommandArgs& args) {
  auto id = cover_document_id(args);
  if (!id) return std::unexpected(std::move(id.error()));
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto cover = library::load_document_cover(v, *id);
    if (!cover) return std::unexpected(map_vault_error(cover.error()));
    if (!*cover) return json(nullptr);
    return cover_view_json(**cover);
  });
}

CommandResult doc_cover_set(CommandContext& ctx, const CommandArgs& args) {
  auto id = cover_document_id(args);
  if (!id) return std::unexpected(std::move(id.error()));
  auto path = args.string("path");
  if (!path) return std::unexpected(std::move(path.error()));
  // The file is checked before the vault is looked at.
  auto image = library::read_cover_file(*path);
  if (!image) return std::unexpected(cover_file_error(image.error()));
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    if (auto set = library::set_document_cover(v, *id, *image); !set) {
      return std::unexpected(map_vault_error(set.error()));
    }
    return cover_view_json(*image);
  });
}

CommandResult doc_cover_clear(CommandContext& ctx, const CommandArgs& args) {
  auto id = cover_document_id(args);
  if (!id) return std::unexpected(std::move(id.error()));
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    if (auto cleared = library::clear_document_cover(v, *id); !cleared) {
      return std::unexpected(map_vault_error(cleared.error()));
    }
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
