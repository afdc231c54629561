// The probed device list of the desktop program: the last answer of a "devices" probe, kept in
// one process-wide list behind a reader-writer lock, and the rule that matches a stored GPU
// selection to one probed device on the same back end (so a selection survives a renumbering of
// the library's devices, and a Vulkan selection never resolves to a CUDA key or the reverse).
//
// The write lock is held only while the list is swapped, never while a probe runs; readers copy
// the list under the read lock. A failed or timed-out probe records an empty list; only a
// cancelled or paused one leaves the earlier state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/llama/probe_client.h"
#include "infra/llama/probe_protocol.h"

namespace lorvex::llama {

// Runs the "devices" probe (20 s) and records its list; nothing when cancelled or paused.
std::optional<std::vector<ProbeDevice>> probe_llama_devices(const std::filesystem::path& executable,
                                                            const StopTest& is_cancelled,
                                                            const StopTest& is_paused);

// A copy of the last recorded list; nothing before the first probe.
std::optional<std::vector<ProbeDevice>> probed_llama_devices();
// Replaces the recorded list (what a finished probe does).
void record_probed_llama_devices(std::vector<ProbeDevice> devices);

// One of the device's own keys for the selection, or nothing.
std::optional<std::string> match_probe_device(const ProbeDevice& device,
                                              std::string_view selection);

// The logical processors the system reports; 2 when it reports 0.
std::uint32_t logical_processor_count();

}  // namespace lorvex::llama
