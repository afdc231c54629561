// Writing a stored thinking effort into one model request, adjusted to the levels the model
// accepts. The model's thinking profile (its ordered levels and the adapter that writes a level
// into the request in the model's dialect) comes from the thinking-dialect classification, which
// the caller passes in as a lookup.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "infra/config/global_config.h"

namespace lorvex::prompts {

using config::ThinkingEffort;

struct ThinkingProfile {
  std::vector<ThinkingEffort> levels;  // ordered; may lack any level
  // Writes the level into the request body.
  std::function<void(ThinkingEffort, nlohmann::json&)> apply;
};

// (thinking protocol or none, endpoint, model) to the model's profile, or none when the model
// has no controllable thinking.
using ThinkingProfileLookup = std::function<std::optional<ThinkingProfile>(
    std::optional<std::string_view> protocol, std::string_view endpoint, std::string_view model)>;

// The level the profile's list offers for a requested one: the requested level when listed;
// for off the first listed level that is not off; else on, then (for on) medium, then high, then
// the last listed level; off for an empty list.
ThinkingEffort effective_thinking_effort(std::span<const ThinkingEffort> levels,
                                         ThinkingEffort requested);

// Looks the model's profile up (protocol none: detect from endpoint and model) and, when there is
// one, applies the effective level to the request. No profile: the request stays unchanged.
void apply_thinking_effort(std::string_view endpoint, std::string_view model,
                           ThinkingEffort requested, nlohmann::json& request,
                           const ThinkingProfileLookup& lookup);

}  // namespace lorvex::prompts
