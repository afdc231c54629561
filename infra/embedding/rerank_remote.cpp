// The remote reranker. Invariants: a reply is read into exactly one score per passage, in
// passage order, whatever order or count the service answers with; a failure never yields a
// partial score list.
#include "infra/embedding/rerank_remote.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "core/provider/url_policy.h"
#include "infra/http/provider_agent.h"
#include "infra/http/provider_request.h"

namespace lorvex::embedding {
namespace {

// A day is no real limit; larger settings would only overflow the clock arithmetic.
constexpr std::uint64_t kMaxRerankTimeoutSecs = 86400;

EngineError remote_failure(std::string_view code, bool retryable = false) {
  return EngineError{std::string(code), retryable};
}

// The non-negative integer "index" of an element, if it has one.
std::optional<std::uint64_t> element_index(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  auto it = element.find("index");
  if (it == element.end()) return std::nullopt;
  // The parser stores a non-negative integer as unsigned, so the signed branch below serves values
  // held as signed and rejects the negative ones. A float such as 1.0 or a string such as "1" is
  // not an index.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

float element_score(const nlohmann::json& element) {
  if (!element.is_object()) return 0.0f;
  auto it = element.find("relevance_score");
  // "score" is read only when "relevance_score" is missing altogether. With {"relevance_score":
  // null, "score": 0.7} the first member is found, is not a number, and the result is 0.
  if (it == element.end()) it = element.find("score");
  if (it == element.end() || !it->is_number()) return 0.0f;
  return static_cast<float>(it->get<double>());
}

}  // namespace

std::expected<RemoteRerankConfig, EngineError> validate_rerank_endpoint(
    std::string_view endpoint, std::string_view model, std::string api_key,
    std::uint64_t timeout_secs) {
  const std::string_view trimmed = helpers::trim_white_space(endpoint);
  if (http::is_private_host(trimmed)) {
    if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://")) {
      return std::unexpected(remote_failure(kRagRerankEndpointInvalid));
    }
  } else if (!provider::validate_provider_url(trimmed)) {
    return std::unexpected(remote_failure(kRagRerankEndpointInvalid));
  }
  if (helpers::trim_white_space(model).empty()) {
    return std::unexpected(remote_failure(kRagRerankConfigInvalid));
  }
  RemoteRerankConfig config;
  config.endpoint = std::string(trimmed);
  // Only the emptiness test uses the trimmed model; spaces around the configured name stay in the
  // request and in model_id().
  config.model = std::string(model);
  config.api_key = std::move(api_key);
  // The limit is applied before the conversion to seconds: 100000 becomes 86400, 45 stays 45, and
  // 0 stays 0.
  config.timeout = std::chrono::seconds(std::min(timeout_secs, kMaxRerankTimeoutSecs));
  return config;
}

std::expected<std::vector<float>, EngineError> parse_rerank_response(std::string_view body,
                                                                     std::size_t passage_count) {
  // With exceptions switched off, malformed text comes back as a discarded value, which the next
  // test turns into an error.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(remote_failure(kRagRerankResponseInvalid));
  }
  const nlohmann::json* items = nullptr;
  // A "results" member that is not an array does not end the search; "data" is tried next. An
  // empty array is a valid reply and leaves each passage at 0.
  if (auto it = doc.find("results"); it != doc.end() && it->is_array()) {
    // This points into doc, so doc must stay alive and unchanged until the scores have been read.
    items = &*it;
  } else if (auto jt = doc.find("data"); jt != doc.end() && jt->is_array()) {
    items = &*jt;
  }
  if (items == nullptr) return std::unexpected(remote_failure(kRagRerankResponseInvalid));

  const std::size_t n = items->size();
  // The "index" members are trusted only when they form a permutation-like set of distinct
  // positions below the element count; otherwise the array order decides.
  bool use_index = true;
  std::vector<bool> seen(n, false);
  std::vector<std::size_t> position(n);
  for (std::size_t k = 0; k < n && use_index; ++k) {
    auto idx = element_index((*items)[k]);
    // The bound is the element count, not the passage count. Indices 2, 0, 1 on three elements are
    // accepted; 0, 0, 1 fails on the repeat, and 0, 1, 3 fails on the range. One bad element makes
    // the whole reply fall back to array order, so the two ways of placing scores are never mixed.
    if (!idx || *idx >= n || seen[*idx]) {
      use_index = false;
    } else {
      seen[*idx] = true;
      position[k] = static_cast<std::size_t>(*idx);
    }
  }
  // Starting from zeros gives the result its full length before any element is read, so a short
  // reply cannot shift later scores.
  std::vector<float> scores(passage_count, 0.0f);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t at = use_index ? position[k] : k;
    // Surplus elements are dropped here. With two passages and the indices 2, 0, 1, the first
    // element has no passage, while the other two fill positions 0 and 1.
    if (at < passage_count) scores[at] = element_score((*items)[k]);
  }
  return scores;
}

std::expected<std::vector<float>, EngineError> remote_rerank_request(
    const RemoteRerankConfig& config, std::string_view query,
    std::span<const std::string> documents) {
  if (documents.empty()) return std::vector<float>{};
  std::string body;
  try {
    nlohmann::json doc = nlohmann::json::object();
    doc["model"] = config.model;
    doc["query"] = query;
    doc["documents"] = nlohmann::json::array();
    for (const auto& d : documents) doc["documents"].push_back(d);
    // Passages are raw strings and may hold broken UTF-8. The exception is caught here so that it
    // becomes a non-retryable error; sending the same text again would fail the same way.
    body = doc.dump();  // throws on text that is not UTF-8
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(remote_failure(kRagRerankConfigInvalid));
  }
  http::ProviderHttpRequest request;
  request.method = "POST";
  request.url = config.endpoint;
  request.credential = config.api_key;
  request.auth_style = http::ProviderAuthStyle::Bearer;
  request.body = std::move(body);
  request.timeout = config.timeout;
  request.max_response_bytes = kRerankReplyLimitBytes;
  auto response = http::provider_request(request);
  if (!response) return std::unexpected(remote_failure(kRagRerankRequestFailed, true));
  if (response->status < 200 || response->status > 299) {
    // Examples: 429 and 503 may be tried again, while 401, 404 and an unfollowed 302 are final.
    return std::unexpected(remote_failure(kRagRerankRequestFailed,
                                          response->status == 429 || response->status >= 500));
  }
  // The count of documents sent, not the count of elements received, sets the length of the
  // result.
  return parse_rerank_response(response->body, documents.size());
}

std::expected<RerankScores, EngineError> RemoteRerankEngine::score_pairs(
    std::string_view query, std::span<const std::string> passages) {
  // An empty passage list needs no test here, as the request function returns an empty list for
  // it.
  auto scores = remote_rerank_request(config_, query, passages);
  if (!scores) return std::unexpected(scores.error());
  return RerankScores{std::move(*scores), 0};
}

std::expected<std::vector<float>, EngineError> RemoteRerankEngine::score_only(
    std::string_view query, std::span<const std::string> passages) {
  auto r = score_pairs(query, passages);
  if (!r) return std::unexpected(r.error());
  return std::move(r->scores);
}

}  // namespace lorvex::embedding
