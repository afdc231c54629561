// The reranker of the maker's platform ("/api/v1/lorvex/platform/rerank"), reached through the
// connected account's session, and the check that the account's catalogue offers the configured
// rerank model.
//
// The account catalogue is read through `PlatformCatalogFetcher` (the program passes the platform
// client's catalogue fetch), so tests can hand the engines a catalogue of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/embedding/engine.h"
#include "infra/embedding/remote_platform_session.h"

namespace lorvex::embedding {

inline constexpr std::string_view kPlatformRerankPath = "/api/v1/lorvex/platform/rerank";

// The account's catalogue as a list in platform order; `force` asks for a fresh copy. The
// program passes `platform_client::fetch_platform_catalog`.
using PlatformCatalogFetcher =
    std::function<std::expected<std::vector<AccountCatalogItem>, PlatformCallError>(
        const PlatformClient& client, bool force)>;

class PlatformRerankEngine final : public RerankEngine {
 public:
  PlatformRerankEngine(std::string catalog_id, std::string model_name)
      : catalog_id_(std::move(catalog_id)), model_name_(std::move(model_name)) {}

  std::string model_id() const override { return model_name_; }
  // One POST of {"attemptId", "catalogId", "documents", "query", "topN"} under the stored
  // request id (or a fresh UUID); no passages make no request. Token count 0.
  std::expected<RerankScores, EngineError> score_pairs(
      std::string_view query, std::span<const std::string> passages) override;
  std::expected<std::vector<float>, EngineError> score_only(
      std::string_view query, std::span<const std::string> passages) override;
  bool uses_gpu() const override { return false; }
  std::optional<std::string> last_gpu_failure() const override { return std::nullopt; }
  // Kept until replaced; used as the attempt id of every later call.
  void set_request_id(std::string_view request_id) override;

  const std::string& catalog_id() const { return catalog_id_; }

 private:
  std::string catalog_id_;
  std::string model_name_;
  mutable std::mutex request_id_mutex_;
  std::optional<std::string> request_id_;
};

// The platform engine for the configured rerank model: the current session must exist
// (RAG_RERANK_LOGIN_REQUIRED), the catalogue must be readable (RAG_RERANK_REQUEST_FAILED with the
// failure's retryable flag), hold a "rerank" item whose catalogue id equals `model_id`
// (RAG_RERANK_MODEL_UNAVAILABLE) and whose trimmed model name is not empty
// (RAG_RERANK_CONFIG_INVALID).
std::expected<std::shared_ptr<PlatformRerankEngine>, EngineError> check_platform_rerank_model(
    std::string_view model_id, const PlatformCatalogFetcher& fetch_catalog);

}  // namespace lorvex::embedding
