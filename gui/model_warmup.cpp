// The model warm-up; see model_warmup.h.
#include "gui/model_warmup.h"

#include "gui/engine_loaders.h"
#include "gui/rag_status.h"
#include "gui/runtime_callbacks.h"

namespace lorvex::gui {

PerfProfileDetection& perf_profile_detection() {
  static PerfProfileDetection detection;
  return detection;
}

void model_warmup(const ServiceHandles& handles, const std::weak_ptr<vault::Vault>& vault) {
  RuntimeServices& rt = *handles.runtime;
  const ModelReadiness readiness = check_rag_model_ready(rt, handles.config_file_in_use, false);
  // Only a verified local model is loaded ahead of use: an external provider would be asked over
  // the network, and a missing model has nothing to load.
  if (readiness.kind == ModelReadiness::Kind::ready &&
      !current_remote_embedding_provider(handles)) {
    (void)get_embedding_engine(handles);
    (void)get_rerank_engine(handles);
  }
  if (auto open = vault.lock()) emit_rag_status(handles, open);
  // Last, and without holding the vault: the detection may take a while (it may start the
  // engine's probe child), and closing the vault must not wait for it.
  if (const auto& detect = perf_profile_detection()) {
    if (!vault.expired()) detect(handles, vault);
  }
}

}  // namespace lorvex::gui
