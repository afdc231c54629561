// Attachment readers, the file writer and the attachment notes; see attachments.h.
#include "infra/chat/store/attachments.h"

#include <limits>

#include "core/helpers/base64.h"
#include "core/text/normalize.h"
#include "infra/blob/blob_store.h"
#include "infra/chat/store/store_errors.h"
#include "infra/common/ids.h"
#include "infra/i18n/catalog.h"

namespace lorvex::chat_store {
namespace {

// Reads stored images, files and PDFs back with their bytes, inserts file attachments and builds
// the notes about a message's images and PDFs. Image and PDF loads have two phases: an inner block
// copies the rows out under the connection lock, and the blobs their digests name are read after
// that block has ended. Files keep their bytes in their own row, so they need only the first
// phase. SQLite errors pass through db_error to become a VaultError, and the notes map that
// further to a ChatError.
struct ImageRow {
  std::string id;
  std::string mime;
  std::vector<std::uint8_t> data;
  std::string content_hash;
};

// Columns (id?, mime, data, content_hash) starting at `first`.
std::expected<ImageRow, VaultError> read_image_row(const sqlite::Statement& st, int first,
                                                   bool with_id) {
  ImageRow row;
  // With an id the columns are id 0, mime 1, data 2, hash 3; without it mime moves to 0, data to 1
  // and hash to 2, and row.id stays empty for the caller to fill.
  int c = first;
  if (with_id) {
    auto id = st.get_text(c++);
    if (!id) return std::unexpected(db_error(std::move(id.error())));
    row.id = std::move(*id);
  }
  auto mime = st.get_text(c++);
  if (!mime) return std::unexpected(db_error(std::move(mime.error())));
  auto data = st.get_blob(c++);
  if (!data) return std::unexpected(db_error(std::move(data.error())));
  auto hash = st.get_text(c++);
  if (!hash) return std::unexpected(db_error(std::move(hash.error())));
  row.mime = std::move(*mime);
  row.data = std::move(*data);
  row.content_hash = std::move(*hash);
  return row;
}

// The row's bytes: inline, or the blob its digest names (read with the mutex released).
std::expected<StoredChatImage, VaultError> resolve_image(Vault& vault, ImageRow row) {
  StoredChatImage image{std::move(row.id), std::move(row.mime), {}};
  // Inline bytes win, and the digest is then not consulted. Only an empty data column leads to the
  // blob store.
  if (!row.data.empty()) {
    image.bytes = std::move(row.data);
    return image;
  }
  auto bytes = blob::read_blob(vault.path(), row.content_hash);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  image.bytes = std::move(*bytes);
  return image;
}

// NULL, a negative number or one above 4294967295 gives none. Callers treat such a PDF as having
// no usable page count: load_message_pdf returns none for it and the notes leave it out.
std::optional<std::uint32_t> page_count(std::optional<std::int64_t> pages) {
  if (!pages || *pages < 0 || *pages > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*pages);
}

// `from` must not be empty, because an empty pattern matches at every position and the loop would
// not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Skipping the inserted text keeps it from being searched again: a title that itself contains
    // "{title}" is inserted once and the loop still ends.
    pos += to.size();
  }
}

}  // namespace

// Works in memory only; nothing is stored until write_file_attachment is called with the record.
FileAttachmentRecord new_file_attachment(std::string file_name, std::string mime,
                                         std::vector<std::uint8_t> data) {
  FileAttachmentRecord r;
  r.id = common::new_uuid_v4();
  r.file_name = std::move(file_name);
  r.mime = std::move(mime);
  // The digest and size must be taken before `data` is moved into the record below, as the
  // vector's content cannot be relied on afterwards.
  r.content_hash = text::blake3_hex(std::span<const std::uint8_t>(data));
  r.size = static_cast<std::int64_t>(data.size());
  r.data = std::move(data);
  return r;
}

// A message without images, or an unknown message id, gives an empty list. One image whose bytes
// cannot be read fails the whole load, so callers never get a shortened list.
std::expected<std::vector<StoredChatImage>, VaultError> load_message_images(
    Vault& vault, std::string_view message_id) {
  std::vector<ImageRow> rows;
  {
    // The statement is declared after the lock, so it is destroyed first, while the connection is
    // still held.
    auto db = vault.lock_db();
    auto st = db->prepare(
        "SELECT id, mime, data, content_hash FROM chat_attachment WHERE message_id = ?1 "
        "ORDER BY ordinal");
    if (!st) return std::unexpected(db_error(std::move(st.error())));
    if (auto b = st->bind_all(message_id); !b) return std::unexpected(db_error(b.error()));
    for (;;) {
      auto step = st->step();
      if (!step) return std::unexpected(db_error(std::move(step.error())));
      if (!*step) break;
      auto row = read_image_row(*st, 0, true);
      if (!row) return std::unexpected(std::move(row.error()));
      rows.push_back(std::move(*row));
    }
  }
  std::vector<StoredChatImage> out;
  out.reserve(rows.size());
  // Resolving in row order keeps the images in the ordinal order of the query.
  for (ImageRow& row : rows) {
    auto image = resolve_image(vault, std::move(row));
    if (!image) return std::unexpected(std::move(image.error()));
    out.push_back(std::move(*image));
  }
  return out;
}

std::expected<StoredChatImage, VaultError> load_chat_image(Vault& vault,
                                                           std::string_view attachment_id) {
  ImageRow row;
  {
    auto db = vault.lock_db();
    // The id is already known, so it is not selected; read_image_row is told so with `false`, and
    // the id is filled in after the block.
    auto st = db->query_row("SELECT mime, data, content_hash FROM chat_attachment WHERE id = ?1",
                            attachment_id);
    if (!st) {
      // Only a missing row becomes "not found"; other SQLite failures keep their own error, so a
      // broken read is not mistaken for an unknown id.
      if (st.error().kind == sqlite::ErrorKind::NoRows) {
        return std::unexpected(VaultError::not_found(std::string(attachment_id)));
      }
      return std::unexpected(db_error(std::move(st.error())));
    }
    auto r = read_image_row(*st, 0, false);
    if (!r) return std::unexpected(std::move(r.error()));
    row = std::move(*r);
  }
  row.id = std::string(attachment_id);
  return resolve_image(vault, std::move(row));
}

// Unlike load_chat_image, a missing row here is an ordinary answer, an empty optional, so a caller
// can probe an ordinal without handling an error.
std::expected<std::optional<StoredChatImage>, VaultError> load_message_image_at(
    Vault& vault, std::string_view message_id, std::int64_t ordinal) {
  ImageRow row;
  {
    auto db = vault.lock_db();
    auto st = db->query_row(
        "SELECT id, mime, data, content_hash FROM chat_attachment WHERE message_id = ?1 AND "
        "ordinal = ?2",
        message_id, ordinal);
    if (!st) {
      if (st.error().kind == sqlite::ErrorKind::NoRows) {
        return std::optional<StoredChatImage>{};
      }
      return std::unexpected(db_error(std::move(st.error())));
    }
    auto r = read_image_row(*st, 0, true);
    if (!r) return std::unexpected(std::move(r.error()));
    row = std::move(*r);
  }
  auto image = resolve_image(vault, std::move(row));
  if (!image) return std::unexpected(std::move(image.error()));
  return std::optional<StoredChatImage>(std::move(*image));
}

// Gives one output per input in the same order. The ids are dropped, so position is the only link
// back to the stored images.
std::vector<chat::ChatImage> to_chat_images(const std::vector<StoredChatImage>& images) {
  std::vector<chat::ChatImage> out;
  out.reserve(images.size());
  for (const StoredChatImage& image : images) {
    out.push_back(chat::ChatImage{image.mime,
                                  helpers::base64_encode(std::span<const std::uint8_t>(image.bytes),
                                                         helpers::Base64Alphabet::Standard, true)});
  }
  return out;
}

std::expected<StoredChatFile, VaultError> load_chat_file_attachment(Vault& vault,
                                                                    std::string_view file_id) {
  // Held for the whole function: the bytes come from the row itself, so there is no blob read to
  // move outside the lock.
  auto db = vault.lock_db();
  auto st = db->query_row(
      "SELECT file_name, mime, data, text_content FROM chat_file_attachment WHERE id = ?1",
      file_id);
  if (!st) {
    if (st.error().kind == sqlite::ErrorKind::NoRows) {
      return std::unexpected(VaultError::not_found(std::string(file_id)));
    }
    return std::unexpected(db_error(std::move(st.error())));
  }
  StoredChatFile file;
  auto name = st->get_text(0);
  if (!name) return std::unexpected(db_error(std::move(name.error())));
  auto mime = st->get_text(1);
  if (!mime) return std::unexpected(db_error(std::move(mime.error())));
  auto data = st->get_blob(2);
  if (!data) return std::unexpected(db_error(std::move(data.error())));
  // Two levels: the outer result fails if the column cannot be read, while a NULL column is a
  // success holding no text.
  auto text = st->get_optional_text(3);
  if (!text) return std::unexpected(db_error(std::move(text.error())));
  file.file_name = std::move(*name);
  file.mime = std::move(*mime);
  file.data = std::move(*data);
  file.text_content = std::move(*text);
  return file;
}

// Opens no transaction of its own. If the outline insert fails, the file row is already in place,
// and only a rollback by the caller removes it. The caller also chooses the ordinal.
std::expected<void, sqlite::Error> write_file_attachment(sqlite::Connection& conn,
                                                         std::string_view message_id,
                                                         std::int64_t ordinal,
                                                         const FileAttachmentRecord& record) {
  auto r = conn.execute(
      "INSERT INTO chat_file_attachment (id, message_id, ordinal, file_name, mime, size, "
      "content_hash, data, text_content, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
      record.id, message_id, ordinal, record.file_name, record.mime, record.size,
      record.content_hash, record.data, record.text_content);
  if (!r) return r;
  // The outline is stored under the message id, not the attachment id, so it belongs to the
  // message as a whole.
  if (record.deck_outline) {
    return conn.execute(
        "INSERT INTO chat_deck_outline (message_id, outline, created_at) VALUES (?1, ?2, "
        "strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
        message_id, *record.deck_outline);
  }
  return {};
}

// Counts each document that has a PDF digest, whatever its page count. With three such rows,
// positions 0 to 2 exist for load_message_pdf, but one with an unusable page count still loads as
// none.
std::expected<std::uint64_t, VaultError> count_message_pdfs(Vault& vault,
                                                            std::string_view message_id) {
  auto db = vault.lock_db();
  auto n = db->query_int64(
      "SELECT COUNT(*) FROM chat_document_attachment WHERE message_id = ?1 AND pdf_hash IS NOT "
      "NULL",
      message_id);
  if (!n) return std::unexpected(db_error(std::move(n.error())));
  // Clamped before the cast, because a negative value would turn into a huge unsigned number.
  return *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
}

// `position` counts from 0 among documents that have a PDF and is not an ordinal. With documents
// at ordinals 0, 1 and 2 and PDFs only on 0 and 2, position 1 loads the one at ordinal 2.
std::expected<std::optional<StoredChatPdf>, VaultError> load_message_pdf(
    Vault& vault, std::string_view message_id, std::int64_t position) {
  std::string title;
  std::optional<std::int64_t> pages;
  std::string hash;
  {
    auto db = vault.lock_db();
    auto st = db->query_row(
        "SELECT title, pdf_pages, pdf_hash FROM chat_document_attachment WHERE message_id = ?1 "
        "AND pdf_hash IS NOT NULL ORDER BY ordinal LIMIT 1 OFFSET ?2",
        message_id, position);
    if (!st) {
      // The position is past the last PDF, or the message has none.
      if (st.error().kind == sqlite::ErrorKind::NoRows) return std::optional<StoredChatPdf>{};
      return std::unexpected(db_error(std::move(st.error())));
    }
    auto t = st->get_text(0);
    if (!t) return std::unexpected(db_error(std::move(t.error())));
    auto p = st->get_optional_int64(1);
    if (!p) return std::unexpected(db_error(std::move(p.error())));
    auto h = st->get_text(2);
    if (!h) return std::unexpected(db_error(std::move(h.error())));
    title = std::move(*t);
    pages = *p;
    hash = std::move(*h);
  }
  auto count = page_count(pages);
  // Checked before the blob is read, so a PDF without a usable page count gives none even when its
  // blob could not be loaded.
  if (!count) return std::optional<StoredChatPdf>{};
  auto bytes = blob::read_blob(vault.path(), hash);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<StoredChatPdf>(StoredChatPdf{std::move(title), *count, std::move(*bytes)});
}

// Returns at most two notes, the image note first. `image_count` goes into the text as given and
// is not compared with the stored rows; with both flags off the list is empty.
std::expected<std::vector<std::string>, ChatError> build_attachment_notes(
    Vault& vault, std::string_view message_id, std::uint32_t image_count, bool include_images,
    bool include_pdfs, std::uint32_t page_max) {
  std::vector<std::string> notes;
  if (include_images) {
    std::string note(i18n::message_text("backend.chat.image_ocr_note"));
    replace_all(note, "{count}", std::to_string(image_count));
    notes.push_back(std::move(note));
  }
  // Leaves before the lock is taken, so a call without PDFs never touches the database.
  if (!include_pdfs) return notes;
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> rows;
  {
    auto db = vault.lock_db();
    // Uses the same filter and order as load_message_pdf, so both walk a message's PDFs in the
    // same sequence.
    auto st = db->prepare(
        "SELECT title, pdf_pages FROM chat_document_attachment WHERE message_id = ?1 AND "
        "pdf_hash IS NOT NULL ORDER BY ordinal");
    if (!st) return std::unexpected(chat_storage_error(db_error(std::move(st.error()))));
    if (auto b = st->bind_all(message_id); !b) {
      return std::unexpected(chat_storage_error(db_error(b.error())));
    }
    for (;;) {
      auto step = st->step();
      if (!step) return std::unexpected(chat_storage_error(db_error(std::move(step.error()))));
      if (!*step) break;
      auto title = st->get_text(0);
      if (!title) return std::unexpected(chat_storage_error(db_error(std::move(title.error()))));
      auto pages = st->get_optional_int64(1);
      if (!pages) return std::unexpected(chat_storage_error(db_error(std::move(pages.error()))));
      rows.emplace_back(std::move(*title), *pages);
    }
  }
  std::string items;
  std::uint64_t number = 0;
  const std::string_view item_text = i18n::message_text("backend.chat.pdf_read_item");
  for (auto& [title, pages] : rows) {
    auto count = page_count(pages);
    // A skipped PDF uses up no number: page counts 12, NULL and 3 give items 1 and 2.
    if (!count) continue;
    std::string item(item_text);
    replace_all(item, "{index}", std::to_string(++number));
    replace_all(item, "{title}", title);
    replace_all(item, "{pages}", std::to_string(*count));
    // The break goes in only between items, so the list neither starts nor ends with one.
    if (!items.empty()) items += '\n';
    items += item;
  }
  // Added whenever `include_pdfs` is set, even if no row gave an item and the list is empty;
  // whether the note belongs is the caller's decision.
  std::string note(i18n::message_text("backend.chat.pdf_read_note"));
  replace_all(note, "{items}", items);
  replace_all(note, "{max}", std::to_string(page_max));
  notes.push_back(std::move(note));
  return notes;
}

// An operation error keeps its own code, so callers can still tell such cases apart. Other kinds
// become the one general storage code, and their message text is not passed on.
ChatError chat_storage_error(const VaultError& error) {
  if (const auto* op = error.operation()) return ChatError{op->code, std::nullopt};
  return ChatError{std::string(kChatStorageFailed), std::nullopt};
}

}  // namespace lorvex::chat_store
