// The client settings of the DevazUvu decision service (decision provider "devazuvu"): where
// requests go, how long to wait, where the API key is read, and the two score thresholds the
// client applies to the service's answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infra/common/secret_reader.h"

namespace lorvex::catalog {

// The key is read from the system's secret store through the shared reader.
using common::SecretReader;

// Where the client finds the service's key.
inline constexpr std::string_view kDecisionSecretService = "com.corvane.lorvex.provider";
inline constexpr std::string_view kDevazuvuSecretAccount = "decision-devazuvu";

// The service's public HTTPS host unless the caller configures another.
inline constexpr std::string_view kDefaultDevazuvuHost = "api.devazuvu.com";

struct DevazuvuDecisionSettings {
  std::string endpoint;            // "https://" + host + "/v1/systemone"
  std::chrono::seconds timeout{};  // whole seconds (the record carries no fraction)
  std::shared_ptr<const SecretReader> secret_store;
  float min_score = 0.0f;
  float second_threshold = 0.85f;
};

// `timeout_secs` 0 means 5 seconds; values beyond the duration type saturate. Takes over the
// caller's share of the store handle.
DevazuvuDecisionSettings devazuvu_decision_preset(std::shared_ptr<const SecretReader> secret_store,
                                                  float min_score, std::uint64_t timeout_secs,
                                                  std::string_view host = kDefaultDevazuvuHost);

}  // namespace lorvex::catalog
