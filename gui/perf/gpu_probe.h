// GPU probe runs: adapter by adapter, whether the local engines may run on a graphics adapter
// instead of the processor. A run reports every step and result as lorvex://gpu-probe (the whole
// run record each time), merges its results into `performance.gpu_benchmark_cache`, picks the
// fastest accepted embedding adapter when the accelerator is automatic, and ends with one final
// event. At most one run exists at a time and never beside a performance job.
//
// Everything that touches a graphics adapter goes through `GpuProbeEnvironment`: the adapter list
// (which already leaves adapters under 1 GiB of dedicated memory out of the discrete class), the
// GPU runtime check and the engine benchmark. The real environment on a machine without a GPU
// runtime reports no GPU engine, so a run there fails with RAG_GPU_ENGINE_MISSING and stores
// nothing; tests drive the GPU paths through fake environments.
//
// The chat benchmark runs the tiny probe child program once per device (the processor first); a
// cancel kills the child mid-measurement.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gui/command_error.h"
#include "gui/perf/perf_job.h"
#include "infra/config/global_config.h"
#include "infra/engine/benchmark_records.h"
#include "infra/engine/gpu_adapters.h"

namespace lorvex::gui {

inline constexpr std::string_view kGpuProbeThreadName = "lorvex-gpu-probe";
inline constexpr std::string_view kGpuEngineMissing = "RAG_GPU_ENGINE_MISSING";

nlohmann::json gpu_probe_snapshot_json(const GpuProbeSnapshot& snapshot);
// One benchmark record in the form the cache stores (all thirteen keys).
nlohmann::json benchmark_record_json(const engine::BenchmarkRecord& record);
// A copy of the stored run's record; none before the first run.
std::optional<GpuProbeSnapshot> gpu_probe_snapshot(PerfState& state);

// Reports into the current run (several threads may report at once).
void emit_gpu_probe_step(const PerfContext& context, GpuProbeStep step);
void emit_gpu_probe_record(const PerfContext& context, engine::BenchmarkRecord record);

// What the local chat model benchmark runs on; none skips it.
struct ChatBenchTarget {
  std::filesystem::path model_path;
  std::string model_id;
  std::string quantization;  // "int4" when the catalogue gives none
  std::filesystem::path executable;
  std::uint32_t logical_processors = 1;
};
// The active local chat model when it is installed and verified, its file exists and the program
// path is known.
std::optional<ChatBenchTarget> active_chat_bench_target();

// The processor, and each adapter id with the adapter list, benchmarked for one engine role; the
// records are appended; true when it ended cancelled; an error code fails the run.
using EngineBenchmark = std::function<std::expected<bool, std::string>(
    const PerfContext& context, const std::vector<std::string>& adapter_ids,
    const std::vector<engine::GpuAdapter>& adapters, const std::atomic<bool>& cancel,
    std::vector<engine::BenchmarkRecord>& records)>;

// The reranker a probe run also measures: its catalogue id and the weights label it runs with.
struct RerankProbeTarget {
  std::string model_id;
  std::string weights;
};
// With reranking on: the configured rerank model (else the catalogue's reranker) when its files
// verify for the preferred weights; its weights are the preferred variant when the model folder
// holds it, else the first one it holds. None: the run has no rerank stage.
std::optional<RerankProbeTarget> installed_rerank_probe_target(const config::GlobalConfig& config);

struct GpuProbeEnvironment {
  std::function<bool()> gpu_runtime_available;
  std::function<std::vector<engine::GpuAdapter>()> list_adapters;
  EngineBenchmark embedding_benchmark;
  std::function<std::optional<RerankProbeTarget>(const config::GlobalConfig&)> rerank_target;
  // An error does not fail the run: every adapter gets a RAG_MODEL_LOAD_FAILED record instead.
  EngineBenchmark rerank_benchmark;
  std::function<std::optional<ChatBenchTarget>()> chat_target;
  // Called once the run ended (the performance job with the trigger "gpu-probe").
  std::function<void(const PerfContext&)> request_perf_job;
};
// This machine's: the GPU runtime check, the adapter list from /sys, the active chat model and
// the performance job.
GpuProbeEnvironment system_gpu_probe_environment();

struct GpuProbeRunContext {
  config::GlobalConfig config;
  std::vector<std::string> adapter_ids;
  std::string trigger;
  std::shared_ptr<std::atomic<bool>> cancel;
};
struct GpuProbeBusy {};

// Marks the run running unless a run or a performance job is active, stores the new run and
// emits its first event.
std::variant<GpuProbeBusy, GpuProbeRunContext> start_gpu_probe_run(
    const PerfContext& context, config::GlobalConfig config, std::vector<std::string> adapter_ids,
    std::string trigger);

// The run, on the calling thread; returns the configuration in its final form. `runner`: the
// retrieval state whose indexing the run pauses, or none.
config::GlobalConfig run_gpu_probe(const PerfContext& context,
                                   const std::shared_ptr<rag::RetrievalState>& runner,
                                   GpuProbeRunContext run, const GpuProbeEnvironment& environment);

// The adapter ids a probe may run on, cleaned: each must name a selectable adapter exactly (an
// empty id never does), repeats are dropped, the order kept; none asked: the default adapter.
// RAG_GPU_DEVICE_MISSING at the first id that names none.
std::expected<std::vector<std::string>, CommandError> validate_gpu_device_ids(
    const std::vector<std::string>& requested, const std::vector<engine::GpuAdapter>& adapters);

// The embedding record to run on: among the embedding records whose adapter is present (a
// selectable adapter with that id; the empty id, the default adapter, always counts) and that the
// speed and consistency judge accepts, the one with the highest GPU throughput, the later one on
// a tie. None when no record qualifies.
std::optional<engine::BenchmarkRecord> best_embedding_record(
    const std::vector<engine::BenchmarkRecord>& records,
    const std::vector<engine::GpuAdapter>& adapters);

// Marks the stored run failed (its error fields stay empty) and emits its record: for a run whose
// thread could not start.
void mark_gpu_probe_failed(const PerfContext& context);

// The chat benchmark stage: true when it ended cancelled.
bool run_chat_gpu_benchmark(const PerfContext& context, const std::vector<std::string>& adapter_ids,
                            const std::vector<engine::GpuAdapter>& adapters,
                            const std::atomic<bool>& cancel,
                            std::vector<engine::BenchmarkRecord>& records,
                            const ChatBenchTarget& target);

// The probe child's thread count for n logical processors: 1 up to 3, else min(n / 2 - 1, 8).
std::uint32_t chat_bench_threads(std::uint32_t logical_processors);

}  // namespace lorvex::gui
