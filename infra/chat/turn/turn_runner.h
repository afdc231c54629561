// The three entry points that put a chat turn to work on a chat worker: running a job with a
// fresh progress record (a failed turn keeps its partial answer as a "failed" message and is
// reported), retrying the last user message of a session, and regenerating the last answer.
//
// Regenerate removes the old answer and its summary coverage before the new turn runs: the
// validity check and the deletion share one transaction, so a concurrent writer can never slip a
// message between them; attachment blobs are released only after the rows are gone.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "infra/chat/turn/chat_turn.h"

namespace lorvex::chat_turn {

struct TurnRequest {
  std::string session_id;
  std::string message_id;  // retry: the user message; regenerate: the assistant message
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
  bool no_handoff = false;
};

std::expected<void, ChatError> run_turn_and_report(ChatServiceContext& context,
                                                   const ChatTurnJob& job, ChatTurnSink& sink);

// CHAT_RETRY_INVALID unless the message is the last of its session and a user message.
std::expected<void, ChatError> retry_chat_turn(ChatServiceContext& context,
                                               const TurnRequest& request, ChatTurnSink& sink);

// CHAT_REGENERATE_INVALID for an agent task's result, or unless the session ends with a user
// message followed by this assistant message.
std::expected<void, ChatError> regenerate_chat_turn(ChatServiceContext& context,
                                                    const TurnRequest& request, ChatTurnSink& sink);

}  // namespace lorvex::chat_turn
