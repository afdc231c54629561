// Measuring the machine and sizing local embedding.
#include "infra/engine/resource_plan.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "infra/engine/engine_dirs.h"
#include "infra/engine/gpu_adapters.h"

namespace lorvex::engine {
namespace {

// Returns the number behind one key, such as 16384 for "MemTotal:  16384 kB". The character after
// the key must be a colon, so a longer key that merely starts with the same letters does not
// match. A file that cannot be opened, a key that is absent or a value that is not a number gives
// 0.
std::uint64_t meminfo_kib(std::string_view key) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      std::istringstream fields(line.substr(key.size() + 1));
      std::uint64_t kib = 0;
      if (fields >> kib) return kib;
    }
  }
  return 0;
}

// Distinct (package, core) pairs of the online processors.
std::uint64_t count_physical_cores() {
  std::set<std::pair<std::string, std::string>> cores;
  // A failed query gives -1, so the loop never runs and the count is 0, which plan_from_facts
  // takes as unknown.
  long n = sysconf(_SC_NPROCESSORS_CONF);
  for (long cpu = 0; cpu < n; ++cpu) {
    std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
    std::ifstream online(base + "/online");
    int on = 1;
    // A processor without a readable "online" file counts as online; Linux often has no such file
    // for cpu0, and skipping it would lose a core.
    if (online && !(online >> on)) on = 1;
    if (on == 0) continue;
    std::ifstream core(base + "/topology/core_id");
    std::ifstream package(base + "/topology/physical_package_id");
    std::string c;
    std::string p;
    if (!(core >> c) || !(package >> p)) continue;
    // Core ids repeat between packages, so the package is part of the key. Two hardware threads of
    // one core give the same pair and count once: 8 processors on 4 cores leave 4 pairs.
    cores.emplace(p, c);
  }
  return cores.size();
}

}  // namespace

MachineFacts measure_machine() {
  MachineFacts f;
  f.total_bytes = meminfo_kib("MemTotal") * 1024;
  f.available_bytes = meminfo_kib("MemAvailable") * 1024;
  f.physical_cores = count_physical_cores();
  long logical = sysconf(_SC_NPROCESSORS_ONLN);
  f.logical_processors = logical > 0 ? static_cast<std::uint64_t>(logical) : 0;
  return f;
}

// The shifts combine the change to MiB (20 bits) with the division: 21 is a half, 22 a quarter, 23
// an eighth. With 4 GiB total and 3 GiB available, the smaller of 1536 and 512 is 512, the floor
// of a quarter of the available memory lifts it to 768, and the cap of 1536 leaves it there. The
// cap comes last, so it also bounds the floor. If both inputs are 0 the budget is 0.
std::uint64_t automatic_memory_budget_mb(std::uint64_t available_bytes, std::uint64_t total_bytes) {
  std::uint64_t budget = std::min(available_bytes >> 21, total_bytes >> 23);
  budget = std::max(budget, available_bytes >> 22);
  return std::min<std::uint64_t>(budget, 1536);
}

EmbeddingResourcePlan plan_from_facts(const MachineFacts& facts,
                                      const config::PerformanceConfig& performance,
                                      EmbeddingDevice device) {
  EmbeddingResourcePlan p;
  p.cores = facts.physical_cores;
  // With no core count, two logical processors are taken as one core, and the result is at least 1
  // even when both measurements failed.
  if (p.cores == 0) p.cores = std::max<std::uint64_t>(facts.logical_processors / 2, 1);
  // A configured budget is taken as it stands; the cap of 1536 belongs to the automatic formula
  // alone.
  p.memory_budget_mb = performance.memory_budget_mb != 0
                           ? performance.memory_budget_mb
                           : automatic_memory_budget_mb(facts.available_bytes, facts.total_bytes);
  const std::uint64_t half = p.cores / 2;
  // A configured thread count is not capped either. Automatic values for 12 cores: half is 6, so 6
  // index threads, 8 as the maximum and 4 session threads. On a single core half is 0, and the
  // explicit 1 keeps the counts from becoming 0.
  p.index_threads = performance.index_threads != 0 ? performance.index_threads
                    : half == 0                    ? 1
                                                   : std::min<std::uint64_t>(half, 8);
  p.max_threads = std::min<std::uint64_t>(p.cores, 8);
  p.session_threads = half == 0 ? 1 : std::min<std::uint64_t>(half, 4);
  p.device = device;
  p.available_mb = facts.available_bytes >> 20;
  p.total_mb = facts.total_bytes >> 20;
  return p;
}

EmbeddingResourcePlan plan_embedding_resources(const config::GlobalConfig& config) {
  MachineFacts facts = measure_machine();
  ResolvedModelIds ids = resolved_model_ids(config);
  EmbeddingDeviceChoice choice = choose_embedding_device(config.performance, ids);
  return plan_from_facts(facts, config.performance, choice.device);
}

// The order of the checks is the rule. "cpu" wins before any GPU fact is looked at, a missing
// engine or adapter disables embedding even under "gpu", and "gpu" then skips the benchmark
// records. Any other setting is decided by the records.
EmbeddingDeviceChoice choose_embedding_device_with(const config::PerformanceConfig& performance,
                                                   const ResolvedModelIds& ids,
                                                   const DeviceFacts& facts) {
  if (performance.accelerator == "cpu") return {EmbeddingDevice::Cpu, {}};
  if (!facts.directml_available) return {EmbeddingDevice::Disabled, "RAG_GPU_ENGINE_MISSING"};
  if (!facts.adapter_found) return {EmbeddingDevice::Disabled, "RAG_GPU_DEVICE_MISSING"};
  if (performance.accelerator == "gpu") return {EmbeddingDevice::Gpu, {}};
  // The first embedding record for the configured device id decides, and later ones are not looked
  // at. With no such record the device is Untested rather than Disabled.
  for (const auto& r : read_gpu_benchmarks(performance.gpu_benchmark_cache, ids)) {
    if (r.model != BenchmarkModelKind::embedding || r.device_id != performance.gpu_device_id) {
      continue;
    }
    if (r.enabled) return {EmbeddingDevice::Gpu, {}};
    return {EmbeddingDevice::Disabled, r.reason};
  }
  return {EmbeddingDevice::Untested, {}};
}

EmbeddingDeviceChoice choose_embedding_device(const config::PerformanceConfig& performance,
                                              const ResolvedModelIds& ids) {
  DeviceFacts facts;
  facts.directml_available = directml_available();  // asked first, whatever the setting
  // The adapter search is skipped when its answer cannot matter: adapter_found then stays false,
  // but the rules return for "cpu" or for the missing engine before they read it.
  if (performance.accelerator != "cpu" && facts.directml_available) {
    facts.adapter_found = find_gpu_adapter(performance.gpu_device_id).has_value();
  }
  return choose_embedding_device_with(performance, ids, facts);
}

std::pair<std::uint64_t, VectorPrecision> index_memory_budget(const config::GlobalConfig& config) {
  std::uint64_t budget = config.performance.memory_budget_mb;
  // Only a budget of 0 leads to measuring, and that runs the whole plan, device choice included,
  // although just the memory figure is used.
  if (budget == 0) budget = plan_embedding_resources(config).memory_budget_mb;
  // A precision setting other than "f32" or "sq8" stays Auto without an error.
  VectorPrecision precision = VectorPrecision::Auto;
  if (config.performance.vector_precision == "f32") {
    precision = VectorPrecision::F32;
  } else if (config.performance.vector_precision == "sq8") {
    precision = VectorPrecision::Sq8;
  }
  return {budget, precision};
}

}  // namespace lorvex::engine
