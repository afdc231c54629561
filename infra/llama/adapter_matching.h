// The one place where the two GPU identities meet: a hardware adapter of the adapter list (its
// PCI-derived id and the system's name for it) and a device of the llama.cpp probe (its back-end
// key and description). The match lets one device card show the embedding GPU results and the
// local chat engine results together. Pure function over the two lists.
#pragma once

#include <span>
#include <string_view>

#include "infra/engine/gpu_adapters.h"
#include "infra/llama/probe_protocol.h"

namespace lorvex::llama {

// The probe device that is the same physical card as the adapter, by (in this order) equal or
// contained names or keys, shared name tokens, a unique device of the same integration, or the
// only device there is. Nothing when none of these decides.
const ProbeDevice* match_llama_device(std::string_view adapter_name, std::string_view adapter_key,
                                      std::span<const engine::GpuAdapter> adapters,
                                      std::span<const ProbeDevice> devices);

}  // namespace lorvex::llama
