// Appending messages to a session (`chat_message`), with their citations, image attachments,
// document snapshots and generated files in one transaction; the later write of an answer's
// usage; and the small ordinal queries other writers run inside their own transactions.
//
// Data safety of `append_chat_message`:
// - Every attachment record is checked before anything is written: the image bytes must hash
//   (BLAKE3) to the record's digest and match its size, MIME type, dimensions; files likewise;
//   a document's retained PDF needs a page count. A refused record writes no blob and no row.
// - Image and PDF bytes are copied into the blob store before the transaction, under the vault's
//   blob lock taken shared and held until the rows naming them are committed (or the call
//   fails), so a sweep can never remove a blob between its write and its reference. Blobs
//   written before a later failure stay as unreferenced blobs for the sweep.
// - The rows (message, images, documents, files, deck outline, title, updated_at) commit together
//   or not at all.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/chat/store/attachments.h"
#include "infra/chat/store/message_values.h"
#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::chat_store {

// An image to store with a message. Its bytes go to the blob store; `data` stays empty in the
// row.
struct ImageAttachmentRecord {
  std::string id;            // becomes the row id
  std::string mime;          // "image/jpeg" or "image/png"
  std::string content_hash;  // BLAKE3 of `data`, 64 lower-case hex digits
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> thumb;
  std::int64_t size = 0;  // byte length of `data`
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A knowledge-base document as attached to a user message, frozen at sending time.
struct DocumentAttachmentRecord {
  std::string document_id;
  std::string title;
  std::string summary;
  std::string context;  // the text put into the model's context
  std::optional<std::string> cover_data_url;
  std::optional<std::vector<std::uint8_t>> pdf;  // a retained PDF the model may read page by page
  std::uint32_t pdf_pages = 0;                   // its page count; used only with `pdf`
  bool truncated = false;                        // `context` was cut short
};

// Messages written here carry one of the four final statuses; `generating` is not appended.
inline constexpr std::string_view kNoHitAnswer = "知识库中未找到相关内容。";

// Stores the message and its attachments; returns the new message id. CHAT_SESSION_NOT_FOUND
// for an unknown session (nothing written); the integrity error "chat image hash does not match
// its bytes" for an image whose bytes do not hash to its digest.
std::expected<std::string, VaultError> append_chat_message(
    Vault& vault, std::string_view session_id, ChatRole role, ChatMessageStatus status,
    std::string_view content, std::span<const Citation> citations,
    std::span<const ImageAttachmentRecord> images,
    std::span<const DocumentAttachmentRecord> documents,
    std::span<const FileAttachmentRecord> files, const std::optional<std::string>& skill_id);

// Replaces the message's usage; CHAT_MESSAGE_NOT_FOUND when no row has the id.
std::expected<void, VaultError> update_message_usage(Vault& vault, std::string_view message_id,
                                                     const UsageStats& usage,
                                                     std::span<const std::string> chunk_ids);

// COALESCE(MAX(ordinal), -1) + 1 over the session's messages, on the caller's connection inside
// the caller's transaction.
std::expected<std::int64_t, VaultError> next_message_ordinal(sqlite::Connection& conn,
                                                             std::string_view session_id);
// The message's ordinal on the caller's connection; the database no-rows error for an unknown id.
std::expected<std::int64_t, VaultError> message_ordinal(sqlite::Connection& conn,
                                                        std::string_view message_id);
// The session's title on the caller's connection.
std::expected<std::string, VaultError> read_session_title(sqlite::Connection& conn,
                                                          std::string_view session_id);

// Puts the image's bytes into the blob store and checks the blob id equals its digest. The
// caller holds the vault's blob lock shared until the row naming the blob is committed.
std::expected<void, VaultError> store_chat_image_bytes(Vault& vault,
                                                       const ImageAttachmentRecord& image);
// The image's row with an empty `data` (the bytes are in the blob store), on the caller's
// connection inside its transaction.
std::expected<void, VaultError> insert_chat_image_row(sqlite::Connection& conn,
                                                      std::string_view message_id,
                                                      std::int64_t ordinal,
                                                      const ImageAttachmentRecord& image);

// The checks append_chat_message runs on its records before it writes anything: the integrity
// error naming what is wrong, or nothing.
std::expected<void, VaultError> check_image_record(const ImageAttachmentRecord& image);
std::expected<void, VaultError> check_document_record(const DocumentAttachmentRecord& document);
std::expected<void, VaultError> check_file_record(const FileAttachmentRecord& file);

}  // namespace lorvex::chat_store
