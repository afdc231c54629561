// The local chat model gate; see the header.
#include "gui/chat/local_chat_model_gate.h"

#include "gui/chat/chat_error_map.h"
#include "gui/local_models/chat_engine_state.h"
#include "gui/vault_frame.h"
#include "infra/catalog/chat_models.h"
#include "infra/llama/local_engine.h"

namespace lorvex::gui {

// Lets a chat command go on or returns the first obstacle met, going from configuration to
// registry entry to pack status, so an unreadable configuration is reported before a missing
// model.
std::expected<void, CommandError> ensure_local_chat_model_ready(bool config_file_in_use,
                                                                bool remote_provider_active) {
  if (remote_provider_active) return {};
  {
    auto config = load_config_for_command(config_file_in_use);
    if (!config) return std::unexpected(config.error());
    // The engine's readiness information is refreshed first; what it found is not consulted here.
    (void)local_chat_engine_state(config->performance.hardware_profile);
  }
  auto model = catalog::chat_model_registry();
  // The registry answers on two levels: an error, or a success that may still hold no model. Only
  // the error brings its own code and retryable flag; the empty success is never retryable.
  if (!model || !*model) {
    const bool retryable = model ? false : model.error().retryable;
    const std::string code = model ? "CHAT_MODEL_UNKNOWN" : model.error().code;
    return std::unexpected(
        command_error(code, "backend.error.internal", "error.general_next_step", retryable));
  }
  auto status = llama::local_chat_model_status(**model);
  // A status read that fails and a pack in another state give the caller the same error.
  if (!status || status->kind != model_pack::ModelPackStateKind::ready) {
    return std::unexpected(map_chat_error("CHAT_LOCAL_MODEL_NOT_READY", false));
  }
  return {};
}

}  // namespace lorvex::gui
