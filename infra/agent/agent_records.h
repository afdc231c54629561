// Agent tasks and their delivery items as plain records, with the states they are stored under
// and the rules the chat scheduler and the delivery commands follow over those states.
//
// Every state has one stored text (the words of the tables' CHECK constraints); `*_text` writes
// it and `*_from_text` reads it back, none for any other text. The rules here are pure functions
// of the records they are given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/agent/agent_payloads.h"

namespace lorvex::agent {

// agent_task.status.
enum class AgentTaskStatus : std::uint8_t {
  queued,
  planning,
  running,
  suspended,
  completed,
  failed,
  cancelled,
};

// agent_task.suspend_reason.
enum class SuspendReason : std::uint8_t { ask, paused, interrupted };

// agent_delivery_item.state. A delivery item waits as `pending` until the items it depends on have
// succeeded, is `queued` once its chat job is submitted, `running` while the job's delivery step
// produces it, and ends `succeeded`, `failed` or `cancelled`; `waiting_input` while its turn asks
// the user, `interrupted` when the program ended under it.
enum class DeliveryState : std::uint8_t {
  pending,
  queued,
  running,
  waiting_input,
  interrupted,
  failed,
  cancelled,
  succeeded,
};

// agent_delivery_item.kind.
enum class DeliveryKind : std::uint8_t { image, video, pptx, pdf, revise_pptx };

std::string_view agent_task_status_text(AgentTaskStatus status);
std::optional<AgentTaskStatus> agent_task_status_from_text(std::string_view text);
std::string_view suspend_reason_text(SuspendReason reason);
std::optional<SuspendReason> suspend_reason_from_text(std::string_view text);
std::string_view delivery_state_text(DeliveryState state);
std::optional<DeliveryState> delivery_state_from_text(std::string_view text);
std::string_view delivery_kind_text(DeliveryKind kind);
std::optional<DeliveryKind> delivery_kind_from_text(std::string_view text);

struct DeliveryItem {
  std::string id;
  std::string task_id;
  std::uint32_t ordinal = 0;
  DeliveryKind kind = DeliveryKind::image;
  std::string title;
  std::string instructions;
  std::vector<std::string> depends_on;  // ids of items of the same task
  std::optional<std::string> source_message_id;
  DeliveryState state = DeliveryState::pending;
  std::optional<std::string> request_id;  // the chat turn that produces (or produced) it
  std::optional<std::string> assistant_message_id;
  std::optional<std::string> attachment_id;
  std::optional<std::string> attachment_kind;  // image or file
  std::optional<std::string> error_code;
  std::string created_at;
  std::string updated_at;
};

// A task as the chat scheduler and the agent status event see it.
struct AgentTask {
  std::string id;
  std::string session_id;
  std::string title;
  std::string goal;
  AgentTaskStatus status = AgentTaskStatus::queued;
  std::optional<SuspendReason> suspend_reason;
  std::uint32_t current_step = 0;
  std::uint32_t max_steps = 0;
  std::uint64_t progress = 0;  // completed plan items in whole percent
  std::uint64_t usage_prompt = 0;
  std::uint64_t usage_completion = 0;
  std::uint64_t usage_cached = 0;
  std::uint64_t usage_cache_base = 0;
  std::uint64_t token_budget = 0;
  std::optional<std::string> user_message_id;
  AgentPlan plan;
  std::optional<AgentAskPayload> ask;  // while a question waits for the user
  std::optional<std::string> final_answer;
  std::optional<std::string> error_code;
  std::optional<std::string> error_detail;  // the model service's own wording of a failure
  bool truncated = false;                   // the answer stopped at the output limit
  std::optional<std::string> result_message_id;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> finished_at;
  std::vector<DeliveryItem> items;  // ascending ordinal
};

// queued, planning, running and suspended; the other three are final.
bool agent_task_active(AgentTaskStatus status);

// True when an item is queued, running or waiting for input, or pending and not blocked (a
// pending item is blocked when an item it depends on is interrupted, failed, cancelled or itself
// a blocked pending item).
bool has_open_deliveries(const std::vector<DeliveryItem>& items);

// The ids of the pending items whose dependencies have all succeeded, in the items' order (an
// item depending on an id that names no item of the list never becomes ready).
std::vector<std::string> ready_deliveries(const std::vector<DeliveryItem>& items);

// Failed, interrupted and pending items may be put back to pending for another run.
bool delivery_retryable(DeliveryState state);
// Items not yet finished (pending, queued, running, waiting for input, interrupted) are
// cancelled with their task's deliveries.
bool delivery_cancellable(DeliveryState state);
// Items whose chat turn is under way (running or waiting for input).
bool delivery_in_turn(DeliveryState state);

// The share of completed items of a stored plan ({"phases": [{"items": [{"status": ...}]}]}) in
// whole percent; 0 for a plan without items or one that cannot be read.
std::uint64_t plan_progress(std::string_view plan_json);

}  // namespace lorvex::agent
