// Keeping what tools produced beyond the turn: the solutions submitted with submit_solution,
// saved under an assistant message or an agent task (one row per question number, a new save
// replacing the row of the same owner and number), and the long tool results of agent tasks,
// stored as artifacts the agent's own tools read back.
//
// Both hold the vault connection's lock for their whole database work. A failed save rolls back
// every row of the call.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "infra/chat/store/solutions.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::tools {

enum class SolutionOwner { message, task };

std::expected<void, vault::VaultError> save_solutions(
    vault::Vault& vault, std::string_view session_id, SolutionOwner owner,
    std::string_view owner_id, std::span<const chat_store::ChatSolution> solutions);

struct AgentArtifact {
  std::string id;
  std::string title;
  std::string kind;  // always "text"
  std::string summary;
  std::string created_at;
  std::uint64_t char_count = 0;  // Unicode characters of the content
};

std::expected<AgentArtifact, vault::VaultError> insert_agent_artifact(vault::Vault& vault,
                                                                      std::string_view task_id,
                                                                      std::string_view title,
                                                                      std::string_view content,
                                                                      std::string_view summary);

// The code under which the chat turn reports a failed save: "ALREADY_EXISTS", "NOT_FOUND",
// "CREDENTIAL_ERROR", "DATABASE_ERROR", "INTEGRITY_ERROR", "IO_ERROR", or for an invalid
// operation the error's own text.
std::string solution_store_error_code(const vault::VaultError& error);

}  // namespace lorvex::tools
