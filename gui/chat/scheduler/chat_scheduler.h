// The per-vault chat scheduler: every background chat turn (a new or retried answer, a
// regenerated answer, an agent deliverable, a resumed deliverable) travels as one `ChatJob`
// through the `ChatScheduler` of the open vault, which records the turn in `chat_turn_checkpoint`,
// announces each change of its state with lorvex://chat-state, queues it and runs it on one of
// its two detached worker threads.
//
// The queue, the session maps and the request cancel map are private; callers reach them only
// through the operations below, each of which takes the locks it needs itself.
//
// Invariants:
// - A session has at most one running turn, and at most two turns run at once.
// - Every queued or running job has an entry in the request cancel map: that map is the one
//   place a turn's cancel flag is found by its request id (the chat_cancel command, a session's
//   deletion and the runtime's stop all go through it).
// - A turn that ended by its cancel flag is recorded and announced "cancelled", whether its step
//   returned a cancelled answer or a failure; one that ran to its end "completed".
// - A state change is written to the checkpoint row first and announced afterwards.
// - Workers hold the scheduler and reach the vault only through a weak reference (taken strongly
//   for the length of one write or one turn), so closing the vault while a turn runs never
//   leaves a worker with freed state; the runtime stop sets every cancel flag and the stop flag,
//   and nothing joins the workers: each ends after its current job, or within 500 ms when idle.
// - A session reservation ("reserved" in the active-session map) is held by a
//   `ChatSessionReservation` guard: a command that returns between reserving and submitting
//   releases it.
//
// Lock order. The scheduler's locks are the delivery lock (serialises the delivery passes and a
// task's delivery cancellation), the state lock (queue, session maps, cancel map, running count)
// and the vault-reference lock (held only to copy the weak reference). Beyond them are the vault's
// connection lock (taken by every checkpoint write and agent store call) and the event slot.
// - The delivery lock comes before the state lock and before the connection lock.
// - The state lock is held alone: never while the connection lock is taken, a checkpoint is
//   written, an event is emitted or a turn runs.
// - The vault-reference lock is taken last and released at once.
// - The runtime's chat scheduler slot lock may be held around any public operation (chat_cancel
//   holds it while it cancels, so the runtime's stop cannot interleave); the scheduler never
//   takes a runtime slot lock itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app_state.h"
#include "gui/chat/chat_session_control.h"
#include "gui/chat/deck_template_prompt.h"
#include "gui/command_error.h"
#include "gui/deck_prompts.h"
#include "gui/event_sinks.h"
#include "gui/runtime_services.h"
#include "infra/chat/model/chat_error.h"
#include "infra/vault/vault.h"

namespace lorvex::chat_turn {
class ChatTurnSink;
}

namespace lorvex::gui {

enum class ChatJobKind : std::uint8_t { answer, regenerate, delivery, resume };

struct ChatJob {
  std::string request_id;
  std::string session_id;
  std::optional<std::string> task_id;
  std::optional<std::string> delivery_id;
  std::optional<std::string> user_message_id;
  std::optional<std::string> assistant_message_id;
  ChatJobKind kind = ChatJobKind::answer;
  bool skip_routing = false;                          // answer jobs
  std::optional<DeckTemplateChoice> template_choice;  // resume jobs: the deck template answer
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

// How long deleting a session waits for its running turn to notice its cancel flag.
inline constexpr std::chrono::seconds kSessionStopWait{10};

// The placeholder of a session held by a command before its job is queued.
inline constexpr std::string_view kReservedSession = "reserved";

// What the delivery step of an agent deliverable is given.
struct DeliveryStepInput {
  std::string delivery_id;
  std::string request_id;
  std::optional<DeckTemplateChoice> template_choice;
  CancelFlag cancel;
  // The job's own prompter, for a deck deliverable that asks which look to use; it lives as long
  // as the step runs.
  const DeckTemplatePrompter* deck_prompter = nullptr;
};
// The delivery step (the task agent's); installed by the agent family. Without one, delivery
// jobs fail with CHAT_DELIVERY_TOOL_UNAVAILABLE.
using DeliveryStep = std::function<std::expected<void, chat::ChatError>(
    const ChatServices& bundle, const std::shared_ptr<vault::Vault>& vault,
    const DeliveryStepInput& input, chat_turn::ChatTurnSink& sink)>;
void install_delivery_step(DeliveryStep step);
DeliveryStep current_delivery_step();

class ChatScheduler;
using SharedChatScheduler = std::shared_ptr<ChatScheduler>;

// Besides running jobs, the scheduler offers the chat commands its session reservation, the
// resumption of a stored turn, and the stopping of a session's turns before the session is
// deleted (chat_session_control.h).
class ChatScheduler final : public WorkerService,
                            public ChatSessionControl,
                            public ChatTurnResumer,
                            public SessionBoundWork {
 public:
  ChatScheduler(ServiceHandles handles, std::weak_ptr<vault::Vault> vault);

  // --- The runtime's worker group --------------------------------------------------------

  // Sets the stop flag and every cancel flag of its requests and wakes the workers.
  void request_stop() override;
  // Sets every cancel flag of its requests; the workers go on (a job queued later runs).
  void cancel_requests() override;
  // Waits (bounded) until every turn a worker has taken has recorded its end: its answer, or a
  // stopped turn's partial answer, is stored and its last state written and announced.
  bool wait_started_requests(std::chrono::milliseconds limit) override;
  bool finished() const override { return live_workers_->load() == 0; }

  // --- Queue and cancellation -------------------------------------------------------------

  // Records the turn ("queued"), announces it and queues it; CHECKPOINT_ERROR (and the session
  // and request entries removed again) when the checkpoint cannot be written.
  std::expected<void, CommandError> submit(ChatJob job);
  // A queued job leaves the queue ("cancelled" at once), a running one has its flag set, a
  // parked one is released. An id that names no request is no error.
  void cancel_request(std::string_view request_id);
  // The request ids of the queued delivery jobs of the task.
  std::vector<std::string> queued_delivery_requests(std::string_view task_id) const;

  // --- Agent deliverables (delivery_passes.cpp) -------------------------------------------

  // Queues every pending item of the task whose dependencies have all succeeded, one delivery
  // job each. Never fails.
  void continue_deliveries(std::string_view task_id, std::string_view session_id);
  // Packs and submits the delivery job of one item; its new request id.
  std::expected<std::string, CommandError> submit_delivery(std::string_view session_id,
                                                           std::string_view task_id,
                                                           std::string_view delivery_id);
  // Cancels the task's unfinished items, stops their queued and running turns and announces the
  // task's status. VAULT_NOT_OPEN once the vault closed; DELIVERY_ERROR when the items cannot be
  // changed.
  std::expected<void, CommandError> cancel_task_deliveries(std::string_view task_id);

  // --- The chat commands' interfaces (chat_session_control.h) ------------------------------

  // True when the session is now reserved for the caller; false while a job of it is queued or
  // running, another reservation is held, or an agent task of it has delivery work open.
  bool reserve_chat_session(std::string_view session_id) override;
  // Removes the entry only while it still is the "reserved" placeholder.
  void release_chat_session_reservation(std::string_view session_id) override;
  // A resume job under the checkpoint's request id, submitted; it names the task's delivery item
  // whose request is that checkpoint, if there is one.
  std::expected<void, CommandError> submit_resume_job(TurnResumeRequest request) override;
  // Cancels every queued, running or parked request of the session, then waits (at most
  // `kSessionStopWait`) until none of its turns runs any more, so the caller can delete the
  // session's rows without a turn writing into them afterwards.
  void stop_session_work(std::string_view session_id) override;

  // --- What the jobs reach ----------------------------------------------------------------

  // The open vault, or none once it has been closed.
  std::shared_ptr<vault::Vault> vault() const;
  std::weak_ptr<vault::Vault> weak_vault() const;
  // The handles without the runtime hub, which the scheduler reaches weakly (the hub's slot
  // holds the scheduler).
  const ServiceHandles& handles() const { return handles_; }
  std::shared_ptr<RuntimeServices> runtime() const { return runtime_.lock(); }
  void emit(AppEvent event, nlohmann::json payload) const;

 private:
  friend SharedChatScheduler start_chat_scheduler(const ServiceHandles& handles,
                                                  std::weak_ptr<vault::Vault> vault);
  // The scheduler's own tests reach the private state through it (chat_scheduler_test.cpp).
  friend struct ChatSchedulerTestPeer;

  // The worker (chat_worker.cpp).
  // The body of a worker thread; returns when the stop flag is found set.
  void run_worker();
  // Waits for the oldest job that may run and marks it running; none once stopped.
  std::optional<ChatJob> take_next_job();
  // Removes the finished job's entries (the worker wakes the waiters once it recorded the end).
  void finish_job(const ChatJob& job);

  // Upserts the job's checkpoint row (a job without a user message stores none); false when
  // there is no vault or the statement failed.
  bool write_checkpoint(const ChatJob& job, std::string_view state);
  // lorvex://agent-status for a delivery job, then lorvex://chat-state. Never fails.
  void announce_state(const ChatJob& job, std::string_view state);
  // Both, in that order.
  void record_state(const ChatJob& job, std::string_view state);

  ServiceHandles handles_;
  std::weak_ptr<RuntimeServices> runtime_;
  mutable std::mutex vault_mutex_;
  std::weak_ptr<vault::Vault> vault_;

  // Guarded by `state_mutex_`.
  mutable std::mutex state_mutex_;
  std::condition_variable work_signal_;
  std::deque<ChatJob> queue_;
  std::set<std::string, std::less<>> running_sessions_;
  std::map<std::string, std::string, std::less<>> active_sessions_;  // session -> request
  std::map<std::string, std::string, std::less<>> parked_sessions_;  // session -> request
  std::map<std::string, CancelFlag, std::less<>> cancel_map_;        // request -> flag
  std::uint32_t running_ = 0;
  // Jobs taken by a worker whose end is not recorded yet (`running_` drops before the record).
  std::uint32_t unrecorded_ = 0;

  std::shared_ptr<std::atomic<bool>> stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex delivery_mutex_;
  // Worker threads still alive; shared so a worker can count itself out after letting go of
  // the scheduler.
  std::shared_ptr<std::atomic<int>> live_workers_ = std::make_shared<std::atomic<int>>(0);
};

// Creates the scheduler and starts its two workers, "lorvex-chat-worker-0" and "-1" (detached).
SharedChatScheduler start_chat_scheduler(const ServiceHandles& handles,
                                         std::weak_ptr<vault::Vault> vault);
// Installs `start_chat_scheduler` as the runtime's starter; the programs call it once.
void install_chat_scheduler_starter();

// The scheduler in the runtime's slot; SCHEDULER_NOT_READY when the slot is empty.
std::expected<SharedChatScheduler, CommandError> current_chat_scheduler(RuntimeServices& runtime);

// An answer job with a fresh cancel flag, submitted.
std::expected<void, CommandError> build_chat_job(ChatScheduler& scheduler,
                                                 std::string_view session_id,
                                                 std::string_view request_id,
                                                 std::string_view user_message_id,
                                                 bool skip_routing);
// A regenerate job, submitted.
std::expected<void, CommandError> submit_regenerate_job(ChatScheduler& scheduler,
                                                        std::string_view session_id,
                                                        std::string_view request_id,
                                                        std::string_view user_message_id,
                                                        std::string_view assistant_message_id);

// The agent event sink's start of a finished task's deliveries (its `StartDeliveries`):
// `continue_deliveries` on the runtime's chat scheduler for the task.
void start_task_deliveries(WorkerService& chat_scheduler, const AgentTaskRecord& task);

}  // namespace lorvex::gui
