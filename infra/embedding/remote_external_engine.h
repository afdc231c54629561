// The embedding back end of an OpenAI-compatible embeddings endpoint that the user configured
// as the active embedding provider. Every request goes through the provider request layer, so a
// local or private endpoint is reached directly and any other endpoint only under the provider
// URL policy and its address checks. The engine holds no connection of its own and no state
// that changes after it was built.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/embedding/engine.h"

namespace lorvex::embedding {

// What one request to an external embeddings service needs.
struct ExternalEmbeddingConfig {
  std::string endpoint;  // trimmed
  std::string model;     // as configured; may be empty
  std::string api_key;   // may be empty: then no "Authorization" header
  std::chrono::seconds timeout{30};
  std::uint64_t dimensions = 0;
};

// One batch: POST {"input": [...], "model": ...} (compact, sorted members) through the provider
// request layer, 16 MiB reply limit, bearer key. A transport failure is
// RAG_EMBEDDING_REQUEST_FAILED, not retryable only for the six address and size refusals that a
// retry cannot change; a non-2xx status is the same code, retryable for 429 and 5xx; a 2xx reply
// goes to `parse_embedding_response`. The provider's error text is not kept.
std::expected<std::vector<Vector>, EngineError> external_embedding_request(
    const ExternalEmbeddingConfig& config, std::span<const std::string> texts);

class ExternalEmbeddingEngine final : public EmbeddingEngine {
 public:
  ExternalEmbeddingEngine(EmbeddingIdentity identity, std::string endpoint, std::string model,
                          std::string api_key, std::chrono::seconds timeout,
                          std::uint64_t dimensions);

  EmbeddingIdentity identity() const override { return identity_; }
  std::expected<std::vector<Vector>, EngineError> embed_batch(
      std::span<const std::string> texts, const std::atomic<bool>& cancel) override;
  // One request with the single text; no prefix is added.
  std::expected<Vector, EngineError> embed_query(std::string_view text) override;
  void release_batch_session() override {}
  std::optional<std::string> last_gpu_failure() const override { return std::nullopt; }
  void reset_gpu_fallback() override {}
  void set_batch_scope(std::string_view) override {}
  void set_query_request_id(std::string_view) override {}

  const std::string& endpoint() const { return config_.endpoint; }

 private:
  EmbeddingIdentity identity_;
  ExternalEmbeddingConfig config_;
};

// Checks the settings (`validate_embedding_endpoint`) and builds the engine with the key from
// the credential store (possibly empty) and the settings' request timeout.
std::expected<std::shared_ptr<ExternalEmbeddingEngine>, EngineError>
build_external_embedding_engine(const RemoteEmbeddingSettings& settings, std::string api_key);

}  // namespace lorvex::embedding
