// The indexing runner: one background thread per open vault ("lorvex-rag-runner") that keeps
// the sidecar in step with the vault's documents. In repeated passes it extracts the tables of
// latest versions, cuts new versions into chunks with keyword terms, and embeds the chunks that
// have no vector in the active embedding space; it refreshes each document in the in-memory
// index as soon as its rows change.
//
// It never blocks the user: writers only raise the vault's pending flag and wake it
// (`notify_rag_runner` of the document library); it runs at a lower thread priority; and before
// every table version, document and embedding sub-batch it yields while a chat turn, a search or
// a GPU probe runs (`rag_runner_paused` set meanwhile). It never holds the vault connection while
// reading Markdown, chunking or embedding.
//
// Safety: each document's chunks, terms, tables and job are one transaction, each vector batch
// another; a crash leaves the sidecar consistent and the next start picks up what was not
// finished. A change of space stops embedding and the next pass embeds for the new space; vectors
// of different spaces are never mixed.
//
// Without a usable embedding model (the usual offline case) a pass still writes chunks, terms and
// tables, so keyword retrieval works; it then reports "modelError" with the model's code and
// retries later with back-off.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "infra/embedding/engine.h"
#include "infra/rag/index_state.h"
#include "infra/rag/retrieval_state.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::rag {

inline constexpr std::string_view kRunnerThreadName = "lorvex-rag-runner";
inline constexpr std::string_view kRagStorageFailed = "RAG_STORAGE_FAILED";
inline constexpr std::string_view kRagModelNotReady = "RAG_MODEL_NOT_READY";
inline constexpr std::string_view kBackendSkippedLine =
    "Lorvex: embedding backend skipped (no pending work)";

inline constexpr std::string_view kRunnerIdle = "idle";
inline constexpr std::string_view kRunnerIndexing = "indexing";
inline constexpr std::string_view kRunnerError = "error";
inline constexpr std::string_view kRunnerModelError = "modelError";

// Work bounds of one pass.
inline constexpr std::int64_t kTableVersionsPerPass = 16;
inline constexpr std::int64_t kDocumentsPerCycle = 16;
inline constexpr std::int64_t kEmbeddingRowsPerQuery = 256;
inline constexpr std::size_t kTextsPerEmbeddingCall = 32;

inline constexpr std::chrono::seconds kPassInterval{15};
inline constexpr std::chrono::seconds kIdleReleaseAfter{15};
inline constexpr std::chrono::milliseconds kYieldStep{200};
inline constexpr std::chrono::seconds kStopWait{5};

struct RunnerStatus {
  std::optional<IndexCounts> counts;
  std::optional<std::string> code;
  std::string state;  // "idle", "indexing", "error" or "modelError"
  std::optional<std::string> message;
};

// Gives the shared embedding engine, loading it on first use; an error is a code text such as
// "RAG_MODEL_NOT_READY".
class EmbeddingEngineProvider {
 public:
  virtual ~EmbeddingEngineProvider() = default;
  virtual std::expected<embedding::SharedEmbeddingEngine, std::string> get_engine() = 0;
};

// Receives the runner's reports, on the runner's thread.
class IndexStatusSink {
 public:
  virtual ~IndexStatusSink() = default;
  virtual void report(const RunnerStatus& status) = 0;
};

// The space of the configured embedding model, without loading it; an error is a code text.
class IndexSpaceResolver {
 public:
  virtual ~IndexSpaceResolver() = default;
  virtual std::expected<IndexState, std::string> resolve() = 0;
};

struct RunnerConfig {
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<RetrievalState> state;
  std::chrono::milliseconds idle_release_after = kIdleReleaseAfter;
  std::chrono::milliseconds pass_interval = kPassInterval;
  // A missing provider or resolver means no embedding model is configured: keyword-only.
  std::shared_ptr<EmbeddingEngineProvider> engine_provider;
  std::shared_ptr<IndexStatusSink> status_sink;  // reports are dropped without one
  std::shared_ptr<IndexSpaceResolver> space_resolver;
  // Set once the "backend skipped" line has been written for this runner.
  std::shared_ptr<std::atomic<bool>> backend_skip_noted = std::make_shared<std::atomic<bool>>();
};

struct PassOutcome {
  std::uint64_t documents_indexed = 0;
  std::uint64_t chunks_embedded = 0;
  embedding::SharedEmbeddingEngine engine;  // when the pass loaded one
  // Set when the pass ran without an embedding engine (keyword-only) because the model was not
  // usable: the code to report.
  std::optional<std::string> model_error;
  std::optional<IndexCounts> counts;  // the counts at the end of the pass, when computed
};

struct PassError {
  enum class Kind : std::uint8_t { model, storage };
  Kind kind = Kind::storage;
  std::string code;  // the model error's code; "RAG_STORAGE_FAILED" for storage
  std::optional<vault::VaultError> storage;
};

// One pass; see the file comment. Runs on the calling thread.
std::expected<PassOutcome, PassError> run_index_pass(RunnerConfig& config);

// The wait after `consecutive_failures` failed passes in a row: 30, 60, 120, 240, then 300 s.
std::chrono::seconds failure_backoff(std::uint32_t consecutive_failures);

// The thread body: passes until the state's stop flag is set or the vault is gone, waiting
// between passes (without holding the vault) for a notification, the pass interval, or the
// back-off after failures.
void run_index_loop(RunnerConfig config);

// A started runner thread. Stopping sets the stop flag (which also cancels a running embedding
// call), wakes the thread, and waits up to 5 seconds for it; a thread still running then is
// detached and finishes on its own. The thread holds the vault only while a pass runs (a weak
// reference between passes), so neither the handle nor an idle runner keeps a closed vault open.
class RagRunnerHandle {
 public:
  RagRunnerHandle() = default;
  ~RagRunnerHandle() { stop(); }
  RagRunnerHandle(RagRunnerHandle&&) noexcept = default;
  RagRunnerHandle& operator=(RagRunnerHandle&& other) noexcept;
  RagRunnerHandle(const RagRunnerHandle&) = delete;
  RagRunnerHandle& operator=(const RagRunnerHandle&) = delete;

  // True when the thread ended within the wait (or none was running).
  bool stop();
  bool running() const { return thread_.joinable(); }

 private:
  friend RagRunnerHandle start_rag_runner(RunnerConfig config);
  std::thread thread_;
  std::shared_ptr<vault::Vault::RagWakeup> wakeup_;
  std::shared_ptr<RetrievalState> state_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

// Clears the stop flag and starts the thread.
RagRunnerHandle start_rag_runner(RunnerConfig config);

// What `index_pending_documents` did.
struct IndexPendingSummary {
  std::uint64_t documents_indexed = 0;
  std::uint64_t chunks_embedded = 0;
  std::optional<std::string> model_error;  // embedding unavailable: keyword-only
  IndexCounts counts;                      // of the active space (or none) at the end
};

// Indexes everything that is pending, on the calling thread, and returns when nothing is left
// (for a program without a runner thread, such as the command line after an import). A storage
// failure is returned; a model failure only leaves the vectors out (`model_error`). Without a
// state in `config` the vault's registered state is used; a set stop flag ends it early.
std::expected<IndexPendingSummary, vault::VaultError> index_pending_documents(RunnerConfig config);

}  // namespace lorvex::rag
