// The embeddings endpoint probe: see embedding_probe.h.
#include "infra/embedding/embedding_probe.h"

#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "infra/embedding/remote_embedding.h"
#include "infra/http/provider_request.h"

namespace lorvex::embedding {
namespace {

// Sends one short text to an embeddings URL and returns the length of the vector that comes back.
// The settings are validated first, then a single bearer POST is sent and its body goes through a
// parser that answers none instead of throwing. Failures leave as codes, so no text of the reply
// reaches the caller.
constexpr std::uint64_t kProbeTimeoutSecs = 300;
constexpr std::uint64_t kProbeReplyBytes = 16777216;
constexpr std::string_view kProbeText = "连通性检测";

catalog::EngineError response_invalid() {
  return catalog::engine_error(kRagEmbeddingResponseInvalid);
}

// The length of the first element's "embedding" array; none when the body does not have one.
std::optional<std::uint64_t> first_vector_length(const std::string& body) {
  // With exceptions off, malformed JSON yields a discarded value, which the next line catches.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto data = doc.find("data");
  // The empty check must come before front(), which is undefined on an empty array.
  if (data == doc.end() || !data->is_array() || data->empty()) return std::nullopt;
  const nlohmann::json& first = data->front();
  if (!first.is_object()) return std::nullopt;
  const auto vector = first.find("embedding");
  // Refusing an empty vector means a successful probe reports at least 1; [0.1, 0.2, 0.3] gives 3.
  if (vector == first.end() || !vector->is_array() || vector->empty()) return std::nullopt;
  return vector->size();
}

}  // namespace

std::expected<std::uint64_t, catalog::EngineError> probe_embedding_endpoint(
    const EmbeddingProbe& probe) {
  // Used for validation only; the request below is built from the probe itself.
  RemoteEmbeddingSettings settings;
  settings.provider_id = "probe";
  settings.endpoint = probe.endpoint;
  settings.model = probe.model;
  settings.dimensions = probe.dimensions;
  settings.timeout_secs = kProbeTimeoutSecs;
  if (auto valid = validate_embedding_endpoint(settings); !valid) {
    return std::unexpected(valid.error());
  }
  http::ProviderHttpRequest request;
  request.method = "POST";
  request.url = probe.endpoint;
  request.credential = std::string(helpers::trim_white_space(probe.api_key));
  request.auth_style = http::ProviderAuthStyle::Bearer;
  try {
    // dump() throws on text that is not valid UTF-8, which a model name may contain.
    request.body = nlohmann::json{{"model", probe.model}, {"input", {kProbeText}}}.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(catalog::engine_error(kRagEmbeddingConfigInvalid));
  }
  request.timeout = std::chrono::seconds(kProbeTimeoutSecs);
  request.max_response_bytes = kProbeReplyBytes;
  auto response = http::provider_request(request);
  // The only failure here explicitly marked retryable.
  if (!response)
    return std::unexpected(catalog::EngineError{std::string(kEmbeddingProbeFailed), true});
  if (response->status < 200 || response->status > 299) return std::unexpected(response_invalid());
  const auto length = first_vector_length(response->body);
  if (!length) return std::unexpected(response_invalid());
  return *length;
}

}  // namespace lorvex::embedding
