// How the account, wiki and jobs commands report a failed remote operation: three lines on
// standard error (the code's word, its sentence, "next_step: " and the sentence of what to do)
// and an exit status by class: 2 input or a missing confirmation, 3 the local stores (credential
// store, vault database), 5 account or network, 6 access, 7 busy (another runner holds the
// task), 8 everything else.
#pragma once

#include <string_view>

#include "core/chat/enumeration_words.h"

namespace lorvex::cli::commands {

int remote_exit_status(chat::RemoteErrorCode code);
// The message key of the next-step line of the code.
std::string_view remote_next_step_key(chat::RemoteErrorCode code);
// Writes the report of the code; returns remote_exit_status(code).
int report_remote_error(chat::RemoteErrorCode code);

}  // namespace lorvex::cli::commands
