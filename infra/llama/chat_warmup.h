// The warm-up of the local chat engine: load the current model and run one token through it
// before the user needs it, so the first turn does not pay the load. It never waits for the
// engine: a busy slot means the engine is in use and warming up is pointless. It reports
// nothing; a failed evaluation marks the GPU as failed at run time and unloads the engine, so
// the next load falls back.
#pragma once

#include "infra/catalog/chat_models.h"
#include "infra/llama/local_engine.h"

namespace lorvex::llama {

// "<|im_start|>" when it is one token of the model, else the first end-of-generation token.
inline constexpr std::string_view kWarmupText = "<|im_start|>";

// Returns false when the slot was busy and nothing was done.
bool warm_up_chat_engine(LocalEngineSlot& slot, const catalog::ChatModelSpec& model,
                         const LocalEngineSettings& settings);

}  // namespace lorvex::llama
