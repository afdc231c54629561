// The status commands the chat page reads besides its own: the retrieval status record
// (`rag_status`, and `publish_rag_status` for commands that change what it shows), the retrieval
// and chat performance settings (`rag_perf_get_config`), and the status of a local chat model
// (`chat_model_status`).
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "infra/vault/vault.h"

namespace lorvex::gui {

// Builds the retrieval status record (gui/rag_status.h) with the model files checked again,
// emits it as lorvex://rag-status and returns it (no event on failure).
std::expected<nlohmann::json, CommandError> publish_rag_status(
    const AppState& state, const std::shared_ptr<vault::Vault>& vault);

}  // namespace lorvex::gui
