// The probe client: the parent side of the probe exchange. It starts the running executable again
// with the single argument `--llama-probe` (standard error discarded), hands it one request,
// watches it against a deadline and the caller's cancel and pause tests, and turns whatever
// happens into one outcome. Nothing that can crash or hang in a GPU driver runs in the caller.
//
// The exchange runs on the calling thread; the only waits are the 50 ms sleep between polls and
// the wait after a forced termination. The cancel test is consulted before the pause test and
// both before the deadline. Only an "ok": false reply writes a diagnostic (to standard error);
// start failures, crashes, time-outs and unreadable replies are silent outcomes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include "infra/llama/probe_protocol.h"

namespace lorvex::llama {

enum class ProbeOutcomeKind : std::uint8_t { reply, failed, timed_out, paused, cancelled };

struct ProbeOutcome {
  ProbeOutcomeKind kind = ProbeOutcomeKind::failed;
  Response reply;  // with `reply` only, always "ok" true
};

struct BenchTiming {
  std::vector<GreedyStep> greedy;
  double prefill_ms = 0;
  double decode_ms_per_token = 0;
};

using StopTest = std::function<bool()>;

// The deadlines callers pass: the device list and the CUDA capabilities 20 s, a bench 60 s.
inline constexpr std::uint64_t kProbeDevicesDeadline = 20;
inline constexpr std::uint64_t kProbeBenchDeadline = 60;

ProbeOutcome run_llama_probe(const std::filesystem::path& executable, const Request& request,
                             std::uint64_t deadline_seconds, const StopTest& is_cancelled,
                             const StopTest& is_paused);

// A bench reply is accepted only with "greedy", "prefillMs" and "decodeMsPerToken" all three.
std::expected<BenchTiming, ProbeOutcomeKind> run_llama_bench(
    const std::filesystem::path& executable, const BenchRequest& bench,
    std::uint64_t deadline_seconds, const StopTest& is_cancelled, const StopTest& is_paused);

// The running program's own file (/proc/self/exe), which callers pass as the executable.
std::filesystem::path current_executable();

}  // namespace lorvex::llama
