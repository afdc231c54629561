// The shell commands: native file dialogs (pick_path, pick_paths), showing a path in the file
// manager (reveal_path), handing a link to the desktop's opener (open_external_url) and leaving
// the program (app_exit). All five answer synchronously on the delivering thread and touch
// neither the vault nor the application state.
//
// On Linux the file manager and the link handler are both reached through `xdg-open`: a folder
// path opens the folder, a link opens in its registered handler. Only web addresses, telephone
// numbers and mailto addresses are handed over (never Wi-Fi texts, app intents or plain words),
// and a path is only ever passed as one argument, never through a shell.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <variant>

#include "core/chat/qr_payload.h"
#include "gui/command_family.h"
#include "infra/i18n/catalog.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOpener = "xdg-open";

struct Purpose {
  std::string_view purpose;
  DialogKind kind;
  std::string_view title_key;
  std::string_view filter_key;  // empty: no filter
  std::initializer_list<std::string_view> extensions;
  std::string_view default_name;
};

const std::initializer_list<std::string_view> kSupportedDocuments = {
    "txt", "md",   "markdown", "pdf", "docx", "pptx", "xlsx", "png",
    "jpg", "jpeg", "webp",     "bmp", "tiff", "tif",  "gif"};

const Purpose kPickPath[] = {
    {"open_vault",
     DialogKind::open_file,
     "backend.dialog.open_vault",
     "backend.filter.vault",
     {"vault"},
     ""},
    {"create_vault",
     DialogKind::save_file,
     "backend.dialog.create_vault",
     "backend.filter.vault",
     {"vault"},
     "lorvex.vault"},
    {"source_files", DialogKind::open_file, "backend.dialog.source_files",
     "backend.filter.supported_document", kSupportedDocuments, ""},
    {"source_directory", DialogKind::choose_folder, "backend.dialog.source_directory", "", {}, ""},
    {"backup_input",
     DialogKind::open_file,
     "backend.dialog.backup_input",
     "backend.filter.backup",
     {"zip"},
     ""},
    {"backup_output",
     DialogKind::save_file,
     "backend.dialog.backup_output",
     "backend.filter.backup",
     {"zip"},
     "lorvex_backup.zip"},
    {"editor_open",
     DialogKind::open_file,
     "backend.dialog.editor_open",
     "backend.filter.editor_document",
     {"md", "markdown", "txt", "docx", "pdf", "pptx", "xlsx"},
     ""},
    {"editor_insert_xlsx",
     DialogKind::open_file,
     "backend.dialog.editor_insert_xlsx",
     "backend.filter.editor_spreadsheet",
     {"xlsx"},
     ""},
    {"editor_upload_image",
     DialogKind::open_file,
     "backend.dialog.editor_upload_image",
     "backend.filter.image",
     {"png", "jpg", "jpeg", "gif", "webp", "bmp"},
     ""},
    {"deck_template",
     DialogKind::open_file,
     "backend.dialog.deck_template",
     "backend.filter.pptx",
     {"pptx"},
     ""},
    {"doc_cover_image",
     DialogKind::open_file,
     "backend.dialog.doc_cover_image",
     "backend.filter.image",
     {"jpg", "jpeg", "png", "gif", "webp"},
     ""},
};

const Purpose kPickPaths[] = {
    {"source_files", DialogKind::open_files, "backend.dialog.source_files",
     "backend.filter.supported_document", kSupportedDocuments, ""},
    {"storage_upload", DialogKind::open_files, "backend.dialog.storage_upload", "", {}, ""},
};

DialogRequest request_for(const Purpose& p) {
  DialogRequest r;
  r.kind = p.kind;
  r.title = std::string(i18n::message_text(p.title_key));
  if (!p.filter_key.empty()) {
    FileFilter f;
    f.name = std::string(i18n::message_text(p.filter_key));
    for (auto e : p.extensions) f.extensions.emplace_back(e);
    r.filter = std::move(f);
  }
  r.default_name = std::string(p.default_name);
  return r;
}

Rejection unsupported_purpose() {
  return Rejection::text(std::string(i18n::message_text("error.unsupported_dialog_purpose")));
}

template <std::size_t N>
const Purpose* find_purpose(const Purpose (&table)[N], std::string_view purpose) {
  for (const auto& p : table) {
    if (p.purpose == purpose) return &p;
  }
  return nullptr;
}

std::expected<DialogAnswer, Rejection> run_dialog(CommandContext& ctx, const Purpose& p) {
  auto answer = ctx.shell.show_dialog(request_for(p));
  if (!answer) return std::unexpected(Rejection::text(answer.error()));
  return std::move(*answer);
}

CommandResult pick_path(CommandContext& ctx, const args::pick_path& args) {
  const Purpose* p = find_purpose(kPickPath, args.purpose);
  if (p == nullptr) return std::unexpected(unsupported_purpose());
  auto answer = run_dialog(ctx, *p);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer || (*answer)->empty()) return nlohmann::json(nullptr);
  return nlohmann::json((*answer)->front());
}

CommandResult pick_paths(CommandContext& ctx, const args::pick_paths& args) {
  const Purpose* p = find_purpose(kPickPaths, args.purpose);
  if (p == nullptr) return std::unexpected(unsupported_purpose());
  auto answer = run_dialog(ctx, *p);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer) return nlohmann::json(nullptr);
  return nlohmann::json(**answer);
}

CommandError invalid_path() { return arg_error(kInvalidPath); }

CommandError invalid_url() {
  return command_error("INVALID_URL", "backend.error.invalid_input", "backend.next.check_input",
                       false);
}

CommandResult start_opener(CommandContext& ctx, const std::string& target) {
  if (auto started = ctx.shell.start_detached(kOpener, {target}); !started) {
    return std::unexpected(io_error_record());
  }
  return nlohmann::json(nullptr);
}

CommandResult reveal_path(CommandContext& ctx, const args::reveal_path& args) {
  // Trimmed and not blank (the row's rules).
  std::string text = args.path;
  if (!std::holds_alternative<chat::QrText>(chat::classify_qr_payload(text))) {
    return std::unexpected(invalid_path());
  }
  // Extended-length prefixes of Windows paths, and network shares, are refused the same way on
  // every system.
  if (text.starts_with("\\\\?\\UNC\\")) {
    text = "\\\\" + text.substr(8);
  } else if (text.starts_with("\\\\?\\")) {
    text = text.substr(4);
  }
  if (text.starts_with("\\\\") || text.starts_with("//")) return std::unexpected(invalid_path());
  const fs::path path(text);
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (fs::is_directory(status)) return start_opener(ctx, path.string());
  if (fs::exists(status) || path.has_parent_path()) {
    // A file (existing or still to come) is shown by opening the folder that holds it.
    if (!path.has_parent_path()) return std::unexpected(invalid_path());
    return start_opener(ctx, path.parent_path().string());
  }
  return std::unexpected(invalid_path());
}

CommandResult open_external_url(CommandContext& ctx, const args::open_external_url& args) {
  const chat::QrPayload payload = chat::classify_qr_payload(args.url);
  std::string target;
  if (const auto* web = std::get_if<chat::QrWeb>(&payload)) {
    target = web->url;
  } else if (const auto* tel = std::get_if<chat::QrTel>(&payload)) {
    target = "tel:" + tel->number;
  } else if (const auto* mail = std::get_if<chat::QrMail>(&payload)) {
    target = mail->url;
  } else {
    return std::unexpected(invalid_url());
  }
  return start_opener(ctx, target);
}

CommandResult app_exit(CommandContext& ctx, const args::app_exit&) {
  if (!ctx.shell.request_exit(0)) std::exit(0);
  return nlohmann::json(nullptr);
}

}  // namespace

// A body that ends abnormally answers IO_ERROR.
const CommandHandler pick_path_handler = command_handler<pick_path>();
const CommandHandler pick_paths_handler = command_handler<pick_paths>();
const CommandHandler reveal_path_handler = command_handler<reveal_path>();
const CommandHandler open_external_url_handler = command_handler<open_external_url>();
const CommandHandler app_exit_handler = command_handler<app_exit>();

}  // namespace lorvex::gui
