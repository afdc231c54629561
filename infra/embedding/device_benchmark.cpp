// The measurement of one model on one device and the records it produces.
#include "infra/embedding/device_benchmark.h"

#include <algorithm>
#include <chrono>

namespace lorvex::embedding {
namespace {

// The shortest elapsed time a rate divides by.
constexpr double kMinElapsedSeconds = 1e-9;

// Measures one model on one device and turns the outcome into a record. The path is load, an
// untimed first run, a timed run, a comparison with the CPU reference and a verdict, with progress
// sent to the context's sink on the way. A failure or a refusal still produces a record, with the
// device not enabled; only cancellation produces none. The subject must already hold its CPU
// reference and the context the CPU rate, since neither is measured here.
std::int64_t now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

BenchmarkRecord build_benchmark_record(std::string_view model_id, BenchmarkModelKind kind,
                                       std::string_view device_id, std::string_view device_name,
                                       std::string_view weights, bool enabled,
                                       std::optional<std::string_view> reason, double cpu_rate,
                                       double gpu_rate, float score) {
  BenchmarkRecord r;
  r.key = ort_version_label();
  r.model = kind;
  r.model_id = std::string(model_id);
  r.device_id = std::string(device_id);
  r.device_name = std::string(device_name);
  r.weights = std::string(weights);
  r.enabled = enabled;
  // An enabled record carries no reason, even if one was passed in. A disabled one without a given
  // reason gets the general disabled code, so the field is filled either way.
  if (!enabled) r.reason = std::string(reason.value_or(kRagGpuDisabled));
  r.cpu_cps = cpu_rate;
  r.gpu_cps = gpu_rate;
  // The score reads in opposite directions by kind: for embedding a higher cosine is better, for
  // reranking a lower drift is. Separate fields keep the two from being mistaken for each other.
  if (kind == BenchmarkModelKind::embedding) {
    r.min_cosine = score;
  } else if (kind == BenchmarkModelKind::reranker) {
    r.max_diff = score;
  }
  r.tested_at = now_unix_seconds();
  return r;
}

// 48 passages in 0.5 seconds give 96 per second. The floor covers an elapsed time of zero: 48 /
// 1e-9 gives 4.8e10 instead of a division by zero.
double benchmark_rate(std::uint64_t work_count, double elapsed_seconds) {
  return static_cast<double>(work_count) / std::max(elapsed_seconds, kMinElapsedSeconds);
}

std::expected<double, EngineError> timed_benchmark_run(BenchmarkRunner& runner,
                                                       const std::atomic<bool>& cancel,
                                                       std::uint64_t work_count) {
  const auto start = std::chrono::steady_clock::now();
  auto outputs = runner.run(cancel);
  // The time is taken before the result is examined, and from the steady clock, so a change of the
  // system time cannot distort the rate. The outputs of this run are then discarded.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!outputs) return std::unexpected(outputs.error());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return benchmark_rate(work_count, static_cast<double>(ns) / 1e9);
}

std::optional<BenchmarkRecord> run_device_benchmark(BenchmarkSubject& subject,
                                                    const BenchmarkContext& context,
                                                    std::string_view device_id) {
  if (context.cancel.load()) return std::nullopt;
  const BenchmarkModelKind kind = subject.kind();
  const std::string model_id = subject.model_id();
  const std::string weights(onnx::weight_variant_label(subject.weights()));
  // Stays empty when no listed adapter has this id; the record then identifies the device by its
  // id alone.
  std::string device_name;
  for (const auto& a : context.adapters) {
    if (a.id == device_id) {
      device_name = a.name;
      break;
    }
  }
  // Each record is made and sent to the sink here, so the sink receives the same record that the
  // caller gets back.
  auto finish = [&](bool enabled, std::optional<std::string_view> reason, double gpu_rate,
                    float score) {
    BenchmarkRecord r = build_benchmark_record(model_id, kind, device_id, device_name, weights,
                                               enabled, reason, context.cpu_rate, gpu_rate, score);
    context.sink.record(r);
    return r;
  };
  auto progress = [&](BenchmarkPhase phase, BenchmarkStep step,
                      std::optional<double> value = std::nullopt) {
    context.sink.progress({std::string(device_id), kind, phase, step, value});
  };
  // A failure ends the measurement in its phase; a cancelled one leaves no trace.
  auto fail = [&](BenchmarkPhase phase,
                  const EngineError& error) -> std::optional<BenchmarkRecord> {
    if (error.code == kRagEmbeddingCancelled) return std::nullopt;
    progress(phase, BenchmarkStep::failed);
    return finish(false, error.code, 0.0, 0.0f);
  };

  // No phase has started yet, so this refusal produces a record but no progress row.
  if (!subject.has_device(device_id)) return finish(false, kRagGpuDeviceMissing, 0.0, 0.0f);

  progress(BenchmarkPhase::load_and_first_run, BenchmarkStep::started);
  auto runner = subject.open_runner(device_id);
  if (!runner) return fail(BenchmarkPhase::load_and_first_run, runner.error());
  // This run is not timed, so one-time setup costs stay out of the rate. Its outputs are kept for
  // the consistency check, because the timed run does not return its own.
  auto first = (*runner)->run(context.cancel);
  if (!first) return fail(BenchmarkPhase::load_and_first_run, first.error());
  progress(BenchmarkPhase::load_and_first_run, BenchmarkStep::finished);

  progress(BenchmarkPhase::timed_run, BenchmarkStep::started);
  const std::uint64_t work = subject.work_count();
  auto gpu_rate = timed_benchmark_run(**runner, context.cancel, work);
  if (!gpu_rate) return fail(BenchmarkPhase::timed_run, gpu_rate.error());
  progress(BenchmarkPhase::timed_run, BenchmarkStep::finished, *gpu_rate);

  progress(BenchmarkPhase::consistency, BenchmarkStep::started);
  const float score = subject.consistency(context.texts, *first);
  progress(BenchmarkPhase::consistency, BenchmarkStep::finished, static_cast<double>(score));

  // Copied out before the reset, since the runner is gone afterwards, and asked for after both
  // runs. A run that left the GPU can still return normal outputs, so a successful result alone
  // does not prove that the GPU did the work.
  const std::optional<std::string> left_gpu = (*runner)->gpu_failure();
  // Gives up the runner, and with it its hold on the engine, before the verdict is worked out and
  // recorded.
  runner->reset();
  // Tested ahead of the judge, so the record names the GPU failure itself and not a verdict on a
  // rate that the GPU may not have produced.
  if (left_gpu) return finish(false, *left_gpu, *gpu_rate, score);
  const std::optional<std::string> rejected = subject.judge(context.cpu_rate, *gpu_rate, score);
  if (rejected) return finish(false, *rejected, *gpu_rate, score);
  return finish(true, std::nullopt, *gpu_rate, score);
}

}  // namespace lorvex::embedding
