// The engine package installation task: see engine_install_task.h.
#include "gui/local_models/engine_install_task.h"

#include <nlohmann/json.hpp>

#include "gui/engine_loaders.h"
#include "gui/local_models/rag_model_download.h"
#include "infra/common/json_text.h"
#include "infra/download/download_error.h"
#include "infra/engine/engine_dirs.h"
#include "infra/llama/probe_client.h"
#include "infra/llama/probed_devices.h"

namespace lorvex::gui {
namespace {

// Installs a list of engine packages one after another on a detached thread, in the same slot that
// model downloads use. engine_install_task prepares the task, start_engine_download checks its
// kinds and claims the slot, and install_engine_packages does the work. The slot's cancel flag
// travels in the task and reaches the installer. Working events are throttled, while each
// attempted kind ends with one unthrottled "ready" or "error" event; the first failure ends the
// task.
constexpr std::chrono::milliseconds kEngineProgressInterval{250};

std::string_view engine_stage_word(download::ProgressStage stage) {
  switch (stage) {
    case download::ProgressStage::extracting:
      return "extracting";
    case download::ProgressStage::verifying:
      return "verify";
    // `finished` shares the word for completeness; the progress callback drops that stage before
    // asking for a word.
    case download::ProgressStage::downloading:
    case download::ProgressStage::finished:
      break;
  }
  return "download";
}

void emit_engine_result(const ServiceHandles& handles, catalog::EnginePackageKind kind,
                        std::string_view phase, std::string_view code) {
  emit_app_event(*handles.events, AppEvent::EngineProgress,
                 nlohmann::json{{"id", catalog::engine_package_id(kind)},
                                {"file", ""},
                                {"downloaded", 0},
                                {"total", 0},
                                {"phase", phase},
                                {"code", code}});
}

// Rests on the order of the enumerators: values from 2 up are llama kinds. A kind inserted below
// them would shift the split and with it the install folder.
bool is_llama_kind(catalog::EnginePackageKind kind) { return static_cast<int>(kind) >= 2; }

std::expected<void, catalog::EngineError> install_one_kind(const EngineInstallTask& task,
                                                           catalog::EnginePackageKind kind,
                                                           ThrottleCell& throttle) {
  auto entry = task.lookup(kind);
  if (!entry) return std::unexpected(entry.error());
  // A lookup can succeed and still hold no entry, so the null handle is checked apart from the
  // error.
  if (!*entry) return std::unexpected(catalog::engine_error(engine_package::kRagEngineUnavailable));
  auto folder = engine::engine_dir(is_llama_kind(kind));
  if (!folder) return std::unexpected(catalog::engine_error(catalog::kRagHomeUnavailable));
  // Nothing is sent from here, so the caller's "ready" event is the only one for a package already
  // in place.
  if (catalog::engine_package_installed(*folder, kind, **entry)) return {};
  const ServiceHandles& handles = task.handles;
  // Holds references to the task's handles and the caller's throttle, so it must not outlive this
  // call.
  const download::ProgressCallback progress = [&handles, &throttle,
                                               kind](const download::DownloadProgress& p) {
    // Dropped before the throttle, so it does not use up an interval. The caller reports the
    // outcome.
    if (p.stage == download::ProgressStage::finished) return;
    if (!throttle.pass(std::chrono::steady_clock::now(), kEngineProgressInterval)) return;
    emit_app_event(*handles.events, AppEvent::EngineProgress,
                   nlohmann::json{{"id", catalog::engine_package_id(kind)},
                                  {"file", p.label},
                                  {"downloaded", p.done},
                                  {"total", p.total},
                                  {"phase", engine_stage_word(p.stage)},
                                  {"code", common::json_text_or_null(p.code)}});
  };
  return engine_package::install_engine_package_entry(**entry, kind, *folder, *task.cancel,
                                                      progress, task.options);
}

void redetect_llama_devices_in_background(const ServiceHandles&) {
  (void)start_detached_thread("lorvex-llama-redetect", [] {
    // Neither stop test ever asks the probe to end early, and the result is discarded.
    const llama::StopTest never = [] { return false; };
    (void)llama::probe_llama_devices(llama::current_executable(), never, never);
  });
}

}  // namespace

void install_engine_packages(EngineInstallTask task) {
  ModelDownloadState& downloads = task.handles.runtime->downloads;
  ThrottleCell throttle;
  bool any_llama = false;
  for (std::size_t i = 0; i < task.kinds.size(); ++i) {
    const catalog::EnginePackageKind kind = task.kinds[i];
    // The slot names the kind being worked on, for example "engine:llama-vulkan", and keeps its
    // cancel flag.
    downloads.relabel_slot("engine:" + std::string(catalog::engine_package_id(kind)));
    // Without the reset, a kind that starts within 250 ms of the previous kind's last event would
    // lose its first working event.
    throttle.reset();
    auto outcome = install_one_kind(task, kind, throttle);
    if (!outcome) {
      // The flag decides, not the error: whatever a cancelled transfer failed with, the page
      // receives the cancellation code.
      const std::string code = task.cancel->load()
                                   ? std::string(download::kRagModelDownloadCancelled)
                                   : outcome.error().code;
      // Emptied before the event, so a new download started in answer to it finds the slot free.
      downloads.clear_slot();
      emit_engine_result(task.handles, kind, "error", code);
      return;
    }
    // The slot stays taken between kinds and is freed with the last one, before its "ready" event
    // goes out.
    if (i + 1 == task.kinds.size()) downloads.clear_slot();
    if (!is_llama_kind(kind)) {
      // The ONNX engines reload on the new runtime.
      RuntimeServices& rt = *task.handles.runtime;
      forget_embedding_load_failure(rt);
      {
        // The inner block releases this mutex before the reranker's is taken, so the two are not
        // held together.
        std::lock_guard lock(rt.embedding_backend.engine_mutex);
        rt.embedding_backend.engine.reset();
      }
      std::lock_guard lock(rt.reranker.engine_mutex);
      rt.reranker.engine.reset();
    }
    any_llama = any_llama || is_llama_kind(kind);
    emit_engine_result(task.handles, kind, "ready", "");
  }
  // Runs once after the last kind, however many llama kinds there were. A failure has already
  // returned above.
  if (any_llama) {
    if (task.redetect_llama) {
      task.redetect_llama(task.handles);
    } else {
      redetect_llama_devices_in_background(task.handles);
    }
  }
}

std::expected<void, CommandError> start_engine_download(const ServiceHandles& handles,
                                                        EngineInstallTask task) {
  // Checks the whole list before claiming the slot, so an unavailable second kind refuses the task
  // before the first is installed.
  for (catalog::EnginePackageKind kind : task.kinds) {
    auto entry = task.lookup(kind);
    if (!entry || !*entry) {
      return std::unexpected(command_error("RAG_ENGINE_UNAVAILABLE",
                                           "backend.error.rag_engine_unavailable",
                                           "backend.next.rag_engine_unavailable", false));
    }
  }
  // Has to come before the slot is claimed, because front() on an empty list is undefined.
  if (task.kinds.empty()) {
    return std::unexpected(invalid_input_error("backend.error.rag_engine_unavailable"));
  }
  // Claims the slot and obtains the cancel flag in one step; a null result means the slot could
  // not be claimed.
  task.cancel = handles.runtime->downloads.try_fill_slot(
      "engine:" + std::string(catalog::engine_package_id(task.kinds.front())));
  if (!task.cancel) {
    return std::unexpected(command_error("ENGINE_BUSY", "backend.operation.engine_busy", "", true));
  }
  task.handles = handles;
  auto shared = std::make_shared<EngineInstallTask>(std::move(task));
  if (!start_detached_thread("lorvex-engine-download",
                             [shared] { install_engine_packages(std::move(*shared)); })) {
    // No thread will run to empty the slot, so it is done here; otherwise later downloads would be
    // refused as busy.
    handles.runtime->downloads.clear_slot();
    return std::unexpected(rag_download_command_error(
        catalog::EngineError{std::string(catalog::kRagModelStorageFailed), true}));
  }
  return {};
}

namespace {
// Guards `g_mirror`, which is set and read by the two functions below.
std::mutex g_mirror_mutex;
std::optional<EnginePackageMirror> g_mirror;
}  // namespace

// An empty value removes the mirror. Tasks already prepared keep the one they copied.
void set_engine_package_mirror(std::optional<EnginePackageMirror> mirror) {
  std::lock_guard lock(g_mirror_mutex);
  g_mirror = std::move(mirror);
}

EngineInstallTask engine_install_task(std::vector<catalog::EnginePackageKind> kinds) {
  EngineInstallTask task;
  task.kinds = std::move(kinds);
  std::optional<EnginePackageMirror> mirror;
  {
    // Copies the mirror under the lock, so the rest of the function works without it.
    std::lock_guard lock(g_mirror_mutex);
    mirror = g_mirror;
  }
  if (!mirror) return task;
  task.options.agent_for = mirror->agent_for;
  // The closure owns its copy of `base_url`, so it stays valid after the mirror is replaced.
  task.lookup = [base_url = mirror->base_url](catalog::EnginePackageKind kind)
      -> std::expected<catalog::PackageTrustHandle, catalog::EngineError> {
    auto entry = catalog::load_engine_catalog(kind);
    if (!entry || !*entry) return entry;
    // The catalogue's entry is shared, so the changes go into a copy. Fields not touched below
    // keep the catalogue's values.
    auto moved = std::make_shared<catalog::PackageTrust>(**entry);
    moved->base_url = base_url(moved->id);
    // Clears the archive's address together with its digest and size, so no part of the
    // catalogue's archive stays beside the new base address.
    moved->archive_url.reset();
    moved->archive_sha256.reset();
    moved->archive_bytes.reset();
    return moved;
  };
  return task;
}

}  // namespace lorvex::gui
