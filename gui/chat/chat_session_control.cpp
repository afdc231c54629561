// Reaching the schedulers' session operations through the runtime's slots; see the header.
#include "gui/chat/chat_session_control.h"

#include <mutex>

namespace lorvex::gui {
namespace {

// The mutex passed in must be the one that guards the slot. The worker is copied under it and cast
// after it is released, and the copy keeps the worker alive even if the slot is emptied meanwhile.
template <typename Interface>
std::shared_ptr<Interface> slot_worker_as(std::mutex& mutex,
                                          const std::shared_ptr<WorkerService>& slot) {
  std::shared_ptr<WorkerService> worker;
  {
    std::lock_guard lock(mutex);
    worker = slot;
  }
  // Null for an empty slot as well as for a worker without the interface, so callers need one
  // check.
  return std::dynamic_pointer_cast<Interface>(worker);
}

}  // namespace

std::shared_ptr<ChatSessionControl> chat_session_control(RuntimeServices& runtime) {
  return slot_worker_as<ChatSessionControl>(runtime.chat_scheduler_mutex, runtime.chat_scheduler);
}

std::shared_ptr<ChatTurnResumer> chat_turn_resumer(RuntimeServices& runtime) {
  return slot_worker_as<ChatTurnResumer>(runtime.chat_scheduler_mutex, runtime.chat_scheduler);
}

std::unique_ptr<ChatSessionReservation> ChatSessionReservation::take(
    std::shared_ptr<ChatSessionControl> control, std::string session_id) {
  // Null also when there is no scheduler, so a caller cannot tell that from a busy session by the
  // result alone.
  if (!control || !control->reserve_chat_session(session_id)) return nullptr;
  return std::unique_ptr<ChatSessionReservation>(
      new ChatSessionReservation(std::move(control), std::move(session_id)));
}

// control_ is never null here because take refuses a null one. Its shared ownership keeps the
// scheduler alive until the release, even after the slot has changed.
ChatSessionReservation::~ChatSessionReservation() {
  control_->release_chat_session_reservation(session_id_);
}

void stop_session_bound_work(RuntimeServices& runtime, std::string_view session_id) {
  // Agent tasks first, then the crawl, as the deletion's order of stopping; the chat turns last.
  if (auto agents = slot_worker_as<SessionBoundWork>(runtime.agent_scheduler_mutex,
                                                     runtime.agent_scheduler)) {
    // Called without the slot's lock, so a slow stop does not block others who need the slot.
    agents->stop_session_work(session_id);
  }
  if (auto crawler = slot_worker_as<SessionBoundWork>(runtime.crawler_scheduler_mutex,
                                                      runtime.crawler_scheduler)) {
    crawler->stop_session_work(session_id);
  }
  if (auto chat =
          slot_worker_as<SessionBoundWork>(runtime.chat_scheduler_mutex, runtime.chat_scheduler)) {
    chat->stop_session_work(session_id);
  }
}

}  // namespace lorvex::gui
