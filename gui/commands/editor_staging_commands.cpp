// The editor's staging commands: images staged from Base64 (pasted or dropped), from a picked
// file, discarded; and a local file opened as the editor's starting text, its pictures staged
// (gui/editor_staging.h holds the area and its rules). Nothing here writes to the vault: the
// document save stores the staged images its new text uses.
#include <nlohmann/json.hpp>

#include "core/helpers/base64.h"
#include "gui/command_family.h"
#include "gui/editor_files.h"
#include "gui/editor_staging.h"
#include "gui/vault_frame.h"
#include "infra/i18n/format.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/parse_dispatch.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

// This is 64 MiB (64 × 1024 × 1024 bytes). It bounds the whole file that editor_import_file reads,
// while each picture found inside that file is held to kStagedImageLimit on its own.
constexpr std::uint64_t kImportFileLimit = 67'108'864;

// The comparison is exact, so callers pass the result of lowercase_extension: "Photo.PNG" arrives
// as "png". An empty extension matches nothing and is refused. Only the name is judged here; a
// JPEG body under a .png name is refused later, while staging.
bool is_image_extension(std::string_view ext) {
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp" ||
         ext == "bmp";
}

// The checks run from cheap to costly: id, name, extension, encoded length, decoding, decoded
// size. The order decides which error a call with several faults gets, and the ChecksRunInOrder
// test depends on it.
CommandResult editor_stage_asset_data(CommandContext& ctx,
                                      const args::editor_stage_asset_data& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    const std::string& doc_id = args.documentId;
    if (doc_id.empty()) return std::unexpected(editor_invalid_request());
    auto name = path_file_name(args.fileName);
    if (!name) return std::unexpected(std::move(name.error()));
    if (!is_image_extension(lowercase_extension(*name))) return std::unexpected(editor_image_only());
    // The length is tested before decoding, so oversized text costs no decoding work. It can't
    // replace the later size check: 8 MiB + 1 bytes encode to exactly kStagedBase64Limit
    // characters, pass here and are refused after decoding.
    if (args.dataBase64.size() > kStagedBase64Limit) return std::unexpected(editor_asset_too_large());
    // The decoding is strict: a trailing newline, missing padding or a "data:" prefix makes it
    // fail, so the client has to send the bare Base64 text.
    auto bytes = helpers::base64_decode(args.dataBase64, helpers::Base64Alphabet::Standard, true);
    if (!bytes) return std::unexpected(editor_invalid_request());
    if (bytes->size() > kStagedImageLimit) return std::unexpected(editor_asset_too_large());
    auto staged = stage_editor_asset(*ctx.state.editor_requests, v, doc_id, *name, *bytes);
    if (!staged) return std::unexpected(std::move(staged.error()));
    return std::move(*staged);
  });
}

// The extension is judged before the disk is touched. A folder without an image extension
// therefore gets the image-only error, while one called folder.png gets as far as the read and
// fails there.
CommandResult editor_stage_asset(CommandContext& ctx, const args::editor_stage_asset& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    const std::string& doc_id = args.documentId;
    if (doc_id.empty()) return std::unexpected(editor_invalid_request());
    auto name = path_file_name(args.path);
    if (!name) return std::unexpected(std::move(name.error()));
    if (!is_image_extension(lowercase_extension(*name))) return std::unexpected(editor_image_only());
    // The error function is passed in so that the reader can report an oversized file in the
    // caller's terms; its other failures, such as a missing file, are passed on as they come.
    auto bytes = read_file_within_limit(args.path, kStagedImageLimit, editor_asset_too_large);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto staged = stage_editor_asset(*ctx.state.editor_requests, v, doc_id, *name, *bytes);
    if (!staged) return std::unexpected(std::move(staged.error()));
    return std::move(*staged);
  });
}

// The vault itself isn't used, but one must be open, otherwise the call is refused and the staging
// area stays as it is. An absent id list differs from an empty one: the empty list removes
// nothing, while a document id alone drops that document's entries and those of no document.
CommandResult editor_discard_staged(CommandContext& ctx, const args::editor_discard_staged& args) {
  return with_vault_handle(ctx.state, [&](vault::Vault&) -> CommandResult {
    (void)discard_staged(*ctx.state.editor_requests, args.documentId, args.stagedIds);
    return json(nullptr);
  });
}

CommandError import_error(std::string code, std::string_view message, std::string_view next) {
  return command_error(std::move(code), message, next, false);
}

// Every return with an error lies before the picture loop, so a failed import has staged nothing.
// Inside the loop a picture that can't be taken becomes a warning and the import goes on.
CommandResult editor_import_file(CommandContext& ctx, const args::editor_import_file& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto name = path_file_name(args.path);
    if (!name) return std::unexpected(std::move(name.error()));
    const std::string ext = lowercase_extension(*name);
    if (ext != "txt" && ext != "pdf" && ext != "md" && ext != "markdown" && ext != "docx" &&
        ext != "pptx" && ext != "xlsx") {
      return std::unexpected(
          import_error("EDITOR_UNSUPPORTED_FORMAT",
                       i18n::keys::backend::error::editor_unsupported_format_13a1369af9,
                       i18n::keys::backend::next::editor_unsupported_format_7274ecda30));
    }
    // The lambda gives an oversized import its own code, distinct from the one for an oversized
    // picture.
    auto bytes = read_file_within_limit(args.path, kImportFileLimit, [] {
      return import_error("EDITOR_FILE_TOO_LARGE",
                          i18n::keys::backend::error::editor_file_too_large_0f8de8009d,
                          i18n::keys::backend::next::editor_file_too_large_63401593be);
    });
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The parser gets the name along with the bytes. Its own error is dropped: a plain ZIP called
    // zip.docx, for example, is reported as EDITOR_PARSE_FAILED.
    auto parsed = library::parse_document(*name, *bytes);
    if (!parsed) {
      return std::unexpected(import_error("EDITOR_PARSE_FAILED",
                                          i18n::keys::backend::error::editor_parse_failed_57f913d587,
                                          i18n::keys::backend::next::editor_parse_failed_5b13c3c127));
    }
    json warnings = json::array();
    for (const auto& w : parsed->warnings) warnings.push_back(w);
    // A PDF still waiting for OCR counts as a success with empty Markdown. This return comes
    // before the document lookup, so an id without versions isn't reported for such a file.
    if (ext == "pdf" && parsed->pending_ocr) {
      return json{{"markdown", ""}, {"warnings", warnings}, {"stagedAssets", json::array()},
                  {"scannedPdf", true}};
    }
    // An absent or empty id means the text belongs to no document yet: no names are taken and the
    // budget starts at the full limit.
    std::optional<std::string> doc_id;
    if (args.documentId && !args.documentId->empty()) doc_id = *args.documentId;
    std::set<std::string> taken;
    std::uint64_t budget = kDocumentImageLimit;
    auto& area = *ctx.state.editor_requests;
    if (doc_id) {
      auto existing = latest_version_assets(v, *doc_id);
      if (!existing) return std::unexpected(std::move(existing.error()));
      taken = std::move(existing->names);
      StagedNames staged = staged_names_for_document(area, *doc_id);
      taken.insert(staged.names.begin(), staged.names.end());
      // The sizes are unsigned, so a plain subtraction would wrap to a huge budget if the version
      // already held more than the limit. The budget becomes 0 instead.
      budget = existing->bytes > budget ? 0 : budget - existing->bytes;
    }
    std::string markdown = parsed->markdown;
    json staged_assets = json::array();
    const auto warn = [&](std::string_view key, const std::string& asset) {
      warnings.push_back(i18n::format_message(key, {{"name", asset}}));
    };
    for (const auto& asset : parsed->assets) {
      auto mime = staged_image_mime(asset.name, asset.bytes);
      if (!mime) {
        warn("backend.warning.editor_asset_skipped", asset.name);
        continue;
      }
      if (asset.bytes.size() > kStagedImageLimit) {
        warn("backend.warning.editor_asset_too_large", asset.name);
        continue;
      }
      // A picture that doesn't fit is passed over without ending the loop, because a smaller one
      // may still fit. With 5 MiB left, one of 6 MiB is skipped and a following one of 2 MiB is
      // taken, leaving 3 MiB.
      if (asset.bytes.size() > budget) {
        warn("backend.warning.editor_asset_limit", asset.name);
        continue;
      }
      budget -= asset.bytes.size();
      std::string fresh = unique_asset_name(asset.name, taken);
      if (fresh != asset.name) {
        // The bracket and parentheses tie the match to a complete link target, so the same file
        // name in running text, or as the end of a longer name, is left alone.
        const std::string from = "](" + asset.name + ")";
        const std::string to = "](" + fresh + ")";
        for (std::size_t at = markdown.find(from); at != std::string::npos;
             at = markdown.find(from, at + to.size())) {
          markdown.replace(at, from.size(), to);
        }
      }
      // The name has to be recorded before it is moved into the staging call below. A second
      // picture of the same name in this import then gets the next free number.
      taken.insert(fresh);
      const std::string location =
          json{{"origin", "document import"}, {"parsed", *asset.source_location}, {"source", "editor upload"}}
              .dump();
      staged_assets.push_back(
          insert_staged_asset(area, doc_id, std::move(fresh), std::move(*mime), location, asset.bytes));
    }
    // Both successful results carry the same four keys, so the client can read them without asking
    // which path was taken.
    return json{{"markdown", markdown}, {"warnings", warnings}, {"stagedAssets", staged_assets},
                {"scannedPdf", false}};
  });
}

constexpr std::string_view kEditorWorkerKey =
    i18n::keys::backend::error::ipc_worker_failed_04c688f057;

}  // namespace

// A const at namespace scope has internal linkage by default, so other files can reach these
// handlers only if an extern declaration is in view here.
const CommandHandler editor_stage_asset_data_handler =
    command_handler<editor_stage_asset_data>(kEditorWorkerKey);
const CommandHandler editor_stage_asset_handler = command_handler<editor_stage_asset>(kEditorWorkerKey);
const CommandHandler editor_discard_staged_handler =
    command_handler<editor_discard_staged>(kEditorWorkerKey);
const CommandHandler editor_import_file_handler = command_handler<editor_import_file>(kEditorWorkerKey);

}  // namespace lorvex::gui
