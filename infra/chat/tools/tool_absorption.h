// Absorbing one tool outcome into the turn's state, under the budget of the tool's result class:
// passages become numbered citations (each chunk cited once per turn, within the cited chunk
// cap), web results become numbered web sources, fetched pages open their same-site links,
// documents, images, files and solutions are collected, and failure codes become the notices
// the model reads. Runs on the runner's calling thread, after every call of the round has ended.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "infra/chat/tools/tool_evidence.h"
#include "infra/chat/tools/tool_run_context.h"

namespace lorvex::tools {

struct AbsorbedOutcome {
  std::vector<chat::WebSnippet> web_items;  // new web sources of web results or a fetched page
  std::uint32_t item_count = 0;
};

// `tool` is the tool's own name (or the name as written for a refused call). Writes only the
// context's turn state and the budget.
AbsorbedOutcome absorb_outcome(ToolRunContext& context, std::string_view tool, ToolOutcome outcome,
                               ResultBudget& budget);

}  // namespace lorvex::tools
