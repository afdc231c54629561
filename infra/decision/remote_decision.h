// What the remote decision engines share: the built-in service endpoints and credential
// accounts, the engine record of the ZAZ and durar engines with the two built-in presets, the
// key lookup with its fall-back account, the one POST every protocol sends through
// `provider_request`, and the mapping of transport and HTTP failures onto question outcomes.
//
// Keys are read per call and wiped when the call is done; they are never logged. A key counts
// only when it is not blank after trimming; it is then sent exactly as read.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/chat/decision_vocabulary.h"
#include "infra/common/secret_reader.h"
#include "infra/http/provider_request.h"

namespace lorvex::decision {

using common::SecretReader;
using SharedSecretReader = std::shared_ptr<const SecretReader>;

// The built-in services (HTTPS; the hosts are ours to choose, the paths are fixed).
inline constexpr std::string_view kZazDecisionEndpoint = "https://api.typesafe.ai/v1/systemone";
inline constexpr std::string_view kOpenCodeDecisionEndpoint =
    "https://opencode.ai/inference/systemone/v1/systemone";
inline constexpr std::string_view kDurarDecisionEndpoint = "https://api.articul8.ai/durar/decide";
// The DevazUvu Labs endpoint ("/v1/systemone" on its host).
std::string devazuvu_decision_endpoint();

// Credential accounts under the provider service.
inline constexpr std::string_view kZazKeyAccount = "decision-zaz";
inline constexpr std::string_view kDevazuvuKeyAccount = "decision-devazuvu";
inline constexpr std::string_view kDurarKeyAccount = "decision-durar";

inline constexpr std::uint64_t kDecisionMaxResponseBytes = 16777216;

// The engine record of `ZazEngine` and of the durar engine.
struct RemoteDecisionRecord {
  std::string endpoint;
  std::string model;
  std::string account;  // the credential account of its key, tried before the default account
  std::chrono::milliseconds time_limit{2000};
  SharedSecretReader secrets;
  float min_score = 0.6f;
  float agent_min_score = 0.85f;
};

// `timeout_secs` 0 means `default_secs`; values too large for the duration saturate.
std::chrono::milliseconds decision_time_limit(std::uint64_t timeout_secs,
                                              std::uint64_t default_secs);

// ZAZ on the built-in service: model "zaz-latest", account "decision-zaz", 2 s by default.
RemoteDecisionRecord remote_decision_preset_a(SharedSecretReader secrets, float min_score,
                                              std::uint64_t timeout_secs);
// durar on the built-in service: model "durar", account "decision-durar", 3 s by default.
RemoteDecisionRecord remote_decision_preset_b(SharedSecretReader secrets, float min_score,
                                              std::uint64_t timeout_secs);

// A key read from the secret store; its text is wiped when the object goes.
class DecisionKey {
 public:
  explicit DecisionKey(std::string text) : text_(std::move(text)) {}
  DecisionKey(DecisionKey&& other) noexcept;
  DecisionKey& operator=(DecisionKey&&) = delete;
  DecisionKey(const DecisionKey&) = delete;
  DecisionKey& operator=(const DecisionKey&) = delete;
  ~DecisionKey();
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The first account, in order, that holds a key that is not blank; none when no account does
// (a store failure counts as no key for that account).
std::optional<DecisionKey> read_decision_key(const SecretReader* secrets,
                                             std::span<const std::string_view> accounts);

// One decision request: POST of a JSON body with the key as bearer credential, the default
// content type, a 16 MiB answer limit and the time limit.
std::expected<http::ProviderHttpResponse, std::string> post_decision_request(
    std::string_view url, const DecisionKey& key, std::string body,
    std::chrono::milliseconds time_limit);

// A transport error: timed out when its text contains "TIMEOUT", else failed "request_failed".
chat::QuestionOutcome transport_error_outcome(std::string_view error_text);
// An HTTP status the protocol does not accept: 401 and 403 "unauthorized", 429 "rate_limited",
// 451 "DECISION_REGION_UNSUPPORTED" when `region_code`, anything else "http_error".
chat::QuestionOutcome status_error_outcome(int status, bool region_code);

}  // namespace lorvex::decision
