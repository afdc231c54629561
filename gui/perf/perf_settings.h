// The steps the performance settings commands share: set a key (a refusal becomes INVALID_INPUT),
// save when the commands work with config.toml, drop the loaded retrieval engines so that their
// next use builds them with the new settings, and publish the retrieval status.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "infra/config/global_config.h"
#include "infra/engine/gpu_adapters.h"

namespace lorvex::gui {

// Where the performance commands enumerate the graphics adapters (driver versions included): the
// system's list by default; a test points it at an adapter tree of its own.
std::function<std::vector<engine::GpuAdapter>()>& gpu_adapter_source();
std::vector<engine::GpuAdapter> enumerate_gpu_adapters();

// The vault of the vault slot, or none.
std::shared_ptr<vault::Vault> open_vault(const AppState& state);

// Takes the engine out of the slot under its lock; it is released after the lock.
template <typename Engine>
void empty_engine_slot(EngineSlot<Engine>& slot) {
  std::shared_ptr<Engine> dropped;
  std::lock_guard lock(slot.engine_mutex);
  dropped = std::move(slot.engine);
  slot.engine.reset();
}

// The embedding engine, then the reranker: built again on their next use.
void drop_retrieval_engines(RuntimeServices& runtime);

// One load-change-save of the configuration under `config::config_lock()`, so that no other
// writer of config.toml (a command or a background thread) loses its change to this one or this
// one to it. `change` sets the keys; its refusal ends the update with nothing saved. The file is
// saved only when commands work with it. Answers the changed configuration. `change` must not
// take the lock itself.
std::expected<config::GlobalConfig, CommandError> update_settings(
    const AppState& state,
    const std::function<std::optional<CommandError>(config::GlobalConfig&)>& change);

// Saves the configuration when commands work with the file; the save's failure, otherwise none.
// The caller holds `config::config_lock()` from the load of `config` to this save.
std::optional<CommandError> save_when_in_use(const AppState& state,
                                             const config::GlobalConfig& config);

// Sets one key; the refusal as INVALID_INPUT, otherwise none.
std::optional<CommandError> set_setting(config::GlobalConfig& config, std::string_view key,
                                        std::string_view value);

// Builds the retrieval status of the open vault, sends it to the page and returns it; a failed
// build sends nothing.
std::expected<nlohmann::json, CommandError> publish_perf_rag_status(const AppState& state);

}  // namespace lorvex::gui
