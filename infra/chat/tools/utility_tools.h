// The calculator and unit conversion tools: stateless, inline (not external), available whenever
// tools are enabled. Both read their arguments strictly (a key they do not define, a missing one
// or one of the wrong JSON type makes the call invalid) and answer in Chinese texts the model
// reads; numbers are written by `chat::format_number`.
#pragma once

#include "infra/chat/tools/catalogue_tool.h"

namespace lorvex::tools {

class CalculatorTool final : public CatalogueTool {
 public:
  CalculatorTool() : CatalogueTool(BuiltinToolId::calculator) {}
  // The expression, previewed; empty when the arguments do not read.
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;
};

class UnitConvertTool final : public CatalogueTool {
 public:
  UnitConvertTool() : CatalogueTool(BuiltinToolId::unit_convert) {}
  // "<value> <from> → <to>", previewed; empty when the arguments do not read.
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;
};

}  // namespace lorvex::tools
