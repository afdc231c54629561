// The shared steps of the performance settings commands; see perf_settings.h.
#include "gui/perf/perf_settings.h"

#include <nlohmann/json.hpp>

#include "gui/rag_status.h"
#include "gui/vault_access.h"
#include "infra/config/config_save.h"
#include "infra/config/config_setter.h"

namespace lorvex::gui {

// Changes settings as one guarded step and refreshes what depends on them. update_settings loads
// the configuration, lets the caller's function change or refuse it, saves it and returns the
// changed copy; a failed load or a refusal ends before anything is written. set_setting is a
// ready-made change for one key. The remaining helpers list adapters through a replaceable source,
// empty the engine slots and publish the status.
std::function<std::vector<engine::GpuAdapter>()>& gpu_adapter_source() {
  static std::function<std::vector<engine::GpuAdapter>()> source = [] {
    return engine::list_gpu_adapters(true);
  };
  return source;
}

std::vector<engine::GpuAdapter> enumerate_gpu_adapters() {
  const auto& source = gpu_adapter_source();
  // Calling an empty std::function throws, so a cleared source falls back to the real list.
  return source ? source() : engine::list_gpu_adapters(true);
}

std::shared_ptr<vault::Vault> open_vault(const AppState& state) {
  return state.vault_slot ? current_vault(*state.vault_slot) : nullptr;
}

void drop_retrieval_engines(RuntimeServices& runtime) {
  empty_engine_slot(runtime.embedding_backend);
  empty_engine_slot(runtime.reranker);
}

std::optional<CommandError> save_when_in_use(const AppState& state,
                                             const config::GlobalConfig& config) {
  // Without a file in use nothing is written and this counts as success; the change then exists
  // only in the returned copy.
  if (!state.config_file_in_use) return std::nullopt;
  if (auto saved = config::save_global_config(config); !saved) {
    return config_save_error(saved.error());
  }
  return std::nullopt;
}

std::expected<config::GlobalConfig, CommandError> update_settings(
    const AppState& state,
    const std::function<std::optional<CommandError>(config::GlobalConfig&)>& change) {
  // Held from load to save, so that two changes under this lock cannot overwrite each other.
  std::lock_guard config_guard(config::config_lock());
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  if (auto refused = change(*config)) return std::unexpected(std::move(*refused));
  if (auto failed = save_when_in_use(state, *config)) return std::unexpected(std::move(*failed));
  return std::move(*config);
}

std::optional<CommandError> set_setting(config::GlobalConfig& config, std::string_view key,
                                        std::string_view value) {
  if (auto done = config::set_config_value(config, key, value); !done) {
    return invalid_config_input_error(done.error());
  }
  return std::nullopt;
}

std::expected<nlohmann::json, CommandError> publish_perf_rag_status(const AppState& state) {
  auto status = build_rag_status(service_handles(state), open_vault(state), false);
  if (!status) return std::unexpected(std::move(status.error()));
  // Reached only with a complete status; a failed build emits nothing.
  emit_app_event(*state.events, AppEvent::RagStatus, *status);
  return status;
}

}  // namespace lorvex::gui
