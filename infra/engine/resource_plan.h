// How much of the machine local embedding may use: the memory budget of the in-memory vector
// index, the thread counts of indexing and of ONNX sessions, and whether embedding runs on a
// GPU (and if not, why not). Everything is measured and decided again at every call, so a
// changed setting or a new benchmark record takes effect at once. Nothing here fails: a failed
// memory query reads as 0 MiB, a failed core query falls back to the logical processor count.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "infra/config/global_config.h"
#include "infra/engine/benchmark_records.h"

namespace lorvex::engine {

enum class EmbeddingDevice : std::uint8_t { Cpu = 0, Untested = 1, Gpu = 2, Disabled = 3 };

struct EmbeddingDeviceChoice {
  EmbeddingDevice device = EmbeddingDevice::Cpu;
  std::string reason;  // only for Disabled: "RAG_GPU_ENGINE_MISSING", "RAG_GPU_DEVICE_MISSING", ...
  bool operator==(const EmbeddingDeviceChoice&) const = default;
};

struct EmbeddingResourcePlan {
  std::uint64_t cores = 1;
  std::uint64_t available_mb = 0;
  std::uint64_t total_mb = 0;
  std::uint64_t memory_budget_mb = 0;
  std::uint64_t index_threads = 1;
  std::uint64_t max_threads = 1;
  std::uint64_t session_threads = 1;
  EmbeddingDevice device = EmbeddingDevice::Cpu;  // the variant only; no reason text
};

enum class VectorPrecision : std::uint8_t { Auto = 0, F32 = 1, Sq8 = 2 };

// What the plan measures of the machine.
struct MachineFacts {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t physical_cores = 0;  // 0 when unknown
  std::uint64_t logical_processors = 0;
};

// Physical memory from /proc/meminfo and physical cores from the CPU topology in /sys.
MachineFacts measure_machine();

// The budget formula on measured memory: min(available/2, total/8) MiB, at least available/4,
// at most 1536.
std::uint64_t automatic_memory_budget_mb(std::uint64_t available_bytes, std::uint64_t total_bytes);

// The plan from given facts and a given device choice (the arithmetic of the plan).
EmbeddingResourcePlan plan_from_facts(const MachineFacts& facts,
                                      const config::PerformanceConfig& performance,
                                      EmbeddingDevice device);

EmbeddingResourcePlan plan_embedding_resources(const config::GlobalConfig& config);

// The device rules, with the machine's answers passed in.
struct DeviceFacts {
  bool directml_available = false;
  bool adapter_found = false;  // the configured adapter id is present (always for an empty id)
};
EmbeddingDeviceChoice choose_embedding_device_with(const config::PerformanceConfig& performance,
                                                   const ResolvedModelIds& ids,
                                                   const DeviceFacts& facts);

EmbeddingDeviceChoice choose_embedding_device(const config::PerformanceConfig& performance,
                                              const ResolvedModelIds& ids);

std::pair<std::uint64_t, VectorPrecision> index_memory_budget(const config::GlobalConfig& config);

}  // namespace lorvex::engine
