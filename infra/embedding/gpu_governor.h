// The GPU benchmark governor: one pass for one local model (embedding or rerank). It loads the
// model on the CPU, keeps its output as the reference and measures the CPU throughput, then has
// every requested adapter measured (`run_device_benchmark`): on the calling thread for one
// adapter, one worker thread per adapter for more, all awaited in adapter order. Cancellation is
// never an error: it ends the pass with `interrupted`. Completed adapters' records are appended
// to the caller's list, in adapter order, by the governor's thread only.
#pragma once

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "infra/embedding/device_benchmark.h"

namespace lorvex::embedding {

struct GovernorOutcome {
  bool interrupted = false;
  std::optional<EngineError> error;  // the CPU phase failed (the pass measured nothing)
};

// `test_ids` in test order; `adapters` describe them (names for the records). The sink is called
// from several threads at once when several adapters are measured.
GovernorOutcome run_gpu_benchmark(BenchmarkSubject& subject, std::span<const std::string> test_ids,
                                  std::span<const BenchmarkAdapter> adapters,
                                  std::span<const std::string> texts, BenchmarkSink& sink,
                                  const std::atomic<bool>& cancel,
                                  std::vector<BenchmarkRecord>& results);

// A local chat engine trial's progress in the same rows: kind chat, phase 4, the device key.
void report_llama_probe_progress(BenchmarkSink& sink, std::string device_key, BenchmarkStep step);

bool cancel_flag_is_set(const std::atomic<bool>& flag);

}  // namespace lorvex::embedding
