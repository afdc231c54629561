// The knowledge-base drafting tools. None of them changes the library: kb_create stores the
// model's title, Markdown and category as a create draft of the chat session (through
// `draft_new_document`), kb_edit applies the model's edits to the session's edit draft of a
// document, kb_delete stores a proposal to delete a document; the user commits or discards each
// from the card under the conversation. Every draft names the document version it was made
// against, so a commit can tell when the document changed since. The tools keep no state.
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

// All edits of one call take effect together or not at all; a failure leaves the draft as it was.
class KbEditTool final : public CatalogueTool {
 public:
  KbEditTool() : CatalogueTool(BuiltinToolId::kb_edit) {}
  // "<document> · <n> 处", previewed; empty when the arguments do not read.
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;
};

class KbDeleteTool final : public CatalogueTool {
 public:
  KbDeleteTool() : CatalogueTool(BuiltinToolId::kb_delete) {}
  // "删除 · <document>", previewed; empty when the arguments do not read.
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;
};

}  // namespace lorvex::tools
