// The knowledge tools' places in the catalogue; see knowledge_tools.h.
#include "infra/chat/tools/knowledge_tools.h"

#include "infra/chat/tools/knowledge_search.h"

namespace lorvex::tools {

// Fills eight catalogue slots with one shared instance each, taking the numeric value of the
// tool's id as the index. Slots of other tools are left as they are and a slot already filled is
// overwritten. The index is used as it is, so each id must be below `kBuiltinToolCount`.
void install_knowledge_tools(std::array<ToolHandle, kBuiltinToolCount>& slots) {
  auto put = [&slots](BuiltinToolId id, ToolHandle tool) {
    slots[static_cast<std::size_t>(id)] = std::move(tool);
  };
  put(BuiltinToolId::knowledge_search, std::make_shared<KnowledgeSearchTool>());
  put(BuiltinToolId::find_documents, std::make_shared<FindDocumentsTool>());
  put(BuiltinToolId::read_document, std::make_shared<ReadDocumentTool>());
  put(BuiltinToolId::document_outline, std::make_shared<DocumentOutlineTool>());
  put(BuiltinToolId::vault_summary, std::make_shared<VaultSummaryTool>());
  put(BuiltinToolId::table_query, std::make_shared<TableQueryTool>());
  put(BuiltinToolId::answer_question, std::make_shared<AnswerQuestionTool>());
  put(BuiltinToolId::kb_read_section, std::make_shared<SectionReadingTool>());
}

}  // namespace lorvex::tools
