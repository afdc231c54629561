// The connection test of a decision engine: which engine a test target names, and one probe
// question put to it. The engine lives only for the one test; nothing here changes settings,
// keys or provider rows.
//
// Target rules, first match wins: the local aliases ("devazuvu-0.8b", "devazuvu-local",
// "DevazUvu-Decision-v1.1-0.8B-Instant") test the local engine; "devazuvu" and
// "devazuvu-decision-27b" the DevazUvu service; then a stored provider row named by id or name
// (only with a vault; a storage failure falls back to the active "decision" row): a platform row
// tests the platform relay (unavailable at once without a connected account), a row with an
// endpoint tests the protocol the catalogue gives it at that endpoint with its model and its own
// key account; then a target beginning "zaz" tests ZAZ with that model ("zaz" itself: the
// preset's), "durar" tests durar, and anything else (the empty target too) the ZAZ preset.
//
// Every remote engine gets the same request time limit: `decision.timeout_secs` when it is 11 or
// more, otherwise 10 seconds, so a test allows for a slower answer than a turn would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/config/global_config.h"
#include "infra/decision/decision_engine.h"
#include "infra/decision/platform_decision.h"
#include "infra/decision/remote_decision.h"
#include "infra/vault/vault.h"

namespace lorvex::decision {

inline constexpr std::string_view kDecisionProbeQuery = "connection test";

struct DecisionTestSources {
  SharedSecretReader secrets;
  vault::Vault* vault = nullptr;  // none: no provider row is looked up
  // The connected platform account's send; none while no account is connected.
  std::optional<PlatformDecisionSend> platform;
};

// The request time limit of a test, in seconds.
std::uint64_t decision_test_timeout_secs(std::uint64_t configured);

// The engine the target names; null when it cannot be had without asking anyone (a platform row
// while no account is connected).
SharedDecisionEngine decision_test_engine(std::string_view target,
                                          const config::DecisionConfig& settings,
                                          const DecisionTestSources& sources);

struct DecisionProbeResult {
  bool ok = false;
  std::uint64_t latency_ms = 0;
  std::string error_code;  // empty when ok
  bool operator==(const DecisionProbeResult&) const = default;
};

// The outcome of the probe question's answer: a verdict is ok; timed out "timeout"; unavailable
// (or no answer at all) "unavailable"; a failure its own code.
DecisionProbeResult probe_result_of(const std::vector<QuestionOutcome>& outcomes,
                                    std::uint64_t latency_ms);

// Asks the engine whether the probe query needs the web, timing the call on a monotonic clock.
// Null engine: not ok, "unavailable", 0 ms.
DecisionProbeResult probe_decision_engine(const SharedDecisionEngine& engine);

}  // namespace lorvex::decision
