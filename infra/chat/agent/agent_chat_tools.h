// The chat tools of an agent run: the registry tools a chat turn of the same services would
// offer (general route, the agent's denied tools left out), run one call at a time through the
// chat tool runner with the agent's raised caps and budgets. The run's tool state (evidence,
// outputs) is moved into the runner for each call and back, so evidence numbers keep counting
// across the steps of one run and start anew with the next run.
#pragma once

#include <memory>

#include "infra/chat/agent/agent_run.h"
#include "infra/chat/turn/chat_service_context.h"

namespace lorvex::chat_agent {

std::unique_ptr<AgentToolbox> make_chat_toolbox(
    std::shared_ptr<const chat_turn::ChatServiceContext> context,
    const AgentToolboxRequest& request);

}  // namespace lorvex::chat_agent
