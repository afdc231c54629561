// The document cover commands: doc_cover_get, doc_cover_set and doc_cover_clear, over the
// library's covers (infra/library/document_covers.h: the file check, the blob and row writes).
// The chosen file is checked before the vault is looked at. The answer's `size` is the byte
// count sent.
#include <nlohmann/json.hpp>

#include "core/helpers/base64.h"
#include "gui/command_family.h"
#include "gui/vault_frame.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/document_covers.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

CommandError cover_invalid_error() {
  return command_error("COVER_INVALID", i18n::keys::backend::error::cover_invalid_6c13b8b9b4,
                       i18n::keys::backend::next::cover_invalid_fd8bae64c7, false);
}

// The record of a request the cover commands cannot act on (also a blank document id: the rows'
// rule).
CommandError cover_request_error() { return arg_error(kCoverRequestInvalid); }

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

CommandResult doc_cover_get(CommandContext& ctx, const args::doc_cover_get& args) {
  const std::string& id = args.documentId;
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto cover = library::load_document_cover(v, id);
    if (!cover) return std::unexpected(map_vault_error(cover.error()));
    if (!*cover) return json(nullptr);
    return cover_view_json(**cover);
  });
}

CommandResult doc_cover_set(CommandContext& ctx, const args::doc_cover_set& args) {
  const std::string& id = args.documentId;
  // The file is checked before the vault is looked at.
  auto image = library::read_cover_file(args.path);
  if (!image) return std::unexpected(cover_file_error(image.error()));
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    if (auto set = library::set_document_cover(v, id, *image); !set) {
      return std::unexpected(map_vault_error(set.error()));
    }
    return cover_view_json(*image);
  });
}

CommandResult doc_cover_clear(CommandContext& ctx, const args::doc_cover_clear& args) {
  const std::string& id = args.documentId;
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    if (auto cleared = library::clear_document_cover(v, id); !cleared) {
      return std::unexpected(map_vault_error(cleared.error()));
    }
    return json(nullptr);
  });
}

constexpr std::string_view kCoverWorkerKey =
    i18n::keys::backend::error::ipc_worker_failed_04c688f057;

}  // namespace

const CommandHandler doc_cover_get_handler = command_handler<doc_cover_get>(kCoverWorkerKey);
const CommandHandler doc_cover_set_handler = command_handler<doc_cover_set>(kCoverWorkerKey);
const CommandHandler doc_cover_clear_handler = command_handler<doc_cover_clear>(kCoverWorkerKey);

}  // namespace lorvex::gui
