// The chat scheduler's queue and cancellation, the session reservation, the turn checkpoints and
// state events; see chat_scheduler.h. The worker loop is in chat_worker.cpp, the agent delivery
// passes in delivery_passes.cpp.
#include "gui/chat/scheduler/chat_scheduler.h"

#include <pthread.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "gui/chat/chat_error_map.h"
#include "gui/chat/scheduler/agent_status_event.h"
#include "gui/events.h"
#include "gui/vault_runtime.h"
#include "infra/agent/agent_store.h"
#include "infra/chat/store/turn_checkpoints.h"
#include "infra/common/json_text.h"

namespace lorvex::gui {
namespace {

// Guards the installed step, which may be replaced on one thread while a worker fetches it on
// another.
std::mutex& delivery_step_mutex() {
  static std::mutex m;
  return m;
}
// The returned reference is unprotected, so callers hold the mutex above while they use it.
DeliveryStep& installed_delivery_step() {
  static DeliveryStep step;
  return step;
}

}  // namespace

void install_delivery_step(DeliveryStep step) {
  std::lock_guard lock(delivery_step_mutex());
  installed_delivery_step() = std::move(step);
}

// Returns a copy, so the lock is not held while a step runs and a later install does not disturb a
// step already fetched.
DeliveryStep current_delivery_step() {
  std::lock_guard lock(delivery_step_mutex());
  return installed_delivery_step();
}

ChatScheduler::ChatScheduler(ServiceHandles handles, std::weak_ptr<vault::Vault> vault)
    : handles_(std::move(handles)), runtime_(handles_.runtime), vault_(std::move(vault)) {
  // The runtime handle was already used to set runtime_, which depends on handles_ being
  // initialised first. After this reset the scheduler reaches the runtime through runtime_ only.
  handles_.runtime.reset();
}

// Sets the stop flag and each known request's cancel flag, then wakes the waiters. The flags
// change under the state lock, so a thread cannot test its condition and fall asleep between the
// change and the signal. It does not wait for the workers to end.
void ChatScheduler::request_stop() {
  {
    std::lock_guard lock(state_mutex_);
    stop_flag_->store(true);
    for (auto& [id, flag] : cancel_map_) flag->store(true);
  }
  work_signal_.notify_all();
}

// Flags the requests but leaves the stop flag alone, so the workers go on. Queued jobs stay in the
// queue with their flag set.
void ChatScheduler::cancel_requests() {
  {
    std::lock_guard lock(state_mutex_);
    for (auto& [id, flag] : cancel_map_) flag->store(true);
  }
  work_signal_.notify_all();
}

bool ChatScheduler::wait_started_requests(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_mutex_);
  // Returns at once when the count is already zero. At the time limit the result is the
  // condition's last value, so false means some requests are still unrecorded.
  return work_signal_.wait_for(lock, limit, [&] { return unrecorded_ == 0; });
}

// Null once the vault's owners have let it go, so callers must check. A non-null result keeps the
// vault alive for as long as the caller holds it.
std::shared_ptr<vault::Vault> ChatScheduler::vault() const {
  std::lock_guard lock(vault_mutex_);
  return vault_.lock();
}

std::weak_ptr<vault::Vault> ChatScheduler::weak_vault() const {
  std::lock_guard lock(vault_mutex_);
  return vault_;
}

void ChatScheduler::emit(AppEvent event, nlohmann::json payload) const {
  // Without an event sink the payload is dropped silently.
  if (handles_.events) emit_app_event(*handles_.events, event, std::move(payload));
}

// Starts two detached workers. Each thread holds a reference to the scheduler, so it outlives the
// caller's pointer until its workers have returned.
SharedChatScheduler start_chat_scheduler(const ServiceHandles& handles,
                                         std::weak_ptr<vault::Vault> vault) {
  auto scheduler = std::make_shared<ChatScheduler>(handles, std::move(vault));
  for (int i = 0; i < 2; ++i) {
    // The counter is held separately from the scheduler because the thread lowers it after giving
    // up its scheduler reference, which may have been the last one.
    auto live = scheduler->live_workers_;
    // Counted before the thread exists, so there is no moment when a starting worker is missing
    // from the count. A failed start takes it back below.
    live->fetch_add(1);
    try {
      std::thread worker([scheduler, live, i]() mutable {
        const std::string name = "lorvex-chat-worker-" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.c_str());
        scheduler->run_worker();
        // Released before the counter drops, so a worker no longer counted no longer holds the
        // scheduler either.
        scheduler.reset();
        live->fetch_sub(1);
      });
      worker.detach();
    } catch (const std::system_error&) {
      // A worker that cannot start leaves the other one (or none) to run the queue.
      live->fetch_sub(1);
    }
  }
  return scheduler;
}

void install_chat_scheduler_starter() {
  runtime_starters().start_chat_scheduler =
      [](const ServiceHandles& handles,
         const std::weak_ptr<vault::Vault>& vault) -> std::shared_ptr<WorkerService> {
    return start_chat_scheduler(handles, vault);
  };
}

std::expected<SharedChatScheduler, CommandError> current_chat_scheduler(RuntimeServices& runtime) {
  std::lock_guard lock(runtime.chat_scheduler_mutex);
  // A missing service and one of another type both give null and so the same not-ready error. The
  // returned reference stays valid after the lock is released.
  auto scheduler = std::dynamic_pointer_cast<ChatScheduler>(runtime.chat_scheduler);
  if (!scheduler) return std::unexpected(scheduler_not_ready_error());
  return scheduler;
}

// --- Queue and cancellation -----------------------------------------------------------------

std::expected<void, CommandError> ChatScheduler::submit(ChatJob job) {
  {
    std::lock_guard lock(state_mutex_);
    // Registered before the checkpoint is written, so a cancel arriving meanwhile finds the flag
    // and the session counts as busy. The session entry replaces a reservation marker with the
    // real request id.
    cancel_map_[job.request_id] = job.cancel;
    active_sessions_[job.session_id] = job.request_id;
  }
  // Written without the state lock, since it goes to the vault. A job that cannot be recorded is
  // not queued and announces nothing.
  if (!write_checkpoint(job, "queued")) {
    {
      std::lock_guard lock(state_mutex_);
      // Undoes both registrations. This also frees the session if the caller had reserved it, so
      // the caller can try again.
      cancel_map_.erase(job.request_id);
      active_sessions_.erase(job.session_id);
    }
    return std::unexpected(command_error("CHECKPOINT_ERROR", "backend.error.internal",
                                         "error.general_next_step", true));
  }
  // Announced before the job enters the queue; otherwise a worker could pick it up and announce
  // "running" ahead of "queued".
  announce_state(job, "queued");
  {
    std::lock_guard lock(state_mutex_);
    queue_.push_back(std::move(job));
  }
  work_signal_.notify_all();
  return {};
}

// The request id is chosen by the caller. Success means that the job is recorded and queued, not
// that its turn has run.
std::expected<void, CommandError> build_chat_job(ChatScheduler& scheduler,
                                                 std::string_view session_id,
                                                 std::string_view request_id,
                                                 std::string_view user_message_id,
                                                 bool skip_routing) {
  ChatJob job;
  job.request_id = request_id;
  job.session_id = session_id;
  job.user_message_id = std::string(user_message_id);
  job.kind = ChatJobKind::answer;
  job.skip_routing = skip_routing;
  return scheduler.submit(std::move(job));
}

std::expected<void, CommandError> submit_regenerate_job(ChatScheduler& scheduler,
                                                        std::string_view session_id,
                                                        std::string_view request_id,
                                                        std::string_view user_message_id,
                                                        std::string_view assistant_message_id) {
  ChatJob job;
  job.request_id = request_id;
  job.session_id = session_id;
  job.user_message_id = std::string(user_message_id);
  job.assistant_message_id = std::string(assistant_message_id);
  job.kind = ChatJobKind::regenerate;
  return scheduler.submit(std::move(job));
}

// Covers three situations. A running turn only gets its flag set and ends by itself. A queued job
// is taken out and recorded as cancelled here, since no worker will see it. A parked session is
// freed and announced. An unknown id changes nothing.
void ChatScheduler::cancel_request(std::string_view request_id) {
  std::optional<ChatJob> removed;
  std::optional<std::string> parked_session;
  {
    std::lock_guard lock(state_mutex_);
    if (auto it = cancel_map_.find(request_id); it != cancel_map_.end()) it->second->store(true);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->request_id != request_id) continue;
      // Moved out before the erase, because the session and request ids are still needed
      // afterwards. The erase invalidates the iterator, so the loop must end here.
      removed = std::move(*it);
      queue_.erase(it);
      active_sessions_.erase(removed->session_id);
      cancel_map_.erase(removed->request_id);
      break;
    }
    for (auto it = parked_sessions_.begin(); it != parked_sessions_.end(); ++it) {
      if (it->second != request_id) continue;
      // The key is copied and used for the active entry before the parked entry that owns it is
      // erased.
      parked_session = it->first;
      active_sessions_.erase(it->first);
      parked_sessions_.erase(it);
      break;
    }
  }
  // Done after the state lock is released, because recording takes the vault's connection and the
  // two locks are not held together.
  if (removed) record_state(*removed, "cancelled");
  if (parked_session) {
    // The parked map holds only the session and request ids, so there is no job to build the event
    // from and the remaining fields are null.
    nlohmann::json payload = nlohmann::json::object();
    payload["requestId"] = std::string(request_id);
    payload["sessionId"] = *parked_session;
    payload["state"] = "cancelled";
    payload["userMessageId"] = nullptr;
    payload["assistantMessageId"] = nullptr;
    payload["taskId"] = nullptr;
    payload["deliveryId"] = nullptr;
    emit(AppEvent::ChatState, std::move(payload));
  }
  work_signal_.notify_all();
}

// Looks at waiting jobs only; a delivery that a worker has taken is not listed. The list may be
// outdated as soon as the lock is released, which cancel_request tolerates.
std::vector<std::string> ChatScheduler::queued_delivery_requests(std::string_view task_id) const {
  std::vector<std::string> requests;
  std::lock_guard lock(state_mutex_);
  for (const auto& job : queue_) {
    if (job.delivery_id && job.task_id == task_id) requests.push_back(job.request_id);
  }
  return requests;
}

// --- Checkpoints and state events ----------------------------------------------------------

bool ChatScheduler::write_checkpoint(const ChatJob& job, std::string_view state) {
  auto v = vault();
  // A closed vault and a failed write give the same false.
  if (!v) return false;
  return chat_store::upsert_turn_checkpoint(
             *v, {job.request_id, job.session_id, job.user_message_id.value_or(std::string()),
                  job.assistant_message_id, job.task_id, std::string(state)})
      .has_value();
}

// For a delivery the task's status goes out first, and an image item of a deck stops there. If the
// deck check cannot be read it counts as no, so the chat state is sent.
void ChatScheduler::announce_state(const ChatJob& job, std::string_view state) {
  if (job.task_id && job.delivery_id) {
    auto v = vault();
    if (v && handles_.events) emit_task_agent_status(*handles_.events, *v, *job.task_id);
    if (v && agent::is_deck_image_delivery(*v, *job.task_id, *job.delivery_id).value_or(false)) {
      return;
    }
  }
  nlohmann::json payload = nlohmann::json::object();
  payload["requestId"] = job.request_id;
  payload["sessionId"] = job.session_id;
  payload["state"] = std::string(state);
  payload["userMessageId"] = common::json_text_or_null(job.user_message_id);
  payload["assistantMessageId"] = common::json_text_or_null(job.assistant_message_id);
  payload["taskId"] = common::json_text_or_null(job.task_id);
  payload["deliveryId"] = common::json_text_or_null(job.delivery_id);
  emit(AppEvent::ChatState, std::move(payload));
}

// A failed checkpoint write does not hold back the event, unlike in submit, where it rejects the
// job.
void ChatScheduler::record_state(const ChatJob& job, std::string_view state) {
  (void)write_checkpoint(job, state);
  announce_state(job, state);
}

// --- Session reservation, resumption and a session's stop -----------------------------------

bool ChatScheduler::reserve_chat_session(std::string_view session_id) {
  // Checked before the state lock is taken, because it reads the vault.
  if (auto v = vault()) {
    // A read failure counts as no open work.
    if (agent::session_has_open_deliveries(*v, session_id).value_or(false)) return false;
  }
  std::lock_guard lock(state_mutex_);
  // Another turn's request and another caller's reservation both appear here. The checks and the
  // insertion share one lock, so of two simultaneous callers only one gets the session.
  if (active_sessions_.contains(session_id)) return false;
  for (const auto& job : queue_) {
    if (job.session_id == session_id) return false;
  }
  // The marker stands in until submit puts the request id in its place or the reservation is
  // released.
  active_sessions_.emplace(std::string(session_id), std::string(kReservedSession));
  return true;
}

void ChatScheduler::release_chat_session_reservation(std::string_view session_id) {
  std::lock_guard lock(state_mutex_);
  auto it = active_sessions_.find(session_id);
  // Only the marker is removed. Once submit has replaced it, a late release leaves the running
  // request's entry alone.
  if (it != active_sessions_.end() && it->second == kReservedSession) active_sessions_.erase(it);
}

std::expected<void, CommandError> ChatScheduler::submit_resume_job(TurnResumeRequest request) {
  ChatJob job;
  job.request_id = std::move(request.request_id);
  job.session_id = std::move(request.session_id);
  // An empty id stays unset, so the state events show null instead of an empty string.
  if (!request.user_message_id.empty()) job.user_message_id = std::move(request.user_message_id);
  job.assistant_message_id = std::move(request.assistant_message_id);
  job.task_id = std::move(request.task_id);
  job.kind = ChatJobKind::resume;
  job.template_choice = std::move(request.choice);
  // The checkpoint keeps only the task; the deliverable it was producing names the checkpoint as
  // its request, so a resumed deliverable runs its delivery step again (with the choice).
  if (job.task_id) {
    if (auto v = vault()) {
      // Best effort: with a closed vault, a failed read or no matching item the job goes on
      // without a delivery id.
      auto item = agent::delivery_for_request(*v, *job.task_id, job.request_id);
      if (item && *item) job.delivery_id = std::move(**item);
    }
  }
  return submit(std::move(job));
}

void ChatScheduler::stop_session_work(std::string_view session_id) {
  // The ids are collected first because cancel_request takes the state lock itself. A set is used
  // since a queued job's id is usually in the active map as well and should be cancelled once.
  std::set<std::string, std::less<>> requests;
  {
    std::lock_guard lock(state_mutex_);
    for (const auto& job : queue_) {
      if (job.session_id == session_id) requests.insert(job.request_id);
    }
    if (auto it = active_sessions_.find(session_id);
        it != active_sessions_.end() && it->second != kReservedSession) {
      requests.insert(it->second);
    }
    if (auto it = parked_sessions_.find(session_id); it != parked_sessions_.end()) {
      requests.insert(it->second);
    }
  }
  for (const auto& request_id : requests) cancel_request(request_id);
  // A running turn stops at its next check of the flag; the worker wakes waiters when it ends.
  std::unique_lock lock(state_mutex_);
  // The wait is bounded and its result is not passed on, so the turn may still be running on
  // return if it did not reach a check of its flag in time.
  work_signal_.wait_for(lock, kSessionStopWait,
                        [&] { return !running_sessions_.contains(session_id); });
}

}  // namespace lorvex::gui
