// submit_solution: the model records the answers of a batch of exam or exercise questions in
// solve mode. A call is checked whole (its record, then fixed rules per item and option, then its
// references against the passages and web results the turn has numbered) and is taken or refused
// as a whole; the accepted answers go back to the runner, which keeps them for the turn, and the
// chat turn stores them with the answer. The tool itself keeps nothing.
#pragma once

#include "infra/chat/tools/catalogue_tool.h"

namespace lorvex::tools {

class SubmitSolutionTool final : public CatalogueTool {
 public:
  SubmitSolutionTool() : CatalogueTool(BuiltinToolId::submit_solution) {}
  // "题 " and the valid numbers of the items, joined with ",", previewed.
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;
};

}  // namespace lorvex::tools
