// The text tool-call protocol for models without native tool calls: the instruction block that
// teaches the tagged call format (placed in front of the system prompt), the filter that keeps a
// call the model writes out of the streamed answer, the parser that turns the captured call text
// into typed tool calls, and the clean-up that removes echoed call text and context-summary blocks
// from a visible answer.
//
// The call format: "<tool_call>", "<function=NAME>", then per argument "<parameter=NAME>", a line
// break, the value, a line break and "</parameter>", then "</function>" and "</tool_call>". The
// parser is tolerant: calls are found by "<function=" alone, missing closing tags end a value or
// block at the next opening tag or at the end, and malformed calls become "invalid_tool_call".
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/messages.h"

namespace lorvex::chat {

// Tool definitions are the elements of the provider "tools" array; each is printed on its own
// line as compact JSON with sorted keys.
std::string build_text_tool_prompt(std::span<const nlohmann::json> tools,
                                   std::string_view system_text);
std::string strip_tool_call_echo(std::string_view answer);

// The call name given to a call without a usable function block; no tool has it.
inline constexpr std::string_view kInvalidToolCallName = "invalid_tool_call";

// Sits between a local generation's content chunks and the user. Armed, it passes answer text on
// at once, holds back what may be the start of a call ("<tool_call>" or "<function=") and white
// space that may precede one, and captures everything from the first call marker on. Not armed,
// it passes every chunk through.
struct ToolTextFilter {
  bool armed = false;
  std::string pending;                  // received, not yet shown
  std::optional<std::string> captured;  // from the first call marker on
};

// The text to show for this chunk now (possibly empty).
std::string filter_tool_text_chunk(ToolTextFilter& filter, std::string_view chunk);
// At the end of the generation: the held-back text, unchanged, when no call was captured.
std::string flush_tool_text_filter(ToolTextFilter& filter);

// The calls of captured call text, in text order, typed by the tools' parameter schemas
// ("/function/parameters/properties/<name>/type": array, object, boolean, number and integer
// values are parsed as JSON when they are of that type; anything else stays text). Each call has
// an empty id and its arguments as a compact JSON object with sorted keys. Never fails.
std::vector<ChatToolCall> parse_text_tool_calls(std::string_view captured,
                                                const nlohmann::json& tools);

}  // namespace lorvex::chat
