// The text tool-call protocol for models without native tool calls: the instruction block that
// teaches the tagged call format (placed in front of the system prompt) and the clean-up that
// removes echoed call text and context-summary blocks from a visible answer.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

namespace lorvex::chat {

// Tool definitions are the elements of the provider "tools" array; each is printed on its own
// line as compact JSON with sorted keys.
std::string build_text_tool_prompt(std::span<const nlohmann::json> tools,
                                   std::string_view system_text);
std::string strip_tool_call_echo(std::string_view answer);

}  // namespace lorvex::chat
