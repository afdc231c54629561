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

  // One chunk: POST {"input": [...], "model": ...} to the endpoint and read the vectors.
  std::expected<std::vector<Vector>, EngineError> send_external_embedding_request(
      std::span<const std::string> texts) const;

  const std::string& endpoint() const { return endpoint_; }

 private:
  EmbeddingIdentity identity_;
  std::string endpoint_;  // trimmed
  std::string model_;     // as configured
  std::string api_key_;   // may be empty: then no "Authorization" header
  std::chrono::seconds timeout_;
  std::uint64_t dimensions_;
};

// Checks the settings (`validate_embedding_endpoint`) and builds the engine with the key from
// the credential store (possibly empty) and the settings' request timeout.
std::expected<std::shared_ptr<ExternalEmbeddingEngine>, EngineError>
build_external_embedding_engine(const RemoteEmbeddingSettings& settings, std::string api_key);

}  // namespace lorvex::embedding
