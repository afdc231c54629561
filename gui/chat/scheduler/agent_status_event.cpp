// The agent status event; see agent_status_event.h.
#include "gui/chat/scheduler/agent_status_event.h"

#include <nlohmann/json.hpp>

#include "infra/agent/agent_store.h"
#include "infra/common/json_text.h"

namespace lorvex::gui {
namespace {

using agent::DeliveryState;
using nlohmann::json;

// Until the task is completed, or when it has no items, its own status is the answer. After that
// the first matching check below decides, so their order is the precedence.
std::string overall_status(const agent::AgentTask& task) {
  if (task.status != agent::AgentTaskStatus::completed || task.items.empty()) {
    return std::string(agent::agent_task_status_text(task.status));
  }
  auto any = [&](DeliveryState state) {
    for (const auto& i : task.items) {
      if (i.state == state) return true;
    }
    return false;
  };
  // Starts as true, which would also hold for an empty list; the check at the top has already
  // dealt with that case.
  bool all_succeeded = true;
  for (const auto& i : task.items)
    all_succeeded = all_succeeded && i.state == DeliveryState::succeeded;
  if (all_succeeded) return "completed";
  // A state that needs the user comes before failures, and failures before interruptions and
  // cancellations. One failed and two cancelled items give "delivery_failed", even if another item
  // is still running.
  if (any(DeliveryState::waiting_input)) return "waiting_input";
  if (any(DeliveryState::failed)) return "delivery_failed";
  if (any(DeliveryState::interrupted)) return "interrupted";
  if (any(DeliveryState::cancelled)) return "cancelled";
  // Left for a mix without any of the states above, such as one succeeded and one running item.
  return "delivering";
}

}  // namespace

json agent_status_payload(const agent::AgentTask& task) {
  json items = json::array();
  // Queued items count as pending, while running, waiting, interrupted and cancelled ones have no
  // counter. With two succeeded, one failed, one queued and one running, the counts are 2, 1 and 1
  // of a total of 5, so they need not add up.
  std::uint64_t succeeded = 0, failed = 0, pending = 0;
  for (const auto& i : task.items) {
    if (i.state == DeliveryState::succeeded) ++succeeded;
    if (i.state == DeliveryState::failed) ++failed;
    if (i.state == DeliveryState::pending || i.state == DeliveryState::queued) ++pending;
    json o = json::object();
    o["id"] = i.id;
    o["taskId"] = i.task_id;
    o["ordinal"] = i.ordinal;
    o["kind"] = std::string(agent::delivery_kind_text(i.kind));
    o["title"] = i.title;
    o["instructions"] = i.instructions;
    o["dependsOn"] = i.depends_on;
    // Absent optional values are written as null, so each item object has the same keys.
    o["sourceMessageId"] = common::json_text_or_null(i.source_message_id);
    o["state"] = std::string(agent::delivery_state_text(i.state));
    o["requestId"] = common::json_text_or_null(i.request_id);
    o["assistantMessageId"] = common::json_text_or_null(i.assistant_message_id);
    o["attachmentId"] = common::json_text_or_null(i.attachment_id);
    o["attachmentKind"] = common::json_text_or_null(i.attachment_kind);
    o["errorCode"] = common::json_text_or_null(i.error_code);
    o["createdAt"] = i.created_at;
    o["updatedAt"] = i.updated_at;
    items.push_back(std::move(o));
  }
  json delivery = json::object();
  delivery["total"] = static_cast<std::uint64_t>(task.items.size());
  delivery["succeeded"] = succeeded;
  delivery["failed"] = failed;
  delivery["pending"] = pending;
  // Comes from the open-work rule and not from the counters above, so the two must not be derived
  // from each other.
  delivery["active"] = agent::has_open_deliveries(task.items);
  delivery["items"] = std::move(items);
  json usage = json::object();
  usage["prompt"] = task.usage_prompt;
  usage["completion"] = task.usage_completion;
  usage["cached"] = task.usage_cached;
  usage["cacheBase"] = task.usage_cache_base;
  json o = json::object();
  o["taskId"] = task.id;
  o["sessionId"] = task.session_id;
  o["status"] = std::string(agent::agent_task_status_text(task.status));
  o["overallStatus"] = overall_status(task);
  // A task that is not suspended gets null here; a default-constructed json value is null.
  o["suspendReason"] = task.suspend_reason
                           ? json(std::string(agent::suspend_reason_text(*task.suspend_reason)))
                           : json();
  o["currentStep"] = task.current_step;
  o["maxSteps"] = task.max_steps;
  o["progress"] = task.progress;
  o["tokenUsage"] = std::move(usage);
  o["tokenBudget"] = task.token_budget;
  o["delivery"] = std::move(delivery);
  return o;
}

void emit_task_agent_status(const EventSinkSlot& events, vault::Vault& vault,
                            std::string_view task_id) {
  // The task is read afresh, so the event shows what is stored at this moment. Callers have to
  // write a state change before they announce it.
  auto task = agent::load_agent_task(vault, task_id);
  if (task) emit_app_event(events, AppEvent::AgentStatus, agent_status_payload(*task));
}

}  // namespace lorvex::gui
