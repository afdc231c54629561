// The recommended model suite for this machine (tiers "low", "medium", "high", "flagship"),
// decided from the hardware probe and the GPU adapter list, with a one-line description of the
// deciding device; and the name tokens by which a GPU adapter is matched to a llama.cpp device
// (the matching itself lives with the llama engine's device list). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/engine/gpu_adapters.h"
#include "infra/engine/hardware_facts.h"

namespace lorvex::engine {

struct HardwareTierOption {
  std::string tier;
  std::string tier_label;  // message key
  std::string embedding_model_id;
  std::optional<std::string> rerank_model_id;
  bool rerank_enabled = false;
  std::string chat_model_id;
  std::string chat_model_name;
  std::uint64_t estimated_download_mb = 0;
  bool operator==(const HardwareTierOption&) const = default;
};

struct HardwareTierResult {
  std::string recommended_tier;
  std::string device_desc;
  bool is_discrete_gpu = false;
  std::vector<HardwareTierOption> tiers;
};

// The four suites, always in the order low, medium, high, flagship.
std::vector<HardwareTierOption> hardware_tier_options();

HardwareTierResult classify_hardware_tier(const HardwareProbe& probe,
                                          std::span<const GpuAdapter> adapters);

// Lower-cased (full Unicode mapping), split at every non-alphanumeric character, vendor words
// ("amd", "inc", "corp", "intel", "nvidia", "graphics", "corporation") dropped; duplicates kept.
std::vector<std::string> gpu_name_tokens(std::string_view name);

}  // namespace lorvex::engine
