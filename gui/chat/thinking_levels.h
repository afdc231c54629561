// The thinking efforts the active chat model offers: `chat_thinking_levels`, and the answer
// record it shares with the model command that asks the same of a model endpoint.
//
// Three kinds of chat model: none (the local engine: off or on), a remote provider (the efforts
// of its thinking dialect), and the platform relay, whose catalogue governs the efforts. Under
// the relay a session whose stored effort the catalogue no longer offers is rewritten to the
// catalogue's default, and the answer says so (`reset`). Anything about the platform that is
// missing or fails is no error: it gives the empty platform answer.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <vector>

#include "infra/config/global_config.h"

namespace lorvex::gui {

struct ThinkingLevels {
  std::vector<config::ThinkingEffort> levels;
  config::ThinkingEffort default_effort = config::ThinkingEffort::Off;
  bool managed = false;
  std::optional<config::ThinkingEffort> effective_effort;
  bool reset = false;
};

// {levels, defaultEffort, managed, effectiveEffort (null when none), reset}, efforts as words.
nlohmann::json thinking_levels_json(const ThinkingLevels& levels);

}  // namespace lorvex::gui
