// The performance profile: one view of how this machine runs local retrieval and the local chat
// engine - fresh hardware facts, the retrieval settings in effect (threads, memory budget, vector
// precision, reranking and its candidate count), the local chat engine's settings, models and
// devices, which settings the user pinned, and where the numbers come from (a stored measurement
// or the static plan). It is computed on every call from the configuration, the stored hardware
// profile, the chat model catalogue, the local engine's libraries and devices and the shared
// application state, and never stored.
//
// The record is the JSON object itself: the command answers and the lorvex://perf-profile event
// carry the same members. A number that is not finite is written as null.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/profile/profile_checks.h"
#include "gui/command_error.h"
#include "gui/perf/perf_job.h"
#include "infra/engine/gpu_adapters.h"
#include "infra/llama/probe_protocol.h"

namespace lorvex::gui {

using PerfProfile = nlohmann::json;

// What the measurement asks of the machine; tests hand their own.
struct PerfProfileSources {
  std::function<profile::HardwareFacts()> facts;
  // The graphics adapters, asked for when no engine device was probed.
  std::function<std::vector<engine::GpuAdapter>()> adapters;
  // The probed local-engine devices; none before the first probe.
  std::function<std::optional<std::vector<llama::ProbeDevice>>()> probed_devices;
};
// This machine's: the hardware probe, the adapter list from /sys and the process-wide probed
// device list.
PerfProfileSources system_perf_profile_sources();

// "none", "measuring", "ready", "fallback" or "failed": a running job first, then the stored
// rerank measurement, then whether the rerank model is ready and a failure was recorded.
std::string_view perf_profile_state(bool job_running, const std::optional<profile::Profile>& stored,
                                    bool reranker_ready);

// 1 below 4 logical processors, else min(max(n / 2 - 1, 0), 8).
std::uint32_t default_chat_threads(std::uint32_t logical_cores);

// "cuda" or "vulkan" by the part of a device key before its first "|" (case-sensitive), else "".
std::string_view device_key_api(std::string_view key);

// The configured chat device resolved to a device key: "cpu" for "cpu" in any case (trimmed), the
// key of the first probed device that serves the setting, else "".
std::string chat_device_choice_key(std::string_view configured,
                                   const std::vector<llama::ProbeDevice>& devices);

// Whether reranking is switched on and the configured rerank model is installed, calibrated and
// verified for the configured weight variant.
bool reranker_model_ready(const config::GlobalConfig& config);

// The profile, or the error the chat model catalogue gave (mapped as retrieval errors are).
// `config_file_in_use`: clear, the built-in defaults are used; a configuration that cannot be
// read is replaced by the defaults too.
std::expected<PerfProfile, CommandError> measure_perf_profile(
    const AppState& state, bool config_file_in_use,
    const PerfProfileSources& sources = system_perf_profile_sources());

// Measures and emits lorvex://perf-profile; a failed measurement emits nothing. The record
// emitted, or none.
std::optional<PerfProfile> emit_perf_profile(const PerfContext& context);

// The program whose probe child mode the device probe, the chat engine tuning and the chat GPU
// benchmark start; empty (the default): none of them runs. The desktop program points it at
// itself; a test program is no probe child.
std::function<std::filesystem::path()>& device_probe_program();

// Start-up detection: when the local engine's libraries are installed and its devices were not
// probed yet, asks the probe child for them and, when it found any, emits the profile. The record
// emitted, or none.
std::optional<PerfProfile> probe_devices_and_emit(const PerfContext& context);

// One line for the log: the profile's state, source, reranking and the chat engine's device.
std::string perf_profile_summary(const PerfProfile& profile);

}  // namespace lorvex::gui
