// The local chat engine's readiness refresh; see chat_engine_state.h.
#include "gui/local_models/chat_engine_state.h"

#include "infra/catalog/chat_models.h"
#include "infra/engine/performance_profile.h"
#include "infra/llama/llama_library.h"
#include "infra/llama/local_engine.h"
#include "infra/llama/probed_devices.h"

namespace lorvex::gui {

ChatEngineStateWalk local_chat_engine_state(std::string_view hardware_profile) {
  ChatEngineStateWalk walk;
  // The status is read twice: once as the model stands and once after the registry's cache and
  // the model folder's state have settled from the first read.
  for (int pass = 0; pass < 2; ++pass) {
    auto model = catalog::chat_model_registry();
    if (!model || !*model) continue;
    if (llama::local_chat_model_status(**model)) ++walk.model_status_reads;
  }
  const auto folder = llama::find_llama_library_dir();
  if (!folder || !llama::has_llama_libraries(*folder)) return walk;
  walk.libraries_found = true;
  const auto stored = engine::read_performance_profile(hardware_profile);
  if (stored && stored->llama) {
    walk.stored_tuning = true;
    return walk;
  }
  if (auto devices = llama::probed_llama_devices()) walk.probed_devices = devices->size();
  return walk;
}

}  // namespace lorvex::gui
