// The chat scheduler's agent deliverables: the delivery passes that queue one chat job per item
// whose dependencies have all succeeded, the delivery job itself, and the cancellation of a
// task's deliveries. The records and their state changes are the agent store's
// (infra/agent/agent_store.h); here they are only scheduled and announced.
//
// A pass and a cancellation hold the delivery lock from their first read to their last write, so
// a pass never queues an item a cancellation is ending, and two passes of one task never queue
// the same item twice; under it they take the state lock and the connection lock one after the
// other, never both at once.
#include <nlohmann/json.hpp>

#include "gui/chat/scheduler/agent_status_event.h"
#include "gui/chat/scheduler/chat_scheduler.h"
#include "infra/agent/agent_store.h"
#include "infra/common/ids.h"

namespace lorvex::gui {

void ChatScheduler::continue_deliveries(std::string_view task_id, std::string_view session_id) {
  auto v = vault();
  if (!v) return;
  std::lock_guard delivery_lock(delivery_mutex_);
  auto items = agent::load_task_deliveries(*v, task_id);
  if (!items) return;
  for (const auto& id : agent::ready_deliveries(*items)) {
    auto queued = agent::queue_delivery(*v, id);
    if (!queued || !*queued) continue;
    if (!submit_delivery(session_id, task_id, id)) (void)agent::unqueue_delivery(*v, id);
  }
}

std::expected<std::string, CommandError> ChatScheduler::submit_delivery(
    std::string_view session_id, std::string_view task_id, std::string_view delivery_id) {
  ChatJob job;
  job.request_id = common::new_uuid_v4();
  job.session_id = session_id;
  job.task_id = std::string(task_id);
  job.delivery_id = std::string(delivery_id);
  job.kind = ChatJobKind::delivery;
  if (auto v = vault()) {
    if (auto task = agent::load_agent_task(*v, task_id))
      job.user_message_id = task->user_message_id;
  }
  std::string request_id = job.request_id;
  if (auto r = submit(std::move(job)); !r) return std::unexpected(std::move(r.error()));
  return request_id;
}

std::expected<void, CommandError> ChatScheduler::cancel_task_deliveries(std::string_view task_id) {
  auto v = vault();
  if (!v) return std::unexpected(vault_not_open_error());
  std::vector<std::string> requests;
  {
    std::lock_guard delivery_lock(delivery_mutex_);
    // The queued jobs are listed before the items change: one a worker takes meanwhile keeps
    // its flag in the cancel map, where its request id still finds it.
    const std::vector<std::string> queued = queued_delivery_requests(task_id);
    auto in_turn = agent::cancel_task_deliveries(*v, task_id);
    if (!in_turn) {
      return std::unexpected(command_error("DELIVERY_ERROR", "backend.error.internal",
                                           "error.general_next_step", false));
    }
    requests = std::move(*in_turn);
    requests.insert(requests.end(), queued.begin(), queued.end());
  }
  for (const auto& r : requests) cancel_request(r);
  if (handles_.events) emit_task_agent_status(*handles_.events, *v, task_id);
  return {};
}

void start_task_deliveries(WorkerService& chat_scheduler, const AgentTaskRecord& task) {
  if (auto* scheduler = dynamic_cast<ChatScheduler*>(&chat_scheduler)) {
    scheduler->continue_deliveries(task.task_id, task.session_id);
  }
}

}  // namespace lorvex::gui
