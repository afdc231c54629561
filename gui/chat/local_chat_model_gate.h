// The gate every chat command that would run the model passes first: with no remote chat
// provider active, the turn or compaction runs on the local chat model, which must then be
// downloaded and verified. Before it reads the model pack's state it refreshes the local chat
// engine's readiness information; it loads no model.
#pragma once

#include <expected>

#include "gui/command_error.h"

namespace lorvex::gui {

// Nothing to check while a remote provider is active. Otherwise a configuration that cannot be
// read gives its own error, an unknown registry model its code (internal keys), and a model that
// is not ready CHAT_LOCAL_MODEL_NOT_READY.
std::expected<void, CommandError> ensure_local_chat_model_ready(bool config_file_in_use,
                                                                bool remote_provider_active);

}  // namespace lorvex::gui
