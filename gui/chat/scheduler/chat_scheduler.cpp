// The chat scheduler's shared state, the submit, the turn checkpoints and state events,
// cancellation and the session reservation; see chat_scheduler.h. The worker loop is in
// chat_worker.cpp.
#include "gui/chat/scheduler/chat_scheduler.h"

#include <pthread.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "gui/chat/chat_error_map.h"
#include "gui/chat/scheduler/agent_deliveries.h"
#include "gui/events.h"
#include "gui/vault_runtime.h"
#include "infra/chat/store/turn_checkpoints.h"
#include "infra/common/ids.h"
#include "infra/common/json_text.h"

namespace lorvex::gui {
namespace {

std::mutex& delivery_step_mutex() {
  static std::mutex m;
  return m;
}
DeliveryStep& installed_delivery_step() {
  static DeliveryStep step;
  return step;
}

}  // namespace

void install_delivery_step(DeliveryStep step) {
  std::lock_guard lock(delivery_step_mutex());
  installed_delivery_step() = std::move(step);
}

DeliveryStep current_delivery_step() {
  std::lock_guard lock(delivery_step_mutex());
  return installed_delivery_step();
}

ChatScheduler::ChatScheduler(ServiceHandles handles, std::weak_ptr<vault::Vault> vault)
    : handles_(std::move(handles)), runtime_(handles_.runtime), vault_(std::move(vault)) {
  handles_.runtime.reset();
}

void ChatScheduler::request_stop() {
  {
    std::lock_guard lock(state_mutex);
    stop_flag->store(true);
    for (auto& [id, flag] : cancel_map) flag->store(true);
  }
  work_signal.notify_all();
}

std::shared_ptr<vault::Vault> ChatScheduler::vault() const {
  std::lock_guard lock(vault_mutex_);
  return vault_.lock();
}

std::weak_ptr<vault::Vault> ChatScheduler::weak_vault() const {
  std::lock_guard lock(vault_mutex_);
  return vault_;
}

void ChatScheduler::emit(AppEvent event, nlohmann::json payload) const {
  if (handles_.events) emit_app_event(*handles_.events, event, std::move(payload));
}

SharedChatScheduler start_chat_scheduler(const ServiceHandles& handles,
                                         std::weak_ptr<vault::Vault> vault) {
  auto scheduler = std::make_shared<ChatScheduler>(handles, std::move(vault));
  for (int i = 0; i < 2; ++i) {
    auto live = scheduler->live_workers;
    live->fetch_add(1);
    try {
      std::thread worker([scheduler, live, i]() mutable {
        const std::string name = "lorvex-chat-worker-" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.c_str());
        run_chat_worker(scheduler);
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
  auto scheduler = std::dynamic_pointer_cast<ChatScheduler>(runtime.chat_scheduler);
  if (!scheduler) return std::unexpected(scheduler_not_ready_error());
  return scheduler;
}

// --- Queue ----------------------------------------------------------------------------------

std::expected<void, CommandError> submit_chat_job(ChatScheduler& scheduler, ChatJob job) {
  {
    std::lock_guard lock(scheduler.state_mutex);
    scheduler.cancel_map[job.request_id] = job.cancel;
    scheduler.active_sessions[job.session_id] = job.request_id;
  }
  if (!write_turn_checkpoint(scheduler, job, "queued")) {
    {
      std::lock_guard lock(scheduler.state_mutex);
      scheduler.cancel_map.erase(job.request_id);
      scheduler.active_sessions.erase(job.session_id);
    }
    return std::unexpected(command_error("CHECKPOINT_ERROR", "backend.error.internal",
                                         "error.general_next_step", true));
  }
  emit_turn_state(scheduler, job, "queued");
  {
    std::lock_guard lock(scheduler.state_mutex);
    scheduler.queue.push_back(std::move(job));
  }
  scheduler.work_signal.notify_all();
  return {};
}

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
  return submit_chat_job(scheduler, std::move(job));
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
  return submit_chat_job(scheduler, std::move(job));
}

// --- Checkpoints and state events ----------------------------------------------------------

bool write_turn_checkpoint(ChatScheduler& scheduler, const ChatJob& job, std::string_view state) {
  auto vault = scheduler.vault();
  if (!vault) return false;
  return chat_store::upsert_turn_checkpoint(
             *vault, {job.request_id, job.session_id, job.user_message_id.value_or(std::string()),
                      job.assistant_message_id, job.task_id, std::string(state)})
      .has_value();
}

void emit_chat_state(const ChatScheduler& scheduler, nlohmann::json payload) {
  scheduler.emit(AppEvent::ChatState, std::move(payload));
}

void emit_turn_state(ChatScheduler& scheduler, const ChatJob& job, std::string_view state) {
  if (job.task_id && job.delivery_id) {
    emit_task_agent_status(scheduler, *job.task_id);
    auto vault = scheduler.vault();
    if (vault && deck_image_delivery(*vault, *job.task_id, *job.delivery_id)) return;
  }
  nlohmann::json payload = nlohmann::json::object();
  payload["requestId"] = job.request_id;
  payload["sessionId"] = job.session_id;
  payload["state"] = std::string(state);
  payload["userMessageId"] = common::json_text_or_null(job.user_message_id);
  payload["assistantMessageId"] = common::json_text_or_null(job.assistant_message_id);
  payload["taskId"] = common::json_text_or_null(job.task_id);
  payload["deliveryId"] = common::json_text_or_null(job.delivery_id);
  emit_chat_state(scheduler, std::move(payload));
}

// --- Cancellation ---------------------------------------------------------------------------

void cancel_chat_request(ChatScheduler& scheduler, std::string_view request_id) {
  std::optional<ChatJob> removed;
  std::optional<std::string> parked_session;
  {
    std::lock_guard lock(scheduler.state_mutex);
    if (auto it = scheduler.cancel_map.find(request_id); it != scheduler.cancel_map.end()) {
      it->second->store(true);
    }
    for (auto it = scheduler.queue.begin(); it != scheduler.queue.end(); ++it) {
      if (it->request_id != request_id) continue;
      removed = std::move(*it);
      scheduler.queue.erase(it);
      scheduler.active_sessions.erase(removed->session_id);
      scheduler.cancel_map.erase(removed->request_id);
      break;
    }
    for (auto it = scheduler.parked_sessions.begin(); it != scheduler.parked_sessions.end(); ++it) {
      if (it->second != request_id) continue;
      parked_session = it->first;
      scheduler.active_sessions.erase(it->first);
      scheduler.parked_sessions.erase(it);
      break;
    }
  }
  if (removed) {
    (void)write_turn_checkpoint(scheduler, *removed, "cancelled");
    emit_turn_state(scheduler, *removed, "cancelled");
  }
  if (parked_session) {
    nlohmann::json payload = nlohmann::json::object();
    payload["requestId"] = std::string(request_id);
    payload["sessionId"] = *parked_session;
    payload["state"] = "cancelled";
    payload["userMessageId"] = nullptr;
    payload["assistantMessageId"] = nullptr;
    payload["taskId"] = nullptr;
    payload["deliveryId"] = nullptr;
    emit_chat_state(scheduler, std::move(payload));
  }
  scheduler.work_signal.notify_all();
}

// --- Session reservation --------------------------------------------------------------------

bool reserve_chat_session(ChatScheduler& scheduler, std::string_view session_id) {
  if (auto vault = scheduler.vault()) {
    if (session_has_open_deliveries(*vault, session_id)) return false;
  }
  std::lock_guard lock(scheduler.state_mutex);
  if (scheduler.active_sessions.contains(session_id)) return false;
  for (const auto& job : scheduler.queue) {
    if (job.session_id == session_id) return false;
  }
  scheduler.active_sessions.emplace(std::string(session_id), std::string(kReservedSession));
  return true;
}

void release_chat_session_reservation(ChatScheduler& scheduler, std::string_view session_id) {
  std::lock_guard lock(scheduler.state_mutex);
  auto it = scheduler.active_sessions.find(session_id);
  if (it != scheduler.active_sessions.end() && it->second == kReservedSession) {
    scheduler.active_sessions.erase(it);
  }
}

bool ChatScheduler::reserve_chat_session(std::string_view session_id) {
  return gui::reserve_chat_session(*this, session_id);
}

void ChatScheduler::release_chat_session_reservation(std::string_view session_id) {
  gui::release_chat_session_reservation(*this, session_id);
}

std::expected<void, CommandError> ChatScheduler::submit_resume_job(TurnResumeRequest request) {
  ChatJob job;
  job.request_id = std::move(request.request_id);
  job.session_id = std::move(request.session_id);
  if (!request.user_message_id.empty()) job.user_message_id = std::move(request.user_message_id);
  job.assistant_message_id = std::move(request.assistant_message_id);
  job.task_id = std::move(request.task_id);
  job.kind = ChatJobKind::resume;
  job.template_choice = std::move(request.choice);
  // The checkpoint keeps only the task; the deliverable it was producing names the checkpoint as
  // its request, so a resumed deliverable runs its delivery step again (with the choice).
  if (job.task_id) {
    if (auto v = vault()) {
      auto db = v->lock_db();
      auto item = db->query_optional_text(
          "SELECT id FROM agent_delivery_item WHERE request_id = ?1 AND task_id = ?2",
          job.request_id, *job.task_id);
      if (item && *item) job.delivery_id = std::move(**item);
    }
  }
  return submit_chat_job(*this, std::move(job));
}

void ChatScheduler::stop_session_work(std::string_view session_id) {
  std::set<std::string, std::less<>> requests;
  {
    std::lock_guard lock(state_mutex);
    for (const auto& job : queue) {
      if (job.session_id == session_id) requests.insert(job.request_id);
    }
    if (auto it = active_sessions.find(session_id);
        it != active_sessions.end() && it->second != kReservedSession) {
      requests.insert(it->second);
    }
    if (auto it = parked_sessions.find(session_id); it != parked_sessions.end()) {
      requests.insert(it->second);
    }
  }
  for (const auto& request_id : requests) cancel_chat_request(*this, request_id);
  // A running turn stops at its next check of the flag; the worker wakes waiters when it ends.
  std::unique_lock lock(state_mutex);
  work_signal.wait_for(lock, kSessionStopWait,
                       [&] { return !running_sessions.contains(session_id); });
}

}  // namespace lorvex::gui
