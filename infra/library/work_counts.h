// How much work a vault holds, as the programs show it: the desktop's status record (documents,
// pending and failed tasks) and the command line's start screen and status bar (pending
// processing tasks). Each read takes the connection mutex for its one statement.
#pragma once

#include <cstdint>
#include <expected>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

struct VaultWorkCounts {
  std::int64_t documents = 0;
  // Processing tasks queued or running, plus push tasks queued or syncing.
  std::int64_t pending_tasks = 0;
  // Failed processing tasks plus failed push tasks.
  std::int64_t failed_tasks = 0;
};

std::expected<VaultWorkCounts, vault::VaultError> count_vault_work(vault::Vault& vault);

// Processing tasks queued or running.
std::expected<std::uint64_t, vault::VaultError> count_pending_processing_tasks(vault::Vault& vault);

}  // namespace lorvex::library
