// The effective thinking level and its application; no state, no failure.
#include "infra/prompts/thinking_effort.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace lorvex::prompts {

// The fallback order lets a stored level survive a change of model. With levels {Off, Medium} and
// a request for High, neither High nor On is listed, so the last entry, Medium, is returned.
ThinkingEffort effective_thinking_effort(std::span<const ThinkingEffort> levels,
                                         ThinkingEffort requested) {
  auto has = [&](ThinkingEffort level) {
    return std::find(levels.begin(), levels.end(), level) != levels.end();
  };
  if (has(requested)) return requested;
  // A model whose list lacks Off cannot be silenced, so {Medium, High} answers Off with Medium,
  // which relies on the list being ordered.
  if (requested == ThinkingEffort::Off) {
    for (ThinkingEffort level : levels) {
      if (level != ThinkingEffort::Off) return level;
    }
    return ThinkingEffort::Off;
  }
  if (has(ThinkingEffort::On)) return ThinkingEffort::On;
  if (requested == ThinkingEffort::On && has(ThinkingEffort::Medium)) return ThinkingEffort::Medium;
  if (has(ThinkingEffort::High)) return ThinkingEffort::High;
  // Calling back() on an empty span is undefined, hence the test first.
  return levels.empty() ? ThinkingEffort::Off : levels.back();
}

void apply_thinking_effort(std::string_view endpoint, std::string_view model,
                           ThinkingEffort requested, nlohmann::json& request,
                           const ThinkingProfileLookup& lookup) {
  if (!lookup) return;
  std::optional<ThinkingProfile> profile = lookup(std::nullopt, endpoint, model);
  // Calling an empty std::function throws, so a profile without an adapter leaves the request as
  // it is.
  if (!profile || !profile->apply) return;
  profile->apply(effective_thinking_effort(profile->levels, requested), request);
}

}  // namespace lorvex::prompts
