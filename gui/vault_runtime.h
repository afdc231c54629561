// The per-vault runtime: the background services of the open vault (the RAG indexing runner, the
// chat scheduler, the agent threads, the crawler scheduler, the model warm-up, the platform
// client), started for a vault the opener has just opened and stopped when it closes.
//
// `start_vault_runtime` runs while the caller holds the vault access gate exclusively. It stops
// the previous vault's workers first, repairs what a previous run left behind through the
// services' own functions (retired local models removed, legacy external sources made providers,
// work cut off by an exit marked interrupted or suspended, unfinished crawler jobs closed),
// starts the workers on the new vault and publishes the vault in the vault slot. Every
// worker reaches the vault through its own weak reference, so a close never leaves a thread with
// a vault it could use after the connection closed.
//
// Services that later command families bring are started through the process-wide starters
// below; until a family installs its starter, that step writes "... not built yet" to the log
// and the runtime runs without it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "infra/config/global_config.h"

namespace lorvex::rag {
struct RetrievalState;
}

namespace lorvex::gui {

struct RuntimeStarters {
  // Builds the chat services bundle.
  std::function<std::shared_ptr<const ChatServices>(
      const ServiceHandles&, const std::shared_ptr<vault::Vault>&, const config::GlobalConfig&)>
      build_chat_services;
  // Starts the chat scheduler with its two workers, after interrupted chat work was marked.
  std::function<std::shared_ptr<WorkerService>(const ServiceHandles&,
                                               const std::weak_ptr<vault::Vault>&)>
      start_chat_scheduler;
  // Starts the two agent threads on the queued tasks to resume, in order; a failure stops the
  // runtime.
  std::function<std::expected<std::shared_ptr<WorkerService>, CommandError>(
      const AppState&, const std::weak_ptr<vault::Vault>&, std::vector<std::string>)>
      start_agent_scheduler;
  // Creates the crawler scheduler (no thread yet).
  std::function<std::shared_ptr<WorkerService>(const AppState&, const std::weak_ptr<vault::Vault>&)>
      create_crawler_scheduler;
  // The lorvex-model-warmup thread's body (`model_warmup` unless replaced).
  std::function<void(const ServiceHandles&, const std::weak_ptr<vault::Vault>&)> model_warmup;
  // Starts the platform client for relayed AI requests, once the vault is published.
  std::function<void(const AppState&)> start_platform_client;
};

// The process-wide starters; families install theirs before the first vault opens.
RuntimeStarters& runtime_starters();

// Hands the index memory budget and vector precision of `config` to the vault's retrieval state
// (its runner and searches read them under the state's settings lock).
void apply_index_memory_settings(rag::RetrievalState& retrieval,
                                 const config::GlobalConfig& config);

// Starts the runtime of the opened vault and publishes `entry` in the vault slot. On failure the
// entry is dropped; after a failure of the runner, agent or crawler step the runtime is stopped
// and the slot emptied.
std::expected<void, CommandError> start_vault_runtime(const AppState& state, OpenVaultEntry entry);

// Stops the runtime and empties the vault slot (closing the vault once no command holds it).
void stop_vault_runtime(const AppState& state);

}  // namespace lorvex::gui
