// The DevazUvu decision client's settings record; building it cannot fail.
#include "infra/catalog/decision_settings.h"

#include <algorithm>

namespace lorvex::catalog {

DevazuvuDecisionSettings devazuvu_decision_preset(std::shared_ptr<const SecretReader> secret_store,
                                                  float min_score, std::uint64_t timeout_secs,
                                                  std::string_view host) {
  DevazuvuDecisionSettings out;
  out.endpoint = "https://" + std::string(host) + "/v1/systemone";
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
  // Clamping comes before the cast because the seconds count is signed: 0 gives 5, 30 stays 30,
  // and the largest 64-bit value becomes kMax instead of a negative timeout.
  const std::uint64_t secs = timeout_secs == 0 ? 5 : std::min(timeout_secs, kMax);
  out.timeout = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
  out.secret_store = std::move(secret_store);
  out.min_score = min_score;
  return out;
}

}  // namespace lorvex::catalog
