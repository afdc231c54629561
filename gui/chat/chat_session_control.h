// What the chat session commands need of the per-vault workers that hold the runtime's slots.
//
// The slots keep their workers as `WorkerService`; a worker that also offers one of these
// interfaces is found by a dynamic cast, so the session commands stay apart from the schedulers
// themselves:
// - `ChatSessionControl`, offered by the chat scheduler: one model operation per session at a
//   time. `reserve_chat_session` marks the session "reserved" in the scheduler's active-session
//   map and is false while the session has a queued or running turn, a reservation, or an agent
//   task with open delivery work; the reservation is dropped by
//   `release_chat_session_reservation`.
// - `SessionBoundWork`, offered by the chat, agent and crawler schedulers: stops the work that
//   belongs to a session about to be deleted (its turns, its unfinished agent tasks, the crawl the
//   crawler is running for it). Errors are the worker's business; the deletion goes on.
//
// - `ChatTurnResumer`, offered by the chat scheduler: queues a resume job for a stored turn
//   checkpoint (a new, unraised cancel flag; the checkpoint rewritten as "queued" and announced),
//   or the submit's error.
//
// `ChatSessionReservation` holds a reservation for a scope: a command that returns between
// reserving and finishing gives the session back on every path.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gui/command_error.h"
#include "gui/deck_prompts.h"
#include "gui/runtime_services.h"

namespace lorvex::gui {

class ChatSessionControl {
 public:
  virtual ~ChatSessionControl() = default;
  virtual bool reserve_chat_session(std::string_view session_id) = 0;
  virtual void release_chat_session_reservation(std::string_view session_id) = 0;
};

class SessionBoundWork {
 public:
  virtual ~SessionBoundWork() = default;
  virtual void stop_session_work(std::string_view session_id) = 0;
};

// The turn of a checkpoint, to run again under the same request id.
struct TurnResumeRequest {
  std::string request_id;
  std::string session_id;
  std::string user_message_id;
  std::optional<std::string> assistant_message_id;
  std::optional<std::string> task_id;
  std::optional<DeckTemplateChoice> choice;  // carried into the job for its deck tool
};

class ChatTurnResumer {
 public:
  virtual ~ChatTurnResumer() = default;
  virtual std::expected<void, CommandError> submit_resume_job(TurnResumeRequest request) = 0;
};

// The chat scheduler of the slot as `ChatSessionControl`, or null (empty slot, or a scheduler
// without reservations).
std::shared_ptr<ChatSessionControl> chat_session_control(RuntimeServices& runtime);

// The chat scheduler of the slot as `ChatTurnResumer`, or null.
std::shared_ptr<ChatTurnResumer> chat_turn_resumer(RuntimeServices& runtime);

class ChatSessionReservation {
 public:
  // Empty when the session is busy.
  static std::unique_ptr<ChatSessionReservation> take(std::shared_ptr<ChatSessionControl> control,
                                                      std::string session_id);
  ~ChatSessionReservation();
  ChatSessionReservation(const ChatSessionReservation&) = delete;
  ChatSessionReservation& operator=(const ChatSessionReservation&) = delete;

 private:
  ChatSessionReservation(std::shared_ptr<ChatSessionControl> control, std::string session_id)
      : control_(std::move(control)), session_id_(std::move(session_id)) {}
  std::shared_ptr<ChatSessionControl> control_;
  std::string session_id_;
};

// Asks each scheduler slot (chat, agent, crawler) whose worker offers `SessionBoundWork` to stop
// the session's work; each slot lock is held only to copy the worker.
void stop_session_bound_work(RuntimeServices& runtime, std::string_view session_id);

}  // namespace lorvex::gui
