// Starting the chat engine warm-up: see chat_engine_warmup.h.
#include "gui/local_models/chat_engine_warmup.h"

#include "gui/local_models/chat_model_status.h"
#include "infra/llama/chat_warmup.h"

namespace lorvex::gui {

// Checks the model's status on the calling thread and leaves the slow engine load to a detached
// thread.
bool start_chat_engine_warmup(const ServiceHandles& handles, catalog::ChatModelSpecHandle model,
                              llama::LocalEngineSettings settings) {
  if (!model) return false;
  auto status = llama::local_chat_model_status(*model);
  if (!status || status->kind != model_pack::ModelPackStateKind::ready) return false;
  auto slot = local_chat_engine_slot(*handles.runtime);
  // The captures are copies because the detached thread can outlive this call and its arguments.
  return start_detached_thread("lorvex-chat-warmup", [slot, model, settings] {
    (void)llama::warm_up_chat_engine(*slot, *model, settings);
  });
}

}  // namespace lorvex::gui
