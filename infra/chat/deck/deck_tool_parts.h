// The pieces the deck tool files share inside the module: the generate steps (also
// assemble_deck's), a failure that carries its own sentence, the title preview of a call, and the
// two tool objects of the revision file.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "infra/chat/tools/tool.h"
#include "infra/chat/tools/tool_run_context.h"

namespace lorvex::chat_deck {

tools::ToolOutcome generate_deck(const tools::ToolCallContext& context,
                                 const nlohmann::json& arguments, std::uint64_t slide_limit);
tools::ToolOutcome failure_with(std::string_view code, std::string text);
// The arguments' "title" through the tool text preview, or empty.
std::string title_preview(const nlohmann::json& arguments);

tools::ToolHandle make_revise_pptx_tool(std::uint64_t slide_limit);
tools::ToolHandle make_read_deck_slide_tool();

}  // namespace lorvex::chat_deck
