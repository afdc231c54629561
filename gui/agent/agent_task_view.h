// The JSON record through which the page sees an agent task (list, detail, start), with the
// overall status that follows the deliverables once the task completed.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>

#include "infra/agent/agent_records.h"
#include "infra/chat/store/message_values.h"

namespace lorvex::gui {

// queued, planning, running, suspended, delivering, waiting_input, interrupted,
// delivery_failed, completed, failed or cancelled.
std::string agent_overall_status(const agent::AgentTask& task);

// The 25 members of the task view in their order; "solutions" from `solutions`.
nlohmann::json agent_task_view(const agent::AgentTask& task,
                               std::span<const chat_store::ChatSolution> solutions);

}  // namespace lorvex::gui
