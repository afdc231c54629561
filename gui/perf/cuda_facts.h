// The CUDA facts of this machine (driver version and each device's compute capability), asked
// once per process from the probe child and kept in a process-wide cache behind a read-write
// lock: a failed or timed-out probe is kept as "no CUDA", a probe stopped because the vault
// runtime stopped is not kept, so the next call asks again. Without a probe program (tests, the
// page test host) the answer is "no CUDA" and nothing is kept.
#pragma once

#include <optional>

#include "gui/app_state.h"
#include "infra/engine_package/engine_requirements.h"

namespace lorvex::gui {

engine_package::CudaFacts cuda_facts(RuntimeServices& runtime);

// Puts `facts` into the cache, or empties it (nothing).
void set_cached_cuda_facts(std::optional<engine_package::CudaFacts> facts);

}  // namespace lorvex::gui
