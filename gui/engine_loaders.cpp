// The retrieval engine loaders; see engine_loaders.h.
#include "gui/engine_loaders.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "core/profile/profile_checks.h"
#include "core/rag/calibration.h"
#include "gui/rag_status.h"
#include "gui/runtime_callbacks.h"
#include "infra/catalog/model_registry.h"
#include "infra/embedding/backend_selection.h"
#include "infra/embedding/model_loading.h"
#include "infra/embedding/rag_model_files.h"
#include "infra/embedding/rerank_platform.h"
#include "infra/embedding/rerank_remote.h"
#include "infra/embedding/verification.h"
#include "infra/engine/hardware_facts.h"
#include "infra/engine/performance_profile.h"
#include "infra/engine/resource_plan.h"
#include "infra/onnx/local_model.h"
#include "infra/platform_client/platform_catalog.h"

namespace lorvex::gui {
namespace {

template <typename Engine>
std::shared_ptr<Engine> touched(EngineSlot<Engine>& slot) {
  slot.touch();
  return slot.engine;
}

void set_rerank_error(RuntimeServices& rt, std::optional<std::string> error) {
  std::lock_guard lock(rt.rerank_error_mutex);
  rt.rerank_last_error = std::move(error);
}

// Reranking off: the loaded reranker goes, and so does its last-use time.
void drop_reranker(RuntimeServices& rt) {
  embedding::SharedRerankEngine dropped;
  {
    std::lock_guard lock(rt.reranker.engine_mutex);
    dropped = std::move(rt.reranker.engine);
    rt.reranker.engine.reset();
  }
  std::lock_guard lock(rt.reranker.last_use_mutex);
  rt.reranker.last_use.reset();
}

// What building the local reranker came to: an engine, or none with a failure text (or none
// without one when the model is simply not there).
struct RerankBuild {
  embedding::SharedRerankEngine engine;
  std::optional<std::string> failure;
};

// The local rerank model `model` opened with the configured weights and threads.
RerankBuild open_local_reranker(const config::GlobalConfig& config,
                                const catalog::ModelSpecHandle& model) {
  const std::string& id = model->model_id;
  // A reranker without calibrated scores cannot be cut at a threshold: it is not used.
  if (!rag::reranker_min_score(id)) return {};
  const onnx::WeightVariant variant =
      onnx::weight_variant_from_setting(config.embedding.local.weights);
  auto folder = catalog::rag_model_dir(id);
  if (!folder) return {nullptr, folder.error().code};
  const embedding::ModelState state =
      embedding::verify_model_files(*folder, model->manifest_sha256, variant);
  if (state.kind == embedding::ModelStateKind::error) {
    return {nullptr, state.error ? state.error->code : std::string("RAG_MODEL_NOT_READY")};
  }
  if (state.kind != embedding::ModelStateKind::ready) return {};
  const engine::EmbeddingResourcePlan plan = engine::plan_embedding_resources(config);
  auto loaded = embedding::open_rerank_model_on_device(
      *folder, plan.session_threads, config.performance, engine::resolved_model_ids(config),
      embedding::parse_weight_precision(config.embedding.local.weights));
  if (!loaded) return {nullptr, loaded.error().code};
  return {embedding::make_onnx_rerank_engine(std::move(*loaded)), std::nullopt};
}

RerankBuild build_local_reranker(const config::GlobalConfig& config) {
  auto model = embedding::configured_reranker_model();
  if (!model) return {nullptr, model.error().code};
  return open_local_reranker(config, *model);
}

// The reranker of a remote rerank provider: the maker's platform (its catalogue must offer the
// model), or an endpoint checked with the provider's key (none when the store has none or cannot
// be read) and a time limit of at least 10 seconds.
RerankBuild build_remote_reranker(const embedding::RemoteEmbeddingSettings& provider,
                                  const common::SecretReader& secrets) {
  if (provider.platform) {
    auto engine = embedding::check_platform_rerank_model(provider.model,
                                                         platform_client::fetch_platform_catalog);
    if (!engine) return {nullptr, engine.error().code};
    return {std::move(*engine), std::nullopt};
  }
  std::string key;
  if (auto secret =
          secrets.read_secret(embedding::kProviderCredentialService, provider.provider_id);
      secret && *secret) {
    key = std::move(**secret);
  }
  auto checked =
      embedding::validate_rerank_endpoint(provider.endpoint, provider.model, std::move(key),
                                          std::max<std::uint64_t>(provider.timeout_secs, 10));
  if (!checked) return {nullptr, checked.error().code};
  return {std::make_shared<embedding::RemoteRerankEngine>(std::move(*checked)), std::nullopt};
}

// Whether the first load should measure the GPU first: the accelerator leaves the choice open,
// no benchmark record decides it yet, and the configured model is there to measure with.
bool gpu_choice_open(const ServiceHandles& handles, const config::GlobalConfig& config) {
  const auto choice =
      engine::choose_embedding_device(config.performance, engine::resolved_model_ids(config));
  // The readiness check is asked last: it may read the model files.
  return auto_gpu_probe_due(config.performance.accelerator, choice, ModelReadiness::Kind::ready) &&
         check_rag_model_ready(*handles.runtime, handles.config_file_in_use, false).kind ==
             ModelReadiness::Kind::ready;
}

}  // namespace

bool auto_gpu_probe_due(std::string_view accelerator, const engine::EmbeddingDeviceChoice& choice,
                        ModelReadiness::Kind readiness) {
  if (accelerator == "cpu" || accelerator == "gpu") return false;
  return choice.device == engine::EmbeddingDevice::Untested &&
         readiness == ModelReadiness::Kind::ready;
}

std::vector<std::string> auto_probe_device_ids_of(const std::vector<engine::GpuAdapter>& adapters) {
  std::vector<std::string> ids;
  for (const engine::GpuAdapter& a : adapters) {
    if (a.selectable) ids.push_back(a.id);
  }
  if (ids.empty()) ids.emplace_back();
  return ids;
}

std::vector<std::string> auto_probe_device_ids() {
  return auto_probe_device_ids_of(engine::list_gpu_adapters(true));
}

AutoGpuProbe& auto_gpu_probe() {
  static AutoGpuProbe probe;
  return probe;
}

std::expected<embedding::SharedEmbeddingEngine, BackendPlanError> get_embedding_engine(
    const ServiceHandles& handles) {
  RuntimeServices& rt = *handles.runtime;
  auto& slot = rt.embedding_backend;
  {
    std::lock_guard lock(slot.engine_mutex);
    if (slot.engine) return touched(slot);
  }
  std::lock_guard gate(rt.embedding_load_gate);
  {
    std::lock_guard lock(slot.engine_mutex);
    if (slot.engine) return touched(slot);
  }
  auto config = load_config_for_command(handles.config_file_in_use);
  if (!config) return std::unexpected(BackendPlanError{std::string(kRagConfigUnavailable), true});
  if (const AutoGpuProbe& probe = auto_gpu_probe(); probe && gpu_choice_open(handles, *config)) {
    if (auto probed = probe(handles, *config, auto_probe_device_ids())) {
      *config = std::move(*probed);
      // The reranker is built anew on the device the probe chose.
      embedding::SharedRerankEngine dropped;
      std::lock_guard lock(rt.reranker.engine_mutex);
      dropped = std::move(rt.reranker.engine);
      rt.reranker.engine.reset();
    }
  }
  const auto remote = current_remote_embedding_provider(handles);
  // A local model that failed a moment ago is not loaded again yet (a remote provider's failures
  // are usually passing, so they are always tried again).
  std::string subject;
  if (!remote) {
    if (auto model = catalog::resolve_embedding_model(*config)) {
      subject = (*model)->model_id + "|" + config->embedding.local.weights;
    }
  }
  const auto now = std::chrono::steady_clock::now();
  if (const auto& failed = rt.embedding_load_failure; failed && !subject.empty() &&
                                                      failed->subject == subject &&
                                                      now - failed->at < kEmbeddingLoadRetryAfter) {
    return std::unexpected(BackendPlanError{failed->code, false});
  }
  std::lock_guard lock(slot.engine_mutex);
  if (slot.engine) return touched(slot);
  const auto started = std::chrono::steady_clock::now();
  auto opened = embedding::open_embedding_engine(*config, *handles.secrets, remote);
  if (!opened) {
    // Only a model whose files are in place is remembered: one that is missing fails at once
    // anyway, and must load as soon as a download has put it there.
    if (!subject.empty() && check_rag_model_ready(rt, handles.config_file_in_use, false).kind ==
                                ModelReadiness::Kind::ready) {
      rt.embedding_load_failure =
          RuntimeServices::EmbeddingLoadFailure{subject, opened.error().code, now};
    }
    return std::unexpected(BackendPlanError{opened.error().code, false});
  }
  rt.embedding_load_failure.reset();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  std::fprintf(stderr, "Lorvex: embedding backend loaded in %lld ms\n", static_cast<long long>(ms));
  slot.engine = std::move(*opened);
  return touched(slot);
}

void forget_embedding_load_failure(RuntimeServices& rt) {
  std::lock_guard gate(rt.embedding_load_gate);
  rt.embedding_load_failure.reset();
}

embedding::SharedRerankEngine acquire_rerank_engine(const ServiceHandles& handles) {
  RuntimeServices& rt = *handles.runtime;
  auto& slot = rt.reranker;
  std::lock_guard lock(slot.engine_mutex);
  if (slot.engine) return touched(slot);
  auto config = load_config_for_command(handles.config_file_in_use);
  if (!config) return nullptr;  // the last error stays as it was
  if (!config->rerank.enabled) {
    set_rerank_error(rt, std::nullopt);
    return nullptr;
  }
  const auto provider = current_remote_embedding_provider(handles, "rerank");
  RerankBuild built =
      provider ? build_remote_reranker(*provider, *handles.secrets) : build_local_reranker(*config);
  set_rerank_error(rt, built.failure);
  if (!built.engine) return nullptr;
  slot.engine = std::move(built.engine);
  return touched(slot);
}

embedding::SharedRerankEngine get_rerank_engine(const ServiceHandles& handles) {
  RuntimeServices& rt = *handles.runtime;
  // A remote reranker costs this machine nothing: the speed rule below does not concern it.
  if (current_remote_embedding_provider(handles, "rerank")) return acquire_rerank_engine(handles);
  auto config = load_config_for_command(handles.config_file_in_use);
  if (!config) return acquire_rerank_engine(handles);
  if (!config->rerank.enabled) {
    drop_reranker(rt);
    return nullptr;
  }
  if (config->rerank.auto_disable) {
    const auto stored = engine::read_performance_profile(config->performance.hardware_profile);
    // The core count only decides when nothing was measured: probe the machine only then.
    std::uint32_t cores = 0;
    if (!stored || !stored->rerank) {
      // The machine does not change while the program runs: probe it once.
      static const std::uint32_t physical_cores =
          engine::build_hardware_facts(engine::probe_hardware()).physical_cores;
      cores = physical_cores;
    }
    const profile::RuntimeSettings settings =
        profile::rag_runtime_settings(cores, cores, stored ? &*stored : nullptr, {},
                                      {config->rerank.enabled, config->rerank.auto_disable});
    if (!settings.rerank_active) {
      drop_reranker(rt);
      return nullptr;
    }
  }
  return acquire_rerank_engine(handles);
}

namespace {

// A loader over the handles that keeps the hub only weakly and loads nothing once it is gone.
template <typename Engine, typename Load>
std::function<std::shared_ptr<Engine>()> weak_loader(const ServiceHandles& handles, Load load) {
  ServiceHandles weak_handles = handles;
  weak_handles.runtime.reset();
  return [weak_handles, runtime = std::weak_ptr<RuntimeServices>(handles.runtime),
          load]() -> std::shared_ptr<Engine> {
    ServiceHandles h = weak_handles;
    h.runtime = runtime.lock();
    return h.runtime ? load(h) : nullptr;
  };
}

}  // namespace

EmbeddingBackendLoader embedding_backend_loader(const ServiceHandles& handles) {
  return weak_loader<embedding::EmbeddingEngine>(handles, [](const ServiceHandles& h) {
    auto engine = get_embedding_engine(h);
    return engine ? *engine : nullptr;
  });
}

RerankerLoader reranker_loader(const ServiceHandles& handles) {
  return weak_loader<embedding::RerankEngine>(
      handles, [](const ServiceHandles& h) { return get_rerank_engine(h); });
}

std::optional<embedding::SharedRerankEngine> rerank_judge_engine(const ServiceHandles& handles,
                                                                 std::string_view judge_model) {
  if (handles.runtime) {
    embedding::SharedRerankEngine loaded;
    {
      std::lock_guard lock(handles.runtime->reranker.engine_mutex);
      loaded = handles.runtime->reranker.engine;
    }
    if (loaded && loaded->model_id() == judge_model) return loaded;
  }
  auto config = load_config_for_command(handles.config_file_in_use);
  if (!config) return std::nullopt;
  auto registry = catalog::embedding_model_registry();
  if (!registry || !*registry) return std::nullopt;
  const auto& models = (*registry)->rerank_models;
  const auto entry = std::find_if(models.begin(), models.end(),
                                  [&](const auto& m) { return m && m->model_id == judge_model; });
  if (entry == models.end()) return std::nullopt;
  // A model that is not installed (or has no calibration) still gives a judge, one that scores
  // nothing; a model that fails its check or its load gives none. The engine opened here stays
  // out of the application's slot.
  RerankBuild built = open_local_reranker(*config, *entry);
  if (!built.engine && built.failure) return std::nullopt;
  return std::move(built.engine);
}

}  // namespace lorvex::gui
