// The commands that hand chat content to the user: chat_attachment_read (an image as a data
// URL), chat_attachment_save and chat_file_save (an image or a generated file written where the
// user picks in the native save dialog), and chat_attachment_save_to_kb and chat_file_save_to_kb
// (the same content imported into the open vault as a document).
//
// An image id is looked up among the staged images first (a copy taken under the staged map's
// mutex, the map unchanged), then among the vault's stored images; a staged image therefore
// reads and saves without an open vault. None of these commands takes the vault access gate; a
// save keeps its worker until the user closes the dialog, with no lock held meanwhile. Bytes are
// written exactly as stored.
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "gui/chat/attachment_staging.h"
#include "gui/chat/chat_error_map.h"
#include "gui/command_family.h"
#include "gui/editor_files.h"
#include "gui/vault_access.h"
#include "infra/chat/store/attachments.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/source_import.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

// The extension a saved image is offered (and imported) under, by its exact MIME type.
std::string image_extension(std::string_view mime) {
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  if (mime == "image/gif") return "gif";
  return "png";
}

// The path the user chose, or none (cancelled, or the dialog could not be shown).
std::optional<std::string> ask_save_path(CommandContext& ctx, std::string_view title_key,
                                         std::string default_name, std::string_view filter_key,
                                         std::string extension) {
  DialogRequest request;
  request.kind = DialogKind::save_file;
  request.title = std::string(i18n::message_text(title_key));
  request.default_name = std::move(default_name);
  request.filter = FileFilter{std::string(i18n::message_text(filter_key)), {std::move(extension)}};
  auto answer = ctx.shell.show_dialog(request);
  if (!answer || !*answer || (*answer)->empty() || (*answer)->front().empty()) return std::nullopt;
  return (*answer)->front();
}

// Creates or replaces the file with the bytes.
bool write_bytes(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

json saved_path_json(const std::string& path) { return json{{"path", base::utf8_lossy(path)}}; }

CommandResult chat_attachment_read(CommandContext& ctx, const args::chat_attachment_read& args) {
  auto image = load_attachment_image(ctx.state, args.attachmentId);
  if (!image) return std::unexpected(std::move(image.error()));
  return json{{"mime", image->mime}, {"dataUrl", make_data_url(image->mime, image->bytes)}};
}

CommandResult chat_attachment_save(CommandContext& ctx, const args::chat_attachment_save& args) {
  auto image = load_attachment_image(ctx.state, args.attachmentId);
  if (!image) return std::unexpected(std::move(image.error()));
  const std::string extension = image_extension(image->mime);
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  auto path = ask_save_path(ctx, "backend.dialog.save_image",
                            std::string("lorvex-") + stamp + "." + extension,
                            "backend.filter.image", extension);
  if (!path) return json::object();
  if (!write_bytes(*path, image->bytes)) {
    return std::unexpected(command_error("CHAT_IMAGE_SAVE_FAILED",
                                         "backend.error.chat_image_save_failed",
                                         "backend.next.chat_image_save_failed", true));
  }
  return saved_path_json(*path);
}

CommandResult chat_file_save(CommandContext& ctx, const args::chat_file_save& args) {
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto file = chat_store::load_chat_file_attachment(**vault, args.fileId);
  if (!file) return std::unexpected(map_chat_store_error(file.error()));
  const std::size_t dot = file->file_name.rfind('.');
  const std::string extension =
      dot == std::string::npos ? std::string("pptx") : file->file_name.substr(dot + 1);
  const std::string_view filter_key = helpers::ascii_iequals(extension, "pdf")
                                          ? "backend.filter.pdf"
                                          : "backend.filter.presentation";
  auto path =
      ask_save_path(ctx, "backend.dialog.save_file", file->file_name, filter_key, extension);
  if (!path) return json::object();
  if (!write_bytes(*path, file->data)) {
    return std::unexpected(command_error("CHAT_FILE_SAVE_FAILED",
                                         "backend.error.chat_file_save_failed",
                                         "backend.next.chat_file_save_failed", true));
  }
  return saved_path_json(*path);
}

// The name part a title gives a saved file: control characters and the characters file systems
// refuse removed, then white space and dots trimmed at both ends; none when nothing is left.
std::optional<std::string> clean_file_name_part(std::string_view text) {
  std::string kept;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = base::utf8_next(text, pos);
    if (!cp) continue;  // not valid UTF-8: dropped
    const char32_t c = *cp;
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    if (c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
        c == '\\' || c == '|') {
      continue;
    }
    kept.append(text.substr(start, pos - start));
  }
  std::string_view view = helpers::trim_white_space(kept);
  while (!view.empty() && view.front() == '.') view.remove_prefix(1);
  while (!view.empty() && view.back() == '.') view.remove_suffix(1);
  view = helpers::trim_white_space(view);
  if (view.empty()) return std::nullopt;
  return std::string(view);
}

CommandError no_base_name_error() {
  return invalid_input_error(i18n::keys::backend::error::invalid_input_0c45dc1afb);
}

json kb_save_json(const library::ImportOutcome& outcome) {
  return json{{"documentId", outcome.document_id}, {"existing", outcome.existing}};
}

CommandResult chat_file_save_to_kb(CommandContext& ctx, const args::chat_file_save_to_kb& args) {
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto file = chat_store::load_chat_file_attachment(**vault, args.fileId);
  if (!file) return std::unexpected(map_chat_store_error(file.error()));
  const std::size_t dot = file->file_name.rfind('.');
  const std::string stem =
      dot == std::string::npos ? file->file_name : file->file_name.substr(0, dot);
  const std::string extension =
      dot == std::string::npos ? std::string() : file->file_name.substr(dot + 1);
  std::optional<std::string> base = clean_file_name_part(args.title);
  if (!base) base = clean_file_name_part(stem);
  if (!base) return std::unexpected(no_base_name_error());
  const std::string name = extension.empty() ? *base : *base + "." + extension;
  auto imported = library::import_source_file(
      **vault, name, file->data, args.category.value_or(std::string()), file->text_content);
  if (!imported) return std::unexpected(map_chat_store_error(imported.error()));
  return kb_save_json(*imported);
}

CommandResult chat_attachment_save_to_kb(CommandContext& ctx,
                                         const args::chat_attachment_save_to_kb& args) {
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto image = chat_store::load_chat_image(**vault, args.attachmentId);
  if (!image) return std::unexpected(map_chat_store_error(image.error()));
  std::optional<std::string> base = clean_file_name_part(args.title);
  if (!base) return std::unexpected(no_base_name_error());
  const std::string name = *base + "." + image_extension(image->mime);
  auto imported = library::import_source_file(**vault, name, image->bytes,
                                              args.category.value_or(std::string()), std::nullopt);
  if (!imported) return std::unexpected(map_chat_store_error(imported.error()));
  return kb_save_json(*imported);
}

}  // namespace

// A failed worker of these commands answers IO_ERROR.
const CommandHandler chat_attachment_read_handler = command_handler<chat_attachment_read>();
const CommandHandler chat_attachment_save_handler = command_handler<chat_attachment_save>();
const CommandHandler chat_file_save_handler = command_handler<chat_file_save>();
const CommandHandler chat_file_save_to_kb_handler = command_handler<chat_file_save_to_kb>();
const CommandHandler chat_attachment_save_to_kb_handler =
    command_handler<chat_attachment_save_to_kb>();

}  // namespace lorvex::gui
