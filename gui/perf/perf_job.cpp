// The performance job: see perf_job.h.
#include "gui/perf/perf_job.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>

#include "gui/command_error.h"
#include "gui/model_downloads.h"
#include "gui/perf/runner_pause.h"
#include "gui/perf/tune_progress.h"
#include "gui/vault_access.h"
#include "infra/catalog/chat_models.h"
#include "infra/config/config_save.h"
#include "infra/engine/hardware_facts.h"
#include "infra/engine/performance_profile.h"
#include "infra/llama/llama_library.h"
#include "infra/llama/local_engine.h"
#include "infra/llama/probe_client.h"
#include "infra/llama/probed_devices.h"
#include "infra/rag/retrieval_state.h"

namespace lorvex::gui {
namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<std::atomic<bool>> current_stop_flag(RuntimeServices& runtime) {
  std::lock_guard guard(runtime.rag_runner_stop_mutex);
  return runtime.rag_runner_stop;
}

std::shared_ptr<rag::RetrievalState> open_runner_state(const AppState& app) {
  if (!app.vault_slot) return nullptr;
  auto vault = current_vault(*app.vault_slot);
  if (!vault) return nullptr;
  return rag::retrieval_state_for(vault);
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
  if (auto devices = llama::probed_llama_devices()) {
    for (const auto& d : *devices) setup.cards.push_back(d.key);
  }
  std::sort(setup.cards.begin(), setup.cards.end());
  setup.cards.erase(std::unique(setup.cards.begin(), setup.cards.end()), setup.cards.end());
  return setup;
}

profile::HardwareFacts current_facts() {
  return engine::build_hardware_facts(engine::probe_hardware());
}

// Stores the tuning as the `llama` section, with the current facts and without a `chat`
// section; saved only with the configuration-file switch. A save failure is dropped: the next
// job measures again.
void store_llama_bench(bool config_file_in_use, const profile::LlamaBench& bench) {
  static std::mutex store_mutex;
  std::lock_guard guard(store_mutex);
  auto config = load_config_for_command(config_file_in_use);
  if (!config) return;
  const auto facts = current_facts();
  auto stored = engine::read_performance_profile(config->performance.hardware_profile);
  profile::Profile profile;
  if (stored && profile::same_machine(*stored, facts)) profile = *stored;
  profile.version = 1;
  profile.facts = facts;
  profile.chat.reset();
  profile.llama = bench;
  engine::write_hardware_profile(config->performance.hardware_profile, profile);
  if (config_file_in_use) (void)config::save_global_config(*config);
}

void release_local_chat_engine(RuntimeServices& runtime) {
  if (!runtime.local_chat_engine) return;
  std::lock_guard guard(runtime.local_chat_engine->lock());
  runtime.local_chat_engine->engine().reset();
}

// Marks the job running for its lifetime; cleared on every path.
class JobRunning {
 public:
  explicit JobRunning(PerfState& state) : state_(state) {}
  ~JobRunning() {
    {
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

enum class GuardResult : std::uint8_t { taken, busy, gave_up };

GuardResult take_guard(PerfState& state, const std::atomic<bool>& stop,
                       const PerfJobOptions& options) {
  const auto deadline = Clock::now() + options.guard_wait;
  while (true) {
    {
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
  const bool requested = perf.chat_retune_requested.exchange(false);
  if (!options.chat_target) return;
  auto target = options.chat_target(config->performance.chat_gpu_device);
  if (!target) return;
  if (auto stored = engine::read_performance_profile(config->performance.hardware_profile)) {
    const bool due =
        profile::llama_profile_stale(*stored, current_facts(), llama_setup_for(*target), force);
    if (!requested && !due) return;
  }
  auto end = run_chat_tuning(context, stop, *target, open_runner_state(context.app));
  if (end.step != "done" || !end.bench) return;
  store_llama_bench(context.app.config_file_in_use, *end.bench);
  release_local_chat_engine(*context.app.runtime);
  if (end.bench->low_confidence) (void)arm_perf_retest(context, {}, options);
}

}  // namespace

PerfContext make_perf_context(const AppState& state) { return PerfContext{state}; }

std::string utc_now_text() {
  const auto now = std::chrono::system_clock::now();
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
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

ChatTuneEnd run_chat_tuning(const PerfContext& context, const std::atomic<bool>& stop,
                            const ChatTuneTarget& target,
                            const std::shared_ptr<rag::RetrievalState>& runner) {
  auto& perf = *context.app.runtime->perf;
  perf.chat_tune_cancel_requested.store(false);
  TuneProgressSink sink(perf, *context.app.events, target.device_count);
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

std::optional<InstalledChatModel> installed_local_chat_model() {
  auto model = catalog::chat_model_registry();
  if (!model || !*model || (*model)->format != "gguf") return std::nullopt;
  auto status = llama::local_chat_model_status(**model);
  if (!status || status->kind != model_pack::ModelPackStateKind::ready) return std::nullopt;
  auto folder = llama::chat_model_dir(**model);
  if (!folder) return std::nullopt;
  std::error_code ec;
  const auto file = *folder / (*model)->model_file;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  const auto executable = llama::current_executable();
  if (executable.empty()) return std::nullopt;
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
  target.default_threads =
      logical < 4 ? 1 : std::min<std::uint32_t>(std::max<std::int64_t>(logical / 2 - 1, 0), 8);
  target.preferred_device = preferred_device;
  return target;
}

PerfJobEnd run_perf_job(const PerfContext& context, std::string_view trigger, bool force,
                        const PerfJobOptions& options) {
  (void)trigger;  // every trigger tunes the chat engine; only force changes what is due
  auto stop = current_stop_flag(*context.app.runtime);
  auto& perf = *context.app.runtime->perf;
  switch (take_guard(perf, *stop, options)) {
    case GuardResult::busy:
      return PerfJobEnd::busy;
    case GuardResult::gave_up:
      return PerfJobEnd::gave_up;
    case GuardResult::taken:
      break;
  }
  JobRunning running(perf);
  run_tuning_stage(context, *stop, force, options);
  return PerfJobEnd::ran;
}

bool arm_perf_retest(const PerfContext& context, RetestTiming timing, PerfJobOptions options) {
  auto& perf = *context.app.runtime->perf;
  if (perf.perf_retest_armed.exchange(true)) return false;
  auto stop = current_stop_flag(*context.app.runtime);
  return start_detached_thread(std::string(kPerfRetestThreadName), [context, stop, timing,
                                                                    options = std::move(options)] {
    const auto deadline = Clock::now() + timing.delay;
    while (!stop->load() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::min<Clock::duration>(timing.poll, deadline - Clock::now()));
    }
    // Then until indexing is idle and no chat runs.
    while (true) {
      if (stop->load()) return;
      if (!context.app.runtime->indexing.load()) {
        auto runner = open_runner_state(context.app);
        if (!runner || runner->chat_turns_active.load() == 0) break;
      }
      std::this_thread::sleep_for(timing.poll);
    }
    (void)run_perf_job(context, "retest", true, options);
  });
}

bool start_perf_job(const AppState& state, std::string trigger) {
  auto context = make_perf_context(state);
  return start_detached_thread(std::string(kPerfJobThreadName),
                               [context = std::move(context), trigger = std::move(trigger)] {
                                 (void)run_perf_job(context, trigger, trigger == "retest");
                               });
}

}  // namespace lorvex::gui
