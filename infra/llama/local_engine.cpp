// The local chat engine slot: see local_engine.h.
#include "infra/llama/local_engine.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/common/app_home.h"
#include "infra/common/file_io.h"
#include "infra/llama/llama_library.h"

namespace lorvex::llama {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Indexed by the numeric value of CpuReason in both directions, so the words must stay in the
// order of the enumerators. A new reason needs its word at the same position.
constexpr std::string_view kCpuReasonWords[] = {
    "no_gpu",      "gpu_load_failed", "gpu_mismatch",           "gpu_slower", "gpu_runtime_failed",
    "gpu_crashed", "untested",        "forced_backend_missing",
};
// This and the CPU value below serve both as the default for a context size of 0 and as the upper
// limit for larger requests.
constexpr std::uint64_t kGpuContextDefault = 32768;
constexpr std::uint64_t kCpuContextDefault = 16384;
constexpr std::string_view kIdleThreadName = "lorvex-chat-engine-idle";

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool process_exists(std::uint32_t pid) {
  // kill() with process id 0 addresses the caller's own process group and would succeed, so 0 is
  // ruled out first.
  if (pid == 0) return false;
  // Signal 0 only checks the target and delivers nothing. EPERM means that the process exists but
  // belongs to another user, so it counts as alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Gives no value when the file cannot be read, and an empty string when it holds only white space;
// the callers treat these two cases separately. Bytes that are not UTF-8 do not make the read
// fail.
std::optional<std::string> read_trimmed(const fs::path& path) {
  const auto text = common::read_file(path);
  if (!text) return std::nullopt;
  return std::string(helpers::trim_white_space(base::utf8_lossy(*text)));
}

// "+" allowed before the digits; anything else gives no process id.
std::optional<std::uint32_t> parse_pid(std::string_view line) {
  line = helpers::trim_white_space(line);
  if (line.starts_with('+')) line.remove_prefix(1);
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
  // The whole line must be consumed, so "12x" gives no id, and neither does a number above
  // 4294967295, which from_chars reports as out of range.
  if (ec != std::errc() || end != line.data() + line.size() || line.empty()) return std::nullopt;
  return pid;
}

// A loading marker is stale unless another live process wrote it, or it is this process's own
// (or has no process id) while this process is loading.
bool marker_is_stale(const LoadingMarker& marker, bool own_busy,
                     const std::function<bool(std::uint32_t)>& exists) {
  // A marker from process 400 holds while 400 is alive and becomes stale once it is gone. The
  // marker's key plays no part here; llama_crash_state() compares it.
  if (marker.pid && *marker.pid != own_pid() && exists(*marker.pid)) return false;
  if ((!marker.pid || *marker.pid == own_pid()) && own_busy) return false;
  return true;
}

void write_text_ignoring_errors(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The flush comes before the state is read because a write error may show only when the buffer
// reaches the file. The caller uses the result to decide whether the marker is its own to remove.
bool write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  return static_cast<bool>(out);
}

// The error_code form does not throw, and a file that is already gone is no error.
void remove_ignoring_errors(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool is_cpu_device(std::string_view device) {
  return device.size() == 3 && equals_ignoring_ascii_case(device, "cpu");
}

// The warm check of a GPU load: one token decoded and the memory cleared.
bool warm_check(ModelSession& model) {
  std::optional<std::int32_t> token;
  // The start marker is used only if the tokenizer knows it as a single token. Otherwise the first
  // end-of-generation token serves, and a model with neither fails the check.
  if (auto start = model.tokenize("<|im_start|>"); start && start->size() == 1) {
    token = start->front();
  } else if (!model.eog_tokens().empty()) {
    token = model.eog_tokens().front();
  }
  if (!token) {
    std::fputs("Lorvex: 端侧对话引擎出错: 模型没有结束标记\n", stderr);
    return false;
  }
  const std::int32_t one[] = {*token};
  if (!model.decode(one, nullptr)) return false;
  // Without this the test token would stay in the context in front of the first prompt.
  model.clear_memory();
  return true;
}

// The thread holds only a weak pointer while it sleeps, so it does not keep the slot alive. The
// strong pointer lasts for one pass, and the thread ends at the first poll after the slot is gone.
void idle_monitor(std::weak_ptr<LocalEngineSlot> weak, std::chrono::milliseconds poll) {
  const std::string name(kIdleThreadName.substr(0, 15));  // the kernel keeps 15 bytes
  (void)pthread_setname_np(pthread_self(), name.c_str());
  for (;;) {
    std::this_thread::sleep_for(poll);
    std::shared_ptr<LocalEngineSlot> slot = weak.lock();
    if (!slot) return;
    release_idle_engine(*slot, Clock::now());
  }
}

void start_idle_monitor(LocalEngineSlot& slot) {
  // The exchange lets a single caller start the thread, however often engines are loaded for this
  // slot.
  if (slot.idle_monitor_started().exchange(true)) return;
  try {
    // weak_from_this() needs a slot that is owned by a shared pointer, which
    // LocalEngineSlot::create() provides.
    std::thread(idle_monitor, slot.weak_from_this(), slot.backend().idle_poll).detach();
  } catch (const std::system_error&) {
    // A thread that could not be started is not fatal: the engine stays usable, and clearing the
    // flag lets the next load try again.
    slot.idle_monitor_started().store(false);
  }
}

LocalEngineError not_ready() { return local_engine_error(kChatLocalModelNotReady); }

}  // namespace

std::string_view cpu_reason_word(CpuReason reason) {
  return kCpuReasonWords[static_cast<std::size_t>(reason)];
}

// The inverse of cpu_reason_word(). A word outside the table gives no value, so a reason stored in
// the settings that is not recognised is dropped.
std::optional<CpuReason> gpu_state_label(std::string_view word) {
  for (std::size_t i = 0; i < std::size(kCpuReasonWords); ++i) {
    if (kCpuReasonWords[i] == word) return static_cast<CpuReason>(i);
  }
  return std::nullopt;
}

// With 0 requested, 8 logical processors give 3 threads, 16 give 7, and 32 give 15, cut to 8. Up
// to 3 processors give 1, which also covers a count of 0, meaning unknown. An explicit request is
// capped at the logical count, or at 2 when that is unknown.
std::uint64_t resolve_thread_count(std::uint64_t requested, std::uint64_t logical) {
  if (requested == 0) {
    if (logical <= 3) return 1;
    return std::min<std::uint64_t>(logical / 2 - 1, 8);
  }
  return std::min(requested, logical == 0 ? 2 : logical);
}

LocalEngineOptions local_engine_options(const LocalEngineSettings& settings,
                                        std::uint64_t logical_processors) {
  LocalEngineOptions options;
  options.device = settings.device;
  options.cpu_reason = settings.cpu_reason;
  options.context_size = settings.context_size;
  options.threads = resolve_thread_count(settings.threads, logical_processors);
  // 0 selects 512, and larger values are cut to 512, so 128 stays 128 and 2048 becomes 512.
  options.micro_batch =
      settings.prefill_chunk == 0 ? 512 : std::min<std::uint32_t>(settings.prefill_chunk, 512);
  options.strict_backend = settings.strict_backend;
  return options;
}

LocalEngineBackend llama_engine_backend() {
  LocalEngineBackend backend;
  backend.bind = []() -> std::optional<LlamaLoadError> {
    auto library = llama_library();
    if (!library) return library.error();
    return std::nullopt;
  };
  // A missing library looks the same as a machine without GPUs. ensure_local_chat_engine() calls
  // bind first, so there the missing library is reported before this list is asked for.
  backend.list_gpus = []() -> std::vector<LlamaGpu> {
    auto library = llama_library();
    return library ? list_llama_gpus(**library) : std::vector<LlamaGpu>{};
  };
  backend.load = [](const fs::path& path, const LlamaGpu* gpu, const ModelLoadParams& params)
      -> std::expected<std::unique_ptr<ModelSession>, LocalEngineError> {
    auto library = llama_library();
    if (!library) return std::unexpected(local_engine_error(kChatLocalRuntimeMissing));
    auto loaded = load_llama_model(*library, path, gpu, params);
    if (!loaded) return std::unexpected(loaded.error());
    return std::unique_ptr<ModelSession>(std::move(*loaded));
  };
  backend.logical_processors = [] {
    // The standard library may return 0 when the count is not known; resolve_thread_count()
    // handles that value.
    return static_cast<std::uint64_t>(std::thread::hardware_concurrency());
  };
  backend.process_exists = process_exists;
  return backend;
}

std::shared_ptr<LocalEngineSlot> LocalEngineSlot::create(LocalEngineBackend backend) {
  // The constructor is called here directly, since std::make_shared could not reach one that is
  // not public. The shared pointer must exist before the idle monitor can take its weak reference.
  return std::shared_ptr<LocalEngineSlot>(new LocalEngineSlot(std::move(backend)));
}

std::optional<std::string> LocalEngineSlot::failed_gpu_device() const {
  // This value has its own mutex, separate from the slot lock, so local_engine_gpu_state() can
  // read it while a load or a generation holds the slot. It is returned as a copy for the same
  // reason.
  std::lock_guard lock(failed_mutex_);
  return failed_gpu_device_;
}

void LocalEngineSlot::set_failed_gpu_device(std::string key) {
  std::lock_guard lock(failed_mutex_);
  failed_gpu_device_ = std::move(key);
}

// The content is a process id, a line feed and a device key, as in "4120\nCUDA0|Card". A single
// line is taken as a key without a process id, and trimming first keeps a trailing line feed from
// being mistaken for the separator. An empty file counts as no marker.
std::optional<LoadingMarker> read_loading_marker(const fs::path& folder) {
  const auto text = read_trimmed(folder / kLoadingMarkerName);
  if (!text || text->empty()) return std::nullopt;
  LoadingMarker marker;
  const auto feed = text->find('\n');
  if (feed == std::string::npos) {
    marker.key = *text;
    return marker;
  }
  // A first line that is not a number leaves pid empty but keeps the key, and marker_is_stale()
  // then treats the marker like one of this process.
  marker.pid = parse_pid(std::string_view(*text).substr(0, feed));
  marker.key = text->substr(feed + 1);
  return marker;
}

// A device counts as crashed if the crashed marker names it, or if a loading marker for it was
// left behind by a load that did not finish. own_busy tells whether this process may be in the
// middle of such a load, in which case its own marker proves nothing.
bool llama_crash_state(const fs::path& folder, std::string_view key, bool own_busy,
                       const std::function<bool(std::uint32_t)>& exists) {
  if (const auto crashed = read_trimmed(folder / kCrashedMarkerName); crashed && *crashed == key) {
    return true;
  }
  const auto marker = read_loading_marker(folder);
  return marker && marker->key == key && marker_is_stale(*marker, own_busy, exists);
}

namespace {
const char* chat_model_dir_variable(const catalog::ChatModelSpec& model) {
  return model.format == "gguf" ? "LORVEX_CHAT_MODEL_DIR_GGUF" : "LORVEX_CHAT_MODEL_DIR";
}
}  // namespace

std::expected<fs::path, model_pack::ModelPackError> chat_model_dir(
    const catalog::ChatModelSpec& model) {
  return model_storage_dir(model.model_id, "chat", chat_model_dir_variable(model));
}

bool chat_model_dir_overridden(const catalog::ChatModelSpec& model) {
  // Only the presence of the variable matters here, not its value.
  return std::getenv(chat_model_dir_variable(model)) != nullptr;
}

std::string chat_model_base_url(const catalog::ChatModelSpec& model) {
  const char* name =
      model.format == "gguf" ? "LORVEX_CHAT_MODEL_BASE_URL_GGUF" : "LORVEX_CHAT_MODEL_BASE_URL";
  if (const char* value = std::getenv(name)) {
    // White space and trailing slashes are removed. A value made of nothing else counts as unset,
    // and the model's own address is used.
    std::string_view text = helpers::trim_white_space(value);
    while (text.ends_with('/')) text.remove_suffix(1);
    if (!text.empty()) return std::string(text);
  }
  return model.base_url;
}

std::expected<model_pack::ModelPackState, std::string> local_chat_model_status(
    const catalog::ChatModelSpec& model) {
  auto folder = chat_model_dir(model);
  // Only a storage folder that cannot be determined is an error. A pack that is not ready comes
  // back as a state, so callers must check the kind as well.
  if (!folder) return std::unexpected(std::string(model_pack::kChatModelStorageFailed));
  return model_pack::check_model_pack(*folder, catalog::chat_model_manifest_digest(model));
}

// The result points into the slot, so it is valid only while the caller keeps the lock: once that
// is released, the idle monitor may destroy the engine. The order is reuse, check of the model
// files, library, GPU candidates and last the CPU.
std::expected<LocalChatEngine*, LocalEngineError> ensure_local_chat_engine(
    LocalEngineSlot& slot, std::unique_lock<std::mutex>& held, const catalog::ChatModelSpec& model,
    const LocalEngineSettings& settings) {
  (void)held;  // the caller holds the slot lock for the load and the use that follows
  const LocalEngineBackend& backend = slot.backend();
  LocalEngineOptions options = local_engine_options(settings, backend.logical_processors());
  std::optional<LocalChatEngine>& current = slot.engine();
  // Device, context size, micro batch and threads are all handed to the load and stay fixed for
  // the life of a session, so a change in one of them needs a new load.
  if (current && settings.llama_selected && current->options.device == options.device &&
      current->options.context_size == options.context_size &&
      current->options.micro_batch == options.micro_batch &&
      current->options.threads == options.threads) {
    return &*current;
  }
  // The old engine goes before the new one is loaded, so the two do not need memory at the same
  // time. If a later step fails, the slot stays empty.
  current.reset();
  const auto started = Clock::now();

  const auto status = local_chat_model_status(model);
  auto folder = chat_model_dir(model);
  if (!status || status->kind != model_pack::ModelPackStateKind::ready || !folder) {
    return std::unexpected(not_ready());
  }
  const fs::path model_file = *folder / model.model_file;
  std::error_code ec;
  // Checked in addition to the pack status, so a missing model file is reported as not ready
  // instead of as a failed load.
  if (!fs::is_regular_file(model_file, ec)) return std::unexpected(not_ready());

  bool runtime_failed_rule = false;
  if (!options.device.empty() && slot.failed_gpu_device() == options.device) {
    // An empty device skips the whole GPU block below. The flag keeps the reason, which could no
    // longer be told from the cleared options.
    options.device.clear();
    runtime_failed_rule = true;
  }
  if (auto error = backend.bind()) {
    // The detailed text goes to the error output only; the caller gets a fixed code.
    std::fputs(fmt::format("Lorvex: {}\n", error->text()).c_str(), stderr);
    return std::unexpected(local_engine_error(kChatLocalRuntimeMissing));
  }

  std::optional<CpuReason> reason;
  std::optional<LocalChatEngine> loaded;
  if (!options.device.empty()) {
    const fs::path loading = *folder / kLoadingMarkerName;
    // A stale loading marker means that a process ended in the middle of a GPU load. own_busy is
    // false because this thread holds the slot lock, so no other load of this slot can be running.
    if (auto marker = read_loading_marker(*folder);
        marker && marker_is_stale(*marker, false, backend.process_exists)) {
      // The crashed marker is written before the loading marker is removed, so an end between the
      // two steps still leaves a trace of the crash. It holds one key, and a later crash replaces
      // it.
      write_text_ignoring_errors(*folder / kCrashedMarkerName, marker->key);
      remove_ignoring_errors(loading);
    }
    std::vector<LlamaGpu> candidates;
    // A device named "cpu" leaves both the candidates and the reason empty, so the reason stored
    // in the settings is used further down.
    if (!is_cpu_device(options.device)) {
      const std::vector<LlamaGpu> gpus = backend.list_gpus();
      if (options.strict_backend) {
        // The strict lookup adds this one device and none of its fallbacks. If it is missing, the
        // load goes to the CPU with a reason of its own.
        if (auto view = find_llama_gpu_strict(gpus, options.device)) {
          candidates.push_back(*view);
        } else {
          reason = CpuReason::ForcedBackendMissing;
        }
      } else if (auto found = find_llama_gpu(gpus, options.device)) {
        candidates.push_back(*found);
        // The fallbacks follow the device itself in their given order, and one that yields no view
        // is left out. The loop below takes the first candidate that works.
        for (const GpuFallback& fallback : found->fallbacks) {
          if (auto view = gpu_view_for_key(*found, fallback.key)) candidates.push_back(*view);
        }
      } else {
        reason = CpuReason::NoGpu;
      }
    }
    // 0 and 65536 both give 32768, while 8192 stays 8192.
    const std::uint64_t gpu_context =
        (options.context_size == 0 || options.context_size >= kGpuContextDefault)
            ? kGpuContextDefault
            : options.context_size;
    for (const LlamaGpu& candidate : candidates) {
      if (llama_crash_state(*folder, candidate.key, false, backend.process_exists)) {
        reason = CpuReason::GpuCrashed;
        continue;
      }
      bool wrote_marker = false;
      const auto marker = read_loading_marker(*folder);
      // Another live process is loading, so its marker must be neither overwritten nor removed.
      // The load here goes ahead without a marker.
      const bool live_other = marker && marker->pid && *marker->pid != own_pid() &&
                              backend.process_exists(*marker->pid);
      if (!live_other) {
        // Written before the load, so that if the driver takes the process down, the marker stays
        // and names the device. It is written anew for each candidate, since each has its own key.
        wrote_marker = write_text(loading, fmt::format("{}\n{}", own_pid(), candidate.key));
      }
      auto attempt =
          backend.load(model_file, &candidate,
                       ModelLoadParams{gpu_context, options.threads, options.micro_batch, false});
      bool ok = attempt.has_value();
      // The warm check runs while the marker is still in place, so a crash in the first decode is
      // recorded like a crash in the load.
      if (ok && !warm_check(**attempt)) {
        // The failed session is released at once, so its memory is free before the next candidate
        // or the CPU load.
        attempt->reset();
        ok = false;
      }
      // Reached on success and on an ordinary failure alike; only a process that died leaves the
      // marker behind. One that was not written here is left alone.
      if (wrote_marker) remove_ignoring_errors(loading);
      if (ok) {
        loaded = LocalChatEngine{std::move(*attempt), options, candidate.name,
                                 candidate.key,       false,   std::nullopt};
        break;
      }
      // A crash found on an earlier candidate stays the reported reason, even if a later one
      // merely fails to load.
      if (reason != CpuReason::GpuCrashed) reason = CpuReason::GpuLoadFailed;
    }
  }
  if (!loaded) {
    const std::uint64_t cpu_context =
        (options.context_size == 0 || options.context_size >= kCpuContextDefault)
            ? kCpuContextDefault
            : options.context_size;
    // The CPU load is the last resort, so its error goes straight to the caller. It uses a fixed
    // micro batch of 512, whatever the options say.
    auto attempt =
        backend.load(model_file, nullptr, ModelLoadParams{cpu_context, options.threads, 512, true});
    if (!attempt) return std::unexpected(attempt.error());
    std::optional<CpuReason> cpu_reason;
    // What happened in this process outranks what the settings say: first the remembered runtime
    // failure, then the result of the GPU attempts, and the stored reason only if neither applies.
    if (runtime_failed_rule) {
      cpu_reason = CpuReason::GpuRuntimeFailed;
    } else if (reason) {
      cpu_reason = reason;
    } else if (options.cpu_reason) {
      cpu_reason = gpu_state_label(*options.cpu_reason);
    }
    loaded =
        LocalChatEngine{std::move(*attempt), options, std::nullopt, std::nullopt, true, cpu_reason};
  }
  current = std::move(loaded);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  std::fputs(fmt::format("Lorvex: chat engine loaded in {} ms\n", elapsed).c_str(), stderr);
  // Started only once an engine exists, as before that there is nothing to release.
  start_idle_monitor(slot);
  if (!current) return std::unexpected(local_engine_error(kChatLocalEngineFailed));
  return &*current;
}

GpuStateReport local_engine_gpu_state(LocalEngineSlot& slot, const catalog::ChatModelSpec& model,
                                      const LocalEngineSettings& settings) {
  // The slot lock is held through loads and the use that follows, so waiting for it could block a
  // status query for a long time. If it is taken, the report is worked out from the settings and
  // the markers instead.
  std::unique_lock lock(slot.lock(), std::try_to_lock);
  const bool busy = !lock.owns_lock();
  if (lock.owns_lock()) {
    const auto& engine = slot.engine();
    if (engine && settings.llama_selected) {
      return GpuStateReport{engine->device_name, engine->on_cpu ? "cpu" : "gpu", engine->reason,
                            true};
    }
    // The rest reads files and the separately guarded device key, so the lock is given back first
    // and does not delay a load. busy keeps its earlier value.
    lock.unlock();
  }
  auto settings_reason = [&]() -> std::optional<CpuReason> {
    return settings.cpu_reason ? gpu_state_label(*settings.cpu_reason) : std::nullopt;
  };
  // No device, or the processor named as the device (a tuning that chose it): the engine loads
  // on the processor.
  if (settings.device.empty() || is_cpu_device(settings.device)) {
    return GpuStateReport{std::nullopt, "cpu", settings_reason(), false};
  }
  if (slot.failed_gpu_device() == settings.device) {
    return GpuStateReport{std::nullopt, "cpu", CpuReason::GpuRuntimeFailed, false};
  }
  // busy is passed on because a running load has its own marker on disk, which would otherwise be
  // reported as a crash.
  if (auto folder = chat_model_dir(model);
      folder && llama_crash_state(*folder, settings.device, busy, slot.backend().process_exists)) {
    return GpuStateReport{std::nullopt, "cpu", CpuReason::GpuCrashed, false};
  }
  // The part after the bar is the display name, so "CUDA0|Card" gives "Card". A device without a
  // bar is shown whole.
  const auto bar = settings.device.find('|');
  return GpuStateReport{
      bar == std::string::npos ? settings.device : settings.device.substr(bar + 1), "gpu",
      std::nullopt, false};
}

void remember_gpu_runtime_failure(LocalEngineSlot& slot, const LocalChatEngine& engine) {
  // An engine on the CPU has no GPU to blame, so an earlier remembered key stays as it is.
  if (engine.on_cpu || !engine.device_key) return;
  slot.set_failed_gpu_device(*engine.device_key);
}

bool release_idle_engine(LocalEngineSlot& slot, Clock::time_point now) {
  // A lock that is taken means the engine is loading or in use, so this pass is skipped and the
  // monitor tries again at the next poll. An engine without a recorded last use is kept too.
  std::unique_lock lock(slot.lock(), std::try_to_lock);
  if (!lock.owns_lock() || !slot.engine() || !slot.last_used()) return false;
  // The limit is inclusive: an engine idle for exactly idle_limit is released.
  if (now - *slot.last_used() < slot.backend().idle_limit) return false;
  slot.engine().reset();
  return true;
}

}  // namespace lorvex::llama
