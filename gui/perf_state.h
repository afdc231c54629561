// The performance state of the desktop program: the flags that keep one performance job or one
// GPU probe run at a time, the requests the commands leave for the job (retune, cancel), the
// job's start stamp and the latest progress of a running chat-engine tuning.
//
// The performance lock makes "neither a job nor a probe runs" and "mark mine running" one step;
// the flags are cleared with plain stores. The start stamp and the tuning progress each have their
// own mutex, held only to copy or replace the value, never while emitting an event.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "infra/engine/benchmark_records.h"

namespace lorvex::gui {

// One report of a running tuning ("devices", "cpu", "device", "ubatch", "threads", "waiting")
// or its end ("done", "failed", "cancelled"); the payload of lorvex://chat-tune-progress.
struct ChatTuneProgress {
  std::optional<double> decode_tps;  // only in the "done" report
  std::optional<std::string> device;
  std::string engine = "llama";
  std::uint32_t index = 0;
  std::uint8_t percent = 0;
  std::string step;
  std::uint32_t total = 0;

  bool operator==(const ChatTuneProgress&) const = default;
};

// One step of a GPU probe run, identified by (adapter, role, kind); a later report of the same
// triple replaces it in place.
enum class ProbeStepKind : std::uint8_t { prepare, cpu_baseline, load, throughput, consistency };
enum class ProbeStepState : std::uint8_t { running, done, failed, skipped };
struct GpuProbeStep {
  std::optional<std::string> device_id;  // none for "prepare" and "cpu_baseline"
  engine::BenchmarkModelKind model = engine::BenchmarkModelKind::embedding;
  ProbeStepKind step = ProbeStepKind::prepare;
  ProbeStepState state = ProbeStepState::running;
  std::optional<double> value;
};

// The record of a GPU probe run: the payload of lorvex://gpu-probe.
struct GpuProbeSnapshot {
  std::string run_id;
  std::string state = "running";  // "running", "done", "failed", "cancelled"
  std::string trigger;            // "manual" or "auto"
  std::string error_code;
  std::string error;
  std::vector<std::string> device_ids;
  std::vector<GpuProbeStep> steps;
  std::vector<engine::BenchmarkRecord> records;
};

// The current or last run, replaced by each new one and never cleared.
struct StoredGpuProbeRun {
  GpuProbeSnapshot snapshot;
  std::string started_at;
  std::shared_ptr<std::atomic<bool>> cancel;
};

struct PerfState {
  std::mutex lock;  // the performance lock
  std::atomic<bool> perf_job_running{false};
  std::atomic<bool> gpu_probe_running{false};
  std::atomic<bool> chat_retune_requested{false};
  std::atomic<bool> chat_tune_cancel_requested{false};
  std::atomic<bool> perf_retest_armed{false};

  std::mutex started_at_mutex;
  std::optional<std::string> perf_started_at;

  std::mutex tune_progress_mutex;
  std::optional<ChatTuneProgress> latest_tune_progress;

  std::mutex probe_run_mutex;  // the run slot
  std::optional<StoredGpuProbeRun> probe_run;

  std::optional<ChatTuneProgress> tune_progress() {
    std::lock_guard guard(tune_progress_mutex);
    return latest_tune_progress;
  }
  std::optional<std::string> started_at() {
    std::lock_guard guard(started_at_mutex);
    return perf_started_at;
  }
};

}  // namespace lorvex::gui
