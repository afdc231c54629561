// Chat failures as the window sees them: a chat error code and the failing operation's retryable
// flag become a `CommandError` (final code, message key, next-step key, final retryable flag), and
// a chat store error becomes the same record. Pure lookups, no state.
//
// A code outside the table reads as an interrupted answer ("CHAT_STREAM_FAILED" with the caller's
// flag); codes are compared exactly (case, spaces and length count).
#pragma once

#include <string_view>

#include "gui/command_error.h"
#include "infra/vault/vault_error.h"

namespace lorvex::gui {

CommandError map_chat_error(std::string_view code, bool retryable);

// The chat store's own not-found codes (session, message) go through `map_chat_error`, not
// retryable; every other storage error through `map_vault_error`.
CommandError map_chat_store_error(const vault::VaultError& error);

}  // namespace lorvex::gui
