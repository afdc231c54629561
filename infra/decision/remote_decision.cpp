// Shared pieces of the remote decision engines. Keys are wiped as soon as their holder goes.
#include "infra/decision/remote_decision.h"

#include <algorithm>
#include <limits>

#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "infra/catalog/decision_settings.h"

namespace lorvex::decision {

std::string devazuvu_decision_endpoint() {
  return "https://" + std::string(catalog::kDefaultDevazuvuHost) + "/v1/systemone";
}

std::chrono::milliseconds decision_time_limit(std::uint64_t timeout_secs,
                                              std::uint64_t default_secs) {
  const std::uint64_t secs = timeout_secs == 0 ? default_secs : timeout_secs;
  // The largest number of seconds that still fits the millisecond count. Clamping must come before
  // the multiplication by 1000, which could otherwise overflow. With timeout_secs 0 and a default
  // of 2 the result is 2000 ms.
  constexpr std::uint64_t kMaxSecs =
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000);
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::min(secs, kMaxSecs) * 1000));
}

RemoteDecisionRecord remote_decision_preset_a(SharedSecretReader secrets, float min_score,
                                              std::uint64_t timeout_secs) {
  RemoteDecisionRecord record;
  record.endpoint = std::string(kZazDecisionEndpoint);
  record.model = "zaz-latest";
  record.account = std::string(kZazKeyAccount);
  record.time_limit = decision_time_limit(timeout_secs, 2);
  record.secrets = std::move(secrets);
  record.min_score = min_score;
  record.agent_min_score = 0.85f;
  return record;
}

RemoteDecisionRecord remote_decision_preset_b(SharedSecretReader secrets, float min_score,
                                              std::uint64_t timeout_secs) {
  RemoteDecisionRecord record;
  record.endpoint = std::string(kDurarDecisionEndpoint);
  record.model = "durar";
  record.account = std::string(kDurarKeyAccount);
  record.time_limit = decision_time_limit(timeout_secs, 3);
  record.secrets = std::move(secrets);
  record.min_score = min_score;
  record.agent_min_score = 0.85f;
  return record;
}

DecisionKey::DecisionKey(DecisionKey&& other) noexcept : text_(std::move(other.text_)) {
  // Moving a short string may copy its characters and leave them in the source, so the source is
  // wiped here and not left to chance.
  helpers::wipe_string_capacity(other.text_);
}

DecisionKey::~DecisionKey() { helpers::wipe_string_capacity(text_); }

// Tries the accounts strictly in order, so callers put the specific account before the fall-back
// one.
std::optional<DecisionKey> read_decision_key(const SecretReader* secrets,
                                             std::span<const std::string_view> accounts) {
  if (secrets == nullptr) return std::nullopt;
  for (std::string_view account : accounts) {
    // An empty account name is skipped without asking the store, so a record with no account of
    // its own falls through to the next.
    if (account.empty()) continue;
    auto read = secrets->read_secret(common::kProviderSecretService, account);
    // Two layers: the read itself may fail, or succeed without a value. Both move on to the next
    // account.
    if (!read || !*read) continue;
    DecisionKey key(std::move(**read));
    // The moved-from string may still hold the characters of a short key, so it is wiped even
    // though its content has been handed over.
    helpers::wipe_string_capacity(**read);
    // Trimming serves the test only; the key is returned with its spaces. A blank key is wiped by
    // its destructor as the loop goes on.
    if (!helpers::trim_white_space(key.text()).empty()) return key;
  }
  return std::nullopt;
}

std::expected<http::ProviderHttpResponse, std::string> post_decision_request(
    std::string_view url, const DecisionKey& key, std::string body,
    std::chrono::milliseconds time_limit) {
  http::ProviderHttpRequest request;
  request.method = "POST";
  request.url = std::string(url);
  // This is a second copy of the key, which the DecisionKey destructor does not reach; it needs
  // its own wipe after the call.
  request.credential = key.text();
  request.auth_style = http::ProviderAuthStyle::Bearer;
  request.body = std::move(body);
  request.max_response_bytes = kDecisionMaxResponseBytes;
  request.timeout = time_limit;
  auto response = http::provider_request(request);
  // Runs before the response is looked at, so the copy is wiped after a failed request as well as
  // after a good one.
  helpers::wipe_string_capacity(request.credential);
  return response;
}

chat::QuestionOutcome transport_error_outcome(std::string_view error_text) {
  // The error arrives as text only, so its wording decides; the search is case-sensitive and
  // "timeout" would count as a failed request.
  if (error_text.find("TIMEOUT") != std::string_view::npos) {
    return chat::QuestionOutcome::timed_out();
  }
  return chat::QuestionOutcome::failed(chat::kDecisionRequestFailed);
}

chat::QuestionOutcome status_error_outcome(int status, bool region_code) {
  if (status == 401 || status == 403)
    return chat::QuestionOutcome::failed(chat::kDecisionUnauthorized);
  if (status == 429) return chat::QuestionOutcome::failed(chat::kDecisionRateLimited);
  // Without region_code a 451 falls through to http_error, as do 404 and 500.
  if (status == 451 && region_code) {
    return chat::QuestionOutcome::failed(chat::kDecisionRegionUnsupported);
  }
  return chat::QuestionOutcome::failed(chat::kDecisionHttpError);
}

}  // namespace lorvex::decision
