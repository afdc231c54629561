// Deleting a chat session or one message, with the blobs of their attachments.
//
// The rows go by ON DELETE CASCADE; the image and PDF blobs the deleted attachments kept alive do
// not. So the deletion collects those blob ids in the same transaction as the DELETE, commits,
// and only then, with the connection mutex released, releases them: under the vault's blob lock
// taken exclusively, each candidate is removed only when no row references it any more (another
// message may hold the same image). A failed deletion releases nothing; a blob that could not be
// checked is kept for the next sweep.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::chat_store {

// True when a session had the id.
std::expected<bool, vault::VaultError> delete_chat_session(vault::Vault& vault,
                                                           std::string_view session_id);

// The deleted message's ordinal (for dropping the summaries that covered it), or none when no
// message had the id.
std::expected<std::optional<std::int64_t>, vault::VaultError> delete_chat_message(
    vault::Vault& vault, std::string_view message_id);

}  // namespace lorvex::chat_store
