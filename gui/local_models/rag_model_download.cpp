// The embedding and rerank model download task: see rag_model_download.h.
#include "gui/local_models/rag_model_download.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "gui/engine_loaders.h"
#include "gui/rag_status.h"
#include "gui/runtime_callbacks.h"
#include "gui/vault_runtime.h"
#include "infra/common/json_text.h"
#include "infra/config/config_save.h"
#include "infra/config/config_setter.h"
#include "infra/download/file_checks.h"
#include "infra/download/file_download.h"
#include "infra/download/small_file.h"
#include "infra/embedding/backend_selection.h"
#include "infra/embedding/verification.h"
#include "infra/engine/benchmark_records.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/version_writer.h"
#include "infra/onnx/model_manifest.h"
#include "infra/providers/provider_store.h"
#include "infra/rag/index_state.h"

namespace lorvex::gui {
namespace {

using catalog::EngineError;

// Installs the requested models one after another, then applies the settings and the vault switch
// once for the whole task. `start_rag_model_download` claims the download slot and hands the task
// to a detached thread; `run_rag_model_download` installs each model and goes on to
// `finish_rag_models` only when none failed. The cancel flag handed out with the slot is shared by
// the task, the downloads and the progress emitter, so it must be set before the task body runs. A
// mirror is copied into a task when the task is built, so changing it later does not affect tasks
// that already exist.
constexpr std::chrono::milliseconds kRagProgressInterval{200};

struct RagProgressEmitter {
  std::shared_ptr<std::atomic<bool>> cancel;
  ServiceHandles handles;
  // Held by pointer so the const `working` can advance it and copies of the emitter share one
  // limit.
  std::shared_ptr<ThrottleCell> throttle = std::make_shared<ThrottleCell>();

  void emit(std::string_view phase, std::string_view file, std::uint64_t done, std::uint64_t total,
            const std::optional<std::string>& code) const {
    emit_app_event(*handles.events, AppEvent::RagModelProgress,
                   nlohmann::json{{"file", file},
                                  {"downloaded", done},
                                  {"total", total},
                                  {"phase", phase},
                                  {"code", common::json_text_or_null(code)}});
  }
  void working(const download::DownloadProgress& p) const {
    // Stored before the throttle decides, so a reader of the slot sees every step. Of two
    // callbacks 50 ms apart, both update the slot but at most one becomes an event.
    handles.runtime->downloads.set_progress(p.done, p.total);
    if (!throttle->pass(std::chrono::steady_clock::now(), kRagProgressInterval)) return;
    std::string_view phase = "download";
    if (p.stage == download::ProgressStage::extracting) phase = "extracting";
    if (p.stage == download::ProgressStage::verifying) phase = "verify";
    emit(phase, p.label, p.done, p.total, p.code);
  }
  void ready() const { emit("ready", "", 0, 0, std::nullopt); }
  void error(const std::string& code) const {
    // A cancelled download also ends as a failed one. `run_rag_model_download` reports the
    // cancellation itself, so an error event here would be a second final event.
    if (cancel->load()) return;
    emit("error", "", 0, 0, code);
  }
};

// Works from the catalogue digest downwards: the digest vouches for the manifest, and the
// manifest's sizes and digests vouch for the files. The stamp is written last, so a run that stops
// halfway leaves its finished files for the next one but does not stamp them.
std::expected<void, EngineError> install_rag_model(const RagModelDownloadTask& task,
                                                   const catalog::ModelSpec& model,
                                                   const RagProgressEmitter& progress) {
  auto folder = catalog::rag_model_dir(model.model_id);
  if (!folder) return std::unexpected(folder.error());
  // A folder that already verifies for this precision returns before an agent is made, so it costs
  // no request.
  const embedding::ModelState state =
      embedding::verify_model_files(*folder, model.manifest_sha256, task.weights);
  if (state.kind == embedding::ModelStateKind::ready) return {};
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return std::unexpected(catalog::engine_error(catalog::kRagModelStorageFailed));
  auto agent = task.agent_for(model.base_url);
  if (!agent) return std::unexpected(agent.error());
  auto manifest_url = download::package_file_url(model.base_url, "manifest.json");
  if (!manifest_url) return std::unexpected(manifest_url.error());
  auto bytes = download::fetch_small_file(*agent->agent, *manifest_url, download::kManifestCapBytes,
                                          *task.cancel, task.timeouts);
  if (!bytes) return std::unexpected(bytes.error());
  // Checked before parsing and before anything is written, so a manifest with another digest never
  // replaces the one in the folder.
  if (base::sha256_hex(*bytes) != model.manifest_sha256) {
    return std::unexpected(catalog::engine_error(catalog::kRagModelIntegrityFailure));
  }
  auto manifest = onnx::parse_model_manifest(*bytes);
  if (!manifest) return std::unexpected(manifest.error());
  // A matching digest does not prove that the entry describes this manifest. An entry with 8
  // dimensions and a manifest with 1 is refused here, before any weights are fetched.
  if (manifest->model_id != model.model_id || manifest->revision != model.revision ||
      manifest->dimensions != model.dimensions) {
    return std::unexpected(catalog::engine_error(catalog::kRagModelIntegrityFailure));
  }
  if (auto w = download::write_file_atomically(*folder / "manifest.json", *bytes); !w) {
    return std::unexpected(w.error());
  }
  const auto precision = embedding::choose_precision(*manifest, task.weights);
  if (!precision) return std::unexpected(catalog::engine_error(catalog::kRagModelIntegrityFailure));
  const download::ProgressCallback relay = [&progress](const download::DownloadProgress& p) {
    progress.working(p);
  };
  // Only the files of the chosen precision: for fp16 the int8 weights are neither fetched nor
  // stamped.
  const std::vector<onnx::ManifestFile> needed =
      embedding::files_for_precision(*manifest, *precision);
  for (const onnx::ManifestFile& file : needed) {
    // Files that already match never reach a downloader, which is the other place the flag is
    // looked at, so it is tested before each file too.
    if (task.cancel->load()) return std::unexpected(download::download_cancelled());
    if (download::file_matches(*folder / file.name, file.size, file.sha256) ==
        download::FileMatch::matching) {
      continue;
    }
    // JSON files are fetched without the relay, so they produce no progress events and leave the
    // slot's counters alone.
    auto fetched = file.name.ends_with(".json")
                       ? download::download_json_model_file(*agent->agent, model.base_url, *folder,
                                                            file, *task.cancel, task.timeouts)
                       : download::download_model_file(*agent->agent, model.base_url, file, *folder,
                                                       *task.cancel, relay, task.timeouts);
    if (!fetched) return std::unexpected(fetched.error());
  }
  // Reached only when every needed file either matched or was fetched without error.
  embedding::write_model_stamp(*folder, model.manifest_sha256, needed);
  return {};
}

// The work after every model was installed: settings, engine, vault switch, runner.
std::expected<void, CommandError> finish_rag_models(const RagModelDownloadTask& task) {
  // Held from the load to the save of the new settings.
  std::unique_lock config_guard(config::config_lock());
  auto config = load_config_for_command(task.handles.config_file_in_use);
  if (!config) return std::unexpected(config.error());
  const std::string_view weights = onnx::weight_variant_label(task.weights);
  if (!task.select_model.empty()) {
    // Changes only the loaded copy. Each error return before the save below leaves the settings
    // file as it was.
    if (auto set = config::set_config_value(*config, "embedding.local.model", task.select_model);
        !set) {
      return std::unexpected(invalid_config_input_error(set.error()));
    }
  }
  if (task.apply_settings) {
    if (auto set = config::set_config_value(*config, "embedding.local.weights", weights); !set) {
      return std::unexpected(
          invalid_input_error(i18n::keys::backend::error::invalid_rag_config_40c0857e9a,
                              {{"reason", "embedding.local.weights"}}));
    }
  }
  // Resolved after the changes above, so it names the model that the new settings select.
  auto resolved = catalog::resolve_embedding_model(*config);
  bool installed_now = false;
  if (resolved && *resolved) {
    // The engine is opened only if this task installed the configured embedding model. A task with
    // just a rerank model leaves `installed_now` false and skips the engine and the index space.
    for (const auto& m : task.models)
      installed_now = installed_now || m->model_id == (*resolved)->model_id;
  }
  // While a remote embedding provider is active and no switch was asked for, the local engine is
  // not opened and the vault keeps its index space.
  const bool remote_in_way =
      !task.switch_to_local && current_remote_embedding_provider(task.handles).has_value();
  embedding::SharedEmbeddingEngine engine;
  if (installed_now && !remote_in_way) {
    // Opening the engine is the trial of the new files. It comes before the save and before the
    // vault is touched, so a model that does not load changes neither.
    auto opened = embedding::open_embedding_engine(*config, *task.handles.secrets, std::nullopt);
    // The files are in; what failed is the engine, and it is reported as itself.
    if (!opened) {
      return std::unexpected(rag_command_error(opened.error().code, opened.error().retryable));
    }
    engine = *opened;
  }
  // Done before the save, so the new precision and the pruned records reach the file together.
  if (task.apply_settings) {
    // Measurements of the old precision no longer apply.
    engine::prune_gpu_benchmarks(config->performance, engine::resolved_model_ids(*config),
                                 static_cast<std::uint8_t>(task.weights));
  }
  if (task.apply_settings || !task.select_model.empty()) {
    // With no settings file in use, the changes live only in this copy, which still serves the
    // steps below.
    if (task.handles.config_file_in_use) {
      if (auto saved = config::save_global_config(*config); !saved) {
        return std::unexpected(config_save_error(saved.error()));
      }
    }
  }
  // Released before the runtime's own locks are taken, so the settings lock is never held together
  // with them in this function.
  config_guard.unlock();
  RuntimeServices& rt = *task.handles.runtime;
  {
    // Drops the engines opened before the new files and settings. Each mutex is released before
    // the next one is taken.
    std::lock_guard lock(rt.embedding_backend.engine_mutex);
    rt.embedding_backend.engine.reset();
  }
  {
    std::lock_guard lock(rt.reranker.engine_mutex);
    rt.reranker.engine.reset();
  }
  std::shared_ptr<vault::Vault> vault;
  {
    std::lock_guard lock(rt.open_vault_mutex);
    // The strong reference keeps the vault alive for the rest of the function without holding the
    // mutex. With no vault open, the saved settings are all there is to do.
    vault = rt.open_vault.lock();
  }
  if (!vault) return {};
  // The settings are saved by now; an error from here on is reported but does not take them back.
  if (engine && task.switch_to_local) {
    if (!providers::deactivate_provider_type(*vault, "embedding")) {
      return std::unexpected(io_error_record());
    }
    if (runtime_starters().build_chat_services) {
      // Built before the mutex is taken, so the lock covers only the exchange of the pointer.
      auto services = runtime_starters().build_chat_services(task.handles, vault, *config);
      std::lock_guard lock(rt.chat_services_mutex);
      rt.chat_services = std::move(services);
    }
  }
  // Runs without `switch_to_local` too, as long as no remote provider is active: the vault's index
  // space has to match the identity of the engine that was opened.
  if (engine) {
    const embedding::EmbeddingIdentity id = engine->identity();
    if (auto a = rag::activate_index_space(
            *vault, rag::IndexState{id.space_id, id.source_kind, id.model_id, id.dimensions});
        !a) {
      return std::unexpected(map_vault_error(a.error()));
    }
  }
  // Woken even when no engine was opened, for example after a rerank download.
  library::notify_rag_runner(*vault);
  return {};
}

}  // namespace

// Folds the download codes into fewer command errors. RAG_MODEL_STORAGE_FAILED becomes
// RAG_MODEL_DOWNLOAD_FAILED and keeps its retryable flag, an integrity failure is never retryable,
// and any other code counts as the embedding being unavailable. Events sent from the install loop
// carry the original code instead.
CommandError rag_download_command_error(const EngineError& error) {
  const std::string& code = error.code;
  if (code == "RAG_MODEL_DOWNLOAD_FAILED" || code == "RAG_MODEL_STORAGE_FAILED" ||
      code == "RAG_MODEL_DOWNLOAD_BLOCKED" || code == "RAG_MODEL_DOWNLOAD_CANCELLED") {
    return command_error("RAG_MODEL_DOWNLOAD_FAILED",
                         i18n::keys::backend::error::rag_model_download_failed_aef3d1d41b,
                         i18n::keys::backend::next::rag_model_download_failed_de243d3be5,
                         error.retryable);
  }
  if (code == "RAG_MODEL_INTEGRITY_FAILURE") {
    return command_error("RAG_MODEL_INTEGRITY_FAILURE",
                         i18n::keys::backend::error::rag_model_integrity_failure_4d0000eee2,
                         i18n::keys::backend::next::rag_model_integrity_failure_b0a8e5394c, false);
  }
  return command_error(
      "RAG_EMBEDDING_UNAVAILABLE", i18n::keys::backend::error::rag_embedding_unavailable_30293a57d5,
      i18n::keys::backend::next::rag_embedding_unavailable_148ca19ef9, error.retryable);
}

// Expects the slot to be claimed and `cancel` to be set, and frees the slot itself whether the run
// succeeds or fails.
void run_rag_model_download(RagModelDownloadTask task) {
  ModelDownloadState& downloads = task.handles.runtime->downloads;
  const RagProgressEmitter progress{task.cancel, task.handles, std::make_shared<ThrottleCell>()};
  std::optional<CommandError> failure;
  bool in_loop = false;
  for (const auto& model : task.models) {
    downloads.relabel_slot(model->model_id);
    // Clears the previous model's byte counts, which would otherwise show under the new label.
    downloads.set_progress(0, 0);
    auto installed = install_rag_model(task, *model, progress);
    if (!installed) {
      progress.error(installed.error().code);
      failure = rag_download_command_error(installed.error());
      // Records that the loop has already reported this error, so the end of the function does not
      // send it again.
      in_loop = true;
      break;
    }
    // A model chosen with its download is ready only once it runs (below).
    if (task.select_model.empty()) progress.ready();
  }
  // One failed model skips this step altogether: no settings are saved and the vault is not
  // switched, even if earlier models were installed.
  if (!failure) {
    if (auto finished = finish_rag_models(task); !finished) {
      failure = finished.error();
    } else if (!task.select_model.empty()) {
      progress.ready();
    }
  }
  // Consulted only when something failed. A cancel that arrives after the last step leaves the run
  // a success.
  const bool cancelled = task.cancel->load();
  // Freed before the events below go out, so a listener that starts a new download on one of them
  // is not refused because of this run.
  downloads.clear_slot();
  RuntimeServices& rt = *task.handles.runtime;
  {
    // Repeated here because the finishing step may not have run or may have returned early, while
    // files of an earlier model can already be new.
    std::lock_guard lock(rt.embedding_backend.engine_mutex);
    rt.embedding_backend.engine.reset();
  }
  {
    std::lock_guard lock(rt.reranker.engine_mutex);
    rt.reranker.engine.reset();
  }
  if (failure) {
    if (cancelled) {
      progress.emit("error", "", 0, 0, std::string("RAG_MODEL_DOWNLOAD_CANCELLED"));
    } else {
      // The remembered failure is kept for tasks with at least one embedding model. A task of one
      // embedding and one rerank model sets it even if the rerank model is the one that failed.
      bool all_rerank = true;
      for (const auto& m : task.models) all_rerank = all_rerank && m->task == "rerank";
      if (!all_rerank) downloads.set_rag_failure(failure->message);
      if (!in_loop) progress.emit("error", "", 0, 0, failure->code);
    }
  } else {
    downloads.set_rag_failure(std::nullopt);
  }
  // The model files changed: the kept readiness answer no longer holds.
  reset_rag_model_readiness(rt);
  forget_embedding_load_failure(rt);
  std::shared_ptr<vault::Vault> open;
  {
    std::lock_guard lock(rt.open_vault_mutex);
    open = rt.open_vault.lock();
  }
  // Sent last, after the slot, the engines and the remembered failure have settled. `open` is null
  // when no vault is open.
  emit_rag_status(task.handles, open, true);
}

namespace {

std::mutex& mirror_mutex() {
  static std::mutex m;
  return m;
}
// To be used only with `mirror_mutex` held. The function-local static is created on first use, so
// it does not depend on the initialisation order of other files.
std::optional<RagModelMirror>& mirror_slot() {
  static std::optional<RagModelMirror> slot;
  return slot;
}

}  // namespace

void set_rag_model_mirror(std::optional<RagModelMirror> mirror) {
  std::lock_guard lock(mirror_mutex());
  mirror_slot() = std::move(mirror);
}

RagModelDownloadTask rag_model_download_task(std::vector<catalog::ModelSpecHandle> models,
                                             ServiceHandles handles, onnx::WeightVariant weights,
                                             bool apply_settings, bool switch_to_local) {
  RagModelDownloadTask task;
  task.handles = std::move(handles);
  task.weights = weights;
  task.apply_settings = apply_settings;
  task.switch_to_local = switch_to_local;
  std::optional<RagModelMirror> mirror;
  {
    std::lock_guard lock(mirror_mutex());
    // Copied out so that the mirror's callbacks run without the lock.
    mirror = mirror_slot();
  }
  if (mirror) {
    task.agent_for = mirror->agent_for;
    for (auto& model : models) {
      // The entry is shared through its handle, so a copy gets the new address. The digest,
      // revision and dimensions stay those of the catalogue.
      auto moved = std::make_shared<catalog::ModelSpec>(*model);
      moved->base_url = mirror->base_url(model->model_id);
      model = std::move(moved);
    }
  }
  task.models = std::move(models);
  return task;
}

std::expected<void, CommandError> start_rag_model_download(RagModelDownloadTask task) {
  ModelDownloadState& downloads = task.handles.runtime->downloads;
  // Must come first, because the slot is claimed with the id of the front model.
  if (task.models.empty())
    return std::unexpected(invalid_input_error(i18n::keys::backend::error::io_error_a1ac6baaaf));
  task.cancel = downloads.try_fill_slot(task.models.front()->model_id);
  if (!task.cancel) {
    return std::unexpected(
        command_error("CHAT_MODEL_BUSY", "backend.operation.engine_busy", "", true));
  }
  // Reset only after the claim succeeded, so a refused start does not disturb the figures of the
  // download that is running.
  downloads.set_progress(0, 0);
  downloads.set_rag_failure(std::nullopt);
  auto shared = std::make_shared<RagModelDownloadTask>(std::move(task));
  if (!start_detached_thread("lorvex-model-download",
                             [shared] { run_rag_model_download(std::move(*shared)); })) {
    // Without a thread nobody else would free the slot, and every later start would be refused as
    // busy.
    downloads.clear_slot();
    return std::unexpected(command_error("IO_ERROR",
                                         i18n::keys::backend::error::io_error_a1ac6baaaf,
                                         i18n::keys::backend::next::io_error_fd9dbdc0ad, true));
  }
  return {};
}

}  // namespace lorvex::gui
