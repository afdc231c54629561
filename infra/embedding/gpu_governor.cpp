// The GPU benchmark governor: see gpu_governor.h.
#include "infra/embedding/gpu_governor.h"

#include <thread>

namespace lorvex::embedding {
namespace {

// One adapter's measurement; an escaping failure counts as a cancelled run.
std::optional<BenchmarkRecord> measure_adapter(BenchmarkSubject& subject,
                                               const BenchmarkContext& context,
                                               const std::string& id) noexcept {
  // This also runs as the body of a worker thread, where an escaping exception would end the
  // process through std::terminate. Turning it into an empty record keeps the other adapters'
  // measurements.
  try {
    return run_device_benchmark(subject, context, id);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// `results` is appended to and never cleared, so records from an earlier pass stay in front. A CPU
// failure returns before the list is touched.
GovernorOutcome run_gpu_benchmark(BenchmarkSubject& subject, std::span<const std::string> test_ids,
                                  std::span<const BenchmarkAdapter> adapters,
                                  std::span<const std::string> texts, BenchmarkSink& sink,
                                  const std::atomic<bool>& cancel,
                                  std::vector<BenchmarkRecord>& results) {
  const BenchmarkModelKind kind = subject.kind();
  const auto cpu_progress = [&](BenchmarkStep step, std::optional<double> value = std::nullopt) {
    sink.progress(BenchmarkProgress{"", kind, BenchmarkPhase::cpu_reference, step, value});
  };
  const auto cpu_failed = [&](const EngineError& error) {
    cpu_progress(BenchmarkStep::failed);
    if (error.code == kRagEmbeddingCancelled) return GovernorOutcome{true, std::nullopt};
    return GovernorOutcome{false, error};
  };

  cpu_progress(BenchmarkStep::started);
  double cpu_rate = 0;
  {
    auto cpu = subject.open_cpu_runner();
    if (!cpu) return cpu_failed(cpu.error());
    auto reference = (*cpu)->run(cancel);
    if (!reference) return cpu_failed(reference.error());
    auto rate = timed_benchmark_run(**cpu, cancel, subject.work_count());
    if (!rate) return cpu_failed(rate.error());
    cpu_rate = *rate;
    // The reference is handed over only after the timed run has succeeded, and before any adapter
    // can be compared with it.
    subject.set_reference(std::move(*reference));
  }  // the CPU engine is released before any adapter is loaded
  cpu_progress(BenchmarkStep::finished, cpu_rate);
  // A cancel that arrives after the last CPU run is caught here, before an adapter is opened; the
  // finished row has already been sent by then.
  if (cancel.load()) return GovernorOutcome{true, std::nullopt};

  const BenchmarkContext context{adapters, sink, cancel, cpu_rate, texts};
  if (test_ids.size() < 2) {
    for (const std::string& id : test_ids) {
      auto record = measure_adapter(subject, context, id);
      if (!record) return GovernorOutcome{true, std::nullopt};
      results.push_back(std::move(*record));
    }
    return GovernorOutcome{false, std::nullopt};
  }
  // One slot per id, all created up front: each worker writes only its own element, so no lock is
  // needed and the vector never reallocates under them.
  std::vector<std::optional<BenchmarkRecord>> measured(test_ids.size());
  std::vector<std::thread> workers;
  workers.reserve(test_ids.size());
  for (std::size_t i = 0; i < test_ids.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. The references stay
    // valid because every worker is joined before this function returns.
    workers.emplace_back([&, i] { measured[i] = measure_adapter(subject, context, test_ids[i]); });
  }
  for (std::thread& w : workers) w.join();
  // Read after the joins, so a cancel raised during the last measurement still marks the pass.
  // With three ids and an empty second slot, two records are appended and the pass is interrupted.
  bool interrupted = cancel.load();
  for (auto& record : measured) {
    if (record) {
      results.push_back(std::move(*record));
    } else {
      interrupted = true;
    }
  }
  return GovernorOutcome{interrupted, std::nullopt};
}

void report_llama_probe_progress(BenchmarkSink& sink, std::string device_key, BenchmarkStep step) {
  sink.progress(BenchmarkProgress{std::move(device_key), BenchmarkModelKind::chat,
                                  BenchmarkPhase::consistency, step, std::nullopt});
}

bool cancel_flag_is_set(const std::atomic<bool>& flag) { return flag.load(); }

}  // namespace lorvex::embedding
