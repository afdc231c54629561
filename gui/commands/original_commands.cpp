// The original-file commands: the page draws PDF, Word and PowerPoint originals itself, so it
// needs the bytes of a document's retained original or of a file produced in a chat, and (before
// fetching them) whether a document has an original it can draw.
//
// Invariants: the two byte commands answer a binary result (a JSON binary value the bridges hand
// to the page as an ArrayBuffer), never a JSON array of numbers. Nothing is written and no event
// is emitted; none of them takes the vault access gate. A document original is refused by its
// recorded size before its blob is read, so an oversized original never enters memory. An unknown
// document, one without a primary source and one whose original was released all read as "no
// original": null from the info command, SLIDE_PREVIEW_FAILED from the byte command.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "gui/chat/chat_error_map.h"
#include "gui/command_family.h"
#include "gui/vault_frame.h"
#include "infra/chat/store/attachments.h"
#include "infra/library/document_records.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

constexpr std::int64_t kOriginalDocumentMaxBytes = 33'554'432;
constexpr std::int64_t kOriginalVideoMaxBytes = 134'217'728;

CommandError original_unavailable_error() {
  return command_error("SLIDE_PREVIEW_FAILED", "backend.error.slide_preview_failed",
                       "backend.next.slide_preview_failed", false);
}

// The byte limit of a chat file: videos may be larger. The prefix test is exact (case-sensitive).
std::int64_t chat_file_byte_limit(std::string_view mime) {
  return mime.starts_with("video/") ? kOriginalVideoMaxBytes : kOriginalDocumentMaxBytes;
}

// The kind the page can draw for a media type (whole text, case-sensitive), or "".
std::string_view drawable_original_kind(std::string_view media_type) {
  if (media_type == "application/pdf") return "pdf";
  if (media_type == "application/vnd.openxmlformats-officedocument.wordprocessingml.document") {
    return "docx";
  }
  if (media_type == "application/vnd.openxmlformats-officedocument.presentationml.presentation") {
    return "pptx";
  }
  return {};
}

json binary_result(std::vector<std::uint8_t> bytes) { return json::binary(std::move(bytes)); }

CommandResult chat_file_original_bytes(CommandContext& ctx,
                                       const args::chat_file_original_bytes& args) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto file = chat_store::load_chat_file_attachment(v, args.fileId);
    if (!file) return std::unexpected(map_chat_store_error(file.error()));
    if (static_cast<std::int64_t>(file->data.size()) > chat_file_byte_limit(file->mime)) {
      return std::unexpected(original_unavailable_error());
    }
    return binary_result(std::move(file->data));
  });
}

CommandResult document_original_bytes(CommandContext& ctx,
                                      const args::document_original_bytes& args) {
  const std::string& id = args.docId;
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto info = library::load_source_blob_info(v, id);
    if (!info) return std::unexpected(map_chat_store_error(info.error()));
    if (!*info || (*info)->size > kOriginalDocumentMaxBytes) {
      return std::unexpected(original_unavailable_error());
    }
    // Looked up again with the read: the original may have been released in between.
    auto bytes = library::read_retained_original(v, id);
    if (!bytes) return std::unexpected(map_chat_store_error(bytes.error()));
    if (!*bytes) return std::unexpected(original_unavailable_error());
    return binary_result(std::move(**bytes));
  });
}

CommandResult document_original_info(CommandContext& ctx,
                                     const args::document_original_info& args) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto info = library::load_source_blob_info(v, args.docId);
    if (!info) return std::unexpected(map_chat_store_error(info.error()));
    if (!*info || (*info)->size > kOriginalDocumentMaxBytes) return json(nullptr);
    const std::string_view kind = drawable_original_kind((*info)->media_type);
    if (kind.empty()) return json(nullptr);
    json answer = json::object();
    answer["kind"] = kind;
    answer["key"] = (*info)->source_hash;
    return answer;
  });
}

}  // namespace

// A body that ends abnormally is a failed file read for the page (IO_ERROR).
const CommandHandler chat_file_original_bytes_handler = command_handler<chat_file_original_bytes>();
const CommandHandler document_original_bytes_handler = command_handler<document_original_bytes>();
const CommandHandler document_original_info_handler = command_handler<document_original_info>();

}  // namespace lorvex::gui
