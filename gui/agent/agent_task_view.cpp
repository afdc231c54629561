// The task view record; see agent_task_view.h.
#include "gui/agent/agent_task_view.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "gui/chat/session_records.h"

namespace lorvex::gui {
namespace {

using Ordered = nlohmann::ordered_json;
using agent::AgentTaskStatus;
using agent::DeliveryState;

// An empty optional becomes JSON null, so the member is still present in the record and the page
// can tell null from an empty string.
Ordered text_or_null(const std::optional<std::string>& v) { return v ? Ordered(*v) : Ordered(); }

Ordered item_view(const agent::DeliveryItem& i) {
  Ordered o = Ordered::object();
  o["id"] = i.id;
  o["taskId"] = i.task_id;
  o["ordinal"] = i.ordinal;
  o["kind"] = std::string(agent::delivery_kind_text(i.kind));
  o["title"] = i.title;
  o["instructions"] = i.instructions;
  o["dependsOn"] = i.depends_on;
  o["sourceMessageId"] = text_or_null(i.source_message_id);
  o["state"] = std::string(agent::delivery_state_text(i.state));
  o["requestId"] = text_or_null(i.request_id);
  o["assistantMessageId"] = text_or_null(i.assistant_message_id);
  o["attachmentId"] = text_or_null(i.attachment_id);
  o["attachmentKind"] = text_or_null(i.attachment_kind);
  o["errorCode"] = text_or_null(i.error_code);
  o["createdAt"] = i.created_at;
  o["updatedAt"] = i.updated_at;
  return o;
}

}  // namespace

std::string agent_overall_status(const agent::AgentTask& task) {
  const auto& items = task.items;
  // The items have a say only once the task itself is completed. A failed task with a failed item
  // therefore reports "failed", not "delivery_failed".
  if (items.empty() || task.status != AgentTaskStatus::completed) {
    return std::string(agent::agent_task_status_text(task.status));
  }
  auto any = [&](DeliveryState s) {
    return std::any_of(items.begin(), items.end(), [s](const auto& i) { return i.state == s; });
  };
  if (std::all_of(items.begin(), items.end(),
                  [](const auto& i) { return i.state == DeliveryState::succeeded; })) {
    return "completed";
  }
  // The order of these checks is the precedence. With items succeeded, failed and waiting_input
  // the answer is "waiting_input", because the state that needs the user is tested before the
  // failure.
  if (any(DeliveryState::waiting_input)) return "waiting_input";
  if (any(DeliveryState::failed)) return "delivery_failed";
  if (any(DeliveryState::interrupted)) return "interrupted";
  if (any(DeliveryState::cancelled)) return "cancelled";
  // Reached when some item has not succeeded and none is in the four states above, for example one
  // succeeded and one queued.
  return "delivering";
}

nlohmann::json agent_task_view(const agent::AgentTask& task,
                               std::span<const chat_store::ChatSolution> solutions) {
  // Waiting, interrupted and cancelled items fall into none of these counters, so they need not
  // add up to the total. Four items that are succeeded, failed, queued and waiting_input give 1, 1
  // and 1 with a total of 4.
  std::uint64_t succeeded = 0, failed = 0, pending = 0;
  Ordered items = Ordered::array();
  for (const auto& i : task.items) {
    if (i.state == DeliveryState::succeeded) ++succeeded;
    if (i.state == DeliveryState::failed) ++failed;
    if (i.state == DeliveryState::pending || i.state == DeliveryState::queued) ++pending;
    items.push_back(item_view(i));
  }
  Ordered delivery = Ordered::object();
  delivery["total"] = static_cast<std::uint64_t>(task.items.size());
  delivery["succeeded"] = succeeded;
  delivery["failed"] = failed;
  delivery["pending"] = pending;
  delivery["active"] = agent::has_open_deliveries(task.items);
  delivery["items"] = std::move(items);

  Ordered phases = Ordered::array();
  for (const auto& phase : task.plan.phases) {
    Ordered list = Ordered::array();
    for (const auto& item : phase.items) {
      Ordered i = Ordered::object();
      i["title"] = item.title;
      i["status"] = std::string(agent::plan_item_status_text(item.status));
      i["summary"] = text_or_null(item.summary);
      list.push_back(std::move(i));
    }
    Ordered p = Ordered::object();
    p["name"] = phase.name;
    p["items"] = std::move(list);
    phases.push_back(std::move(p));
  }
  // Starts as JSON null and stays so when the task has no question, so "ask" is in the view either
  // way.
  Ordered ask;
  if (task.ask) {
    ask = Ordered::object();
    ask["toolCallId"] = task.ask->tool_call_id;
    ask["question"] = task.ask->question;
    ask["options"] = task.ask->options;
    // Null means that no option is recommended; it must stay distinct from 0, which points at the
    // first option.
    ask["recommendedIndex"] =
        task.ask->recommended_index ? Ordered(*task.ask->recommended_index) : Ordered();
  }
  Ordered usage = Ordered::object();
  usage["prompt"] = task.usage_prompt;
  usage["completion"] = task.usage_completion;
  usage["cached"] = task.usage_cached;
  usage["cacheBase"] = task.usage_cache_base;

  Ordered o = Ordered::object();
  o["id"] = task.id;
  o["sessionId"] = task.session_id;
  o["title"] = task.title;
  o["goal"] = task.goal;
  o["status"] = std::string(agent::agent_task_status_text(task.status));
  o["suspendReason"] = task.suspend_reason
                           ? Ordered(std::string(agent::suspend_reason_text(*task.suspend_reason)))
                           : Ordered();
  // Stands beside the plain "status": a completed task with a pending item shows "completed" there
  // and "delivering" here.
  o["overallStatus"] = agent_overall_status(task);
  o["delivery"] = std::move(delivery);
  o["maxSteps"] = task.max_steps;
  o["currentStep"] = task.current_step;
  o["progress"] = agent::plan_progress_of(task.plan);
  // The nested braces build an object with the single member "phases", even when the phase list is
  // empty.
  o["plan"] = Ordered{{"phases", std::move(phases)}};
  o["ask"] = std::move(ask);
  o["tokenUsage"] = std::move(usage);
  o["tokenBudget"] = task.token_budget;
  o["userMessageId"] = text_or_null(task.user_message_id);
  o["resultMessageId"] = text_or_null(task.result_message_id);
  o["finalAnswer"] = text_or_null(task.final_answer);
  o["errorCode"] = text_or_null(task.error_code);
  o["errorDetail"] = text_or_null(task.error_detail);
  o["truncated"] = task.truncated;
  o["createdAt"] = task.created_at;
  o["updatedAt"] = task.updated_at;
  o["finishedAt"] = text_or_null(task.finished_at);
  // serialize_solutions fills a plain json object, while this record is an ordered one. The
  // solutions are therefore written into a temporary object and carried across as text.
  nlohmann::json with_solutions = nlohmann::json::object();
  serialize_solutions(with_solutions, solutions);
  o["solutions"] = Ordered::parse(with_solutions["solutions"].dump());
  // The dispatcher answers plain values; the members keep their order when dumped from here.
  return nlohmann::json::parse(o.dump());
}

}  // namespace lorvex::gui
