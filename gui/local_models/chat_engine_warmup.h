// Starting the `lorvex-chat-warmup` thread: only for a local chat model that is installed and
// ready; the thread loads the hub's local chat engine and runs one token (infra/llama).
#pragma once

#include "gui/app_state.h"
#include "infra/catalog/chat_models.h"
#include "infra/llama/local_engine.h"

namespace lorvex::gui {

// False when the model is not ready or the thread could not start.
bool start_chat_engine_warmup(const ServiceHandles& handles, catalog::ChatModelSpecHandle model,
                              llama::LocalEngineSettings settings);

}  // namespace lorvex::gui
