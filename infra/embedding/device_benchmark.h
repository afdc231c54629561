// Measuring one embedding or rerank model on one GPU adapter: load it there and run the
// workload once, time a second run, compare the first run's outputs with the CPU's, and turn
// the outcome into a `BenchmarkRecord` verdict that the device choice reads later.
//
// The run never reports an error to its caller: every failure after the start becomes a record
// with enabled false and the failure's code as its reason. Only cancellation produces nothing
// (no record, and no progress after the point it was seen). A run touches only its own runner;
// runs for different adapters may go on at once on different threads, so a sink must accept
// calls from several threads. The subject supplies the workload, the consistency score and the
// acceptance judge; this file only sequences them.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/embedding/engine.h"
#include "infra/embedding/onnx_engine.h"
#include "infra/engine/benchmark_records.h"

namespace lorvex::embedding {

using engine::BenchmarkModelKind;
using engine::BenchmarkRecord;

inline constexpr std::string_view kRagGpuDisabled = "RAG_GPU_DISABLED";

enum class BenchmarkPhase : std::uint8_t {
  cpu_reference = 1,  // the governor's CPU run (no device id)
  load_and_first_run = 2,
  timed_run = 3,
  consistency = 4
};
enum class BenchmarkStep : std::uint8_t { started = 0, finished = 1, failed = 2 };

struct BenchmarkProgress {
  std::string device_id;
  BenchmarkModelKind kind = BenchmarkModelKind::embedding;
  BenchmarkPhase phase = BenchmarkPhase::load_and_first_run;
  BenchmarkStep step = BenchmarkStep::started;
  // The GPU rate when the timed run finished, the score when the check finished; else none.
  std::optional<double> value;

  bool operator==(const BenchmarkProgress&) const = default;
};

// What one run of the workload produced: one vector per text for an embedding model, one row
// of scores for a reranker.
using BenchmarkOutputs = std::vector<std::vector<float>>;

// The model loaded on one device; released when the measurement ends.
class BenchmarkRunner {
 public:
  virtual ~BenchmarkRunner() = default;
  // One run of the workload; a cancelled run answers RAG_EMBEDDING_CANCELLED.
  virtual std::expected<BenchmarkOutputs, EngineError> run(const std::atomic<bool>& cancel) = 0;
  // Set when the runner had to leave the GPU during its runs.
  virtual std::optional<std::string> gpu_failure() const = 0;
};

// The measured model.
class BenchmarkSubject {
 public:
  virtual ~BenchmarkSubject() = default;
  virtual BenchmarkModelKind kind() const = 0;
  virtual std::string model_id() const = 0;
  // The amount of work in one run of the workload (texts or pairs).
  virtual std::uint64_t work_count() const = 0;
  virtual WeightPrecision weights() const = 0;
  virtual bool has_device(std::string_view device_id) const = 0;
  virtual std::expected<std::unique_ptr<BenchmarkRunner>, EngineError> open_runner(
      std::string_view device_id) = 0;
  // How close a GPU run's outputs are to the CPU's.
  virtual float consistency(std::span<const std::string> texts,
                            const BenchmarkOutputs& gpu_outputs) = 0;
  // None when the GPU is accepted, else the reason it is not.
  virtual std::optional<std::string> judge(double cpu_rate, double gpu_rate, float score) const = 0;
  // The model on the CPU, whose first run's outputs are the governor's reference. A subject
  // measured only per adapter does not offer one (RAG_GPU_DISABLED).
  virtual std::expected<std::unique_ptr<BenchmarkRunner>, EngineError> open_cpu_runner() {
    return std::unexpected(catalog::engine_error(kRagGpuDisabled));
  }
  // The CPU reference of the governor's pass, for `consistency`.
  virtual void set_reference(BenchmarkOutputs reference) { (void)reference; }
};

class BenchmarkSink {
 public:
  virtual ~BenchmarkSink() = default;
  virtual void progress(const BenchmarkProgress& progress) = 0;
  virtual void record(const BenchmarkRecord& record) = 0;
};

struct BenchmarkAdapter {
  std::string id;
  std::string name;
};

// What the governor hands every run.
struct BenchmarkContext {
  std::span<const BenchmarkAdapter> adapters;  // the usable adapters
  BenchmarkSink& sink;
  const std::atomic<bool>& cancel;
  double cpu_rate = 0;                 // work units per second on the CPU
  std::span<const std::string> texts;  // the workload
};

// "ort=" + the binding's version + "|directml": the key of every record, the same label the
// record reader of the device choice builds.
using engine::ort_version_label;

// A record stamped with the runtime label and the current time. Not enabled without a reason
// means "RAG_GPU_DISABLED"; the score goes to minCosine for an embedding model and to maxDiff
// for a reranker.
BenchmarkRecord build_benchmark_record(std::string_view model_id, BenchmarkModelKind kind,
                                       std::string_view device_id, std::string_view device_name,
                                       std::string_view weights, bool enabled,
                                       std::optional<std::string_view> reason, double cpu_rate,
                                       double gpu_rate, float score);

// Work units per second over an elapsed time, never dividing by less than one nanosecond.
double benchmark_rate(std::uint64_t work_count, double elapsed_seconds);

// Times one run of the runner on the monotonic clock: the rate, or the run's error.
std::expected<double, EngineError> timed_benchmark_run(BenchmarkRunner& runner,
                                                       const std::atomic<bool>& cancel,
                                                       std::uint64_t work_count);

// The measurement of `subject` on `device_id`; none when it was cancelled.
std::optional<BenchmarkRecord> run_device_benchmark(BenchmarkSubject& subject,
                                                    const BenchmarkContext& context,
                                                    std::string_view device_id);

}  // namespace lorvex::embedding
