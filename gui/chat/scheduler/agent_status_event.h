// The lorvex://agent-status event of an agent task: the task, its delivery items and the overall
// status the window shows (the task's own status until it completed; then what its deliverables
// say: completed, waiting_input, delivery_failed, interrupted, cancelled or delivering).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "gui/events.h"
#include "infra/agent/agent_records.h"
#include "infra/vault/vault.h"

namespace lorvex::gui {

nlohmann::json agent_status_payload(const agent::AgentTask& task);

// Reads the task and emits its lorvex://agent-status; nothing when it cannot be read.
void emit_task_agent_status(const EventSinkSlot& events, vault::Vault& vault,
                            std::string_view task_id);

}  // namespace lorvex::gui
