// The knowledge tools of the local vault besides the search (knowledge_search.h): finding,
// reading and outlining documents, the vault summary, exact table queries, the evidence for an
// exam-style question, and reading a document's numbered lines before an edit. Each body lives in
// the file named after it; all are stateless and shared by every turn.
//
// Every tool reads the vault and the turn's scope through its call context, afresh at each call,
// and writes nothing: document handles, passages and citations reach the turn's state through the
// runner's absorption of the outcome.
#pragma once

#include <array>
#include <memory>

#include "infra/chat/tools/builtin_tools.h"
#include "infra/chat/tools/catalogue_tool.h"

namespace lorvex::tools {

#define LORVEX_KNOWLEDGE_TOOL(Class, id)                                             \
  class Class final : public CatalogueTool {                                         \
   public:                                                                           \
    Class() : CatalogueTool(BuiltinToolId::id) {}                                    \
    std::string summarize_arguments(const nlohmann::json& arguments) const override; \
    ToolOutcome execute(const ToolCallContext& context,                              \
                        const nlohmann::json& arguments) const override;             \
  };

LORVEX_KNOWLEDGE_TOOL(FindDocumentsTool, find_documents)
LORVEX_KNOWLEDGE_TOOL(ReadDocumentTool, read_document)
LORVEX_KNOWLEDGE_TOOL(DocumentOutlineTool, document_outline)
LORVEX_KNOWLEDGE_TOOL(VaultSummaryTool, vault_summary)
LORVEX_KNOWLEDGE_TOOL(TableQueryTool, table_query)
LORVEX_KNOWLEDGE_TOOL(AnswerQuestionTool, answer_question)
LORVEX_KNOWLEDGE_TOOL(SectionReadingTool, kb_read_section)

#undef LORVEX_KNOWLEDGE_TOOL

// Puts the knowledge tools (and knowledge_search) into their catalogue slots.
void install_knowledge_tools(std::array<ToolHandle, kBuiltinToolCount>& slots);

}  // namespace lorvex::tools
