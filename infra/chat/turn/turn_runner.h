// The entry points that put a chat turn to work on a chat worker, each a thin entry over the same
// phases (chat_turn.h):
// - `run_turn_and_report` runs a job with a fresh progress record; a failed turn keeps its
//   partial answer as a "failed" message and is reported;
// - `answer_chat_turn` answers a new question: the user message the send command stored (the
//   retry command queues the same answer job for the question it names again);
// - `retry_chat_turn` answers the session's last question again (regenerate runs it once the old
//   answer is gone);
// - `regenerate_chat_turn` removes the last answer, then answers its question again.
// The question's session is read once: the entry checks the request against it and the turn runs
// on it. The turn carries the request's id through (turn_ids.h).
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
  std::string message_id;  // answer and retry: the user message; regenerate: the assistant message
  std::string request_id;  // the turn's (the scheduler job's); empty: the turn makes one
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
  bool skip_routing = false;  // the page's "skipRouting": see ChatTurnJob
};

std::expected<void, ChatError> run_turn_and_report(ChatServiceContext& context,
                                                   const ChatTurnJob& job, ChatTurnSink& sink);

// CHAT_RETRY_INVALID unless the message is the last of its session and a user message (both
// entries: a new question and one asked again are the same turn over the stored message).
std::expected<void, ChatError> answer_chat_turn(ChatServiceContext& context,
                                                const TurnRequest& request, ChatTurnSink& sink);
std::expected<void, ChatError> retry_chat_turn(ChatServiceContext& context,
                                               const TurnRequest& request, ChatTurnSink& sink);

// CHAT_REGENERATE_INVALID for an agent task's result, or unless the session ends with a user
// message followed by this assistant message.
std::expected<void, ChatError> regenerate_chat_turn(ChatServiceContext& context,
                                                    const TurnRequest& request, ChatTurnSink& sink);

}  // namespace lorvex::chat_turn
