// The local chat engine slot: at most one local chat model loaded per process, on the GPU the
// settings name, through that GPU's other back ends, or on the CPU. A GPU load in progress is
// marked on disk (`.llama-loading`: process id and device key), so a load that kills the process
// is recognised on the next start and that GPU is avoided (`.llama-gpu-crashed`); a GPU that
// failed while generating is remembered for the rest of the process; a loaded engine is reused
// while the options stay the same and freed after 600 seconds without use.
//
// Locks: the slot lock is held by the caller of `ensure_local_chat_engine` for the whole load
// and the use that follows (one engine is used by one thread at a time); status reports, the
// warm-up and the idle monitor only try it. `failed_gpu_device` has a small lock of its own.
// Marker writes and deletions never fail a load; a marker of another live process is neither
// converted nor overwritten.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/catalog/chat_models.h"
#include "infra/llama/gpu_devices.h"
#include "infra/llama/llama_load_error.h"
#include "infra/llama/loaded_model.h"
#include "infra/model_pack/pack_manifest.h"
#include "infra/model_pack/pack_storage.h"

namespace lorvex::llama {

using model_pack::model_storage_dir;

enum class CpuReason : std::uint8_t {
  NoGpu = 0,
  GpuLoadFailed = 1,
  GpuMismatch = 2,
  GpuSlower = 3,
  GpuRuntimeFailed = 4,
  GpuCrashed = 5,
  Untested = 6,
  ForcedBackendMissing = 7,
};

// "no_gpu", "gpu_load_failed", "gpu_mismatch", "gpu_slower", "gpu_runtime_failed",
// "gpu_crashed", "untested", "forced_backend_missing".
std::string_view cpu_reason_word(CpuReason reason);
// The reason whose word equals the text exactly.
std::optional<CpuReason> gpu_state_label(std::string_view word);

inline constexpr std::string_view kLoadingMarkerName = ".llama-loading";
inline constexpr std::string_view kCrashedMarkerName = ".llama-gpu-crashed";

struct LocalEngineSettings {
  std::string device;                     // device key, "cpu", or empty for no GPU choice
  std::optional<std::string> cpu_reason;  // a CpuReason word recorded by the GPU tuning
  std::uint64_t context_size = 0;         // 0: the default
  std::uint64_t threads = 0;              // 0: automatic
  std::uint32_t prefill_chunk = 0;        // requested micro-batch; 0: 512
  bool strict_backend = false;
  bool llama_selected = false;
};

struct LocalEngineOptions {
  std::string device;
  std::optional<std::string> cpu_reason;
  std::uint64_t context_size = 0;
  std::uint64_t threads = 1;
  std::uint32_t micro_batch = 512;
  bool strict_backend = false;
};

// Automatic (0): 1 up to 3 logical processors, else p / 2 - 1, at most 8. Otherwise the smaller
// of the request and p (p taken as 2 when the system reports 0).
std::uint64_t resolve_thread_count(std::uint64_t requested, std::uint64_t logical_processors);
LocalEngineOptions local_engine_options(const LocalEngineSettings& settings,
                                        std::uint64_t logical_processors);

struct LocalChatEngine {
  std::unique_ptr<ModelSession> model;
  LocalEngineOptions options;
  std::optional<std::string> device_name;
  std::optional<std::string> device_key;
  bool on_cpu = true;
  std::optional<CpuReason> reason;
};

// What the engine asks of the machine and the library; tests replace it.
struct LocalEngineBackend {
  std::function<std::optional<LlamaLoadError>()> bind;  // nothing when the library is bound
  std::function<std::vector<LlamaGpu>()> list_gpus;
  std::function<std::expected<std::unique_ptr<ModelSession>, LocalEngineError>(
      const std::filesystem::path& model, const LlamaGpu* gpu, const ModelLoadParams& params)>
      load;
  std::function<std::uint64_t()> logical_processors;
  std::function<bool(std::uint32_t pid)> process_exists;
  std::chrono::milliseconds idle_poll{30000};
  std::chrono::seconds idle_limit{600};
};

// The real llama.cpp binding, list and loader.
LocalEngineBackend llama_engine_backend();

struct GpuStateReport {
  std::optional<std::string> device;
  std::string state;  // "cpu" or "gpu"
  std::optional<CpuReason> reason;
  bool loaded = false;
  bool operator==(const GpuStateReport&) const = default;
};

class LocalEngineSlot : public std::enable_shared_from_this<LocalEngineSlot> {
 public:
  static std::shared_ptr<LocalEngineSlot> create(
      LocalEngineBackend backend = llama_engine_backend());

  std::mutex& lock() { return mutex_; }
  // Guarded by the slot lock.
  std::optional<LocalChatEngine>& engine() { return engine_; }
  std::optional<std::chrono::steady_clock::time_point>& last_used() { return last_used_; }

  std::optional<std::string> failed_gpu_device() const;
  void set_failed_gpu_device(std::string key);

  const LocalEngineBackend& backend() const { return backend_; }
  std::atomic<bool>& idle_monitor_started() { return idle_monitor_started_; }

 private:
  explicit LocalEngineSlot(LocalEngineBackend backend) : backend_(std::move(backend)) {}

  LocalEngineBackend backend_;
  std::mutex mutex_;
  std::optional<LocalChatEngine> engine_;
  std::optional<std::chrono::steady_clock::time_point> last_used_;
  mutable std::mutex failed_mutex_;
  std::optional<std::string> failed_gpu_device_;
  std::atomic<bool> idle_monitor_started_{false};
};

// Loads or reuses the chat model's engine; `held` must own the slot lock.
std::expected<LocalChatEngine*, LocalEngineError> ensure_local_chat_engine(
    LocalEngineSlot& slot, std::unique_lock<std::mutex>& held, const catalog::ChatModelSpec& model,
    const LocalEngineSettings& settings);

// Where the engine would run and why, without loading anything or waiting for the slot lock.
GpuStateReport local_engine_gpu_state(LocalEngineSlot& slot, const catalog::ChatModelSpec& model,
                                      const LocalEngineSettings& settings);

// Remembers the engine's GPU as failed (nothing for a CPU engine).
void remember_gpu_runtime_failure(LocalEngineSlot& slot, const LocalChatEngine& engine);

// Empties the slot when its engine has been unused for the idle limit; true when it did. Only
// tries the lock.
bool release_idle_engine(LocalEngineSlot& slot, std::chrono::steady_clock::time_point now);

// LORVEX_CHAT_MODEL_DIR_GGUF for a "gguf" entry (LORVEX_CHAT_MODEL_DIR otherwise) when set, else
// the app home's models/chat/<id>.
std::expected<std::filesystem::path, model_pack::ModelPackError> chat_model_dir(
    const catalog::ChatModelSpec& model);
// Whether chat_model_dir names a folder the user chose through the environment (the program
// never removes such a folder, only the pack files in it).
bool chat_model_dir_overridden(const catalog::ChatModelSpec& model);

// The base address a chat model pack downloads from: LORVEX_CHAT_MODEL_BASE_URL_GGUF for a "gguf"
// entry (LORVEX_CHAT_MODEL_BASE_URL otherwise), white space and trailing "/" removed, when that
// leaves text; else the catalogue entry's base address.
std::string chat_model_base_url(const catalog::ChatModelSpec& model);

// The pack state of the chat model folder against the expected manifest digest, or
// "CHAT_MODEL_STORAGE_FAILED" when the folder cannot be resolved.
std::expected<model_pack::ModelPackState, std::string> local_chat_model_status(
    const catalog::ChatModelSpec& model);

// The loading marker: the process id (when the first line is one) and the device key.
struct LoadingMarker {
  std::optional<std::uint32_t> pid;
  std::string key;
};
std::optional<LoadingMarker> read_loading_marker(const std::filesystem::path& folder);
// Whether `key` crashed a process: named by `.llama-gpu-crashed`, or by a stale loading marker.
bool llama_crash_state(const std::filesystem::path& folder, std::string_view key, bool own_busy,
                       const std::function<bool(std::uint32_t)>& process_exists);

}  // namespace lorvex::llama
