// Matching a GPU adapter to a probe device; see adapter_matching.h.
#include "infra/llama/adapter_matching.h"

#include <algorithm>

#include "core/helpers/unicode_text.h"
#include "infra/engine/hardware_tier.h"

namespace lorvex::llama {

// Tries the rules from strongest to weakest and stops at the first that decides. The result points
// into `devices`, so it is valid only as long as that list.
const ProbeDevice* match_llama_device(std::string_view adapter_name, std::string_view adapter_key,
                                      std::span<const engine::GpuAdapter> adapters,
                                      std::span<const ProbeDevice> devices) {
  if (devices.empty()) return nullptr;
  for (const ProbeDevice& d : devices) {
    // Containment is tested both ways, since either side may carry the longer name. The first
    // device in list order that fits wins.
    if (helpers::ascii_iequals(d.name, adapter_name) ||
        helpers::ascii_iequals(d.key, adapter_key) ||
        adapter_name.find(d.name) != std::string_view::npos ||
        std::string_view(d.name).find(adapter_name) != std::string_view::npos) {
      return &d;
    }
  }
  const std::vector<std::string> wanted = engine::gpu_name_tokens(adapter_name);
  const ProbeDevice* best = nullptr;
  std::size_t best_score = 0;
  for (const ProbeDevice& d : devices) {
    const std::vector<std::string> have = engine::gpu_name_tokens(d.name);
    std::size_t score = 0;
    for (const std::string& t : wanted) {
      if (std::find(have.begin(), have.end(), t) != have.end()) ++score;
    }
    // A strict comparison keeps the earlier device on a tie and never accepts a score of zero, so
    // devices without a shared token leave `best` null.
    if (score > best_score) {
      best_score = score;
      best = &d;
    }
  }
  if (best != nullptr) return best;
  for (const engine::GpuAdapter& a : adapters) {
    if (a.id != adapter_key) continue;
    const bool integrated = a.kind == engine::GpuAdapterKind::integrated;
    const ProbeDevice* only = nullptr;
    std::size_t same = 0;
    for (const ProbeDevice& d : devices) {
      if (d.integrated == integrated) {
        ++same;
        only = &d;
      }
    }
    // With one integrated and one discrete device, an integrated adapter gets the integrated one.
    // With two discrete devices a discrete adapter stays undecided.
    if (same == 1) return only;
    break;
  }
  return devices.size() == 1 ? &devices.front() : nullptr;
}

}  // namespace lorvex::llama
