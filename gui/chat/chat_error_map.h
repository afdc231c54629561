// Chat failures as the window sees them: a chat error code with its retryable flag, or a storage
// error of the chat store, turned into the `CommandError` record of a command's rejection or of
// the chat error event.
//
// Both are pure lookups. The code is compared exactly (case-sensitive, whole text); a code that
// no row names reads as an interrupted answer (`CHAT_STREAM_FAILED`, caller's retryable flag).
#pragma once

#include <string_view>
#include <vector>

#include "gui/command_error.h"
#include "infra/vault/vault_error.h"

namespace lorvex::gui {

CommandError map_chat_error(std::string_view code, bool retryable);

// Every code `map_chat_error` names, in table order (the rows with their own keys, then the codes
// whose keys are backend.error.<code in lower case> and backend.next.<same>).
std::vector<std::string_view> chat_error_codes();

// The chat store's session and message not-found refusals through `map_chat_error` (not
// retryable); every other storage error through `map_vault_error`.
CommandError map_chat_store_error(const vault::VaultError& error);

// SCHEDULER_NOT_READY, with the internal keys; not retryable.
CommandError scheduler_not_ready_error();

}  // namespace lorvex::gui
