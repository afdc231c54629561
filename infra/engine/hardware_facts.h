// What the performance profile knows of this machine and of the measured setups: the hardware
// probe and the facts derived from it, the setup key under which a rerank measurement stays
// valid, the user's performance overrides, and the rerank speed benchmark over a fixed reference
// workload (a warm-up pass and three timed passes within 30 seconds).
//
// The probe never fails: what the system does not tell reads as zero or empty. The facts name
// the system the program runs on ("linux" here), so a profile measured on another system never
// passes for this one. The benchmark blocks its thread; cancellation is checked before every
// pass and after every 50 ms of waiting, and a cancelled benchmark stores nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "infra/config/global_config.h"
#include "infra/engine/performance_profile.h"

namespace lorvex::engine {

struct HardwareProbe {
  std::string cpu_brand;  // trimmed brand of the first listed processor; empty when none
  std::string arch = "x86_64";
  std::uint64_t physical_cores = 0;  // 0 when unknown
  std::uint64_t logical_cores = 0;
  std::uint64_t total_memory_mb = 0;
  std::uint64_t available_memory_mb = 0;
  bool has_avx2 = false;
};

// The system name stored in `HardwareFacts.os`.
std::string_view current_os_name();

HardwareProbe probe_hardware();
// The same over given /proc/cpuinfo and /proc/meminfo texts (tests feed their own).
HardwareProbe probe_hardware_from(std::string_view cpuinfo, std::string_view meminfo,
                                  std::uint64_t physical_cores);

HardwareFacts build_hardware_facts(const HardwareProbe& probe);

struct RerankBenchKey {
  std::string weights;
  std::string ort_version;
  std::string device;
  std::uint32_t threads = 0;
  bool operator==(const RerankBenchKey&) const = default;
};

// "cpu" without a GPU; else "gpu:" and the configured adapter id, or "gpu:default".
std::string rerank_device_label(bool uses_gpu, std::string_view gpu_device_id);

RerankBenchKey rerank_bench_key(const config::GlobalConfig& config, bool uses_gpu,
                                std::uint64_t threads);

struct PerformanceOverrides {
  std::uint64_t index_threads = 0;
  std::uint64_t memory_budget_mb = 0;
  std::uint64_t chat_threads = 0;
  std::uint64_t chat_prefill_chunk = 0;
  bool vector_precision_auto = true;
  bool accelerator_auto = true;
  bool rerank_enabled = true;
  bool rerank_auto_disable = true;
  bool operator==(const PerformanceOverrides&) const = default;
};

PerformanceOverrides performance_overrides(const config::GlobalConfig& config);

// The fixed query and the eight 500-character reference documents of the rerank benchmark.
inline constexpr std::string_view kRerankBenchQuery = "年假申请需要提交哪些审批材料，多久可以通过";
std::vector<std::string> rerank_reference_documents();

inline constexpr std::string_view kRagProfileTimeout = "RAG_PROFILE_TIMEOUT";

struct RerankBenchMeasured {
  double ms_per_pair_ref = 0;
  std::uint32_t ref_tokens_per_pair = 0;
  bool low_confidence = false;
  bool operator==(const RerankBenchMeasured&) const = default;
};
struct RerankBenchCancelled {
  bool operator==(const RerankBenchCancelled&) const = default;
};
struct RerankBenchFailed {
  std::string code;
  bool operator==(const RerankBenchFailed&) const = default;
};
using RerankBenchOutcome =
    std::variant<RerankBenchMeasured, RerankBenchCancelled, RerankBenchFailed>;

// One scoring call: the scores and the tokens processed, or the engine's failure code.
struct RerankScoring {
  std::vector<float> scores;
  std::uint64_t tokens = 0;
};
using RerankScoreFn = std::function<std::expected<RerankScoring, std::string>(
    std::string_view query, const std::vector<std::string>& documents)>;

// The clock of a benchmark: the monotonic time and the 50 ms sleep (tests step their own).
struct BenchClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: a real sleep
};

struct RerankBenchControls {
  const std::atomic<bool>* cancel = nullptr;
  std::function<bool()> busy;  // true: wait before the next pass; empty: never busy
  BenchClock clock;
};

RerankBenchOutcome run_rerank_benchmark(const RerankScoreFn& score,
                                        const RerankBenchControls& controls);

// Stores an outcome in the profile as the measurement run does: measured replaces `rerank` and
// clears `lastFailure`, failed removes `rerank` and records its code, cancelled changes nothing.
void apply_rerank_outcome(Profile& profile, const RerankBenchOutcome& outcome,
                          const RerankBenchKey& key, std::int64_t tested_at);

}  // namespace lorvex::engine
