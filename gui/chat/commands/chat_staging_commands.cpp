// The chat composer's staging commands: chat_stage_attachment, chat_stage_attachment_from_path,
// chat_unstage_attachment, chat_stage_document, chat_stage_document_from_path,
// chat_unstage_document, and the document card's chat_document_preview.
//
// None of them takes the vault access gate; staging needs an open vault, unstaging does not. The
// work (reading, parsing, decoding, rendering) runs on the task pool; the staging maps are
// locked inside the staging routines only (gui/chat/attachment_staging.h,
// gui/chat/document_staging.h).
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "gui/chat/attachment_staging.h"
#include "gui/chat/chat_documents.h"
#include "gui/chat/chat_error_map.h"
#include "gui/chat/document_staging.h"
#include "gui/command_family.h"
#include "gui/editor_files.h"
#include "gui/vault_access.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

// The file content the page sends: an array of integers from 0 to 255. Anything else is the
// argument decoding's own rejection, before any work starts.
std::expected<std::vector<std::uint8_t>, Rejection> byte_array(std::string_view command,
                                                               const json& value) {
  // Checked before the loop because nlohmann/json lets a range-for walk other values too: a lone 5
  // would pass as one byte, an object would yield its values, and null would give an empty vector
  // instead of a rejection.
  if (!value.is_array()) {
    return std::unexpected(Rejection::text(invalid_args_text(
        command, "bytes",
        std::string("invalid type: ") + value.type_name() + ", expected a sequence")));
  }
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const json& element : value) {
    // A JSON number may be held as unsigned or as signed, so each form is compared in its own
    // 64-bit type before any narrowing. 256 fails the upper bound instead of wrapping to 0, -1
    // fails the lower bound, and 1.5 fails because it is neither kind of integer.
    const bool in_range = element.is_number_unsigned()
                              ? element.get<std::uint64_t>() <= 255
                              : element.is_number_integer() && element.get<std::int64_t>() >= 0 &&
                                    element.get<std::int64_t>() <= 255;
    // One bad element rejects the whole array and the bytes gathered so far are dropped. For 256
    // the text ends in "invalid value: 256, expected u8".
    if (!in_range) {
      return std::unexpected(Rejection::text(invalid_args_text(
          command, "bytes", "invalid value: " + element.dump() + ", expected u8")));
    }
    out.push_back(static_cast<std::uint8_t>(element.get<std::int64_t>()));
  }
  return out;
}

CommandResult chat_stage_attachment(CommandContext& ctx, const args::chat_stage_attachment& args) {
  auto bytes = byte_array(args::chat_stage_attachment::command, args.bytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The name matters beyond display: its extension must agree with the content, so PNG bytes named
  // photo.jpg are refused.
  auto staged = stage_chat_image(ctx.state, args.name, *bytes);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return staged_attachment_json(*staged);
}

CommandResult chat_stage_attachment_from_path(CommandContext& ctx,
                                              const args::chat_stage_attachment_from_path& args) {
  // Taken before the file is opened, so a path with no file name, such as "/", is rejected without
  // any read. The extension in this name later takes part in the type check.
  auto name = path_file_name(args.path);
  if (!name) return std::unexpected(std::move(name.error()));
  // A file of exactly the limit is read; one byte more is refused from its size, and the callback
  // supplies the image-specific error.
  auto bytes = read_file_within_limit(args.path, kChatStagingFileLimit,
                                      [] { return map_chat_error("CHAT_IMAGE_TOO_LARGE", false); });
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto staged = stage_chat_image(ctx.state, *name, *bytes);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return staged_attachment_json(*staged);
}

CommandResult chat_unstage_attachment(CommandContext& ctx,
                                      const args::chat_unstage_attachment& args) {
  const std::string ids[] = {args.attachmentId};
  // An id that is not staged is skipped, so unstaging the same image twice is harmless and still
  // answers an empty object.
  drop_staged_attachments(ctx.state, ids);
  return json::object();
}

CommandResult chat_stage_document(CommandContext& ctx, const args::chat_stage_document& args) {
  auto bytes = byte_array(args::chat_stage_document::command, args.bytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A scanned PDF may end up as page images in the attachment map, with an empty documentId in the
  // reply. Those pages count against the image limit and are removed one by one through
  // chat_unstage_attachment.
  auto staged = stage_chat_document_bytes(ctx.state, args.name, *bytes);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return staged_document_json(*staged);
}

CommandResult chat_stage_document_from_path(CommandContext& ctx,
                                            const args::chat_stage_document_from_path& args) {
  auto name = path_file_name(args.path);
  if (!name) return std::unexpected(std::move(name.error()));
  // Size is judged before type: an oversized .docx answers FILE_TOO_LARGE, while one exactly at
  // the limit gets as far as UNSUPPORTED_ATTACHMENT_TYPE.
  auto bytes = read_file_within_limit(args.path, kChatStagingFileLimit, [] {
    return command_error("FILE_TOO_LARGE", "backend.error.import_file_too_large",
                         "backend.next.import_file_too_large", false);
  });
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto staged = stage_chat_document_bytes(ctx.state, *name, *bytes);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return staged_document_json(*staged);
}

CommandResult chat_unstage_document(CommandContext& ctx, const args::chat_unstage_document& args) {
  unstage_chat_document(ctx.state, args.documentId);
  return json::object();
}

CommandResult chat_document_preview(CommandContext& ctx, const args::chat_document_preview& args) {
  // Required for every reference, even a "remote:" one, because the loader takes the vault as an
  // argument.
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  // Trimmed first so that surrounding blanks cannot hide a prefix or spoil the id lookup. Letter
  // case is kept, and it counts: "REMOTE:a1" is not treated as a remote reference.
  const std::string reference(helpers::trim_white_space(args.documentId));
  auto loaded = load_chat_document(ctx.state, **vault, reference);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The id comes from the loaded document, not from the untrimmed argument. Without a cover the
  // key is still present and holds null, which is what a default-built json is.
  return json{{"documentId", loaded->document_id},
              {"title", loaded->title},
              {"summary", loaded->summary},
              {"coverDataUrl", loaded->cover_data_url ? json(*loaded->cover_data_url) : json()},
              {"truncated", loaded->truncated}};
}

}  // namespace

// A failed worker of these commands answers IO_ERROR.
const CommandHandler chat_stage_attachment_handler = command_handler<chat_stage_attachment>();
const CommandHandler chat_stage_attachment_from_path_handler =
    command_handler<chat_stage_attachment_from_path>();
// A const at namespace scope stays local to its file unless an earlier declaration marks it
// extern, so standing outside the unnamed namespace does not by itself make these handlers visible
// elsewhere.
const CommandHandler chat_unstage_attachment_handler = command_handler<chat_unstage_attachment>();
const CommandHandler chat_stage_document_handler = command_handler<chat_stage_document>();
const CommandHandler chat_stage_document_from_path_handler =
    command_handler<chat_stage_document_from_path>();
const CommandHandler chat_unstage_document_handler = command_handler<chat_unstage_document>();
const CommandHandler chat_document_preview_handler = command_handler<chat_document_preview>();

}  // namespace lorvex::gui
