// The performance job of the desktop program, on its own thread "lorvex-perf-profile": it takes
// the single-run guard (one job at a time, never beside a GPU probe run), tunes the local chat
// engine through the probe child with progress events, stores the result as the `llama` section
// of the hardware profile and releases the loaded chat engine so the next chat uses the new
// settings.
//
// While the tuning runs the job holds the indexing runner's pause; the pause, the running flag
// and the start stamp are released on every path (done, failed, cancelled, stopped).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/profile/profile_checks.h"
#include "gui/app_state.h"
#include "infra/catalog/chat_models.h"
#include "infra/config/global_config.h"
#include "infra/engine/hardware_facts.h"
#include "infra/llama/llama_tune.h"
#include "infra/rag/retrieval_state.h"

namespace lorvex::gui {

inline constexpr std::string_view kPerfJobThreadName = "lorvex-perf-profile";
inline constexpr std::chrono::seconds kPerfGuardWait{120};
inline constexpr std::chrono::milliseconds kPerfGuardPoll{500};

// What a performance runner is handed: the application's shared handles (its
// `config_file_in_use` is the configuration-file switch: clear, nothing is read or saved), and,
// for background work that holds a vault without the vault slot (the warm-up), that vault.
struct PerfContext {
  AppState app;
  std::weak_ptr<vault::Vault> vault;
};
PerfContext make_perf_context(const AppState& state);
// The context of background work that has only the service handles and its vault.
PerfContext perf_context_of(const ServiceHandles& handles,
                            const std::weak_ptr<vault::Vault>& vault = {});
// The open vault's retrieval state (the slot's vault, else the context's), or none.
std::shared_ptr<rag::RetrievalState> open_runner_state(const PerfContext& context);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of the current UTC time.
std::string utc_now_text();
// Whole seconds since 1970-01-01 UTC; 0 for an earlier clock.
std::int64_t unix_now_seconds();

// The model and program one tuning runs on.
struct ChatTuneTarget {
  std::filesystem::path model_path;
  std::string model_digest;
  std::filesystem::path probe_executable;
  std::uint32_t default_threads = 1;
  std::uint32_t logical_processors = 1;
  std::string preferred_device;
  // None: the real probe child started from `probe_executable`.
  std::optional<llama::TuneBackend> backend;
  // The number of probed engine devices the percents count; none: the process-wide list.
  std::function<std::size_t()> device_count;
};

// How a tuning ended: the final event's step ("done", "failed", "cancelled"), the result of a
// "done" and the error code of a "failed".
struct ChatTuneEnd {
  std::string step;
  std::optional<profile::LlamaBench> bench;
  std::string error;
};

// Clears the cancel request, pauses the runner, runs the tuner with the progress sink and sends
// the final event. `stop`: the vault runtime's stop flag; `runner`: the open vault's retrieval
// state (none without an open vault). Runs on the calling thread.
ChatTuneEnd run_chat_tuning(const PerfContext& context, const std::atomic<bool>& stop,
                            const ChatTuneTarget& target,
                            const std::shared_ptr<rag::RetrievalState>& runner);

// The active local chat model when it is a GGUF model that is installed and verified, its file
// exists and a program that answers the probe child mode is named (`device_probe_program`).
struct InstalledChatModel {
  catalog::ChatModelSpecHandle model;
  std::filesystem::path file;
  std::filesystem::path executable;
  std::uint32_t logical_processors = 1;
};
std::optional<InstalledChatModel> installed_local_chat_model();

// The chat tuning target of the active local chat model: none when the model is not installed
// and verified, the engine's libraries are missing or the program path is unknown.
std::optional<ChatTuneTarget> active_chat_tune_target(const std::string& preferred_device);

// Whether the rerank measurement can run: local reranking is set up (the rerank model installed,
// calibrated and verified) and the ONNX Runtime library is found.
bool rerank_measurement_possible(const config::GlobalConfig& config);

struct PerfJobOptions {
  // Resolves what to tune; none skips the tuning stage.
  std::function<std::optional<ChatTuneTarget>(const std::string& preferred_device)> chat_target =
      active_chat_tune_target;
  // Whether the retrieval stage measures the reranker at all.
  std::function<bool(const config::GlobalConfig&)> rerank_possible = rerank_measurement_possible;
  // The machine the stages compare the stored profile with.
  std::function<profile::HardwareFacts()> facts;  // empty: the hardware probe
  // The clock of the rerank measurement (tests step their own).
  engine::BenchClock bench_clock;
  std::chrono::milliseconds guard_wait = kPerfGuardWait;
  std::chrono::milliseconds guard_poll = kPerfGuardPoll;
};

enum class PerfJobEnd : std::uint8_t {
  busy,     // another job was running: ended at once without trace
  gave_up,  // a GPU probe run held the guard until the wait bound (or the stop flag)
  ran,      // the job passed the guard and ended
};

// The whole job on the calling thread. Trigger words: "chat", "engine", "gpu-probe", "manual",
// "retest" (force: a stored low-confidence result is due again).
PerfJobEnd run_perf_job(const PerfContext& context, std::string_view trigger, bool force,
                        const PerfJobOptions& options = {});

// The retest timer: once per process, when a measurement came out with low confidence, a thread
// "lorvex-perf-retest" waits `delay` (polling the stop flag), then until indexing is idle and no
// chat runs, and runs the job once more with the trigger "retest" and force on. False when the
// timer was armed before in this process (or its thread could not start).
inline constexpr std::string_view kPerfRetestThreadName = "lorvex-perf-retest";
struct RetestTiming {
  std::chrono::milliseconds delay{std::chrono::seconds(600)};
  std::chrono::milliseconds poll{std::chrono::seconds(5)};
};
bool arm_perf_retest(const PerfContext& context, RetestTiming timing = {},
                     PerfJobOptions options = {});

// Starts the job on the "lorvex-perf-profile" thread; false when the thread could not start.
bool start_perf_job(const AppState& state, std::string trigger);
bool start_perf_job(const PerfContext& context, std::string trigger);

// Stores a profile for this machine: its `chat` section is always dropped; saved only with the
// configuration-file switch (a failure is dropped). The load, the change and the save hold
// `config::config_lock()`, so the caller must not hold it.
void store_hardware_profile(bool config_file_in_use, profile::Profile profile);
// Stores that the rerank measurement did not run: the current facts, no rerank section, the code
// as the last failure, the chat and llama sections carried over.
void record_measure_failure(bool config_file_in_use, const std::string& code,
                            const profile::HardwareFacts& facts);
// Puts the stored rerank result into effect: a reranker the settings switch off is dropped; else
// the runner's rerank pool starts from the settings' candidate count.
void apply_perf_profile(const PerfContext& context,
                        const std::shared_ptr<rag::RetrievalState>& runner);

// Whether a job would find work for this trigger: only "manual" and "gpu-probe" ask; then a
// missing or stale rerank measurement (with local reranking set up), or a missing or stale chat
// engine tuning (with the engine's libraries and a verified local chat model).
bool perf_job_due(const PerfContext& context, std::string_view trigger,
                  const PerfJobOptions& options = {});
// Starts the job when `perf_job_due`.
void request_perf_job(const PerfContext& context, std::string_view trigger);

}  // namespace lorvex::gui
