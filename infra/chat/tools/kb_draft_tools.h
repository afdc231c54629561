// The knowledge-base drafting tools that propose a new document: kb_create stores the model's
// title, Markdown and category as a create draft of the chat session (through
// `draft_new_document`); nothing reaches the library until the user creates the document from
// the card under the conversation. The tool keeps no state.
#pragma once

#include "infra/chat/tools/catalogue_tool.h"

namespace lorvex::tools {

class KbCreateTool final : public CatalogueTool {
 public:
  KbCreateTool() : CatalogueTool(BuiltinToolId::kb_create) {}
  // "<title> · <n> 字", previewed; empty when the arguments do not read.
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;
};

}  // namespace lorvex::tools
