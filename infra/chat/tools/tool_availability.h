// When each tool may be offered in a turn, from the turn's settings (scope, attachments, intents,
// enable flags) and what its earlier rounds produced (generated files and images, found
// documents, web sources). Tools that share a rule share one function here.
#pragma once

#include <optional>
#include <string_view>

#include "infra/chat/tools/builtin_tools.h"
#include "infra/chat/tools/tool.h"

namespace lorvex::tools {

bool builtin_tool_available(BuiltinToolId id, const AvailabilityContext& context);

// "deck_already_created" or "deck_missing" for the deck tools in the situations that refuse
// them; absent otherwise (the runner then uses "unknown_tool").
std::optional<std::string_view> builtin_unavailable_reason(BuiltinToolId id,
                                                           const AvailabilityContext& context);

// An MCP server tool: enabled, not restricted, its name not denied, and a scope for the remote
// knowledge search ("knowledge_user_search").
bool mcp_tool_available(std::string_view name, const AvailabilityContext& context);

}  // namespace lorvex::tools
