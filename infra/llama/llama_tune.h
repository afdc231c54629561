// The tuning pass of the local chat engine: within a 150-second budget it measures the model on
// the CPU, then every GPU back end the probe child lists, decides whether a GPU is used (and
// which back end), then tunes the micro-batch (GPU) or the thread count (CPU). The result is the
// `LlamaBench` the performance profile stores as its `llama` section.
//
// Every measurement runs in the probe child, one request at a time, so a crash ends only the
// child. The pass runs on the caller's thread and calls the three callbacks there. The deadline
// moves later only by pause time and by the run time of benches whose limit exceeds 60 seconds
// (CUDA back ends). The only file it touches is the GPU crash marker beside the model, deleted
// after a pass that reached its result.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/profile/profile_checks.h"
#include "infra/llama/probe_client.h"
#include "infra/llama/probe_protocol.h"

namespace lorvex::llama {

inline constexpr std::string_view kLlamaRuntimeVersion = "b11633";
inline constexpr std::string_view kChatTuneFailed = "CHAT_TUNE_FAILED";
inline constexpr std::string_view kChatTuneTimeout = "CHAT_TUNE_TIMEOUT";
inline constexpr std::chrono::seconds kTuneBudget{150};

enum class TuneStageKind : std::uint8_t { devices, cpu, device, ubatch, threads, waiting };

struct TuneStage {
  TuneStageKind kind = TuneStageKind::devices;
  std::string device_name;  // with `device`
  std::uint32_t index = 0;  // from 1, with `device`, `ubatch` and `threads`
  std::uint32_t count = 0;
  bool operator==(const TuneStage&) const = default;
};

// What the pass asks of the probe child and the clock; tests replace it.
struct TuneBackend {
  // The device list; nothing when the listing was cancelled or paused (the pass asks again).
  std::function<std::optional<std::vector<ProbeDevice>>(const StopTest& is_cancelled,
                                                        const StopTest& is_paused)>
      list_devices;
  std::function<std::expected<BenchTiming, ProbeOutcomeKind>(
      const BenchRequest& request, std::uint64_t limit_seconds, const StopTest& is_cancelled,
      const StopTest& is_paused)>
      bench;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::int64_t()> unix_now;
};

// The real probe child started from `executable`, the steady clock and real sleeps.
TuneBackend probe_tune_backend(const std::filesystem::path& executable);

struct LlamaTuneInputs {
  std::filesystem::path model_path;
  std::string model_digest;
  std::filesystem::path probe_executable;
  std::uint32_t default_threads = 1;
  std::uint32_t logical_processors = 1;
  std::string preferred_device;  // trimmed; empty for none
  StopTest is_cancelled;
  StopTest is_paused;
  std::function<void(const TuneStage&)> on_stage;
  std::optional<TuneBackend> backend;  // none: `probe_tune_backend(probe_executable)`
};

struct TuneCancelled {
  bool operator==(const TuneCancelled&) const = default;
};
struct TuneFailed {
  std::string code;  // CHAT_TUNE_FAILED or CHAT_TUNE_TIMEOUT
  bool operator==(const TuneFailed&) const = default;
};
using LlamaTuneOutcome = std::variant<profile::LlamaBench, TuneCancelled, TuneFailed>;

LlamaTuneOutcome run_llama_tune(const LlamaTuneInputs& inputs);

// Whether a GPU measurement agrees with the CPU baseline: the greedy tokens agree for the first
// four steps (or all of a shorter baseline), or differ first at a near tie whose two top tokens
// swapped places.
bool greedy_consistent(const std::vector<GreedyStep>& baseline,
                       const std::vector<GreedyStep>& measured);

}  // namespace lorvex::llama
