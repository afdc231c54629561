// Chat attachments: images (`chat_attachment`), knowledge-base document snapshots
// (`chat_document_attachment`) and files tools produced for an answer (`chat_file_attachment`),
// with the readers that give them back with their bytes, the file writer, and the notes that
// tell a model about attachments it cannot see.
//
// Where the bytes live: an image row with an empty `data` keeps its bytes in the vault's blob
// store under `content_hash` (its BLAKE3 digest); a row with bytes in `data` is an older inline
// row that every reader still accepts. A retained PDF of a document snapshot is the blob named by
// `pdf_hash`. File bytes always stay in their row. Blob reads check the bytes against the id, and
// happen after the connection mutex is released. Rows go with their message by cascade; the
// blobs they kept alive are released by the deletion paths of chat_deletion.h.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/messages.h"
#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::chat_store {

using vault::Vault;
using vault::VaultError;

// A file a tool produced, to be stored with an assistant message.
struct FileAttachmentRecord {
  std::string id;  // a new UUID
  std::string file_name;
  std::string mime;
  std::string content_hash;  // BLAKE3 of `data`, 64 lower-case hex digits
  std::vector<std::uint8_t> data;
  std::optional<std::string> text_content;  // the text the file was made from (a report's Markdown)
  std::optional<std::string> deck_outline;  // the deck JSON a generated presentation was built from
  std::int64_t size = 0;                    // byte length of `data`
};

// A fresh record for the bytes: a new UUID, the BLAKE3 of the bytes, their length; no text and
// no outline.
FileAttachmentRecord new_file_attachment(std::string file_name, std::string mime,
                                         std::vector<std::uint8_t> data);

struct StoredChatImage {
  std::string id;
  std::string mime;
  std::vector<std::uint8_t> bytes;
};

struct StoredChatPdf {
  std::string title;
  std::uint32_t pages = 0;
  std::vector<std::uint8_t> bytes;
};

struct StoredChatFile {
  std::string file_name;
  std::string mime;
  std::vector<std::uint8_t> data;
  std::optional<std::string> text_content;
};

// The failure a chat turn reports for a storage failure: only a code.
struct ChatError {
  std::string code;
  std::optional<std::string> detail;
};

inline constexpr std::string_view kChatStorageFailed = "CHAT_STORAGE_FAILED";

// The message's images in attachment order, bytes resolved. One missing or corrupted blob fails
// the whole list.
std::expected<std::vector<StoredChatImage>, VaultError> load_message_images(
    Vault& vault, std::string_view message_id);
// One image by attachment id; an unknown id is the not-found error carrying the id.
std::expected<StoredChatImage, VaultError> load_chat_image(Vault& vault,
                                                           std::string_view attachment_id);
// The image at a zero-based position of the message, or none.
std::expected<std::optional<StoredChatImage>, VaultError> load_message_image_at(
    Vault& vault, std::string_view message_id, std::int64_t ordinal);
// Standard Base64 (padded) of each image, in order.
std::vector<chat::ChatImage> to_chat_images(const std::vector<StoredChatImage>& images);

// One generated file by attachment id; an unknown id is the not-found error carrying the id.
std::expected<StoredChatFile, VaultError> load_chat_file_attachment(Vault& vault,
                                                                    std::string_view file_id);

// Inserts the file row and, when the record carries an outline, the message's deck outline row.
// Runs on a connection whose mutex and transaction the caller holds; the first failing
// statement's error is returned and the caller rolls back.
std::expected<void, sqlite::Error> write_file_attachment(sqlite::Connection& conn,
                                                         std::string_view message_id,
                                                         std::int64_t ordinal,
                                                         const FileAttachmentRecord& record);

// Document snapshots of the message that keep a PDF.
std::expected<std::uint64_t, VaultError> count_message_pdfs(Vault& vault,
                                                            std::string_view message_id);
// The PDF at a zero-based position among the message's PDFs, or none (also for a row without a
// usable page count).
std::expected<std::optional<StoredChatPdf>, VaultError> load_message_pdf(
    Vault& vault, std::string_view message_id, std::int64_t position);

// The image note (when `include_images`) and then the PDF note (when `include_pdfs`), in the
// current interface language. A storage failure is CHAT_STORAGE_FAILED.
std::expected<std::vector<std::string>, ChatError> build_attachment_notes(
    Vault& vault, std::string_view message_id, std::uint32_t image_count, bool include_images,
    bool include_pdfs, std::uint32_t page_max);

// An invalid-operation error keeps its own code; every other error is CHAT_STORAGE_FAILED.
ChatError chat_storage_error(const VaultError& error);

}  // namespace lorvex::chat_store
