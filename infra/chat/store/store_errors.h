// The errors of the chat store, as VaultError values.
//
// Refusals are invalid-operation errors with an upper-case code callers branch on and an English
// message; stored data that cannot be read back is an integrity error whose message starts with a
// fixed prefix naming the payload; every SQLite failure is the database kind, unchanged.
#pragma once

#include <string>
#include <string_view>

#include "infra/sqlite/error.h"
#include "infra/vault/vault_error.h"

namespace lorvex::chat_store {

using vault::VaultError;

inline constexpr std::string_view kChatSessionNotFound = "CHAT_SESSION_NOT_FOUND";
inline constexpr std::string_view kChatMessageNotFound = "CHAT_MESSAGE_NOT_FOUND";
inline constexpr std::string_view kEditDraftNotFound = "EDIT_DRAFT_NOT_FOUND";
inline constexpr std::string_view kCreateDraftTooLarge = "CREATE_DRAFT_TOO_LARGE";
inline constexpr std::string_view kDeckTemplateNotFound = "DECK_TEMPLATE_NOT_FOUND";

inline constexpr std::string_view kChatPayloadMalformed = "chat payload is malformed: ";
inline constexpr std::string_view kSolutionPayloadMalformed = "solution payload is malformed: ";
inline constexpr std::string_view kEditDraftPayloadMalformed = "edit draft payload is malformed: ";

// "chat session '<id>' not found", code CHAT_SESSION_NOT_FOUND.
VaultError session_not_found_error(std::string_view session_id);
// "chat message '<id>' not found", code CHAT_MESSAGE_NOT_FOUND.
VaultError message_not_found_error(std::string_view message_id);
// "the edit draft does not exist", code EDIT_DRAFT_NOT_FOUND.
VaultError edit_draft_not_found();

// The integrity error "chat payload is malformed: " + detail.
VaultError chat_payload_malformed(std::string_view detail);
VaultError solution_payload_malformed(std::string_view detail);
VaultError edit_draft_payload_malformed(std::string_view detail);

inline VaultError db_error(sqlite::Error e) { return VaultError::database(std::move(e)); }

}  // namespace lorvex::chat_store
