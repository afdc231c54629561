// The warm-up of the local chat engine: see chat_warmup.h.
#include "infra/llama/chat_warmup.h"

#include <array>

namespace lorvex::llama {

bool warm_up_chat_engine(LocalEngineSlot& slot, const catalog::ChatModelSpec& model,
                         const LocalEngineSettings& settings) {
  // Only tries the lock, so a running turn is never delayed. The held lock is then handed to the
  // load and kept until the return.
  std::unique_lock held(slot.lock(), std::try_to_lock);
  if (!held.owns_lock()) return false;
  auto engine = ensure_local_chat_engine(slot, held, model, settings);
  // A failed load still returns true, because false is reserved for a busy slot.
  if (!engine) return true;
  ModelSession& session = *(*engine)->model;
  std::optional<std::int32_t> token;
  if (auto tokens = session.tokenize(kWarmupText); tokens && tokens->size() == 1) {
    token = tokens->front();
  } else if (!session.eog_tokens().empty()) {
    token = session.eog_tokens().front();
  }
  if (token) {
    const std::array<std::int32_t, 1> one{*token};
    if (!session.decode(one, nullptr)) {
      // Has to come before the reset, as it still reads the engine.
      remember_gpu_runtime_failure(slot, **engine);
      slot.engine().reset();
    } else {
      // Removes the warm-up token, so it does not stand before the first real prompt.
      session.clear_memory();
    }
  }
  slot.last_used() = std::chrono::steady_clock::now();
  return true;
}

}  // namespace lorvex::llama
