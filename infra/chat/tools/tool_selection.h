// Which tools a turn offers the model: restriction, denial and each tool's availability first,
// then the forced tool, then the categories the turn's tool intent prefers (with a fallback to
// every permitted tool when none of the preferred ones is permitted). The runner admits calls by
// the same rule, so a model cannot call a tool the turn did not offer.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>
#include <vector>

#include "infra/chat/tools/tool.h"

namespace lorvex::tools {

// The ten tools a restricted turn may offer.
bool is_restricted_tool_name(std::string_view name);

bool is_tool_permitted(const Tool& tool, const AvailabilityContext& context);

bool tool_offered_for_turn(const ToolCatalogue& catalogue, const Tool& tool,
                           const AvailabilityContext& context);

// One line for the decision trace.
using ToolTraceSink = std::function<void(std::string_view line)>;

// A sink that appends each line to the decision trace log (the chat turn puts its trace id in
// front with its own sink instead).
ToolTraceSink decision_trace_sink();

// The specs of the offered tools, in catalogue order. A tool whose rule would offer it but whose
// body is not built yet is left out, and `trace` receives "tool_withheld tool=<name>
// reason=not_built" for it.
std::vector<const ToolSpec*> select_tools(const ToolCatalogue& catalogue,
                                          const AvailabilityContext& context,
                                          const ToolTraceSink& trace);

// The provider's tools list: {"type":"function","function":{"name","description","parameters"}}
// per spec, in order; static parameters are built now.
nlohmann::json render_tool_definitions(std::span<const ToolSpec* const> specs);

}  // namespace lorvex::tools
