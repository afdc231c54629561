// The local chat engine's settings: see chat_runtime_settings.h.
#include "infra/llama/chat_runtime_settings.h"

#include <algorithm>

#include "infra/engine/hardware_facts.h"

namespace lorvex::llama {
namespace {

// Clamps instead of truncating: a configured 4294967296 becomes 4294967295, where a plain cast
// would give 0.
std::uint32_t saturate32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX));
}

}  // namespace

LocalChatSettings local_chat_runtime_settings(const config::GlobalConfig& config,
                                              std::uint32_t logical_processors,
                                              const profile::Profile* stored) {
  const auto overrides = engine::performance_overrides(config);
  profile::PerformanceInputs inputs;
  inputs.chat_threads = saturate32(overrides.chat_threads);
  inputs.chat_prefill_chunk = saturate32(overrides.chat_prefill_chunk);
  // The thread and prefill rules are the performance settings' own (the rerank part is unused).
  const auto chat = profile::rag_runtime_settings(0, logical_processors, stored, inputs, {});
  // Half the processors less one, at most 8: 12 gives 5 and 64 gives 8. Below 4 the formula would
  // give 0 or, for 0 and 1, wrap around in unsigned arithmetic, hence the fixed 1.
  const std::uint32_t default_threads =
      logical_processors < 4 ? 1 : std::min<std::uint32_t>(logical_processors / 2 - 1, 8);
  const auto choice =
      profile::resolve_llama_device(stored, config.performance.chat_gpu_device, default_threads);

  LocalChatSettings s;
  s.gpu_device_id = config.performance.gpu_device_id;
  s.device = choice.device;
  s.cpu_reason = choice.note;
  s.context_tokens = config.chat.context_tokens;
  // These threads come from the device choice, while `threads` below comes from the chat rules.
  // The two can differ, for example 6 tuned and 5 in use.
  s.tuned_threads = choice.threads;
  s.micro_batch = choice.n_ubatch;
  s.device_set_by_user = choice.source == profile::ChoiceSource::Requested;
  s.threads = chat.chat_threads;
  s.prefill_chunk = chat.chat_prefill_chunk;
  return s;
}

// Passes on `threads`, the count the engine runs with, and not `tuned_threads`. Fields not set
// here, such as strict_backend, keep their defaults.
LocalEngineSettings engine_load_settings(const LocalChatSettings& settings, bool llama_selected) {
  LocalEngineSettings e;
  e.device = settings.device;
  e.cpu_reason = settings.cpu_reason;
  e.context_size = settings.context_tokens;
  e.threads = settings.threads;
  e.prefill_chunk = settings.prefill_chunk;
  e.llama_selected = llama_selected;
  return e;
}

}  // namespace lorvex::llama
