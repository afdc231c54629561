// The settings the local chat engine runs with on this machine: the device the stored tuning (or
// the user's `performance.chat_gpu_device`) chooses and why the processor may be used, the thread
// count and prefill chunk (the user's settings, else the stored chat measurement, else the
// defaults), the tuned threads and micro-batch, and the chat's context size. The performance
// profile shows these values and the engine is loaded with them, so the two never disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/profile/profile_checks.h"
#include "infra/config/global_config.h"
#include "infra/llama/local_engine.h"

namespace lorvex::llama {

struct LocalChatSettings {
  std::string gpu_device_id;              // `performance.gpu_device_id` as configured
  std::string device;                     // empty, "cpu" or a device key
  std::optional<std::string> cpu_reason;  // "untested" when nothing is tuned or chosen
  std::uint64_t context_tokens = 0;       // `chat.context_tokens`
  std::uint32_t tuned_threads = 0;        // the stored tuning's threads, else the default
  std::uint32_t micro_batch = 512;        // the stored tuning's micro-batch for that device
  bool device_set_by_user = false;
  std::uint32_t threads = 0;        // what the engine runs with
  std::uint32_t prefill_chunk = 0;  // what the engine runs with
  bool operator==(const LocalChatSettings&) const = default;
};

// `stored`: the stored hardware profile, or none. Never fails.
LocalChatSettings local_chat_runtime_settings(const config::GlobalConfig& config,
                                              std::uint32_t logical_processors,
                                              const profile::Profile* stored);

// The engine's load settings for those settings; `llama_selected`: the configuration names the
// llama engine as the local chat engine.
LocalEngineSettings engine_load_settings(const LocalChatSettings& settings, bool llama_selected);

}  // namespace lorvex::llama
