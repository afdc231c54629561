// The two background threads start-up leaves running: `lorvex-model-startup-check` (one pass:
// writes which engine packages are installed to the log, checks the configured embedding model
// and tells the page the retrieval status) and `lorvex-model-idle` (every 30 seconds: unloads
// engines unused for 300 seconds, so an idle program gives its memory back).
//
// The unloader holds only a weak reference to the hub between passes and only tries an engine's
// lock (an engine in use is never unloaded under its user); while the runner indexes, the
// embedding backend and the reranker stay loaded.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "gui/app_state.h"

namespace lorvex::gui {

inline constexpr std::chrono::seconds kIdleCheckPeriod{30};
inline constexpr std::chrono::seconds kIdleUnloadAfter{300};

// "engines ort={ok|missing} llama={...} directml={...} accelerator={...}".
std::string engine_readiness_line(const std::string& accelerator);

// The start-up check's body.
void startup_model_check(const ServiceHandles& handles);

// One pass of the idle unloader at time `now`; returns how many engines it unloaded.
int unload_idle_engines(RuntimeServices& runtime, std::chrono::steady_clock::time_point now);

// The idle unloader's body: passes every `period` until the hub is gone.
void idle_model_unloader(std::weak_ptr<RuntimeServices> runtime,
                         std::chrono::milliseconds period = kIdleCheckPeriod);

// Starts both threads detached; a thread that cannot start is skipped.
void start_background_model_threads(const AppState& state);

}  // namespace lorvex::gui
