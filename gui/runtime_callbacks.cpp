// The runtime callbacks of the RAG runner: see runtime_callbacks.h.
#include "gui/runtime_callbacks.h"

#include "gui/command_error.h"
#include "gui/rag_status.h"
#include "infra/embedding/remote_embedding.h"
#include "infra/embedding/verification.h"
#include "infra/onnx/model_manifest.h"
#include "infra/providers/provider_record.h"
#include "infra/rag/retrieval_state.h"

namespace lorvex::gui {
namespace {

// Decides which embedding backend the RAG runner indexes with and connects the runner to the
// application through three small adapters. make_runner_config hands these to the runner, and each
// keeps its own copy of the service handles. Planning asks the open vault for a remote provider
// first and otherwise verifies the configured local model. Status reports travel the other way,
// through the sink into on_rag_runner_status, which updates the state shared in the runtime
// services and then emits the event.
constexpr std::string_view kRagModelNotReady = "RAG_MODEL_NOT_READY";
constexpr std::string_view kRagModelWeightsUnavailable = "RAG_MODEL_WEIGHTS_UNAVAILABLE";

// The space the runner indexes into, from the plan (no model is loaded for this).
class PlannedSpace final : public rag::IndexSpaceResolver {
 public:
  explicit PlannedSpace(ServiceHandles handles) : handles_(std::move(handles)) {}
  std::expected<rag::IndexState, std::string> resolve() override {
    // Planned afresh on each call, so a changed provider or configuration counts from the next
    // resolve on. Only the error's code is passed to the runner.
    auto plan = plan_embedding_backend(handles_);
    if (!plan) return std::unexpected(plan.error().code);
    if (const auto* local = std::get_if<LocalEmbeddingPlan>(&*plan)) {
      return rag::IndexState{local->space.space_id, local->space.source_kind, local->space.model_id,
                             local->space.dimensions};
    }
    const auto& remote = std::get<RemoteEmbeddingPlan>(*plan);
    // The plan was validated already, but it carries the settings and not the identity worked out
    // from them. The space id, model id and dimensions are taken from that identity, so it is
    // computed again here.
    auto identity = embedding::validate_embedding_endpoint(remote.settings);
    if (!identity) return std::unexpected(identity.error().code);
    return rag::IndexState{identity->space_id, rag::SpaceSourceKind::external, identity->model_id,
                           identity->dimensions};
  }

 private:
  ServiceHandles handles_;
};

// The embedding engine of the runtime's slot, loaded on first use and kept there (the idle
// unloader empties the slot; the next call loads it again).
class SlotEngineProvider final : public rag::EmbeddingEngineProvider {
 public:
  explicit SlotEngineProvider(ServiceHandles handles) : handles_(std::move(handles)) {}
  std::expected<embedding::SharedEmbeddingEngine, std::string> get_engine() override {
    auto engine = get_embedding_engine(handles_);
    if (!engine) return std::unexpected(std::move(engine.error().code));
    return std::move(*engine);
  }

 private:
  ServiceHandles handles_;
};

// Reports go out with the status record of the runner's vault (while it is still open).
class RunnerStatusSink final : public rag::IndexStatusSink {
 public:
  RunnerStatusSink(ServiceHandles handles, std::weak_ptr<vault::Vault> vault)
      : handles_(std::move(handles)), vault_(std::move(vault)) {}
  void report(const rag::RunnerStatus& status) override {
    // Once the vault is gone, lock() gives null and the report is still applied, then emitted
    // without a vault.
    on_rag_runner_status(handles_, status, vault_.lock());
  }

 private:
  ServiceHandles handles_;
  // Weak, so that the sink does not keep a vault alive after its owners have let go of it.
  std::weak_ptr<vault::Vault> vault_;
};

}  // namespace

std::optional<embedding::RemoteEmbeddingSettings> remote_embedding_provider(
    vault::Vault& vault, std::string_view model_type) {
  auto row = providers::get_active_provider_config(vault, model_type);
  // The first test catches a failed read, the second a vault without an active provider of this
  // type; both count as no remote provider.
  if (!row || !*row) return std::nullopt;
  const providers::ProviderRecord& p = **row;
  if (p.provider_type != providers::kProviderOpenAiCompatible &&
      p.provider_type != providers::kProviderPlatform) {
    return std::nullopt;
  }
  if (!p.endpoint) return std::nullopt;
  const std::string& endpoint = *p.endpoint;
  if (endpoint.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::nullopt;
  embedding::RemoteEmbeddingSettings settings;
  settings.provider_id = p.id;
  settings.endpoint = endpoint;
  settings.model = p.model_name;
  // The sign is tested before the cast, because a negative number would turn into a huge unsigned
  // one. A stored 768 stays 768, while null, 0 and -1 all give 1024.
  settings.dimensions =
      p.dimensions && *p.dimensions > 0 ? static_cast<std::uint64_t>(*p.dimensions) : 1024;
  settings.timeout_secs = 30;
  settings.platform = p.provider_type == providers::kProviderPlatform;
  return settings;
}

std::optional<embedding::RemoteEmbeddingSettings> current_remote_embedding_provider(
    const ServiceHandles& handles, std::string_view model_type) {
  std::shared_ptr<vault::Vault> open;
  {
    // The mutex covers only the step from weak to shared pointer. The shared pointer then keeps
    // the vault alive while its table is read without the lock.
    std::lock_guard lock(handles.runtime->open_vault_mutex);
    open = handles.runtime->open_vault.lock();
  }
  if (!open) return std::nullopt;
  return remote_embedding_provider(*open, model_type);
}

std::expected<EmbeddingBackendPlan, BackendPlanError> plan_embedding_backend(
    const ServiceHandles& handles) {
  // Loaded before the remote provider is looked up, so an unreadable configuration stops the plan
  // even when a remote provider is active. This is the only plan error built here with its flag
  // set to true.
  auto config = load_config_for_command(handles.config_file_in_use);
  if (!config) return std::unexpected(BackendPlanError{std::string(kRagConfigUnavailable), true});
  if (auto remote = current_remote_embedding_provider(handles)) {
    // An active remote provider that fails validation ends the plan with an error. Going on to the
    // local model would index into a different space from the one the user's provider stands for.
    if (auto valid = embedding::validate_embedding_endpoint(*remote); !valid) {
      return std::unexpected(BackendPlanError{valid.error().code, false});
    }
    return RemoteEmbeddingPlan{std::move(*remote)};
  }
  auto model = catalog::resolve_embedding_model(*config);
  if (!model) return std::unexpected(BackendPlanError{model.error().code, false});
  const onnx::WeightVariant wanted =
      onnx::weight_variant_from_setting(config->embedding.local.weights);
  auto folder = catalog::rag_model_dir((*model)->model_id);
  if (!folder) return std::unexpected(BackendPlanError{folder.error().code, false});
  const embedding::ModelState state =
      embedding::verify_model_files(*folder, (*model)->manifest_sha256, wanted);
  if (state.kind != embedding::ModelStateKind::ready) {
    // The verifier's own code is used only when it reports an error with details. Any other state
    // that is not ready becomes RAG_MODEL_NOT_READY, which the status handling below does not
    // record as a failure.
    const std::string code = state.kind == embedding::ModelStateKind::error && state.error
                                 ? state.error->code
                                 : std::string(kRagModelNotReady);
    return std::unexpected(BackendPlanError{code, false});
  }
  auto manifest = onnx::read_model_manifest(*folder);
  if (!manifest) return std::unexpected(BackendPlanError{manifest.error().code, false});
  const auto variants = onnx::available_weight_variants(*manifest);
  // Has to come before the choice below, since front() on an empty list is undefined.
  if (variants.empty()) {
    return std::unexpected(BackendPlanError{std::string(kRagModelWeightsUnavailable), false});
  }
  // The configured variant is a wish: it is taken wherever it stands in the manifest's list, and
  // if it is not listed the first entry is used.
  const onnx::WeightVariant variant =
      std::find(variants.begin(), variants.end(), wanted) != variants.end() ? wanted
                                                                            : variants.front();
  LocalEmbeddingPlan plan;
  plan.model = *model;
  plan.folder = std::move(*folder);
  plan.variant = variant;
  // Computed for the variant actually picked, not the one wished for, so the space matches the
  // weights that the plan names.
  plan.space = onnx::local_embedding_space(*manifest, variant);
  return plan;
}

void on_rag_runner_status(const ServiceHandles& handles, const rag::RunnerStatus& status,
                          const std::shared_ptr<vault::Vault>& vault) {
  RuntimeServices& rt = *handles.runtime;
  const bool indexing = status.state == rag::kRunnerIndexing;
  // Storing the new flag and reading the old one is a single atomic step, so two reports arriving
  // together cannot both claim the same change.
  const bool was_indexing = rt.indexing.exchange(indexing);
  {
    std::lock_guard lock(rt.rag_error_mutex);
    if (status.state == rag::kRunnerIdle || status.state == rag::kRunnerIndexing) {
      rt.rag_last_error.reset();
    } else if (status.state == rag::kRunnerError && status.code) {
      // In this state a model that is not ready leaves the last error as it was, whereas the model
      // error state below clears it for the same code.
      if (*status.code != kRagModelNotReady) rt.rag_last_error = status.code;
    } else if (status.state == rag::kRunnerModelError && status.code) {
      if (*status.code == kRagModelNotReady) {
        rt.rag_last_error.reset();
      } else {
        rt.rag_last_error = status.code;
      }
    }
    // Reports made after an embedding batch carry the engine's GPU failure, if it had one.
    if (status.message && !status.message->empty()) {
      // A report without a message does not reset this, so the reason stays until a later report
      // brings another.
      rt.embedding_gpu_disabled_reason = status.message;
    }
  }
  // This runner's reports carry no model text (its message is a GPU note), so the kept model
  // never changes here and only the indexing flag tells a new report from a repeated one.
  if (was_indexing == indexing) {
    // A repeated report: at most one a second reaches the page.
    std::lock_guard lock(rt.rag_repeat_mutex);
    const auto now = std::chrono::steady_clock::now();
    // The first repeat passes because no time is stored yet. With repeats at 0, 0.4 and 1.0
    // seconds, the first and third go out; the dropped one does not move the mark, so a steady
    // stream still gets through once a second.
    if (rt.rag_last_repeat && now - *rt.rag_last_repeat < std::chrono::seconds(1)) return;
    rt.rag_last_repeat = now;
  }
  // Reached with both mutexes released. A report dropped above has still updated the flag and the
  // error, so the next event is built after those changes.
  emit_rag_status(handles, vault);
}

rag::RunnerConfig make_runner_config(const ServiceHandles& handles,
                                     const std::shared_ptr<vault::Vault>& vault) {
  rag::RunnerConfig config;
  config.vault = vault;
  config.state = rag::retrieval_state_for(vault);
  config.space_resolver = std::make_shared<PlannedSpace>(handles);
  config.engine_provider = std::make_shared<SlotEngineProvider>(handles);
  // The shared pointer becomes a weak one in the sink's constructor, so this adapter adds no owner
  // to the vault.
  config.status_sink = std::make_shared<RunnerStatusSink>(handles, vault);
  return config;
}

}  // namespace lorvex::gui
