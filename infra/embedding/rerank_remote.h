// The OpenAI-style remote reranker that a user configures as the rerank provider, the check of
// its settings, and the reading of rerank replies (shared with the platform reranker).
//
// Every request goes through the provider request layer: a local or private endpoint is reached
// directly over http or https, any other endpoint only under the provider URL policy. The engine
// holds no state that changes after it was built, so it is safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/embedding/engine.h"

namespace lorvex::embedding {

inline constexpr std::string_view kRagRerankLoginRequired = "RAG_RERANK_LOGIN_REQUIRED";
inline constexpr std::string_view kRagRerankConfigInvalid = "RAG_RERANK_CONFIG_INVALID";
inline constexpr std::string_view kRagRerankRequestFailed = "RAG_RERANK_REQUEST_FAILED";
inline constexpr std::string_view kRagRerankResponseInvalid = "RAG_RERANK_RESPONSE_INVALID";
inline constexpr std::string_view kRagRerankModelUnavailable = "RAG_RERANK_MODEL_UNAVAILABLE";
inline constexpr std::string_view kRagRerankEndpointInvalid = "RAG_RERANK_ENDPOINT_INVALID";

inline constexpr std::uint64_t kRerankReplyLimitBytes = 16777216;

struct RemoteRerankConfig {
  std::string endpoint;  // trimmed
  std::string model;     // as configured
  std::string api_key;   // empty: no "Authorization" header
  std::chrono::seconds timeout{30};
};

// Endpoint: a local or private host must use http or https; any other must pass the provider URL
// policy (RAG_RERANK_ENDPOINT_INVALID). The model, trimmed, must not be empty
// (RAG_RERANK_CONFIG_INVALID). Neither error is retryable.
std::expected<RemoteRerankConfig, EngineError> validate_rerank_endpoint(std::string_view endpoint,
                                                                        std::string_view model,
                                                                        std::string api_key,
                                                                        std::uint64_t timeout_secs);

// One score per passage from a rerank reply: the array "results" (else "data"); element k goes
// to position "index" when every element has a distinct non-negative integer index below the
// element count, else to position k; positions past the passage count are ignored; the score is
// "relevance_score" (else "score") as a 32-bit float, 0 when absent; passages without an element
// score 0. RAG_RERANK_RESPONSE_INVALID when the body is not JSON or holds no such array.
std::expected<std::vector<float>, EngineError> parse_rerank_response(std::string_view body,
                                                                     std::size_t passage_count);

// One query and its documents to the rerank service: POST {"documents", "model", "query"}
// through the provider request layer (bearer key, 16 MiB reply limit, the configuration's time
// limit). No documents: an empty list and no request. Any transport failure is a retryable
// RAG_RERANK_REQUEST_FAILED; a non-2xx status the same code, retryable for 429 and 5xx; a 2xx
// reply is read by `parse_rerank_response`. The request layer's own error text is not passed on.
std::expected<std::vector<float>, EngineError> remote_rerank_request(
    const RemoteRerankConfig& config, std::string_view query,
    std::span<const std::string> documents);

class RemoteRerankEngine final : public RerankEngine {
 public:
  explicit RemoteRerankEngine(RemoteRerankConfig config) : config_(std::move(config)) {}

  std::string model_id() const override { return config_.model; }
  // POST {"documents", "model", "query"} to the endpoint; no passages make no request. A
  // transport failure and statuses 429 and 5xx are retryable RAG_RERANK_REQUEST_FAILED, other
  // non-2xx statuses are not retryable. The token count is always 0.
  std::expected<RerankScores, EngineError> score_pairs(
      std::string_view query, std::span<const std::string> passages) override;
  std::expected<std::vector<float>, EngineError> score_only(
      std::string_view query, std::span<const std::string> passages) override;
  bool uses_gpu() const override { return false; }
  std::optional<std::string> last_gpu_failure() const override { return std::nullopt; }
  void set_request_id(std::string_view) override {}

  const RemoteRerankConfig& config() const { return config_; }

 private:
  RemoteRerankConfig config_;
};

}  // namespace lorvex::embedding
