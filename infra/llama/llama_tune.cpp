// The tuning pass; see llama_tune.h.
#include "infra/llama/llama_tune.h"

#include <cmath>
#include <compare>
#include <system_error>
#include <thread>

#include "infra/llama/gpu_devices.h"
#include "infra/llama/local_engine.h"
#include "infra/llama/probed_devices.h"

namespace lorvex::llama {
namespace {

using Clock = std::chrono::steady_clock;

// State shared by the steps of one tuning pass. It only refers to the inputs and the back end, so
// both must outlive it. The deadline is not fixed: pauses and long-limit runs push it back.
struct TuneContext {
  const LlamaTuneInputs& inputs;
  const TuneBackend& backend;
  Clock::time_point deadline;
  std::optional<TuneStage> last_stage;

  // An empty callback counts as not cancelled; the pause test and the stage report treat theirs
  // the same way.
  bool cancelled() const { return inputs.is_cancelled && inputs.is_cancelled(); }
  bool paused() const { return inputs.is_paused && inputs.is_paused(); }
  void emit(const TuneStage& stage) const {
    if (inputs.on_stage) inputs.on_stage(stage);
  }
};

// Remembers the stage before sending it, so that wait_while_paused can announce it again after a
// pause.
void report_stage(TuneContext& ctx, TuneStage stage) {
  ctx.last_stage = stage;
  ctx.emit(stage);
}

// Blocks while the pause lasts, polling every 200 ms; cancellation ends the wait early and is left
// for the caller to check. The time waited is added to the deadline, so a 10-second pause costs
// nothing from the budget.
void wait_while_paused(TuneContext& ctx) {
  if (!ctx.paused() || ctx.cancelled()) return;
  const auto start = ctx.backend.now();
  // Sent without report_stage, because last_stage must still hold the interrupted stage that is
  // repeated below.
  ctx.emit(TuneStage{TuneStageKind::waiting});
  while (ctx.paused() && !ctx.cancelled()) ctx.backend.sleep(std::chrono::milliseconds(200));
  ctx.deadline += ctx.backend.now() - start;
  if (ctx.last_stage) ctx.emit(*ctx.last_stage);
}

enum class BenchResult : std::uint8_t { ok, failed, cancelled, deadline };

// Runs one benchmark, repeating it from the start for as long as it ends as paused. The deadline
// is tested only before a run begins; a run under way is bounded by its own limit. The output is
// written only when the result is ok.
BenchResult run_bench_before_deadline(TuneContext& ctx, const std::string& device,
                                      std::uint32_t n_ubatch, std::uint32_t threads,
                                      std::uint64_t limit, BenchTiming& out) {
  const StopTest cancel = [&ctx] { return ctx.cancelled(); };
  const StopTest pause = [&ctx] { return ctx.paused(); };
  for (;;) {
    wait_while_paused(ctx);
    if (ctx.cancelled()) return BenchResult::cancelled;
    if (ctx.backend.now() >= ctx.deadline) return BenchResult::deadline;
    const auto start = ctx.backend.now();
    auto r =
        ctx.backend.bench(BenchRequest{ctx.inputs.model_path.string(), device, n_ubatch, threads},
                          limit, cancel, pause);
    // A run with a limit above 60 is not charged to the budget: its whole duration is given back,
    // whether it succeeded or not. Shorter runs use the budget up, even when a pause interrupts
    // them.
    if (limit > 60) ctx.deadline += ctx.backend.now() - start;
    if (r) {
      out = std::move(*r);
      return BenchResult::ok;
    }
    switch (r.error()) {
      case ProbeOutcomeKind::paused:
        // Goes back to the wait at the top of the loop, which also tests cancellation and the
        // deadline again.
        continue;
      case ProbeOutcomeKind::cancelled:
        return BenchResult::cancelled;
      default:
        return BenchResult::failed;
    }
  }
}

// The single figure by which runs are compared, lower being better: a prefill of 400 ms and 20 ms
// per token give 400 + 32 * 20 = 1040. The same timing gives a prefill rate of 512 / 0.4 = 1280
// and a decode rate of 50 per second.
double bench_time(const BenchTiming& m) { return m.prefill_ms + 32.0 * m.decode_ms_per_token; }
double prefill_rate(const BenchTiming& m) { return 512.0 / (m.prefill_ms / 1000.0); }
double decode_rate(const BenchTiming& m) { return 1000.0 / m.decode_ms_per_token; }

// One attempt at one back end of a device. The key names the back end tried and the card holds the
// device's own key, so fallback attempts can be traced to their device. Mismatched and slower
// attempts keep their measurement too.
struct BackendTrial {
  std::string key;
  std::string card;
  std::string name;
  std::string verdict;
  std::optional<BenchTiming> measurement;
};

bool any_verdict(const std::vector<BackendTrial>& trials, std::string_view verdict) {
  for (const auto& t : trials) {
    if (t.verdict == verdict) return true;
  }
  return false;
}

// A total order over doubles, so even NaN has a fixed place: a positive NaN sorts after infinity.
bool strictly_less(double a, double b) { return std::strong_order(a, b) < 0; }

}  // namespace

// Compares two greedy token sequences, the baseline first. Agreement on the first four tokens, or
// on the whole baseline if it is shorter, is enough. At an earlier split the two sides must have
// swapped their top two tokens, each with a gap of at most 0.5. For ids 5, 7, 9, 2 against 5, 7,
// 9, 4 the split is at index 3, so that step decides.
bool greedy_consistent(const std::vector<GreedyStep>& b, const std::vector<GreedyStep>& g) {
  if (b.empty() || g.empty()) return false;
  const std::size_t m = std::min(b.size(), g.size());
  std::size_t i = 0;
  while (i < m && b[i].id == g[i].id) ++i;
  if (i >= std::min<std::size_t>(b.size(), 4)) return true;
  // The second sequence ended early, so it has no step to compare. Past this line the index is
  // valid in both sequences.
  if (i >= g.size()) return false;
  // A NaN gap fails both comparisons.
  return b[i].id == g[i].runner_up && b[i].runner_up == g[i].id && b[i].gap <= 0.5f &&
         g[i].gap <= 0.5f;
}

TuneBackend probe_tune_backend(const std::filesystem::path& executable) {
  TuneBackend b;
  // The path is captured by value, so the returned functions do not depend on the caller's
  // argument staying alive.
  b.list_devices = [executable](const StopTest& cancel, const StopTest& pause) {
    return probe_llama_devices(executable, cancel, pause);
  };
  b.bench = [executable](const BenchRequest& request, std::uint64_t limit, const StopTest& cancel,
                         const StopTest& pause) {
    return run_llama_bench(executable, request, limit, cancel, pause);
  };
  // Budget arithmetic needs a clock that never jumps; the wall clock below only dates the result.
  b.now = [] { return Clock::now(); };
  b.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  b.unix_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return b;
}

LlamaTuneOutcome run_llama_tune(const LlamaTuneInputs& inputs) {
  TuneBackend backend = probe_tune_backend(inputs.probe_executable);
  if (inputs.backend) {
    // A replacement keeps the real parts it leaves empty.
    const TuneBackend& given = *inputs.backend;
    if (given.list_devices) backend.list_devices = given.list_devices;
    if (given.bench) backend.bench = given.bench;
    if (given.now) backend.now = given.now;
    if (given.sleep) backend.sleep = given.sleep;
    if (given.unix_now) backend.unix_now = given.unix_now;
  }
  // The budget starts before the device listing and is read from the merged back end, so a
  // replaced clock governs every deadline test.
  TuneContext ctx{inputs, backend, backend.now() + kTuneBudget, std::nullopt};
  const StopTest cancel = [&ctx] { return ctx.cancelled(); };
  const StopTest pause = [&ctx] { return ctx.paused(); };

  // 1-2. The device list; an interrupted listing is asked for again.
  report_stage(ctx, TuneStage{TuneStageKind::devices});
  std::vector<ProbeDevice> devices;
  for (;;) {
    wait_while_paused(ctx);
    // This also ends the loop when the cancellation came during the previous listing.
    if (ctx.cancelled()) return TuneCancelled{};
    if (auto listed = backend.list_devices(cancel, pause)) {
      devices = std::move(*listed);
      break;
    }
  }

  // 3. The CPU baseline.
  report_stage(ctx, TuneStage{TuneStageKind::cpu});
  BenchTiming baseline;
  // An empty device key means the CPU. This run is the yardstick for the speed and the tokens of
  // all later runs, so its failure ends the pass, while a failed GPU run only marks its trial.
  switch (run_bench_before_deadline(ctx, "", 512, inputs.default_threads, 60, baseline)) {
    case BenchResult::failed:
      return TuneFailed{std::string(kChatTuneFailed)};
    case BenchResult::cancelled:
      return TuneCancelled{};
    case BenchResult::deadline:
      return TuneFailed{std::string(kChatTuneTimeout)};
    case BenchResult::ok:
      break;
  }
  const double cpu_time = bench_time(baseline);

  // 4. One trial per back end of every listed device.
  std::vector<BackendTrial> trials;
  // Once set, no further trial is run, but each remaining device still gets one load_failed entry,
  // so the result lists it.
  bool deadline_hit = false;
  const auto n = static_cast<std::uint32_t>(devices.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    const ProbeDevice& device = devices[i];
    report_stage(ctx, TuneStage{TuneStageKind::device, device.name, i + 1, n});
    std::vector<std::string> candidates;
    // A match with the preferred device restricts this device to that one back end. Otherwise its
    // own key is tried first, then its fallbacks in order.
    if (auto forced = match_probe_device(device, inputs.preferred_device)) {
      candidates.push_back(*forced);
    } else {
      candidates.push_back(device.key);
      candidates.insert(candidates.end(), device.fallback_keys.begin(), device.fallback_keys.end());
    }
    for (const std::string& key : candidates) {
      // The verdict starts as load_failed and stays so unless a run completes.
      BackendTrial trial{key, device.key, device.name, "load_failed", std::nullopt};
      BenchResult result = BenchResult::deadline;
      BenchTiming measured;
      if (!deadline_hit) {
        // The larger CUDA limit is above 60, so these runs also have their time added back to the
        // deadline.
        const std::uint64_t limit = llama_backend_kind(key) == BackendKind::Cuda ? 240 : 60;
        result = run_bench_before_deadline(ctx, key, 512, inputs.default_threads, limit, measured);
      }
      if (result == BenchResult::cancelled) return TuneCancelled{};
      if (result == BenchResult::deadline) deadline_hit = true;
      if (result == BenchResult::ok) {
        if (!greedy_consistent(baseline.greedy, measured.greedy)) {
          trial.verdict = "mismatch";
        } else {
          // The GPU must beat the CPU by a factor of at least 1.2. Against a CPU time of 1200, a
          // GPU time of 1000 is usable and 1001 is slower.
          trial.verdict = 1.2 * bench_time(measured) > cpu_time ? "slower" : "usable";
        }
        trial.measurement = std::move(measured);
      }
      trials.push_back(std::move(trial));
      // Fallback back ends are tried only until one is usable.
      if (trials.back().verdict == "usable" || deadline_hit) break;
    }
  }

  // 6. The GPU choice.
  const BackendTrial* chosen = nullptr;
  // The fastest usable trial wins; on a tie the earlier one stays.
  for (const BackendTrial& t : trials) {
    if (t.verdict != "usable" || !t.measurement) continue;
    if (chosen == nullptr ||
        strictly_less(bench_time(*t.measurement), bench_time(*chosen->measurement))) {
      chosen = &t;
    }
  }
  // With nothing usable, the preferred back end is still taken if it was measured, even with a
  // slower or mismatch verdict. Only the first device that matches the preference is considered.
  if (chosen == nullptr) {
    for (const ProbeDevice& device : devices) {
      auto key = match_probe_device(device, inputs.preferred_device);
      if (!key) continue;
      for (const BackendTrial& t : trials) {
        if (t.key == *key && t.measurement) {
          chosen = &t;
          break;
        }
      }
      break;
    }
  }
  std::optional<std::string> cpu_reason;
  if (chosen == nullptr) {
    // The reasons are ranked: one mismatch among the trials outweighs any slower verdict, and load
    // failure is reported only when neither occurred.
    if (trials.empty()) {
      cpu_reason = "no_gpu";
    } else if (any_verdict(trials, "mismatch")) {
      cpu_reason = "gpu_mismatch";
    } else if (any_verdict(trials, "slower")) {
      cpu_reason = "gpu_slower";
    } else {
      cpu_reason = "gpu_load_failed";
    }
  }

  // 7-8. Tuning trials on the chosen device.
  const bool on_gpu = chosen != nullptr;
  const std::string device_text = on_gpu ? chosen->key : std::string();
  BenchTiming reference = on_gpu ? *chosen->measurement : baseline;
  // A GPU is tuned by its micro-batch size with the threads fixed, the CPU by its thread count
  // with the micro-batch at 512. The default value is not run again, since the reference already
  // holds its timing.
  const std::uint32_t default_value = on_gpu ? 512 : inputs.default_threads;
  std::vector<std::uint32_t> candidates;
  if (on_gpu) {
    candidates = {128, 256};
  } else {
    for (std::uint32_t c :
         profile::llama_thread_candidates(inputs.default_threads, inputs.logical_processors)) {
      if (c != default_value) candidates.push_back(c);
    }
  }
  struct Kept {
    double time;
    std::uint32_t value;
    BenchTiming measurement;
  };
  std::vector<Kept> kept;
  bool low_confidence = false;
  bool stopped = false;
  const auto count = static_cast<std::uint32_t>(candidates.size());
  for (std::uint32_t j = 0; j < count; ++j) {
    // Assumed until the loop ends without being stopped; after that only a deadline hit during the
    // device trials keeps it set.
    low_confidence = true;
    if (deadline_hit || backend.now() >= ctx.deadline) {
      stopped = true;
      break;
    }
    report_stage(
        ctx, TuneStage{on_gpu ? TuneStageKind::ubatch : TuneStageKind::threads, {}, j + 1, count});
    const std::uint32_t c = candidates[j];
    BenchTiming m;
    const BenchResult r = run_bench_before_deadline(ctx, device_text, on_gpu ? c : 512,
                                                    on_gpu ? inputs.default_threads : c, 60, m);
    if (r == BenchResult::cancelled) return TuneCancelled{};
    if (r == BenchResult::deadline) {
      stopped = true;
      break;
    }
    // Tokens are checked against the CPU baseline even when tuning a GPU. Failed and inconsistent
    // runs are dropped without ending the pass.
    if (r == BenchResult::ok && greedy_consistent(baseline.greedy, m.greedy)) {
      kept.push_back(Kept{bench_time(m), c, std::move(m)});
    }
  }
  if (!stopped) low_confidence = deadline_hit;

  // 9. The pick.
  const double reference_time = bench_time(reference);
  double best = reference_time;
  std::uint32_t value = default_value;
  const BenchTiming* picked = nullptr;
  for (const Kept& k : kept) {
    // A candidate must save at least a tenth to replace the default: with a reference of 1000, 880
    // qualifies and 905 does not. Among those that qualify the lowest time wins, and times that
    // are zero, negative or not finite are ignored.
    if (std::isfinite(k.time) && k.time > 0 && k.time <= 0.9 * reference_time && k.time < best) {
      best = k.time;
      value = k.value;
      picked = &k.measurement;
    }
  }
  // Makes the reported rates belong to the value that was picked.
  if (value != default_value && picked != nullptr) reference = *picked;

  // 10. The result; the crash marker beside the model goes.
  std::error_code ec;
  // Reached only by a completed pass; cancelled and failed ones leave the marker in place. The
  // error code keeps a failed removal from throwing and losing the result.
  std::filesystem::remove(inputs.model_path.parent_path() / kCrashedMarkerName, ec);
  profile::LlamaBench bench;
  bench.runtime = std::string(kLlamaRuntimeVersion);
  bench.model_sha = inputs.model_digest;
  bench.device = device_text;
  bench.cpu_reason = cpu_reason;
  // Only the tuned setting takes the picked value; the other keeps what it had in the runs.
  bench.n_ubatch = on_gpu ? value : 512;
  bench.threads = on_gpu ? inputs.default_threads : value;
  bench.prefill_tps = prefill_rate(reference);
  bench.decode_tps = decode_rate(reference);
  bench.cpu_prefill_tps = prefill_rate(baseline);
  bench.cpu_decode_tps = decode_rate(baseline);
  bench.low_confidence = low_confidence;
  for (const BackendTrial& t : trials) {
    // Trials without a measurement are listed with zero rates, so their verdict is still recorded.
    bench.devices.push_back(profile::LlamaDeviceBench{
        t.key, t.card, t.name, t.measurement ? prefill_rate(*t.measurement) : 0.0,
        t.measurement ? decode_rate(*t.measurement) : 0.0, t.verdict});
  }
  bench.tested_at = backend.unix_now();
  return bench;
}

}  // namespace lorvex::llama
