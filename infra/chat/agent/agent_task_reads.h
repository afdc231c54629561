// Reads the task views need beyond the task rows: the questions the tasks solved, and the slide
// deck outline a task drafted reduced to its title and page titles.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "infra/chat/store/message_values.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::chat_agent {

// The solutions of the tasks, by task id, ascending by number; no query for no ids.
std::expected<std::map<std::string, std::vector<chat_store::ChatSolution>>, vault::VaultError>
load_task_solutions(vault::Vault& vault, std::span<const std::string> task_ids);

struct DeckSummary {
  std::string title;
  std::vector<std::string> pages;
};

// None without a draft or when its outline is not JSON.
std::expected<std::optional<DeckSummary>, vault::VaultError> load_deck_summary(
    vault::Vault& vault, std::string_view task_id);

}  // namespace lorvex::chat_agent
