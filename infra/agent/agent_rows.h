// Row readers shared by the agent store's files (not for use outside infra/agent). Each runs on a
// connection the caller has locked.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "infra/agent/agent_records.h"
#include "infra/sqlite/connection.h"
#include "infra/vault/vault_error.h"

namespace lorvex::agent::detail {

// The task's delivery items in ascending ordinal.
std::expected<std::vector<DeliveryItem>, vault::VaultError> read_task_items(
    sqlite::Connection& conn, std::string_view task_id);

// The task with its items; AGENT_TASK_NOT_FOUND without a row.
std::expected<AgentTask, vault::VaultError> read_task(sqlite::Connection& conn,
                                                      std::string_view task_id);

}  // namespace lorvex::agent::detail
