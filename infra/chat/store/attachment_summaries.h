// What a message list shows of a message's attachments: image metadata with a thumbnail data
// URL, document snapshot fields, and file names and sizes. Image and file bytes are never read
// here; only thumbnails are.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "infra/chat/store/message_scope.h"
#include "infra/chat/store/row_reading.h"
#include "infra/vault/vault.h"

namespace lorvex::chat_store {

struct ChatImageSummary {
  std::string id;
  std::string mime;
  std::int64_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string thumbnail_data_url;  // "data:" + mime + ";base64," + the thumbnail in Base64
  bool operator==(const ChatImageSummary&) const = default;
};

struct ChatDocumentSummary {
  std::string id;
  std::string document_id;
  std::string title;
  std::string summary;
  std::optional<std::string> cover_data_url;
  bool truncated = false;
  std::optional<std::uint32_t> pdf_pages;  // a stored value outside 0..4294967295 reads as none
  std::string context;
  bool operator==(const ChatDocumentSummary&) const = default;
};

struct ChatFileSummary {
  std::string id;
  std::string file_name;
  std::string mime;
  std::int64_t size = 0;
  bool operator==(const ChatFileSummary&) const = default;
};

// Each loader runs one statement for every message in scope and groups the rows by message id,
// each list in attachment order (messages by ordinal, then attachments by ordinal).
std::expected<ChildMap<ChatImageSummary>, VaultError> load_message_image_summaries(
    vault::Vault& vault, const MessageScope& scope);
std::expected<ChildMap<ChatDocumentSummary>, VaultError> load_message_document_summaries(
    vault::Vault& vault, const MessageScope& scope);
std::expected<ChildMap<ChatFileSummary>, VaultError> load_message_file_summaries(
    vault::Vault& vault, const MessageScope& scope);

}  // namespace lorvex::chat_store
