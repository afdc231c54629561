// Work an exit cut off, put right when a vault opens, before the schedulers start on it:
//
// - chat turns and agent deliveries still queued or running become interrupted (the window lists
//   the interrupted turns once and can put them back on the scheduler);
// - agent tasks still planning or running are suspended with the reason 'interrupted', their
//   running steps cancelled, and the queued tasks are named, oldest first, for the agent threads
//   to resume.
//
// Each runs in one immediate write transaction: a failure changes nothing.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::maintenance {

std::expected<void, vault::VaultError> mark_interrupted_chat_work(vault::Vault& vault);

// The ids of the queued agent tasks by creation time, then id.
std::expected<std::vector<std::string>, vault::VaultError> suspend_interrupted_agent_tasks(
    vault::Vault& vault);

}  // namespace lorvex::maintenance
