// `RuntimeServices`: the hub of the per-vault workers, the loaded engines with their last-use
// times and the retrieval status the runner reports.
//
// Every slot has its own mutex, held only to copy, replace or take out what it holds, never
// while waiting for a worker; `stop_runtime_workers` holds at most one slot lock at a time. A
// per-vault worker is owned by its slot: taking it out is how it is stopped. Workers reach the
// vault through their own (weak) reference, never through the hub.
//
// Slots whose services later command families bring (the chat, agent and crawler schedulers,
// the GPU probe, the chat services bundle) hold them behind the small interfaces below, so this
// hub already stops them in the fixed order.
//
// The hub keeps no cancel flags of its own: a chat turn's flag lives in the chat scheduler's
// request map (chat_cancel and the stop reach it there), an agent task's in the agent scheduler,
// an import's in `RunningImports`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gui/model_downloads.h"
#include "gui/perf_state.h"
#include "infra/embedding/engine.h"
#include "infra/speech/sense_voice.h"
#include "infra/rag/runner.h"
#include "infra/vault/vault.h"

namespace lorvex::gui {

// A per-vault worker group (agent scheduler, crawler scheduler, chat scheduler).
class WorkerService {
 public:
  virtual ~WorkerService() = default;
  // Raises the stop flag, cancels the requests it holds and wakes its waiting workers.
  virtual void request_stop() = 0;
  // Cancels the requests it holds without stopping (the runtime's stop asks the chat turns to
  // end before it stops the other groups). A group without cancellable requests does nothing.
  virtual void cancel_requests() {}
  // Waits, at most `limit`, until no request the group had started is still running, each
  // having recorded how it ended (a cancelled chat turn keeps its partial answer that way);
  // false when the time ran out. A group without such requests has nothing to wait for.
  virtual bool wait_started_requests(std::chrono::milliseconds /*limit*/) { return true; }
  // True once every thread of the group has ended.
  virtual bool finished() const = 0;
};

// The running GPU probe; only its stop flag matters to the hub.
struct GpuProbeRun {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// The immutable bundle a chat turn, agent task or crawl takes at its start (built by the chat
// family); the hub only keeps and hands out the current one.
struct ChatServices;

// A loaded engine and the time it was last used, each behind its own mutex. The idle unloader
// only tries the engine mutex, so an engine in use is never unloaded under its user.
template <typename Engine>
struct EngineSlot {
  std::mutex engine_mutex;
  std::shared_ptr<Engine> engine;
  std::mutex last_use_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_use;

  void touch() {
    std::lock_guard lock(last_use_mutex);
    last_use = std::chrono::steady_clock::now();
  }
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Whether the configured local embedding model is installed and verified for the configured
// weight variant; `code` names the failure of an `error` answer, `subject` the model and weight
// variant the answer is about (empty when the configuration named none).
struct ModelReadiness {
  enum class Kind : std::uint8_t { absent, verifying, ready, error };
  Kind kind = Kind::absent;
  std::string code;
  std::string subject;

  bool operator==(const ModelReadiness&) const = default;
};

struct RuntimeServices {
  // The running lorvex-rag-runner (its handle stops and waits for it).
  std::mutex rag_runner_mutex;
  std::optional<rag::RagRunnerHandle> rag_runner;
  // The stop flag of the current runtime's runner, fresh for each vault runtime.
  std::mutex rag_runner_stop_mutex;
  std::shared_ptr<std::atomic<bool>> rag_runner_stop = std::make_shared<std::atomic<bool>>(false);
  // The open vault, never kept alive from here.
  std::mutex open_vault_mutex;
  std::weak_ptr<vault::Vault> open_vault;
  std::mutex gpu_probe_mutex;
  std::shared_ptr<GpuProbeRun> gpu_probe;

  EngineSlot<embedding::EmbeddingEngine> embedding_backend;
  EngineSlot<embedding::RerankEngine> reranker;
  EngineSlot<speech::SpeechRecognizer> speech_engine;
  // Held for the whole of one load of the local speech model (taken before the slot's engine
  // mutex, never while holding it), so concurrent first uses load it once.
  std::mutex speech_load_gate;
  // True while one dictation is being transcribed; a second one is refused, never queued.
  std::atomic<bool> speech_transcribing{false};
  // Held for the whole of one slow embedding load, so at most one thread loads at a time (taken
  // before the slot's engine mutex, never while holding it).
  std::mutex embedding_load_gate;
  // The last failed load of the local embedding model (under the gate): the model and weights it
  // was for, its code and when. A chat turn does not load the same model again for a while, so a
  // model that fails its load does not slow every turn; none after a success.
  struct EmbeddingLoadFailure {
    std::string subject;  // "<model id>|<weights setting>"
    std::string code;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<EmbeddingLoadFailure> embedding_load_failure;
  // The code or text of the last failed reranker build; none after a success or while reranking
  // is off.
  std::mutex rerank_error_mutex;
  std::optional<std::string> rerank_last_error;

  // The last readiness answer of the configured embedding model (none: ask again), and whether
  // a thread is computing it. Code that installs or removes embedding models empties it.
  std::mutex readiness_mutex;
  std::optional<ModelReadiness> readiness;
  std::atomic<bool> readiness_running{false};

  std::mutex chat_services_mutex;
  std::shared_ptr<const ChatServices> chat_services;
  std::mutex agent_scheduler_mutex;
  std::shared_ptr<WorkerService> agent_scheduler;
  std::mutex crawler_scheduler_mutex;
  std::shared_ptr<WorkerService> crawler_scheduler;
  std::mutex chat_scheduler_mutex;
  std::shared_ptr<WorkerService> chat_scheduler;

  // The retrieval status the runner reports (read by the rag-status event).
  std::atomic<bool> indexing{false};
  std::mutex rag_error_mutex;
  std::optional<std::string> rag_last_error;
  // Why the embedding engine left the GPU, as the runner last reported it (same mutex).
  std::optional<std::string> embedding_gpu_disabled_reason;
  std::mutex rag_model_mutex;
  std::optional<std::string> rag_current_model;
  std::mutex rag_repeat_mutex;
  std::optional<std::chrono::steady_clock::time_point> rag_last_repeat;

  // Local model and engine downloads (one at a time) and their remembered failures.
  ModelDownloadState downloads;
  // The local chat engine (llama.cpp); created with the hub, loaded on first use.
  std::shared_ptr<llama::LocalEngineSlot> local_chat_engine;

  // The performance job and GPU probe flags, the tuning requests and progress.
  std::shared_ptr<PerfState> perf = std::make_shared<PerfState>();

  // A copy of the current chat services bundle, or none.
  std::shared_ptr<const ChatServices> current_chat_services();
};

// How long a stop waits for a worker group, and how often it looks.
inline constexpr std::chrono::seconds kWorkerStopWait{5};
inline constexpr std::chrono::milliseconds kWorkerStopPoll{20};
// How long a runtime stop waits for the chat turns it cancelled to record their end (a turn
// notices its flag within a quarter of a second while it streams).
inline constexpr std::chrono::seconds kChatTurnStopWait{5};

// Asks the group to stop and waits until it finished or `wait` passed (a group still running
// then is left detached; its slot is already empty). True when it finished.
bool stop_worker_service(WorkerService& service, std::chrono::milliseconds wait = kWorkerStopWait);

}  // namespace lorvex::gui
