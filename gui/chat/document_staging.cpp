// See document_staging.h.
#include "gui/chat/document_staging.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/chat/document_summary.h"
#include "core/helpers/unicode_text.h"
#include "gui/chat/chat_error_map.h"
#include "gui/chat/vision_route.h"
#include "gui/editor_files.h"
#include "gui/vault_access.h"
#include "infra/common/ids.h"
#include "infra/i18n/catalog.h"
#include "infra/library/parse_dispatch.h"
#include "infra/parser/pdf/pdf_fonts.h"
#include "infra/parser/pdf/pdf_pages.h"
#include "infra/parser/pdf_render/pdf_page_document.h"
#include "infra/parser/text_parser.h"
#include "infra/web_search/page_text.h"

namespace lorvex::gui {
namespace {

using parser::pdf_render::PdfPageError;

// Takes a file meant for a chat and stages it in memory as text, as page pictures or as a whole
// PDF. Bytes pass the cheap checks, then the parser; usable text goes to the document store, while
// a PDF without it goes on to pictures, first those stored in the file, then rendered ones. A PDF
// with more pages than allowed is kept whole if the chat accepts images. Documents and pictures
// have separate stores, mutexes and limits. Slow work is done before a lock is taken, and limit
// check and insertion share one lock, so parallel stagings cannot exceed a limit together.
constexpr std::string_view kAllowedExtensions[] = {"md",   "markdown", "txt",  "csv",  "log", "yml",
                                                   "yaml", "xml",      "json", "html", "pdf"};

CommandError unsupported_type_error() {
  return command_error("UNSUPPORTED_ATTACHMENT_TYPE", "gui.chat.attach_unsupported_type",
                       "error.invalid_input_next_step", false);
}
CommandError document_limit_error() {
  return command_error("CHAT_DOCUMENT_LIMIT", "backend.error.chat_document_limit",
                       "error.invalid_input_next_step", false);
}
CommandError parse_failed_error() {
  return command_error("CHAT_DOCUMENT_PARSE_FAILED", "backend.error.parse_failed",
                       "error.invalid_input_next_step", false);
}
CommandError file_too_large_error() {
  return command_error("FILE_TOO_LARGE", "backend.error.import_file_too_large",
                       "backend.next.import_file_too_large", false);
}

CommandError map_pdf_error(PdfPageError::Kind kind) {
  switch (kind) {
    case PdfPageError::Kind::PasswordProtected:
      return map_chat_error("PDF_PASSWORD_PROTECTED", false);
    case PdfPageError::Kind::Invalid:
      return map_chat_error("PDF_UNSUPPORTED_STRUCTURE", false);
    case PdfPageError::Kind::PageOutOfRange:
    case PdfPageError::Kind::PageUnsupported:
      return map_chat_error("PDF_UNSUPPORTED_PAGE", false);
    case PdfPageError::Kind::FontUnavailable:
      return map_chat_error("PDF_FONT_UNAVAILABLE", false);
    case PdfPageError::Kind::RenderFailed:
      // Leaves the switch for the general error below, which also catches a value outside the
      // listed kinds.
      break;
  }
  return map_chat_error("PDF_RENDER_FAILED", false);
}

// A view on the caller's bytes without a copy or decoding; zero bytes are kept because the length
// is passed along.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The text after the last "." (the whole name without one), ASCII letters lower-cased.
std::string staging_extension(std::string_view name) {
  // "Notes.MD" gives "md" and a bare "txt" gives "txt", but "notes." gives an empty text, which
  // the list of allowed extensions does not contain.
  const std::size_t dot = name.rfind('.');
  return helpers::ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

std::string display_title(std::string_view file_name) {
  auto name = path_file_name(file_name);
  return name ? *name : std::string(file_name);
}

std::string new_upload_id() { return "upload:" + common::new_uuid_v4(); }

// The parse of an accepted file. The library's dispatch knows text, Markdown and PDF by their
// extensions; data files (and a bare name such as "txt") are read as plain text, and an HTML
// page as the text of its article.
parser::ParseResult parse_for_chat(std::string_view file_name, std::string_view extension,
                                   std::span<const std::uint8_t> bytes) {
  // HTML is reduced to its article first and then parsed again as plain text. The added suffix
  // makes "page.html" into "page.html.txt", which selects the text reader.
  if (extension == "html") {
    const std::string html =
        web_search::decode_page_body(as_text(bytes), std::nullopt, web_search::PageKind::html);
    const web_search::ExtractedPage page = web_search::extract_html_page(html, "");
    const std::string text = page.text;
    // The span borrows from the local string above, which has to live until the parse returns.
    auto parsed = library::parse_document(
        std::string(file_name) + ".txt",
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (parsed) {
      // A title of nothing but white space counts as missing and is replaced by one made from the
      // file name.
      parsed->title = helpers::trim_white_space(page.title).empty()
                          ? parser::file_stem_title(file_name)
                          : page.title;
    }
    return parsed;
  }
  if (library::document_format_for_path(file_name))
    return library::parse_document(file_name, bytes);
  // "data.csv" is parsed under the name "data.csv.txt"; the title is then set from the real name,
  // so the added suffix plays no part in it.
  auto parsed = library::parse_document(std::string(file_name) + ".txt", bytes);
  if (parsed) parsed->title = parser::file_stem_title(file_name);
  return parsed;
}

// A parsed PDF whose text cannot serve the model: pending OCR, or no usable text.
bool needs_page_images(const parser::ParsedDocument& parsed) {
  const nlohmann::json& structure = *parsed.structure;
  // A parse without a "format" of "pdf" in its structure never takes the picture route, however
  // poor its text is.
  if (!structure.is_object()) return false;
  auto format = structure.find("format");
  if (format == structure.end() || !format->is_string() || *format != "pdf") return false;
  return parsed.pending_ocr ||
         parser::pdf::classify_pdf_text(parsed.markdown) != parser::pdf::PdfTextQuality::Usable;
}

std::expected<StagedDocument, CommandError> pdf_route(const AppState& state,
                                                      std::string_view file_name,
                                                      std::span<const std::uint8_t> bytes) {
  // The configuration is loaded for each file, so a changed picture limit applies to the next one.
  // If it cannot be loaded, the file is refused.
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  return stage_pdf_pages(state, file_name, bytes, config->chat.max_attachment_images);
}

std::expected<StagedDocument, CommandError> stage_parsed_document(
    const AppState& state, std::string_view file_name, std::span<const std::uint8_t> content,
    parser::ParsedDocument parsed) {
  StagedDocument out;
  // A blank title falls back to the file name without its folders.
  out.title =
      helpers::trim_white_space(parsed.title).empty() ? display_title(file_name) : parsed.title;
  out.summary = chat::document_summary_text(parsed.markdown);
  // Counts characters, not bytes, and the threshold for keeping a PDF whole is compared with this
  // number.
  out.char_count = base::utf8_char_count(parsed.markdown);
  out.kind = "text";

  // Whether a long PDF may be kept whole is decided before the staged-document mutex is taken:
  // asking can wait for the vault and the platform's catalogue. Its failures leave it "text".
  std::optional<std::vector<std::uint8_t>> pdf_bytes;
  // The text must be longer than the threshold, not equal to it. The name needs a real ".pdf"
  // ending here, so a file called just "pdf" is parsed as a PDF but stays "text".
  if (out.char_count > kRetainedPdfMinChars && helpers::ascii_lower(file_name).ends_with(".pdf")) {
    auto accepts = chat_accepts_images(state);
    if (accepts && *accepts) {
      // Opened to prove that the page reader can handle the file and to learn its page count; the
      // opened document itself is not kept.
      auto opened = parser::pdf_render::open_pdf_pages(
          std::vector<std::uint8_t>(content.begin(), content.end()));
      if (opened) {
        out.kind = "pdf";
        out.pdf_pages = opened->page_count();
        // The caller's bytes are only borrowed, so the staged entry needs its own copy.
        pdf_bytes.emplace(content.begin(), content.end());
      }
    }
  }

  ChatStaging& staging = *state.chat_staging;
  std::lock_guard lock(staging.documents_mutex);
  // Checked under the same lock as the insertion. A full store refuses the file even though it has
  // already been parsed.
  if (staging.documents.size() >= kMaxStagedDocuments) {
    return std::unexpected(document_limit_error());
  }
  out.document_id = new_upload_id();
  // The entry gets the full Markdown, while the returned record carries just its summary and
  // length. The text is moved out here, so anything computed from it has to come earlier.
  staging.documents.insert_or_assign(
      out.document_id,
      StagedDocumentEntry{out.document_id, out.title, std::move(parsed.markdown),
                          std::string(file_name), std::move(pdf_bytes), out.pdf_pages});
  return out;
}

// One page's picture on its way to the attachment store. The page number starts at 1 and becomes
// part of the picture's name.
struct PageImageBytes {
  std::vector<std::uint8_t> bytes;
  std::string mime;
  std::uint32_t page = 0;
};

// The fast extraction of a scanned PDF's stored page pictures. Nothing: render instead.
struct FastPages {
  std::optional<std::vector<PageImageBytes>> images;
  // The page count of a file over the limit; the caller then tries to keep the PDF whole instead
  // of rendering it.
  std::optional<std::size_t> too_many_pages;
  // Ends the staging with a budget error, without an attempt to render.
  bool over_budget = false;
};
FastPages extract_fast(std::span<const std::uint8_t> bytes, std::uint64_t limit) {
  FastPages out;
  const std::string_view file = as_text(bytes);
  // Gives up quietly so that the caller renders. Object streams hold PDF objects in compressed
  // form, out of reach of a plain byte search, and encrypted files need the real reader. The words
  // are searched in the raw bytes, so a chance match merely costs the shortcut.
  if (limit == 0 || !file.starts_with("%PDF-") || file.find("/ObjStm") != std::string_view::npos ||
      file.find("/Encrypt") != std::string_view::npos) {
    return out;
  }
  auto images = parser::pdf::extract_pdf_page_images(file, static_cast<std::size_t>(limit));
  if (!images) {
    // Of the failures, just too many pages and the size limit are passed on; any other leaves the
    // result empty, which means rendering.
    if (images.error().reason == "too_many_pages") out.too_many_pages = images.error().page_count;
    if (images.error().error &&
        images.error().error->kind == parser::pdf::PageImageError::Kind::SizeLimit) {
      out.over_budget = true;
    }
    return out;
  }
  std::vector<PageImageBytes> pages;
  for (std::size_t i = 0; i < images->size(); ++i) {
    auto& image = (*images)[i];
    // The number follows from the position, so the first picture belongs to page 1.
    pages.push_back(
        {std::move(image.bytes), std::move(image.mime), static_cast<std::uint32_t>(i + 1)});
  }
  out.images = std::move(pages);
  return out;
}

std::expected<StagedDocument, CommandError> stage_page_images(const AppState& state,
                                                              std::string_view file_name,
                                                              std::vector<PageImageBytes> pages,
                                                              std::uint64_t limit) {
  std::vector<StagedImage> prepared;
  prepared.reserve(pages.size());
  for (const PageImageBytes& page : pages) {
    // The third page becomes "page-3.jpg" for a JPEG and "page-3.png" for any other type.
    const std::string name =
        "page-" + std::to_string(page.page) + (page.mime == "image/jpeg" ? ".jpg" : ".png");
    // One page of an unaccepted type refuses the whole document. Nothing has been staged at this
    // point, so there is nothing to undo.
    auto image = chat_images::sniff_image_type(name, page.bytes);
    if (!image) return std::unexpected(chat_image_error(image.error()));
    prepared.push_back(std::move(*image));
  }

  ChatStaging& staging = *state.chat_staging;
  std::lock_guard lock(staging.attachments_mutex);
  // Pictures already staged count too: with a limit of 10 and 8 staged, two more pages fit and
  // three are refused. The pages go in together or not at all.
  if (prepared.size() + staging.attachments.size() > limit) {
    return std::unexpected(map_chat_error("PDF_PAGE_LIMIT", false));
  }
  // The sizes of staged and new pictures are added up, and a total exactly equal to the budget
  // still passes.
  std::uint64_t total = 0;
  for (const auto& [id, image] : staging.attachments) total += image.size;
  for (const StagedImage& image : prepared) total += image.size;
  if (total > kChatAttachmentBudget) {
    return std::unexpected(map_chat_error("PDF_ATTACHMENT_BUDGET", false));
  }
  StagedDocument out;
  out.kind = "scan";
  out.title = display_title(file_name);
  for (StagedImage& image : prepared) {
    // The view has to be taken before the picture is moved into the store below.
    out.pages.push_back(staged_attachment_view(image));
    // Copied first because the same call below also moves the picture, and the order in which
    // arguments are evaluated is not fixed.
    const std::string id = image.id;
    staging.attachments.insert_or_assign(id, std::move(image));
  }
  return out;
}

}  // namespace

nlohmann::json staged_document_json(const StagedDocument& d) {
  // Stays an empty array, not null, for documents without page pictures.
  nlohmann::json pages = nlohmann::json::array();
  for (const StagedAttachment& p : d.pages) pages.push_back(staged_attachment_json(p));
  return nlohmann::json{
      {"documentId", d.document_id},
      {"title", d.title},
      {"summary", d.summary},
      {"charCount", d.char_count},
      {"kind", d.kind},
      {"pages", std::move(pages)},
      {"pdfPages", d.pdf_pages ? nlohmann::json(*d.pdf_pages) : nlohmann::json()}};
}

std::expected<StagedDocument, CommandError> stage_chat_document_bytes(
    const AppState& state, std::string_view file_name, std::span<const std::uint8_t> bytes) {
  // The vault is required but not used here; without one, the file is refused before any work is
  // done on it.
  if (auto vault = require_open_vault(*state.vault_slot); !vault) {
    return std::unexpected(std::move(vault.error()));
  }
  if (bytes.empty()) return std::unexpected(invalid_input_error("error.invalid_input"));
  if (bytes.size() > kChatStagingFileLimit) return std::unexpected(file_too_large_error());
  const std::string extension = staging_extension(file_name);
  if (std::find(std::begin(kAllowedExtensions), std::end(kAllowedExtensions), extension) ==
      std::end(kAllowedExtensions)) {
    return std::unexpected(unsupported_type_error());
  }
  const bool pdf = extension == "pdf";
  // Encrypted files skip the text parser. The fast extraction turns them down as well, so the page
  // reader decides whether they open and supplies the precise error, such as password protection.
  if (pdf && as_text(bytes).find("/Encrypt") != std::string_view::npos) {
    return pdf_route(state, file_name, bytes);
  }
  auto parsed = parse_for_chat(file_name, extension, bytes);
  if (!parsed) {
    // For a PDF a failed text parse is not final, since its pages may still be shown as pictures.
    // Other types have no second way.
    if (pdf) return pdf_route(state, file_name, bytes);
    return std::unexpected(parse_failed_error());
  }
  if (needs_page_images(*parsed)) return pdf_route(state, file_name, bytes);
  return stage_parsed_document(state, file_name, bytes, std::move(*parsed));
}

// An unknown id is ignored. Only the document store is touched: the pictures of a scanned PDF are
// attachments with ids of their own, and their document record has no id.
void unstage_chat_document(const AppState& state, std::string_view document_id) {
  ChatStaging& staging = *state.chat_staging;
  std::lock_guard lock(staging.documents_mutex);
  if (auto it = staging.documents.find(std::string(document_id)); it != staging.documents.end()) {
    staging.documents.erase(it);
  }
}

std::expected<StagedDocument, CommandError> stage_pdf_pages(const AppState& state,
                                                            std::string_view file_name,
                                                            std::span<const std::uint8_t> bytes,
                                                            std::uint64_t limit) {
  // The shortcut is tried first because it reuses pictures stored in the file. Its three outcomes
  // are handled in turn, and none of them means the pages are rendered.
  FastPages fast = extract_fast(bytes, limit);
  if (fast.over_budget) return std::unexpected(map_chat_error("PDF_ATTACHMENT_BUDGET", false));
  if (fast.too_many_pages) return stage_retained_pdf(state, file_name, bytes, *fast.too_many_pages);
  if (fast.images) return stage_page_images(state, file_name, std::move(*fast.images), limit);

  auto document =
      parser::pdf_render::open_pdf_pages(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  if (!document) return std::unexpected(map_pdf_error(document.error().kind));
  const std::uint32_t count = document->page_count();
  // Covers the files the shortcut skipped. With a limit of 20, a PDF of 20 pages is rendered and
  // one of 21 is kept whole.
  if (count > limit) return stage_retained_pdf(state, file_name, bytes, count);
  std::vector<PageImageBytes> pages;
  // Pages are numbered from 1, so the last one is included. A single failing page ends the staging
  // before any picture is stored.
  for (std::uint32_t page = 1; page <= count; ++page) {
    auto rendered = parser::pdf_render::render_pdf_page_png(*document, page);
    if (!rendered) return std::unexpected(map_pdf_error(rendered.error().kind));
    pages.push_back({std::move(rendered->png), "image/png", page});
  }
  return stage_page_images(state, file_name, std::move(pages), limit);
}

std::expected<StagedDocument, CommandError> stage_retained_pdf(const AppState& state,
                                                               std::string_view file_name,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::uint64_t page_count) {
  auto accepts = chat_accepts_images(state);
  // Here the error is returned, unlike in stage_parsed_document, because there is no usable text
  // to fall back on.
  if (!accepts) return std::unexpected(std::move(accepts.error()));
  // The page count is narrowed to 32 bits below, so a larger one is refused first. A chat that
  // takes no images gets the same page-limit error, since it could not use the kept file.
  if (!*accepts || page_count > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(map_chat_error("PDF_PAGE_LIMIT", false));
  }
  StagedDocument out;
  out.kind = "pdf";
  out.title = display_title(file_name);
  out.pdf_pages = static_cast<std::uint32_t>(page_count);
  std::string summary(i18n::message_text("backend.chat.pdf_retained_summary"));
  auto replace_all = [&summary](std::string_view from, const std::string& to) {
    // The search goes on behind the inserted text, so a title that itself contains "{title}" is
    // not expanded again and the loop comes to an end.
    for (std::size_t at = summary.find(from); at != std::string::npos;
         at = summary.find(from, at + to.size())) {
      summary.replace(at, from.size(), to);
    }
  };
  replace_all("{title}", out.title);
  replace_all("{pages}", std::to_string(page_count));
  out.summary = summary;

  ChatStaging& staging = *state.chat_staging;
  std::lock_guard lock(staging.documents_mutex);
  if (staging.documents.size() >= kMaxStagedDocuments) {
    return std::unexpected(document_limit_error());
  }
  out.document_id = new_upload_id();
  // The summary also takes the place that the Markdown has in a text document, since no text was
  // read from this PDF; the bytes are copied because the caller's are only borrowed.
  staging.documents.insert_or_assign(
      out.document_id,
      StagedDocumentEntry{out.document_id, out.title, out.summary, std::string(file_name),
                          std::vector<std::uint8_t>(bytes.begin(), bytes.end()), out.pdf_pages});
  return out;
}

}  // namespace lorvex::gui
