// Writes around an assistant message that a turn or an agent delivery fills after it exists: the
// empty "generating" message a turn creates first, its final status, text and citations, and the
// delivery commit that attaches one generated image or file to the message presenting it and
// marks the delivery item succeeded.
//
// Invariants:
// - Each operation is one "BEGIN IMMEDIATE" transaction under the connection mutex; a failure
//   rolls it back, so the chat tables and the delivery item are left as they were.
// - A delivery image's bytes go to the blob store under the vault's blob lock taken shared and
//   held until the row naming them is committed (or the call fails): a sweep, which takes the
//   lock exclusively, never removes a blob between its write and its reference. A blob written
//   before a failure stays unreferenced for the sweep.
// - Image and file ordinals count separately per message, one above the highest present (a gap
//   below the maximum is never reused).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "infra/chat/store/attachments.h"
#include "infra/chat/store/message_values.h"
#include "infra/chat/store/message_writing.h"
#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::chat_store {

inline constexpr std::string_view kContainerMessageNotFound = "CONTAINER_MESSAGE_NOT_FOUND";
inline constexpr std::string_view kMissingAttachment = "MISSING_ATTACHMENT";

// The final states written to an assistant message's `status`.
enum class AssistantMessageStatus : std::uint8_t { complete, cancelled, failed };

// "complete", "cancelled", "failed".
std::string_view assistant_status_text(AssistantMessageStatus status);

// Attaches the image (preferred when both are given) or else the file to the assistant message
// and marks the delivery item succeeded with that attachment (an unknown item id changes no item
// and still succeeds). CONTAINER_MESSAGE_NOT_FOUND for an unknown message, MISSING_ATTACHMENT
// with neither; the integrity error "chat image hash does not match its bytes" for an image whose
// bytes do not hash to its digest.
std::expected<void, VaultError> commit_delivery_attachment(
    Vault& vault, std::string_view delivery_item_id, std::string_view assistant_message_id,
    const std::optional<ImageAttachmentRecord>& image,
    const std::optional<FileAttachmentRecord>& file);

// COALESCE(MAX(ordinal), -1) + 1 over the message's file attachments, on the caller's connection
// inside the caller's transaction.
std::expected<std::int64_t, VaultError> next_file_attachment_ordinal(sqlite::Connection& conn,
                                                                     std::string_view message_id);

// Writes the message's status, content and citations and moves its session's `updated_at`
// forward. An unknown message id succeeds and changes nothing.
std::expected<void, VaultError> finish_assistant_message(Vault& vault, std::string_view message_id,
                                                         AssistantMessageStatus status,
                                                         std::string_view content,
                                                         std::span<const Citation> citations);

// A new empty assistant message in the "generating" state at the session's next ordinal (the
// session's `updated_at` is left alone); its id. CHAT_SESSION_NOT_FOUND ("session not found")
// for an unknown session.
std::expected<std::string, VaultError> create_generating_message(Vault& vault,
                                                                 std::string_view session_id);

}  // namespace lorvex::chat_store
