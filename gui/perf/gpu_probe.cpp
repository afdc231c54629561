// GPU probe runs: see gpu_probe.h.
#include "gui/perf/gpu_probe.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "gui/perf/runner_pause.h"
#include "gui/rag_status.h"
#include "infra/catalog/chat_models.h"
#include "infra/common/ids.h"
#include "infra/config/config_save.h"
#include "infra/embedding/rag_model_files.h"
#include "infra/engine/engine_dirs.h"
#include "infra/llama/adapter_matching.h"
#include "infra/llama/llama_tune.h"
#include "infra/llama/local_engine.h"
#include "infra/llama/probe_client.h"
#include "infra/llama/probed_devices.h"

namespace lorvex::gui {
namespace {

using engine::BenchmarkModelKind;
using engine::BenchmarkRecord;
using nlohmann::json;

// Handed to every bench call separately, so the CPU baseline and each adapter have their own
// deadline and a slow baseline does not shorten the adapters' share.
constexpr std::uint64_t kChatBenchDeadline = 60;

std::string_view role_name(BenchmarkModelKind m) {
  switch (m) {
    case BenchmarkModelKind::embedding:
      return "embedding";
    case BenchmarkModelKind::reranker:
      return "reranker";
    case BenchmarkModelKind::chat:
      return "chat";
  }
  return "embedding";
}
// The table is indexed by the enumerator's value, so its order must follow the declaration of
// ProbeStepKind, and a new kind needs an entry here. The same holds for the states below.
std::string_view step_kind_name(ProbeStepKind k) {
  static constexpr std::string_view names[] = {"prepare", "cpu_baseline", "load", "throughput",
                                               "consistency"};
  return names[static_cast<std::size_t>(k)];
}
std::string_view step_state_name(ProbeStepState s) {
  static constexpr std::string_view names[] = {"running", "done", "failed", "skipped"};
  return names[static_cast<std::size_t>(s)];
}

// JSON has no NaN or infinity, so a measurement that is not finite is sent as null.
json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json record_json(const BenchmarkRecord& r) {
  // The cache writer's form, so events, answers and the cache agree.
  auto text = engine::serialize_gpu_benchmarks({r});
  // Parsing without exceptions yields a discarded value on bad text. That is no array, so it ends
  // in the empty object, as does a record the serializer leaves out.
  auto parsed = json::parse(text, nullptr, false);
  if (parsed.is_array() && parsed.size() == 1) return parsed[0];
  return json::object();
}

GpuProbeStep step(std::optional<std::string> device, BenchmarkModelKind model, ProbeStepKind kind,
                  ProbeStepState state, std::optional<double> value = std::nullopt) {
  return GpuProbeStep{std::move(device), model, kind, state, value};
}

// Builds the record for one adapter in the chat stage. An enabled record carries no reason, and a
// disabled one always has one, with RAG_GPU_DISABLED filling in when the caller gives none.
BenchmarkRecord chat_record(const ChatBenchTarget& target, const std::string& device_id,
                            const std::string& device_name, bool enabled, std::string reason,
                            double cpu_cps, double gpu_cps, std::uint32_t common_prefix) {
  BenchmarkRecord r;
  r.key = engine::ort_version_label();
  r.model = BenchmarkModelKind::chat;
  r.model_id = target.model_id;
  r.device_id = device_id;
  r.device_name = device_name;
  r.weights = target.quantization.empty() ? "int4" : target.quantization;
  r.enabled = enabled;
  r.reason = enabled ? "" : (reason.empty() ? "RAG_GPU_DISABLED" : std::move(reason));
  r.cpu_cps = cpu_cps;
  r.gpu_cps = gpu_cps;
  // For chat records this field holds the number of leading greedy tokens on which CPU and GPU
  // agree, so here a larger value means closer agreement.
  r.max_diff = static_cast<float>(common_prefix);
  r.tested_at = unix_now_seconds();
  return r;
}

// Converts milliseconds per token to a rate: 20 ms gives 50 tokens per second. The lower bound
// keeps a decode time of zero from dividing by zero.
double tokens_per_second(const llama::BenchTiming& t) {
  return 1000.0 / std::max(t.decode_ms_per_token, 0.000001);
}
// The time of a short answer: the prefill plus 32 decoded tokens. With a prefill of 100 ms and 10
// ms per token this is 420 ms. Lower is better, unlike the tokens per second above.
double bench_cost(const llama::BenchTiming& t) {
  return t.prefill_ms + 32.0 * t.decode_ms_per_token;
}

// Counts equal token ids from the start and stops at the first difference or at the end of the
// shorter run: ids 5, 9, 2 against 5, 9, 7 give 2.
std::uint32_t common_prefix(const std::vector<llama::GreedyStep>& a,
                            const std::vector<llama::GreedyStep>& b) {
  std::uint32_t m = 0;
  while (m < a.size() && m < b.size() && a[m].id == b[m].id) ++m;
  return m;
}

// An id that is not among the adapters gives an empty name, not an error, so a record can still be
// written for an adapter that has disappeared.
std::string adapter_name(const std::vector<engine::GpuAdapter>& adapters, const std::string& id) {
  for (const auto& a : adapters) {
    if (a.id == id) return a.name;
  }
  return {};
}

// Anything but fp32 or fp16, including an unknown or empty setting, counts as int8. finish_run
// compares two of these results to see whether the weights were changed during the run.
std::string weights_preference(const config::GlobalConfig& config) {
  const auto& w = config.embedding.local.weights;
  return w == "fp32" || w == "fp16" ? w : "int8";
}

// Ends a run in a fixed order: merge the records into the configuration, close the stored
// snapshot, send the last event, clear the running flag, then ask for the follow-up job. A
// cancelled run still caches the records it completed, while a failed one discards them.
void finish_run(const PerfContext& context, const GpuProbeRunContext& run,
                const GpuProbeEnvironment& env, std::vector<BenchmarkRecord> records,
                const std::string& outcome, const std::string& error_code,
                config::GlobalConfig& final_config) {
  const auto ids = engine::resolved_model_ids(run.config);
  if (outcome == "failed") {
    records.clear();
    // Only an automatic run leaves a trace of its failure: one embedding record per adapter with
    // the error code as its reason. These go to the cache alone and are not added to the
    // snapshot's records.
    if (run.trigger == "auto") {
      for (const auto& id : run.adapter_ids) {
        BenchmarkRecord r;
        r.key = engine::ort_version_label();
        r.model = BenchmarkModelKind::embedding;
        r.model_id = ids.embedding;
        r.device_id = id;
        r.reason = error_code;
        r.tested_at = unix_now_seconds();
        records.push_back(std::move(r));
      }
    }
  }
  {
    // Under the one lock of every config.toml writer, so a settings save meanwhile is kept.
    std::lock_guard update(config::config_lock());
    // With the file in use the settings are read again, because they may have changed since the
    // run began. If that read fails, the run's own copy is used.
    const bool file = context.app.config_file_in_use;
    config::GlobalConfig config = run.config;
    if (file) {
      if (auto loaded = load_config_for_command(true)) config = std::move(*loaded);
    }
    // Measurements made with one weights preference say nothing about another, so they are not
    // cached when the preference changed during the run.
    if (!records.empty() && weights_preference(config) == weights_preference(run.config)) {
      const auto current_ids = engine::resolved_model_ids(config);
      auto cached =
          engine::read_gpu_benchmarks(config.performance.gpu_benchmark_cache, current_ids);
      std::vector<BenchmarkRecord> merged;
      for (auto& c : cached) {
        // A new record replaces the cached one with the same adapter and role. A new embedding
        // record for an adapter therefore leaves that adapter's cached reranker and chat records
        // in place.
        const bool replaced = std::any_of(records.begin(), records.end(), [&](const auto& n) {
          return n.device_id == c.device_id && n.model == c.model;
        });
        if (!replaced) merged.push_back(std::move(c));
      }
      // New records by role: embedding, then reranker, then chat, each in adapter order.
      for (auto role : {BenchmarkModelKind::embedding, BenchmarkModelKind::reranker,
                        BenchmarkModelKind::chat}) {
        for (const auto& n : records) {
          if (n.model == role) merged.push_back(n);
        }
      }
      config.performance.gpu_benchmark_cache = engine::serialize_gpu_benchmarks(merged);
      const auto& accel = config.performance.accelerator;
      // The adapter is chosen automatically only after a complete run and only when the
      // accelerator is fixed to neither processor nor GPU. Otherwise the user's choice stands.
      if (outcome == "done" && accel != "cpu" && accel != "gpu") {
        const auto present =
            env.list_adapters ? env.list_adapters() : std::vector<engine::GpuAdapter>{};
        const auto best = best_embedding_record(
            engine::read_gpu_benchmarks(config.performance.gpu_benchmark_cache, current_ids),
            present);
        // When no record passes, the configured adapter is kept, not cleared.
        if (best) config.performance.gpu_device_id = best->device_id;
      }
      // Without the file the merged cache and the chosen adapter reach the caller only through
      // final_config.
      if (file) (void)config::save_global_config(config);
    }
    final_config = std::move(config);
  }
  std::optional<GpuProbeSnapshot> final_snapshot;
  {
    auto& perf = *context.app.runtime->perf;
    std::lock_guard slot(perf.probe_run_mutex);
    if (perf.probe_run) {
      // Written while the running flag is still set: until it is cleared no new run can replace
      // the stored one, so this cannot land in another run's snapshot.
      perf.probe_run->snapshot.state = outcome;
      if (outcome == "failed") {
        perf.probe_run->snapshot.error_code = error_code;
        perf.probe_run->snapshot.error = rag_command_error(error_code, false).message;
      }
      final_snapshot = perf.probe_run->snapshot;
    }
  }
  if (final_snapshot) {
    emit_app_event(*context.app.events, AppEvent::GpuProbe,
                   gpu_probe_snapshot_json(*final_snapshot));
  }
  // From here start_gpu_probe_run may accept another run. The final event has already been sent,
  // so it comes before the next run's first event.
  context.app.runtime->perf->gpu_probe_running.store(false);
  if (env.request_perf_job) env.request_perf_job(context);
}

// The rerank stage, when reranking is on and its model verifies: true when it ended cancelled. A
// failed benchmark leaves one RAG_MODEL_LOAD_FAILED record per adapter and the run goes on.
bool run_rerank_stage(const PerfContext& context, const GpuProbeRunContext& run,
                      const GpuProbeEnvironment& env,
                      const std::vector<engine::GpuAdapter>& adapters,
                      std::vector<BenchmarkRecord>& records) {
  // False means "not cancelled", so a stage that is skipped lets the run go on to the chat stage.
  if (!run.config.rerank.enabled || !env.rerank_target) return false;
  const auto target = env.rerank_target(run.config);
  if (!target) return false;
  auto measured =
      env.rerank_benchmark
          ? env.rerank_benchmark(context, run.adapter_ids, adapters, *run.cancel, records)
          : std::expected<bool, std::string>(std::unexpected(std::string(kGpuEngineMissing)));
  if (measured) return *measured;
  for (const auto& id : run.adapter_ids) {
    BenchmarkRecord r;
    r.key = engine::ort_version_label();
    r.model = BenchmarkModelKind::reranker;
    r.model_id = target->model_id;
    r.device_id = id;
    r.device_name = adapter_name(adapters, id);
    r.weights = target->weights;
    r.enabled = false;
    r.reason = "RAG_MODEL_LOAD_FAILED";
    r.tested_at = unix_now_seconds();
    emit_gpu_probe_record(context, r);
    records.push_back(std::move(r));
  }
  return false;
}

}  // namespace

// Describes the reranker as it would really be loaded, or nothing when reranking is off, no model
// is configured or its files do not verify as ready.
std::optional<RerankProbeTarget> installed_rerank_probe_target(const config::GlobalConfig& config) {
  if (!config.rerank.enabled) return std::nullopt;
  auto model = embedding::configured_reranker_model();
  if (!model) return std::nullopt;
  const std::string preferred = weights_preference(config);
  const onnx::WeightVariant variant = onnx::weight_variant_from_setting(preferred);
  if (embedding::verify_rag_model(**model, variant).kind != embedding::ModelStateKind::ready) {
    return std::nullopt;
  }
  std::string weights = preferred;
  const auto installed = embedding::installed_embedding_variants((*model)->model_id);
  // The record must name the weights that are installed. If the preferred variant is not in the
  // list, the first installed one is named instead; an empty list leaves the preference as it is.
  if (!installed.empty() &&
      std::find(installed.begin(), installed.end(), variant) == installed.end()) {
    weights = std::string(onnx::weight_variant_label(installed.front()));
  }
  return RerankProbeTarget{(*model)->model_id, weights};
}

// Picks the fastest embedding record that is still usable. The acceptance judge is applied again
// to the stored numbers, so the record's own enabled flag plays no part.
std::optional<BenchmarkRecord> best_embedding_record(
    const std::vector<BenchmarkRecord>& records, const std::vector<engine::GpuAdapter>& adapters) {
  std::optional<BenchmarkRecord> best;
  for (const auto& r : records) {
    if (r.model != BenchmarkModelKind::embedding) continue;
    // An empty device id counts as present without a look at the list; any other id must belong to
    // an adapter that is listed and selectable now.
    const bool present =
        r.device_id.empty() || std::any_of(adapters.begin(), adapters.end(), [&](const auto& a) {
          return a.selectable && a.id == r.device_id;
        });
    if (!present) continue;
    // The judge answers why a record is refused; nothing when it accepts it.
    if (engine::judge_embedding_gpu_benchmark(r.cpu_cps, r.gpu_cps, r.min_cosine, r.weights)) {
      continue;
    }
    // On a tie the later record wins: speeds of 30, 40 and 40 select the third.
    if (!best || r.gpu_cps >= best->gpu_cps) best = r;
  }
  return best;
}

// One unknown id refuses the whole request. Ids are compared exactly, letter case included, and an
// empty id is valid only if an adapter of the system kind is listed. Duplicates collapse onto
// their first position: a, b, a becomes a, b.
std::expected<std::vector<std::string>, CommandError> validate_gpu_device_ids(
    const std::vector<std::string>& requested, const std::vector<engine::GpuAdapter>& adapters) {
  std::vector<std::string> out;
  for (const auto& id : requested) {
    const bool valid =
        id.empty()
            ? std::any_of(adapters.begin(), adapters.end(),
                          [](const auto& a) { return a.kind == engine::GpuAdapterKind::system; })
            : std::any_of(adapters.begin(), adapters.end(),
                          [&](const auto& a) { return a.selectable && a.id == id; });
    if (!valid) return std::unexpected(rag_command_error("RAG_GPU_DEVICE_MISSING", false));
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  // An empty request means the default adapter, so a successful result always has at least one
  // element. select_embedding_gpu relies on this when it takes the front.
  if (out.empty()) out.push_back(embedding::default_gpu_adapter_of(adapters));
  return out;
}

// Changes only the state; the steps and records gathered so far stay in the snapshot. Without a
// stored run nothing happens and no event is sent.
void mark_gpu_probe_failed(const PerfContext& context) {
  auto& perf = *context.app.runtime->perf;
  GpuProbeSnapshot copy;
  {
    std::lock_guard guard(perf.probe_run_mutex);
    if (!perf.probe_run) return;
    perf.probe_run->snapshot.state = "failed";
    copy = perf.probe_run->snapshot;
  }
  emit_app_event(*context.app.events, AppEvent::GpuProbe, gpu_probe_snapshot_json(copy));
}

json gpu_probe_snapshot_json(const GpuProbeSnapshot& s) {
  json steps = json::array();
  for (const auto& st : s.steps) {
    json o = json::object();
    // Null marks a step that belongs to no single adapter, such as the preparation or the CPU
    // baseline. It is distinct from an empty id, which can name an adapter.
    o["deviceId"] = st.device_id ? json(*st.device_id) : json(nullptr);
    o["model"] = role_name(st.model);
    o["step"] = step_kind_name(st.step);
    o["state"] = step_state_name(st.state);
    o["value"] = st.value ? number_or_null(*st.value) : json(nullptr);
    steps.push_back(std::move(o));
  }
  json records = json::array();
  for (const auto& r : s.records) records.push_back(record_json(r));
  json out = json::object();
  out["runId"] = s.run_id;
  out["state"] = s.state;
  out["trigger"] = s.trigger;
  out["errorCode"] = s.error_code;
  out["error"] = s.error;
  out["deviceIds"] = s.device_ids;
  out["steps"] = std::move(steps);
  out["records"] = std::move(records);
  return out;
}

nlohmann::json benchmark_record_json(const engine::BenchmarkRecord& record) {
  return record_json(record);
}

// Returns a copy made under the lock, so the caller can read it while the run goes on changing the
// stored one.
std::optional<GpuProbeSnapshot> gpu_probe_snapshot(PerfState& state) {
  std::lock_guard guard(state.probe_run_mutex);
  if (!state.probe_run) return std::nullopt;
  return state.probe_run->snapshot;
}

// A step is identified by adapter, model and kind. Its first report appends an entry, and later
// ones update that entry where it stands, so running followed by done remains one line in the
// list.
void emit_gpu_probe_step(const PerfContext& context, GpuProbeStep report) {
  auto& perf = *context.app.runtime->perf;
  GpuProbeSnapshot copy;
  {
    std::lock_guard guard(perf.probe_run_mutex);
    if (!perf.probe_run) return;
    auto& steps = perf.probe_run->snapshot.steps;
    auto it = std::find_if(steps.begin(), steps.end(), [&](const GpuProbeStep& s) {
      return s.device_id == report.device_id && s.model == report.model && s.step == report.step;
    });
    if (it != steps.end()) {
      it->state = report.state;
      // The value is overwritten too: a report without one clears the earlier number.
      it->value = report.value;
    } else {
      steps.push_back(std::move(report));
    }
    copy = perf.probe_run->snapshot;
  }
  // The full snapshot is sent each time, not just the change, and only after the lock is released,
  // so delivering the event does not hold up readers of the run.
  emit_app_event(*context.app.events, AppEvent::GpuProbe, gpu_probe_snapshot_json(copy));
}

void emit_gpu_probe_record(const PerfContext& context, BenchmarkRecord record) {
  auto& perf = *context.app.runtime->perf;
  GpuProbeSnapshot copy;
  {
    std::lock_guard guard(perf.probe_run_mutex);
    if (!perf.probe_run) return;
    perf.probe_run->snapshot.records.push_back(std::move(record));
    copy = perf.probe_run->snapshot;
  }
  emit_app_event(*context.app.events, AppEvent::GpuProbe, gpu_probe_snapshot_json(copy));
}

// Leaves part of the machine free: half the logical processors less one, at least 1 and at most 8.
// So 8 gives 3, 16 gives 7 and 32 gives 8, while 0 to 3 give 1.
std::uint32_t chat_bench_threads(std::uint32_t n) {
  if (n == 0) n = 1;
  if (n <= 3) return 1;
  return std::min<std::uint32_t>(n / 2 - 1, 8);
}

std::optional<ChatBenchTarget> active_chat_bench_target() {
  auto installed = installed_local_chat_model();
  if (!installed) return std::nullopt;
  ChatBenchTarget t;
  t.model_path = installed->file;
  t.model_id = installed->model->model_id;
  t.quantization = installed->model->quantization;
  t.executable = installed->executable;
  t.logical_processors = installed->logical_processors;
  return t;
}

// The hooks a real run uses. The run checks each hook before calling it, so an environment may
// leave some unset: a missing runtime check or embedding benchmark fails the run, and a missing
// rerank or chat target skips that stage.
GpuProbeEnvironment system_gpu_probe_environment() {
  GpuProbeEnvironment env;
  env.gpu_runtime_available = [] { return engine::directml_available(); };
  env.list_adapters = [] { return engine::list_gpu_adapters(false); };
  // Reached only where a GPU runtime exists; this platform has none.
  env.embedding_benchmark = [](const PerfContext&, const std::vector<std::string>&,
                               const std::vector<engine::GpuAdapter>&, const std::atomic<bool>&,
                               std::vector<BenchmarkRecord>&) -> std::expected<bool, std::string> {
    return std::unexpected(std::string(kGpuEngineMissing));
  };
  env.rerank_target = installed_rerank_probe_target;
  // Shares the embedding hook, so it would report the same missing engine. A run does not get that
  // far with this environment, since the embedding failure ends it first.
  env.rerank_benchmark = env.embedding_benchmark;
  env.chat_target = active_chat_bench_target;
  env.request_perf_job = [](const PerfContext& context) { request_perf_job(context, "gpu-probe"); };
  return env;
}

// Claims the single probe slot and publishes the first snapshot. The claim is given back by
// finish_run, so a caller that receives a run context must pass it to run_gpu_probe, or every
// later start is answered as busy.
std::variant<GpuProbeBusy, GpuProbeRunContext> start_gpu_probe_run(
    const PerfContext& context, config::GlobalConfig config, std::vector<std::string> adapter_ids,
    std::string trigger) {
  auto& perf = *context.app.runtime->perf;
  {
    std::lock_guard guard(perf.lock);
    // Test and set happen under one lock, so two simultaneous starts cannot both pass. A busy
    // answer leaves the snapshot of the previous run untouched.
    if (perf.perf_job_running.load() || perf.gpu_probe_running.load()) return GpuProbeBusy{};
    perf.gpu_probe_running.store(true);
  }
  GpuProbeRunContext run{std::move(config), std::move(adapter_ids), std::move(trigger),
                         std::make_shared<std::atomic<bool>>(false)};
  GpuProbeSnapshot snapshot;
  snapshot.run_id = common::new_uuid_v4();
  snapshot.trigger = run.trigger;
  snapshot.device_ids = run.adapter_ids;
  {
    std::lock_guard guard(perf.probe_run_mutex);
    // The stored run, the runtime's probe slot and the returned context share one cancel flag, so
    // setting it through any of them stops the run.
    perf.probe_run = StoredGpuProbeRun{snapshot, utc_now_text(), run.cancel};
  }
  {
    // The runtime's stop reaches the run through the hub's probe slot.
    auto& runtime = *context.app.runtime;
    std::lock_guard guard(runtime.gpu_probe_mutex);
    runtime.gpu_probe = std::make_shared<GpuProbeRun>(GpuProbeRun{run.cancel});
  }
  emit_app_event(*context.app.events, AppEvent::GpuProbe, gpu_probe_snapshot_json(snapshot));
  return run;
}

// Measures the CPU once, then compares each adapter with it in the order given. True means
// cancelled; an adapter that fails gets a disabled record and the loop goes on to the next.
bool run_chat_gpu_benchmark(const PerfContext& context, const std::vector<std::string>& adapter_ids,
                            const std::vector<engine::GpuAdapter>& adapters,
                            const std::atomic<bool>& cancel, std::vector<BenchmarkRecord>& records,
                            const ChatBenchTarget& target) {
  constexpr auto chat = BenchmarkModelKind::chat;
  const auto report = [&](GpuProbeStep s) { emit_gpu_probe_step(context, std::move(s)); };
  const auto keep = [&](BenchmarkRecord r) {
    emit_gpu_probe_record(context, r);
    records.push_back(std::move(r));
  };
  const llama::StopTest cancelled = [&cancel] { return cancel.load(); };
  const llama::StopTest never = [] { return false; };
  const std::uint32_t threads = chat_bench_threads(target.logical_processors);
  const auto bench = [&](const std::string& device) {
    llama::BenchRequest request;
    request.model = target.model_path.string();
    request.device = device;
    request.n_ubatch = 512;
    // The same thread count goes to the CPU and the GPU runs, so the comparison does not depend on
    // a difference in threads.
    request.threads = threads;
    return llama::run_llama_bench(target.executable, request, kChatBenchDeadline, cancelled, never);
  };

  report(step(std::nullopt, chat, ProbeStepKind::cpu_baseline, ProbeStepState::running));
  auto cpu = bench("");
  if (!cpu) {
    report(step(std::nullopt, chat, ProbeStepKind::cpu_baseline, ProbeStepState::failed));
    // Without a baseline there is nothing to compare, so the stage ends without chat records.
    // Unless it was cancelled, the run itself still counts as done.
    return cpu.error() == llama::ProbeOutcomeKind::cancelled;
  }
  const double cpu_tps = tokens_per_second(*cpu);
  report(step(std::nullopt, chat, ProbeStepKind::cpu_baseline, ProbeStepState::done, cpu_tps));
  // A failed device query is treated as an empty list. If cancellation caused the failure, the
  // flag check at the top of the loop picks it up.
  auto devices = llama::probe_llama_devices(target.executable, cancelled, never)
                     .value_or(std::vector<llama::ProbeDevice>{});
  for (const auto& id : adapter_ids) {
    if (cancel.load()) return true;
    const std::string name = adapter_name(adapters, id);
    const auto* device = llama::match_llama_device(name, id, adapters, devices);
    report(step(id, chat, ProbeStepKind::load, ProbeStepState::running));
    // The adapter is known to the system but has no counterpart among the engine's devices. The
    // record keeps the CPU speed and a GPU speed of 0.
    if (device == nullptr) {
      report(step(id, chat, ProbeStepKind::load, ProbeStepState::failed));
      keep(chat_record(target, id, name, false, "RAG_CHAT_DEVICE_UNAVAILABLE", cpu_tps, 0, 0));
      continue;
    }
    report(step(id, chat, ProbeStepKind::load, ProbeStepState::done));
    report(step(id, chat, ProbeStepKind::throughput, ProbeStepState::running));
    auto measured = bench(device->key);
    if (!measured) {
      // Cancellation writes no record for the adapter being measured; records of adapters already
      // finished stay in the list.
      if (measured.error() == llama::ProbeOutcomeKind::cancelled) return true;
      report(step(id, chat, ProbeStepKind::throughput, ProbeStepState::failed));
      keep(chat_record(target, id, name, false, "RAG_MODEL_LOAD_FAILED", cpu_tps, 0, 0));
      continue;
    }
    const double gpu_tps = tokens_per_second(*measured);
    report(step(id, chat, ProbeStepKind::throughput, ProbeStepState::done, gpu_tps));
    report(step(id, chat, ProbeStepKind::consistency, ProbeStepState::running));
    const std::uint32_t m = common_prefix(cpu->greedy, measured->greedy);
    // Empty outputs are ruled out first, so two runs that produced no tokens cannot pass as
    // agreeing.
    const bool agree = !cpu->greedy.empty() && !measured->greedy.empty() &&
                       llama::greedy_consistent(cpu->greedy, measured->greedy);
    // Agreement is checked before speed: a fast adapter that generates different text is refused,
    // and its record keeps both speeds and the length of the common prefix.
    if (!agree) {
      report(step(id, chat, ProbeStepKind::consistency, ProbeStepState::failed));
      keep(chat_record(target, id, name, false, "numerical_divergence", cpu_tps, gpu_tps, m));
      continue;
    }
    report(step(id, chat, ProbeStepKind::consistency, ProbeStepState::done));
    // The CPU must cost at least 1.2 times as much as the GPU. For a GPU cost of 420 ms the limit
    // is 504 ms, so a CPU cost of 510 ms enables the adapter and 500 ms does not.
    const bool faster = bench_cost(*cpu) >= 1.2 * bench_cost(*measured);
    keep(chat_record(target, id, name, faster, faster ? "" : "speedup_below_threshold", cpu_tps,
                     gpu_tps, m));
  }
  return false;
}

// Runs the stages one after another: embedding, rerank, chat. Each starts only if the one before
// neither failed the run nor was cancelled, and finish_run follows whatever the outcome. Returns
// the configuration as finish_run left it.
config::GlobalConfig run_gpu_probe(const PerfContext& context,
                                   const std::shared_ptr<rag::RetrievalState>& runner,
                                   GpuProbeRunContext run, const GpuProbeEnvironment& env) {
  const auto& cancel = *run.cancel;
  // Held until the run has finished, on every path.
  RunnerPause pause(runner, context.app.runtime->indexing, [&cancel] { return cancel.load(); });
  std::vector<BenchmarkRecord> records;
  std::string outcome = "done";
  std::string code;
  config::GlobalConfig final_config = run.config;
  const auto fail = [&](std::string c) {
    outcome = "failed";
    code = std::move(c);
  };
  if (!env.gpu_runtime_available || !env.gpu_runtime_available()) {
    fail(std::string(kGpuEngineMissing));
  } else {
    constexpr auto embedding = BenchmarkModelKind::embedding;
    emit_gpu_probe_step(
        context, step(std::nullopt, embedding, ProbeStepKind::prepare, ProbeStepState::running));
    emit_gpu_probe_step(
        context, step(std::nullopt, embedding, ProbeStepKind::prepare, ProbeStepState::done));
    const auto adapters =
        env.list_adapters ? env.list_adapters() : std::vector<engine::GpuAdapter>{};
    auto embedded =
        env.embedding_benchmark
            ? env.embedding_benchmark(context, run.adapter_ids, adapters, cancel, records)
            : std::expected<bool, std::string>(std::unexpected(std::string(kGpuEngineMissing)));
    if (!embedded) {
      // Only the embedding stage can fail the whole run. A failed rerank stage leaves refusal
      // records and a failed chat baseline leaves none, and in both cases the outcome stays done.
      fail(embedded.error());
    } else if (*embedded) {
      outcome = "cancelled";
    } else if (run_rerank_stage(context, run, env, adapters, records)) {
      outcome = "cancelled";
    } else if (auto target = env.chat_target ? env.chat_target() : std::nullopt) {
      if (run_chat_gpu_benchmark(context, run.adapter_ids, adapters, cancel, records, *target)) {
        outcome = "cancelled";
      }
    }
  }
  // The pause declared at the top is still in force here, so the runner does not resume until the
  // results are stored and the closing event is sent.
  finish_run(context, run, env, std::move(records), outcome, code, final_config);
  return final_config;
}

}  // namespace lorvex::gui
