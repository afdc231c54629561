// Attachment summary loaders; see attachment_summaries.h.
#include "infra/chat/store/attachment_summaries.h"

#include <limits>

#include "core/helpers/base64.h"

namespace lorvex::chat_store {
namespace {

// Loads attachment summaries for the messages in a scope, with one joined query per attachment
// kind, and returns them as lists keyed by message id. Each loader passes the SQL, a row reader
// and the scope's parameter to read_all_rows; the readers keep the message id beside each value so
// the rows can be grouped afterwards. Images take one more step, which turns the raw thumbnail
// into a data URL. Readers address columns by position, so a SELECT list and its reader must
// change together.
template <class T>
struct Keyed {
  std::string message_id;
  T value;
};

// Keyed is not enough for images: the summary has no place for raw thumbnail bytes, so they travel
// beside it until the URL is built.
struct ImageSummaryRow {
  std::string message_id;
  ChatImageSummary summary;
  std::vector<std::uint8_t> thumb;
};

// Expects id, message_id, mime, size, width, height, thumb in that order. The first column that
// cannot be read ends the row with its error.
std::expected<ImageSummaryRow, VaultError> read_image(const sqlite::Statement& st) {
  ImageSummaryRow r;
  auto id = text_at(st, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto message = text_at(st, 1);
  if (!message) return std::unexpected(std::move(message.error()));
  auto mime = text_at(st, 2);
  if (!mime) return std::unexpected(std::move(mime.error()));
  auto size = int_at(st, 3);
  if (!size) return std::unexpected(std::move(size.error()));
  auto width = u32_at(st, 4);
  if (!width) return std::unexpected(std::move(width.error()));
  auto height = u32_at(st, 5);
  if (!height) return std::unexpected(std::move(height.error()));
  auto thumb = blob_at(st, 6);
  if (!thumb) return std::unexpected(std::move(thumb.error()));
  r.message_id = std::move(*message);
  r.summary.id = std::move(*id);
  r.summary.mime = std::move(*mime);
  r.summary.size = *size;
  r.summary.width = *width;
  r.summary.height = *height;
  r.thumb = std::move(*thumb);
  return r;
}

std::expected<Keyed<ChatDocumentSummary>, VaultError> read_document(const sqlite::Statement& st) {
  Keyed<ChatDocumentSummary> r;
  ChatDocumentSummary& d = r.value;
  // Targets in column order 0 to 4; the message id sits second, as in the SELECT, though it is not
  // part of the summary.
  std::string* texts[] = {&d.id, &r.message_id, &d.document_id, &d.title, &d.summary};
  for (int i = 0; i < 5; ++i) {
    auto t = text_at(st, i);
    if (!t) return std::unexpected(std::move(t.error()));
    *texts[i] = std::move(*t);
  }
  auto cover = optional_text_at(st, 5);
  if (!cover) return std::unexpected(std::move(cover.error()));
  auto truncated = int_at(st, 6);
  if (!truncated) return std::unexpected(std::move(truncated.error()));
  auto pages = optional_int_at(st, 7);
  if (!pages) return std::unexpected(std::move(pages.error()));
  auto context = text_at(st, 8);
  if (!context) return std::unexpected(std::move(context.error()));
  d.cover_data_url = std::move(*cover);
  d.truncated = *truncated != 0;
  // The first test is for NULL, the others for range. A stored 4294967296 would wrap to 0 in the
  // cast, so it is left unset instead.
  if (*pages && **pages >= 0 && **pages <= std::numeric_limits<std::uint32_t>::max()) {
    d.pdf_pages = static_cast<std::uint32_t>(**pages);
  }
  d.context = std::move(*context);
  return r;
}

std::expected<Keyed<ChatFileSummary>, VaultError> read_file(const sqlite::Statement& st) {
  Keyed<ChatFileSummary> r;
  std::string* texts[] = {&r.value.id, &r.message_id, &r.value.file_name, &r.value.mime};
  for (int i = 0; i < 4; ++i) {
    auto t = text_at(st, i);
    if (!t) return std::unexpected(std::move(t.error()));
    *texts[i] = std::move(*t);
  }
  auto size = int_at(st, 4);
  if (!size) return std::unexpected(std::move(size.error()));
  r.value.size = *size;
  return r;
}

// Rows are appended in the order they arrive, which keeps the query's ordering inside each list. A
// message without attachments gets no entry in the map.
template <class T>
ChildMap<T> group(std::vector<Keyed<T>> rows) {
  ChildMap<T> out;
  for (auto& r : rows) out[r.message_id].push_back(std::move(r.value));
  return out;
}

// The scope's condition is appended directly, so `head` must end in "WHERE " and use the aliases
// `a` for the attachment and `m` for the message, which the ORDER BY relies on.
std::string attachment_sql(std::string_view head, const MessageScope& scope) {
  return std::string(head) + scope.attachment_condition() + " ORDER BY m.ordinal, a.ordinal";
}

}  // namespace

std::expected<ChildMap<ChatImageSummary>, VaultError> load_message_image_summaries(
    vault::Vault& vault, const MessageScope& scope) {
  auto rows = read_all_rows<ImageSummaryRow>(
      vault,
      attachment_sql("SELECT a.id, a.message_id, a.mime, a.size, a.width, a.height, a.thumb FROM "
                     "chat_attachment a JOIN chat_message m ON m.id = a.message_id WHERE ",
                     scope),
      read_image, scope.parameter());
  if (!rows) return std::unexpected(std::move(rows.error()));
  ChildMap<ChatImageSummary> out;
  for (ImageSummaryRow& r : *rows) {
    // Built before the summary is moved into the map, since it reads the mime from it. For
    // "image/png" the text starts "data:image/png;base64,".
    r.summary.thumbnail_data_url = "data:" + r.summary.mime + ";base64," +
                                   helpers::base64_encode(std::span<const std::uint8_t>(r.thumb),
                                                          helpers::Base64Alphabet::Standard, true);
    out[r.message_id].push_back(std::move(r.summary));
  }
  return out;
}

// The cover is stored as a finished data URL, so unlike image thumbnails it needs no encoding
// here.
std::expected<ChildMap<ChatDocumentSummary>, VaultError> load_message_document_summaries(
    vault::Vault& vault, const MessageScope& scope) {
  auto rows = read_all_rows<Keyed<ChatDocumentSummary>>(
      vault,
      attachment_sql("SELECT a.id, a.message_id, a.document_id, a.title, a.summary, "
                     "a.cover_data_url, a.truncated, a.pdf_pages, a.context FROM "
                     "chat_document_attachment a JOIN chat_message m ON m.id = a.message_id "
                     "WHERE ",
                     scope),
      read_document, scope.parameter());
  if (!rows) return std::unexpected(std::move(rows.error()));
  return group(std::move(*rows));
}

std::expected<ChildMap<ChatFileSummary>, VaultError> load_message_file_summaries(
    vault::Vault& vault, const MessageScope& scope) {
  auto rows = read_all_rows<Keyed<ChatFileSummary>>(
      vault,
      attachment_sql("SELECT a.id, a.message_id, a.file_name, a.mime, a.size FROM "
                     "chat_file_attachment a JOIN chat_message m ON m.id = a.message_id WHERE ",
                     scope),
      read_file, scope.parameter());
  if (!rows) return std::unexpected(std::move(rows.error()));
  return group(std::move(*rows));
}

}  // namespace lorvex::chat_store
