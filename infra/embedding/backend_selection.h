// The one place that decides which embedding back end serves - the local ONNX model, the maker's
// platform or an OpenAI-compatible endpoint - checks that it is usable (model files verified,
// platform model offered, credential readable) and runs the canary on a local model before
// handing it out.
//
// Opening is not cached: each call builds a new engine (loading a local model and perhaps running
// the canary), blocks for the whole time and holds no lock of its own. Nothing is kept when
// opening fails (the verification may still have written or deleted the folder's stamp).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "infra/common/secret_reader.h"
#include "infra/config/global_config.h"
#include "infra/embedding/engine.h"
#include "infra/embedding/rerank_platform.h"
#include "infra/platform_client/platform_catalog.h"

namespace lorvex::embedding {

inline constexpr std::string_view kRagModelNotReady = "RAG_MODEL_NOT_READY";
inline constexpr std::string_view kRagEmbeddingModelUnavailable = "RAG_EMBEDDING_MODEL_UNAVAILABLE";
inline constexpr std::string_view kRagEmbeddingCredentialUnavailable =
    "RAG_EMBEDDING_CREDENTIAL_UNAVAILABLE";
inline constexpr std::string_view kProviderCredentialService = "com.corvane.lorvex.provider";

// The credential store as engine opening reads it.
using common::SecretReader;

// `fetch_catalog` reads the platform account's catalogue (used only for a platform provider); by
// default the platform client's cached catalogue.
std::expected<SharedEmbeddingEngine, EngineError> open_embedding_engine(
    const config::GlobalConfig& config, SecretReader& secrets,
    const std::optional<RemoteEmbeddingSettings>& remote,
    const PlatformCatalogFetcher& fetch_catalog = platform_client::fetch_platform_catalog);

}  // namespace lorvex::embedding
