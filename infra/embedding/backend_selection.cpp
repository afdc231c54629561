// Embedding back-end selection. Invariant: a local model is handed out only after its folder
// verified ready against the catalogue digest and it passed the canary (or its cache); a platform
// engine only for an "embedding" item of the account catalogue with the configured model and
// dimensions.
#include "infra/embedding/backend_selection.h"

#include "infra/catalog/model_registry.h"
#include "infra/embedding/onnx_engine.h"
#include "infra/embedding/remote_embedding.h"
#include "infra/embedding/remote_external_engine.h"
#include "infra/embedding/remote_platform_engine.h"
#include "infra/embedding/remote_platform_session.h"
#include "infra/embedding/verification.h"
#include "infra/engine/resource_plan.h"
#include "infra/onnx/local_model.h"

namespace lorvex::embedding {
namespace {

// Builds the engine for one configured back end; each way of building is a chain of checks that
// returns at the first error. The entry point sends a platform provider through the signed-in
// session and its catalogue, any other provider through the credential store, and a config without
// remote settings to the local model. A failed path is not replaced by another one, so the caller
// gets the error of the back end that was configured.
std::expected<SharedEmbeddingEngine, EngineError> open_platform_engine(
    const RemoteEmbeddingSettings& remote, const PlatformCatalogFetcher& fetch_catalog) {
  auto identity = validate_embedding_endpoint(remote);
  if (!identity) return std::unexpected(identity.error());
  SharedPlatformClient session = current_platform_session();
  if (!session) return std::unexpected(catalog::engine_error(kRagEmbeddingLoginRequired));
  if (!fetch_catalog) {
    return std::unexpected(catalog::engine_error(kRagEmbeddingRequestFailed));
  }
  auto items = fetch_catalog(*session, false);
  // The catalogue's own error code is replaced by the general request failure. Only its retryable
  // flag is carried over, so a caller can still tell whether trying again makes sense.
  if (!items) {
    return std::unexpected(
        EngineError{std::string(kRagEmbeddingRequestFailed), items.error().retryable});
  }
  // The name alone does not decide: a model listed with 512 dimensions is passed over when the
  // settings ask for 1024. The first item that matches on all three points supplies the catalogue
  // id.
  for (const AccountCatalogItem& item : *items) {
    if (item.operation == "embedding" && item.model_name == remote.model &&
        item.dimensions == remote.dimensions) {
      return std::make_shared<PlatformEmbeddingEngine>(std::move(*identity), item.catalog_id,
                                                       remote.dimensions);
    }
  }
  return std::unexpected(catalog::engine_error(kRagEmbeddingModelUnavailable));
}

std::expected<SharedEmbeddingEngine, EngineError> open_local_engine(
    const config::GlobalConfig& config) {
  auto spec = catalog::resolve_embedding_model(config);
  if (!spec) return std::unexpected(spec.error());
  const onnx::WeightVariant wanted = parse_weight_precision(config.embedding.local.weights);
  auto folder = catalog::rag_model_dir((*spec)->model_id);
  if (!folder) return std::unexpected(catalog::engine_error(folder.error().code));
  const ModelState state = verify_model_files(*folder, (*spec)->manifest_sha256, wanted);
  if (state.kind == ModelStateKind::error && state.error) return std::unexpected(*state.error);
  // Catches the remaining states, including an error state that carries no error detail, so only a
  // ready folder gets as far as loading.
  if (state.kind != ModelStateKind::ready) {
    return std::unexpected(catalog::engine_error(kRagModelNotReady));
  }
  const engine::EmbeddingResourcePlan plan = engine::plan_embedding_resources(config);
  auto model = onnx::load_onnx_model(*folder, wanted, config.performance.gpu_device_id, plan);
  if (!model) return std::unexpected(model.error());
  auto engine = std::make_shared<OnnxEmbeddingEngine>(std::move(*model));
  // The key needs the space id of the loaded engine as well as the manifest digest, so the model
  // must be loaded before the canary result can be looked up.
  const std::string key = canary_cache_key(engine->identity().space_id, (*spec)->manifest_sha256);
  if (auto passed = check_model_canary(*engine, key); !passed) {
    return std::unexpected(passed.error());
  }
  return engine;
}

}  // namespace

std::expected<SharedEmbeddingEngine, EngineError> open_embedding_engine(
    const config::GlobalConfig& config, SecretReader& secrets,
    const std::optional<RemoteEmbeddingSettings>& remote,
    const PlatformCatalogFetcher& fetch_catalog) {
  if (remote && remote->platform) return open_platform_engine(*remote, fetch_catalog);
  if (remote) {
    auto secret = secrets.read_secret(kProviderCredentialService, remote->provider_id);
    if (!secret) return std::unexpected(catalog::engine_error(kRagEmbeddingCredentialUnavailable));
    // A store that could not be read has already ended the call above. A credential that is merely
    // absent gets here and is passed on as empty text, which leaves the decision to the engine
    // builder.
    auto engine = build_external_embedding_engine(*remote, secret->value_or(""));
    if (!engine) return std::unexpected(engine.error());
    return SharedEmbeddingEngine(std::move(*engine));
  }
  return open_local_engine(config);
}

}  // namespace lorvex::embedding
