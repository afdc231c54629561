// The external engine. Invariant: the request body is built from the texts alone (compact JSON,
// members in sorted order), and a reply is only accepted when it holds one vector of the
// configured length per text.
#include "infra/embedding/remote_external_engine.h"

#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "infra/embedding/remote_embedding.h"
#include "infra/http/provider_agent.h"
#include "infra/http/provider_request.h"

namespace lorvex::embedding {
namespace {

constexpr std::uint64_t kMaxReplyBytes = 16777216;
// Keeps absurd settings from overflowing the clock arithmetic; a day is no real limit.
constexpr std::uint64_t kMaxTimeoutSecs = 86400;

// Refusals of the request layer that a retry cannot change.
bool permanent_transport_error(std::string_view text) {
  // Matches on the exact refusal text. A reason that is not listed here counts as retryable, so a
  // new permanent refusal has to be added to this list.
  return text == http::kProviderUrlInvalid || text == http::kProviderRedirectBlocked ||
         text == http::kProviderRequestTooLarge || text == http::kProviderDnsAddressBlocked ||
         text == http::kLocalProviderInvalidScheme || text == http::kProviderRedirectOriginChanged;
}

}  // namespace

// Serves both batches and queries and runs on several worker threads at once. It works on its
// arguments and locals only, which keeps concurrent calls independent.
std::expected<std::vector<Vector>, EngineError> external_embedding_request(
    const ExternalEmbeddingConfig& config, std::span<const std::string> texts) {
  std::string body;
  try {
    // The library's default object type sorts its keys, so "input" is written before "model"
    // whatever the order of these assignments.
    nlohmann::json doc = nlohmann::json::object();
    doc["model"] = config.model;
    doc["input"] = nlohmann::json::array();
    for (const auto& t : texts) doc["input"].push_back(t);
    body = doc.dump();  // throws on text that is not UTF-8
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(catalog::engine_error(kRagEmbeddingConfigInvalid));
  }
  http::ProviderHttpRequest request;
  request.method = "POST";
  request.url = config.endpoint;
  request.credential = config.api_key;
  request.auth_style = http::ProviderAuthStyle::Bearer;
  request.body = std::move(body);
  request.timeout = config.timeout;
  request.max_response_bytes = kMaxReplyBytes;
  auto response = http::provider_request(request);
  if (!response) {
    // The second member is the retry flag, the negation of the permanent test.
    return std::unexpected(EngineError{std::string(kRagEmbeddingRequestFailed),
                                       !permanent_transport_error(response.error())});
  }
  // A 429 or 503 may be retried, a 400 or 401 may not. Redirect statuses that arrive here fail as
  // well, without retry.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(EngineError{std::string(kRagEmbeddingRequestFailed),
                                       response->status == 429 || response->status >= 500});
  }
  return parse_embedding_response(response->body, texts.size(),
                                  static_cast<std::size_t>(config.dimensions));
}

// Checks nothing. Model and dimensions sit in both the identity and the request settings, so a
// caller that bypasses `build_external_embedding_engine` has to pass matching values.
ExternalEmbeddingEngine::ExternalEmbeddingEngine(EmbeddingIdentity identity, std::string endpoint,
                                                 std::string model, std::string api_key,
                                                 std::chrono::seconds timeout,
                                                 std::uint64_t dimensions)
    : identity_(std::move(identity)),
      config_{std::move(endpoint), std::move(model), std::move(api_key), timeout, dimensions} {}

std::expected<std::vector<Vector>, EngineError> ExternalEmbeddingEngine::embed_batch(
    std::span<const std::string> texts, const std::atomic<bool>& cancel) {
  // Capturing `this` is sound because `embed_in_chunks` joins its workers before returning. They
  // only read `config_`, so no lock is needed. The chunk number is ignored.
  return embed_in_chunks(texts, cancel, [this](std::size_t, std::span<const std::string> chunk) {
    return external_embedding_request(config_, chunk);
  });
}

std::expected<Vector, EngineError> ExternalEmbeddingEngine::embed_query(std::string_view text) {
  // The request function takes a span of std::string, so the view is copied into a one-element
  // array that lives until the reply is parsed. A query uses no worker threads and cannot be
  // cancelled.
  const std::string one[] = {std::string(text)};
  auto vectors = external_embedding_request(config_, one);
  if (!vectors) return std::unexpected(vectors.error());
  if (vectors->empty()) return std::unexpected(catalog::engine_error(kRagEmbeddingResponseInvalid));
  return std::move(vectors->back());
}

std::expected<std::shared_ptr<ExternalEmbeddingEngine>, EngineError>
build_external_embedding_engine(const RemoteEmbeddingSettings& settings, std::string api_key) {
  auto identity = validate_embedding_endpoint(settings);
  if (!identity) return std::unexpected(identity.error());
  // Trims the endpoint just as the check did, so the URL called is the one the space id was made
  // from. The timeout is capped: 100000 seconds become 86400, while zero was already refused
  // above.
  return std::make_shared<ExternalEmbeddingEngine>(
      std::move(*identity), std::string(helpers::trim_white_space(settings.endpoint)),
      settings.model, std::move(api_key),
      std::chrono::seconds(std::min<std::uint64_t>(settings.timeout_secs, kMaxTimeoutSecs)),
      settings.dimensions);
}

}  // namespace lorvex::embedding
