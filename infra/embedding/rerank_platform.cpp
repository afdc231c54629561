// The platform reranker. Invariants: the request id slot is copied in and out under its mutex
// and never held across a request; a reply becomes exactly one score per passage or an error.
#include "infra/embedding/rerank_platform.h"

#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "infra/common/ids.h"
#include "infra/embedding/rerank_remote.h"

namespace lorvex::embedding {
namespace {

// The flag defaults to false, so an error counts as worth repeating only where a call site passes
// on the flag of a failed platform or catalogue call.
EngineError failure(std::string_view code, bool retryable = false) {
  return EngineError{std::string(code), retryable};
}

}  // namespace

void PlatformRerankEngine::set_request_id(std::string_view request_id) {
  std::lock_guard lock(request_id_mutex_);
  request_id_ = std::string(request_id);
}

std::expected<RerankScores, EngineError> PlatformRerankEngine::score_pairs(
    std::string_view query, std::span<const std::string> passages) {
  // Tested before the session, so an empty list succeeds even when no account is connected.
  if (passages.empty()) return RerankScores{};
  SharedPlatformClient session = current_platform_session();
  if (!session) return std::unexpected(failure(kRagRerankLoginRequired));
  std::string attempt_id;
  {
    std::lock_guard lock(request_id_mutex_);
    if (request_id_) attempt_id = *request_id_;
  }
  // Covers a slot that was never set as well as one set to an empty string. The new UUID is not
  // stored, so the next call without an id makes another one.
  if (attempt_id.empty()) attempt_id = common::new_uuid_v4();

  std::string body;
  try {
    nlohmann::json doc = nlohmann::json::object();
    doc["attemptId"] = attempt_id;
    doc["catalogId"] = catalog_id_;
    doc["query"] = query;
    doc["documents"] = nlohmann::json::array();
    for (const auto& p : passages) doc["documents"].push_back(p);
    // Asks for as many results as there are documents; a passage left out of the reply would get
    // the score 0 in parse_rerank_response.
    doc["topN"] = passages.size();
    body = doc.dump();  // throws on text that is not UTF-8
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(failure(kRagRerankConfigInvalid));
  }
  auto reply = platform_json_call(*session, "POST", kPlatformRerankPath, body);
  // The platform's own error is reduced to one code, but its retryable flag survives, so the
  // caller can still tell whether to try again.
  if (!reply) return std::unexpected(failure(kRagRerankRequestFailed, reply.error().retryable));
  auto scores = parse_rerank_response(reply->body, passages.size());
  if (!scores) return std::unexpected(scores.error());
  return RerankScores{std::move(*scores), 0};
}

std::expected<std::vector<float>, EngineError> PlatformRerankEngine::score_only(
    std::string_view query, std::span<const std::string> passages) {
  auto r = score_pairs(query, passages);
  if (!r) return std::unexpected(r.error());
  return std::move(r->scores);
}

std::expected<std::shared_ptr<PlatformRerankEngine>, EngineError> check_platform_rerank_model(
    std::string_view model_id, const PlatformCatalogFetcher& fetch_catalog) {
  SharedPlatformClient session = current_platform_session();
  if (!session) return std::unexpected(failure(kRagRerankLoginRequired));
  if (!fetch_catalog) return std::unexpected(failure(kRagRerankRequestFailed));
  auto items = fetch_catalog(*session, false);
  if (!items) return std::unexpected(failure(kRagRerankRequestFailed, items.error().retryable));
  for (const AccountCatalogItem& item : *items) {
    // Both parts must match: an item with the right id but another operation is passed over.
    if (item.operation != "rerank" || item.catalog_id != model_id) continue;
    const std::string_view name = helpers::trim_white_space(item.model_name);
    // The first matching item decides. A blank name ends the search with an error, even if a later
    // item would match too.
    if (name.empty()) return std::unexpected(failure(kRagRerankConfigInvalid));
    // The id goes into each request as "catalogId", while the trimmed name is what model_id()
    // reports. The session is not handed over; score_pairs looks up the current one on each call.
    return std::make_shared<PlatformRerankEngine>(std::string(model_id), std::string(name));
  }
  return std::unexpected(failure(kRagRerankModelUnavailable));
}

}  // namespace lorvex::embedding
