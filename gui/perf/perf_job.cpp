// The performance job: see perf_job.h.
#include "gui/perf/perf_job.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>

#include "gui/chat/chat_services.h"
#include "gui/command_error.h"
#include "gui/engine_loaders.h"
#include "gui/model_downloads.h"
#include "gui/perf/perf_profile.h"
#include "gui/perf/runner_pause.h"
#include "gui/perf/tune_progress.h"
#include "gui/vault_access.h"
#include "infra/catalog/chat_models.h"
#include "infra/config/config_save.h"
#include "infra/engine/hardware_facts.h"
#include "infra/engine/performance_profile.h"
#include "infra/engine/resource_plan.h"
#include "infra/llama/llama_library.h"
#include "infra/llama/local_engine.h"
#include "infra/llama/probe_client.h"
#include "infra/llama/probed_devices.h"
#include "infra/onnx/onnx_runtime.h"
#include "infra/rag/retrieval_state.h"

namespace lorvex::gui {
namespace {

using Clock = std::chrono::steady_clock;

// Returns a shared handle copied under the mutex, so a job keeps the flag it began with alive and
// watches that same one to its end, even if the runtime's slot is given another flag meanwhile.
std::shared_ptr<std::atomic<bool>> current_stop_flag(RuntimeServices& runtime) {
  std::lock_guard guard(runtime.rag_runner_stop_mutex);
  return runtime.rag_runner_stop;
}

// The display name of the chosen device when it was among the tested GPUs; none for the CPU.
std::optional<std::string> chosen_device_name(const profile::LlamaBench& bench) {
  for (const auto& d : bench.devices) {
    if (d.key == bench.device) return d.name;
  }
  return std::nullopt;
}

// The engine setup a stored tuning must match: the model digest, the engine runtime and the
// device keys the probe lists.
profile::LlamaSetup llama_setup_for(const ChatTuneTarget& target) {
  profile::LlamaSetup setup;
  setup.model_sha = target.model_digest;
  setup.runtime = std::string(llama::kLlamaRuntimeVersion);
  // When the probe has no result the card list stays empty, and the setup is then compared on that
  // basis.
  if (auto devices = llama::probed_llama_devices()) {
    for (const auto& d : *devices) setup.cards.push_back(d.key);
  }
  // Sorted and without duplicates, so the order in which the probe lists devices cannot make a
  // tuning look stale: the keys b, a, b become a, b.
  std::sort(setup.cards.begin(), setup.cards.end());
  setup.cards.erase(std::unique(setup.cards.begin(), setup.cards.end()), setup.cards.end());
  return setup;
}

// Facts supplied by the options replace the hardware probe; without them each call probes again.
profile::HardwareFacts current_facts(const PerfJobOptions& options = {}) {
  if (options.facts) return options.facts();
  return engine::build_hardware_facts(engine::probe_hardware());
}

// Stores the tuning as the `llama` section of this machine's profile (a new one for other
// hardware), with the current facts.
void store_llama_bench(bool config_file_in_use, const profile::LlamaBench& bench,
                       const profile::HardwareFacts& facts) {
  auto config = load_config_for_command(config_file_in_use);
  if (!config) return;
  auto stored = engine::read_performance_profile(config->performance.hardware_profile);
  profile::Profile profile;
  // On the same machine the other sections, such as the rerank measurement, are kept. For other
  // hardware the profile starts empty, because those figures would describe a different machine.
  if (stored && profile::same_machine(*stored, facts)) profile = *stored;
  profile.version = 1;
  profile.facts = facts;
  profile.llama = bench;
  store_hardware_profile(config_file_in_use, std::move(profile));
}

ServiceHandles handles_of(const PerfContext& context) { return service_handles(context.app); }

// The rerank measurement: measured when the stored one is missing, stale or forced; the facts
// alone are rewritten when only they drifted.
void run_measure_stage(const PerfContext& context, const std::atomic<bool>& stop, bool force,
                       const PerfJobOptions& options) {
  const bool file = context.app.config_file_in_use;
  auto config = load_config_for_command(file);
  if (!config) {
    record_measure_failure(file, "RAG_MODEL_NOT_READY", current_facts(options));
    return;
  }
  // Ends without recording a failure, since a rerank measurement that is not possible here is not
  // one that failed.
  if (!options.rerank_possible || !options.rerank_possible(*config)) return;
  RuntimeServices& rt = *context.app.runtime;
  // Acquired before the stored profile is judged, because the key below depends on whether the
  // loaded engine really uses the GPU.
  auto engine = acquire_rerank_engine(handles_of(context));
  const auto facts = current_facts(options);
  if (!engine) {
    // The general code stands only when the loader left no more precise error of its own.
    std::string code = "RAG_MODEL_NOT_READY";
    {
      std::lock_guard guard(rt.rerank_error_mutex);
      if (rt.rerank_last_error) code = *rt.rerank_last_error;
    }
    record_measure_failure(file, code, facts);
    return;
  }
  const auto plan = engine::plan_embedding_resources(*config);
  const auto key = engine::rerank_bench_key(*config, engine->uses_gpu(), plan.max_threads);
  const auto stored = engine::read_performance_profile(config->performance.hardware_profile);
  const profile::Profile* stored_ptr = stored ? &*stored : nullptr;
  auto chat = profile::cached_chat_bench(stored_ptr, facts);
  // The profiles written below start empty, so the chat tuning is carried across by hand;
  // otherwise each new rerank measurement would erase it.
  auto llama_bench = profile::cached_llama_bench(stored_ptr, facts);
  if (stored) {
    // A verdict of 0 means the stored measurement still holds, and 1 means that only the hardware
    // facts drifted. Any other verdict goes on to the benchmark, as does a profile that was never
    // stored.
    const int verdict = profile::rerank_profile_status(
        *stored, facts, {key.weights, key.ort_version, key.device, key.threads}, force);
    if (verdict == 0) return;
    if (verdict == 1) {
      profile::Profile drifted;
      drifted.version = 1;
      drifted.facts = facts;
      // The old measurement is kept with the new facts, so the next check compares against current
      // hardware without a benchmark having run.
      drifted.rerank = stored->rerank;
      drifted.last_failure = stored->last_failure;
      drifted.chat = chat;
      drifted.llama = llama_bench;
      store_hardware_profile(file, std::move(drifted));
      return;
    }
  }
  // Null when no vault is open. The benchmark runs all the same, and the busy check below then
  // reports no chat.
  auto runner = open_runner_state(context);
  engine::RerankBenchOutcome outcome;
  {
    // Indexing holds while the reranker is timed; released on every path.
    RunnerPause pause(runner, rt.indexing, [&stop] { return stop.load(); });
    engine::RerankBenchControls controls;
    controls.cancel = &stop;
    controls.busy = [runner] { return runner && runner->chat_turns_active.load() != 0; };
    controls.clock = options.bench_clock;
    // Adapts the engine to the benchmark's function type and reduces an error to its code. The
    // engine is captured by value, so the function keeps its own handle to it.
    const engine::RerankScoreFn score = [engine](std::string_view query,
                                                 const std::vector<std::string>& documents)
        -> std::expected<engine::RerankScoring, std::string> {
      auto scored = engine->score_pairs(query, documents);
      if (!scored) return std::unexpected(scored.error().code);
      return engine::RerankScoring{std::move(scored->scores), scored->token_count};
    };
    outcome = engine::run_rerank_benchmark(score, controls);
  }
  // A cancelled run stores nothing, so the profile from before stays as it was.
  if (std::holds_alternative<engine::RerankBenchCancelled>(outcome)) return;
  profile::Profile measured;
  measured.version = 1;
  measured.facts = facts;
  measured.chat = chat;
  measured.llama = llama_bench;
  engine::apply_rerank_outcome(measured, outcome, key, unix_now_seconds());
  store_hardware_profile(file, measured);
  // Makes the new pool size count for the open vault at once instead of at the next start.
  apply_perf_profile(context, runner);
  // A measurement of low confidence is still stored and used, but a forced retest is armed. The
  // retest itself does not clear the armed flag, so another uncertain result does not line up one
  // more.
  if (const auto* m = std::get_if<engine::RerankBenchMeasured>(&outcome); m && m->low_confidence) {
    (void)arm_perf_retest(context, {}, options);
  }
}

// While the automatic embedding device has no benchmark record yet, the job waits (bounded) for
// the GPU probe to give it one. False when the stop flag ended the wait.
bool wait_for_device_choice(const PerfContext& context, const std::atomic<bool>& stop,
                            const PerfJobOptions& options) {
  // Gives none when the configuration cannot be loaded, false when the device is pinned or already
  // decided, and true while it is untested. Both none and false end the wait.
  const auto pending = [&context]() -> std::optional<bool> {
    auto config = load_config_for_command(context.app.config_file_in_use);
    if (!config) return std::nullopt;
    const auto& accel = config->performance.accelerator;
    if (accel == "cpu" || accel == "gpu") return false;
    return engine::choose_embedding_device(config->performance, engine::resolved_model_ids(*config))
               .device == engine::EmbeddingDevice::Untested;
  };
  auto now = pending();
  if (!now || !*now) return true;
  const auto deadline = Clock::now() + options.guard_wait;
  while (true) {
    // Reaching the deadline only ends the waiting. The result below is still true unless the stop
    // flag is set, so the job goes ahead without a device choice.
    if (stop.load() || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(options.guard_poll);
    now = pending();
    if (!now || !*now) break;
  }
  return !stop.load();
}

// Drops the loaded engine while holding its lock, so a chat that holds the lock is waited for and
// not cut off.
void release_local_chat_engine(RuntimeServices& runtime) {
  if (!runtime.local_chat_engine) return;
  std::lock_guard guard(runtime.local_chat_engine->lock());
  runtime.local_chat_engine->engine().reset();
}

// Marks the job running for its lifetime; cleared on every path.
class JobRunning {
 public:
  // Does not set the flag itself: take_guard has already done so, and this object must be made
  // right after it returns taken, or nothing would clear the flag.
  explicit JobRunning(PerfState& state) : state_(state) {}
  ~JobRunning() {
    {
      // The start time is cleared before the flag. In the other order a new job could take the
      // guard and write its start time in between, and this reset would wipe it.
      std::lock_guard guard(state_.started_at_mutex);
      state_.perf_started_at.reset();
    }
    state_.perf_job_running.store(false);
  }
  JobRunning(const JobRunning&) = delete;
  JobRunning& operator=(const JobRunning&) = delete;

 private:
  PerfState& state_;
};

// With taken the caller owns the running flag and must clear it. With busy another job runs, and
// gave_up means that a GPU probe was still running when the stop flag or the deadline ended the
// wait.
enum class GuardResult : std::uint8_t { taken, busy, gave_up };

// Another job ends the attempt at once, while a running GPU probe is waited for. The flags are
// looked at before the deadline, so even a wait of zero makes one attempt.
GuardResult take_guard(PerfState& state, const std::atomic<bool>& stop,
                       const PerfJobOptions& options) {
  const auto deadline = Clock::now() + options.guard_wait;
  while (true) {
    {
      // The check and the set happen under one lock, so two jobs cannot both find the flag clear.
      // The lock is released before the sleep.
      std::lock_guard guard(state.lock);
      if (state.perf_job_running.load()) return GuardResult::busy;
      if (!state.gpu_probe_running.load()) {
        state.perf_job_running.store(true);
        std::lock_guard stamp(state.started_at_mutex);
        state.perf_started_at = utc_now_text();
        return GuardResult::taken;
      }
    }
    if (stop.load() || Clock::now() >= deadline) return GuardResult::gave_up;
    std::this_thread::sleep_for(options.guard_poll);
  }
}

void run_tuning_stage(const PerfContext& context, const std::atomic<bool>& stop, bool force,
                      const PerfJobOptions& options) {
  auto& perf = *context.app.runtime->perf;
  auto config = load_config_for_command(context.app.config_file_in_use);
  if (!config) return;
  // Read and cleared in one step, so one request leads to at most one tuning.
  const bool requested = perf.chat_retune_requested.exchange(false);
  if (!options.chat_target) return;
  auto target = options.chat_target(config->performance.chat_gpu_device);
  if (!target) return;
  // Without a stored profile there is nothing to compare and the tuning runs. With one it runs
  // only when it was requested or the stored tuning is stale or forced.
  if (auto stored = engine::read_performance_profile(config->performance.hardware_profile)) {
    const bool due = profile::llama_profile_stale(*stored, current_facts(options),
                                                  llama_setup_for(*target), force);
    if (!requested && !due) return;
  }
  auto end = run_chat_tuning(context, stop, *target, open_runner_state(context));
  // A cancelled or failed tuning leaves the stored one and the loaded engine untouched.
  if (end.step != "done" || !end.bench) return;
  // The order matters: the result is stored first, then the engine running with the old setup is
  // dropped, and the chat services are rebuilt from a configuration loaded again, because the copy
  // above does not have the new tuning.
  store_llama_bench(context.app.config_file_in_use, *end.bench, current_facts(options));
  release_local_chat_engine(*context.app.runtime);
  if (auto reloaded = load_config_for_command(context.app.config_file_in_use)) {
    rebuild_chat_services(handles_of(context), *reloaded);
  }
  if (end.bench->low_confidence) (void)arm_perf_retest(context, {}, options);
}

}  // namespace

// Leaves the weak vault handle empty, so open_runner_state can find a vault only through the
// state's own slot.
PerfContext make_perf_context(const AppState& state) { return PerfContext{state, {}}; }

// Rebuilds an application state from the handles. The slot of the open vault is not filled from
// them, so the weak handle is what leads open_runner_state to the vault.
PerfContext perf_context_of(const ServiceHandles& handles,
                            const std::weak_ptr<vault::Vault>& vault) {
  AppState app;
  app.runtime = handles.runtime;
  app.events = handles.events;
  app.secrets = handles.secrets;
  app.credentials = handles.credentials;
  app.transport = handles.transport;
  app.config_file_in_use = handles.config_file_in_use;
  app.pending_deck_prompts = handles.pending_deck_prompts;
  return PerfContext{std::move(app), vault};
}

// The slot's current vault goes before the weak handle, which does not keep a vault alive. Null
// means that no vault is open, and callers must expect it.
std::shared_ptr<rag::RetrievalState> open_runner_state(const PerfContext& context) {
  std::shared_ptr<vault::Vault> vault;
  if (context.app.vault_slot) vault = current_vault(*context.app.vault_slot);
  if (!vault) vault = context.vault.lock();
  if (!vault) return nullptr;
  return rag::retrieval_state_for(vault);
}

bool rerank_measurement_possible(const config::GlobalConfig& config) {
  return reranker_model_ready(config) && onnx::find_onnxruntime_library().has_value();
}

void store_hardware_profile(bool config_file_in_use, profile::Profile profile) {
  // Under the one lock of every config.toml writer: a settings save running meanwhile keeps its
  // values, and this profile is not lost to it.
  std::lock_guard guard(config::config_lock());
  // Loaded only after the lock is taken; a copy read earlier could put back values that another
  // writer has since changed.
  auto config = load_config_for_command(config_file_in_use);
  if (!config) return;
  // The chat section is dropped at every store, even when the caller carried one over.
  profile.chat.reset();
  engine::write_hardware_profile(config->performance.hardware_profile, profile);
  // Without a configuration file in use the change ends with this local copy.
  if (config_file_in_use) (void)config::save_global_config(*config);
}

void record_measure_failure(bool config_file_in_use, const std::string& code,
                            const profile::HardwareFacts& facts) {
  std::optional<profile::Profile> stored;
  if (auto config = load_config_for_command(config_file_in_use)) {
    stored = engine::read_performance_profile(config->performance.hardware_profile);
  }
  const profile::Profile* stored_ptr = stored ? &*stored : nullptr;
  // Starts without a rerank section, so the failure code takes the place of an earlier
  // measurement, while the chat tuning is carried over.
  profile::Profile failed;
  failed.version = 1;
  failed.facts = facts;
  failed.last_failure = code;
  failed.chat = profile::cached_chat_bench(stored_ptr, facts);
  failed.llama = profile::cached_llama_bench(stored_ptr, facts);
  store_hardware_profile(config_file_in_use, std::move(failed));
}

// Works out the rerank settings from the stored profile, the hardware and the user's overrides,
// then either drops the reranker or resets the open vault's pool tuner to the new limit.
void apply_perf_profile(const PerfContext& context,
                        const std::shared_ptr<rag::RetrievalState>& runner) {
  auto config = load_config_for_command(context.app.config_file_in_use);
  if (!config) return;
  const auto stored = engine::read_performance_profile(config->performance.hardware_profile);
  const auto facts = engine::build_hardware_facts(engine::probe_hardware());
  const auto o = engine::performance_overrides(*config);
  profile::PerformanceInputs in;
  // Limited before the cast, since a plain cast would wrap 4294967296 to 0.
  in.index_threads =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(o.index_threads, UINT32_MAX));
  in.memory_budget_mb =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(o.memory_budget_mb, UINT32_MAX));
  const auto settings = profile::rag_runtime_settings(
      facts.physical_cores, facts.logical_cores, stored ? &*stored : nullptr, in,
      {config->rerank.enabled, config->rerank.auto_disable});
  if (!settings.rerank_active) {
    // Declared before the lock, so it is destroyed after the lock is released and other threads do
    // not wait on the slot while the engine is torn down.
    embedding::SharedRerankEngine dropped;
    auto& slot = context.app.runtime->reranker;
    std::lock_guard lock(slot.engine_mutex);
    dropped = std::move(slot.engine);
    slot.engine.reset();
    return;
  }
  if (!runner) return;
  // Used unless a stored measurement has a token count other than 0 and the rerank setting is not
  // automatic; a stored 180 would then replace the 300.
  std::uint32_t tokens = 300;
  if (stored && stored->rerank && !settings.rerank_automatic &&
      stored->rerank->ref_tokens_per_pair != 0) {
    tokens = stored->rerank->ref_tokens_per_pair;
  }
  // The pool and the tuner change together under the tuner's mutex. The tuner starts anew at the
  // full pool with no samples, because older samples belong to the previous limit.
  std::lock_guard lock(runner->tuner_mutex);
  runner->rerank_pool.store(settings.rerank_candidates);
  runner->tuner = rag::RerankPoolTuner{};
  runner->tuner.samples.emplace();
  runner->tuner.max_pool = settings.rerank_candidates;
  runner->tuner.pool = settings.rerank_candidates;
  runner->tuner.tokens_per_passage = tokens;
}

std::string utc_now_text() {
  const auto now = std::chrono::system_clock::now();
  // Milliseconds since the epoch are split into seconds and a remainder: 1234567 gives 1234
  // seconds, shown as 00:20:34, and the fraction .567.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

std::int64_t unix_now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A system clock set before the epoch gives 0 and not a negative time.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

ChatTuneEnd run_chat_tuning(const PerfContext& context, const std::atomic<bool>& stop,
                            const ChatTuneTarget& target,
                            const std::shared_ptr<rag::RetrievalState>& runner) {
  auto& perf = *context.app.runtime->perf;
  // Cleared at the start, so a cancel request left from an earlier run does not end this one.
  perf.chat_tune_cancel_requested.store(false);
  TuneProgressSink sink(perf, *context.app.events, target.device_count);
  // Joins the job's stop flag with the cancel request for this tuning. The same check serves the
  // indexing pause and the tuning, so either signal ends both.
  const auto cancelled = [&perf, &stop] {
    return stop.load() || perf.chat_tune_cancel_requested.load();
  };
  RunnerPause pause(runner, context.app.runtime->indexing, cancelled);

  llama::LlamaTuneInputs in;
  in.model_path = target.model_path;
  in.model_digest = target.model_digest;
  in.probe_executable = target.probe_executable;
  in.default_threads = target.default_threads;
  in.logical_processors = target.logical_processors;
  in.preferred_device = target.preferred_device;
  in.backend = target.backend;
  in.is_cancelled = cancelled;
  // A chat in progress pauses the tuning: the engine's lock is held, or a chat turn runs.
  auto engine_slot = context.app.runtime->local_chat_engine;
  in.is_paused = [runner, engine_slot] {
    if (runner && runner->chat_turns_active.load() != 0) return true;
    if (engine_slot) {
      // Only tries the lock, so the question does not wait behind a chat. A lock that is gained is
      // let go at the end of this block.
      std::unique_lock held(engine_slot->lock(), std::try_to_lock);
      if (!held.owns_lock()) return true;
    }
    return false;
  };
  in.on_stage = [&sink](const llama::TuneStage& stage) { sink.on_tune_event(stage); };

  ChatTuneEnd end;
  auto outcome = llama::run_llama_tune(in);
  if (auto* bench = std::get_if<profile::LlamaBench>(&outcome)) {
    end.step = "done";
    // Reads the device name and the speed before the next line moves the result away.
    sink.emit_tune_final("done", chosen_device_name(*bench), bench->decode_tps);
    end.bench = std::move(*bench);
  } else if (std::holds_alternative<llama::TuneCancelled>(outcome)) {
    end.step = "cancelled";
    sink.emit_tune_final("cancelled", std::nullopt, std::nullopt);
  } else {
    end.step = "failed";
    end.error = std::get<llama::TuneFailed>(outcome).code;
    std::fprintf(stderr, "Lorvex: chat tuning failed: %s\n", end.error.c_str());
    sink.emit_tune_final("failed", std::nullopt, std::nullopt);
  }
  return end;
}

// Checks the format, the model's state, the file on disk and the probe program in turn; the first
// that is missing gives none.
std::optional<InstalledChatModel> installed_local_chat_model() {
  auto model = catalog::chat_model_registry();
  if (!model || !*model || (*model)->format != "gguf") return std::nullopt;
  auto status = llama::local_chat_model_status(**model);
  if (!status || status->kind != model_pack::ModelPackStateKind::ready) return std::nullopt;
  auto folder = llama::chat_model_dir(**model);
  if (!folder) return std::nullopt;
  std::error_code ec;
  const auto file = *folder / (*model)->model_file;
  // The error code form does not throw, so a path that cannot be examined counts as not installed.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  // Only a program that answers the probe child mode runs the tuning or the benchmark.
  const auto& program = device_probe_program();
  const auto executable = program ? program() : std::filesystem::path();
  if (executable.empty()) return std::nullopt;
  // The standard allows hardware_concurrency to return 0 when the count is unknown, hence the
  // minimum of 1.
  return InstalledChatModel{*model, file, executable,
                            std::max(1u, std::thread::hardware_concurrency())};
}

std::optional<ChatTuneTarget> active_chat_tune_target(const std::string& preferred_device) {
  auto installed = installed_local_chat_model();
  if (!installed) return std::nullopt;
  auto libraries = llama::find_llama_library_dir();
  if (!libraries || !llama::has_llama_libraries(*libraries)) return std::nullopt;
  ChatTuneTarget target;
  target.model_path = installed->file;
  target.model_digest = catalog::chat_model_manifest_digest(*installed->model);
  target.probe_executable = installed->executable;
  const std::uint32_t logical = installed->logical_processors;
  target.logical_processors = logical;
  // Half of the logical processors less one, at most 8, and 1 below four processors: 4 gives 1, 8
  // gives 3, 16 gives 7 and 32 is limited from 15 to 8.
  target.default_threads =
      logical < 4 ? 1 : std::min<std::uint32_t>(std::max<std::int64_t>(logical / 2 - 1, 0), 8);
  target.preferred_device = preferred_device;
  return target;
}

// Waits for the device choice where the trigger calls for it, takes the guard, then measures the
// reranker and tunes the chat engine. The result ran says that both stages were entered, not that
// either measured something.
PerfJobEnd run_perf_job(const PerfContext& context, std::string_view trigger, bool force,
                        const PerfJobOptions& options) {
  auto stop = current_stop_flag(*context.app.runtime);
  auto& perf = *context.app.runtime->perf;
  // A job asked for after a settings change waits for the automatic device choice first; the
  // tuning and the probe's own job do not.
  if (trigger != "chat" && trigger != "engine" && trigger != "gpu-probe") {
    // This wait comes before the guard is taken, because a running job would keep out the very GPU
    // probe it waits for.
    if (!wait_for_device_choice(context, *stop, options)) return PerfJobEnd::gave_up;
  }
  switch (take_guard(perf, *stop, options)) {
    case GuardResult::busy:
      return PerfJobEnd::busy;
    case GuardResult::gave_up:
      return PerfJobEnd::gave_up;
    case GuardResult::taken:
      break;
  }
  {
    JobRunning running(perf);
    // Sent while the flag is set, so the page learns that a job is running.
    emit_perf_profile(context);
    run_measure_stage(context, *stop, force, options);
    // Comes second and loads the configuration again, so it sees the profile that the measurement
    // has just stored.
    run_tuning_stage(context, *stop, force, options);
  }
  // The flag is clear again, so the profile no longer says "measuring".
  emit_perf_profile(context);
  return PerfJobEnd::ran;
}

bool arm_perf_retest(const PerfContext& context, RetestTiming timing, PerfJobOptions options) {
  auto& perf = *context.app.runtime->perf;
  // Sets the flag and reads its old value in one step, so of several callers at once only one
  // starts the thread.
  if (perf.perf_retest_armed.exchange(true)) return false;
  auto stop = current_stop_flag(*context.app.runtime);
  // Everything is captured by value, as the detached thread outlives this call.
  return start_detached_thread(std::string(kPerfRetestThreadName), [context, stop, timing,
                                                                    options = std::move(options)] {
    const auto deadline = Clock::now() + timing.delay;
    while (!stop->load() && Clock::now() < deadline) {
      // Sleeps no longer than the time left: with a poll of 30 seconds and 5 seconds to go it
      // sleeps 5.
      std::this_thread::sleep_for(std::min<Clock::duration>(timing.poll, deadline - Clock::now()));
    }
    // Then until indexing is idle and no chat runs.
    while (true) {
      if (stop->load()) return;
      if (!context.app.runtime->indexing.load()) {
        // Looked up again on each pass, since the vault may change or close during the wait. No
        // open vault counts as no chat running.
        auto runner = open_runner_state(context);
        if (!runner || runner->chat_turns_active.load() == 0) break;
      }
      std::this_thread::sleep_for(timing.poll);
    }
    (void)run_perf_job(context, "retest", true, options);
  });
}

bool start_perf_job(const AppState& state, std::string trigger) {
  return start_perf_job(make_perf_context(state), std::move(trigger));
}

bool start_perf_job(const PerfContext& context, std::string trigger) {
  // The thread holds its own context and trigger, because the caller may return before it runs.
  // Only the trigger "retest" forces the stages to measure again.
  return start_detached_thread(std::string(kPerfJobThreadName),
                               [context = std::move(context), trigger = std::move(trigger)] {
                                 (void)run_perf_job(context, trigger, trigger == "retest");
                               });
}

// Answers for both stages whether a job would find work, using their staleness checks but without
// loading the reranker.
bool perf_job_due(const PerfContext& context, std::string_view trigger,
                  const PerfJobOptions& options) {
  auto config = load_config_for_command(context.app.config_file_in_use);
  if (!config) return false;
  // Other triggers, such as "retest", are not judged here and have to start their job directly.
  if (trigger != "manual" && trigger != "gpu-probe") return false;
  const bool rerank = options.rerank_possible && options.rerank_possible(*config);
  const auto tune_target =
      options.chat_target ? options.chat_target(config->performance.chat_gpu_device) : std::nullopt;
  if (!rerank && !tune_target) return false;
  const auto facts = current_facts(options);
  const auto stored = engine::read_performance_profile(config->performance.hardware_profile);
  if (rerank) {
    if (!stored) return true;
    // The device the reranker would run on, by the configured adapter.
    const auto ids = engine::resolved_model_ids(*config);
    // The engine is not loaded here, so its device is predicted: the choice must be the GPU and
    // the configured adapter must be present. run_measure_stage asks the engine itself.
    const bool gpu = engine::choose_embedding_device(config->performance, ids).device ==
                         engine::EmbeddingDevice::Gpu &&
                     engine::find_gpu_adapter(config->performance.gpu_device_id).has_value();
    const auto plan = engine::plan_embedding_resources(*config);
    const auto key = engine::rerank_bench_key(*config, gpu, plan.max_threads);
    // Drifted facts alone also count as due; the job then rewrites the facts and skips the
    // benchmark.
    if (profile::rerank_profile_status(
            *stored, facts, {key.weights, key.ort_version, key.device, key.threads}, false) != 0) {
      return true;
    }
  }
  if (tune_target) {
    if (!stored) return true;
    if (profile::llama_profile_stale(*stored, facts, llama_setup_for(*tune_target), false)) {
      return true;
    }
  }
  return false;
}

// The check runs on the calling thread, and a job thread is started only when there is work.
void request_perf_job(const PerfContext& context, std::string_view trigger) {
  if (perf_job_due(context, trigger)) (void)start_perf_job(context, std::string(trigger));
}

}  // namespace lorvex::gui
