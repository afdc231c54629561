// The callables through which the services of the per-vault runtime reach the application: the
// RAG runner asks which embedding backend to index with (`plan_embedding_backend`), loads it
// through the runtime's engine slot (`get_embedding_engine`, which the chat services share) and
// reports its status (`on_rag_runner_status`); the agent
// and crawler schedulers ask for the current chat services. Each holds copies of the service
// handles it needs and may be called from any thread, any number of times; none holds a lock
// while it loads configuration, verifies files or loads a model.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "gui/app_state.h"
#include "gui/engine_loaders.h"
#include "infra/catalog/model_registry.h"
#include "infra/embedding/engine.h"
#include "infra/onnx/local_model.h"
#include "infra/rag/runner.h"

namespace lorvex::gui {

struct LocalEmbeddingPlan {
  catalog::ModelSpecHandle model;
  std::filesystem::path folder;
  onnx::WeightVariant variant = onnx::WeightVariant::int8;
  onnx::EmbeddingSpace space;
};
struct RemoteEmbeddingPlan {
  embedding::RemoteEmbeddingSettings settings;
};
using EmbeddingBackendPlan = std::variant<LocalEmbeddingPlan, RemoteEmbeddingPlan>;

// The vault's active provider of `model_type` ("embedding" or "rerank") when it is a remote one:
// of type "openai_compatible" or "corvane_platform", with an endpoint that is not blank. Its
// dimensions are 1024 when the row stores none, its request time limit 30 seconds. A provider
// table that cannot be read counts as none.
std::optional<embedding::RemoteEmbeddingSettings> remote_embedding_provider(
    vault::Vault& vault, std::string_view model_type);

// `remote_embedding_provider` of the open vault; none without one (or once it is gone).
std::optional<embedding::RemoteEmbeddingSettings> current_remote_embedding_provider(
    const ServiceHandles& handles, std::string_view model_type = "embedding");

// Which backend to index with: the active remote provider, else the configured local model,
// verified in its folder, with the configured weight variant when the manifest lists it.
std::expected<EmbeddingBackendPlan, BackendPlanError> plan_embedding_backend(
    const ServiceHandles& handles);

// Applies one runner report to the retrieval status kept in the hub and emits lorvex://rag-status
// (the status record of the runner's `vault`, none: without a vault), at most once a second for
// reports that change neither the indexing flag nor the model.
void on_rag_runner_status(const ServiceHandles& handles, const rag::RunnerStatus& status,
                          const std::shared_ptr<vault::Vault>& vault = nullptr);

// The runner's configuration for `vault`: its retrieval state, and the space resolver, engine
// provider and status sink built on the callables above.
rag::RunnerConfig make_runner_config(const ServiceHandles& handles,
                                     const std::shared_ptr<vault::Vault>& vault);

}  // namespace lorvex::gui
