// The embedding and rerank model registry: the `embeddingModels`, `retiredModels` and `roles`
// sections of the model catalogue as a validated, immutable registry, and the resolution of the
// embedding and rerank models in effect for a configuration.
//
// A registry is built at most once per catalogue generation and kept in a process-wide slot;
// a failed build stores nothing, so a fixed and reloaded catalogue takes effect without a
// restart. Registries and `ModelSpec` handles never change once built: a handle taken before a
// reload keeps its values.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/catalog/engine_error.h"
#include "infra/config/global_config.h"

namespace lorvex::catalog {

// One embedding or rerank model of the catalogue.
struct ModelSpec {
  std::string model_id;          // also the name of its folder under the app home's "models"
  std::string revision;          // revision label of the model pack
  std::string base_url;          // HTTPS download folder, never ending with "/"
  std::string manifest_sha256;   // expected SHA-256 of the pack's manifest.json (lower-case hex)
  std::string task;              // "rerank" for rerank models
  std::uint64_t dimensions = 0;  // embedding length; 1 for rerank models
  bool retired = false;          // always false in the registry's usable lists
};

using ModelSpecHandle = std::shared_ptr<const ModelSpec>;

// The local decision model travels in the catalogue as a rerank-task entry, so that it downloads
// and verifies like one, but it is no reranker: it is never listed, chosen or resolved as one.
inline constexpr std::string_view kLocalDecisionModelId = "DevazUvu-Decision-v1.1-0.8B-Instant";

// A rerank-task entry that serves as a reranker.
bool is_reranker(const ModelSpec& spec);

struct EmbeddingModelRegistry {
  std::vector<ModelSpecHandle> rerank_models;     // non-retired, task "rerank", catalogue order
  std::vector<ModelSpecHandle> embedding_models;  // non-retired, other tasks, catalogue order
  std::string embed_zh;
  std::string embed_en;
  std::string reranker;
  // The `retiredModels` ids in order, then the ids of entries marked retired.
  std::vector<std::string> retired_ids;
};

using EmbeddingRegistryHandle = std::shared_ptr<const EmbeddingModelRegistry>;

// Builds a registry from a model catalogue text (no slot involved); RAG_MODEL_INTEGRITY_FAILURE
// when the three sections do not read or break a rule.
std::expected<EmbeddingRegistryHandle, EngineError> build_embedding_model_registry(
    std::string_view catalog_text);

// The registry of the current model catalogue text, built once per generation.
std::expected<EmbeddingRegistryHandle, EngineError> embedding_model_registry();

// Exact, byte-wise id lookups in the embedding and the rerank list (rerankers only);
// RAG_MODEL_UNKNOWN when the list lacks the id.
std::expected<ModelSpecHandle, EngineError> find_embedding_model(std::string_view id);
std::expected<ModelSpecHandle, EngineError> find_rerank_model(std::string_view id);

// The `embedZh` id for a Chinese interface, and for the automatic choice when the locale (after
// trimming, ASCII case ignored) begins with "zh"; otherwise the `embedEn` id.
std::expected<std::string, EngineError> embedding_role_id(config::UiLanguage language,
                                                          std::optional<std::string_view> locale);

// The user's first preferred display language as a language tag ("zh-CN"), read from the
// locale environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG); nothing when none names a language.
std::optional<std::string> system_display_language();

// The embedding model of the role that fits the interface language (the system display
// language when automatic).
std::expected<ModelSpecHandle, EngineError> language_embedding_model(config::UiLanguage language);

// The embedding model in effect: the configured `embedding.local.model` (trimmed) unless it is
// empty or retired; otherwise "bge-small-zh-v1.5" when it is installed, else the language role.
std::expected<ModelSpecHandle, EngineError> resolve_embedding_model(
    const config::GlobalConfig& config);

// The rerank model in effect for the `rerank.model` setting: the configured id (trimmed) when
// not empty; otherwise the `reranker` role when installed, else "bge-reranker-base" when
// installed, else the role model although it is not installed.
std::expected<ModelSpecHandle, EngineError> resolve_reranker_model(std::string_view configured_id);

// The app home's "models" folder joined with the id; RAG_HOME_UNAVAILABLE without an app home,
// RAG_MODEL_UNKNOWN for an id that is not of the model id form (so no id can name a folder
// outside "models"). Creates nothing.
std::expected<std::filesystem::path, EngineError> rag_model_dir(std::string_view model_id);

// Whether the model folder holds manifest.json as a regular file (links followed).
bool is_model_installed(std::string_view model_id);

}  // namespace lorvex::catalog
