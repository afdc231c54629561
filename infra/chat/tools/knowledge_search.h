// The knowledge search of the chat tools: `search_knowledge`, the one search procedure behind
// `knowledge_search` and `answer_question` (scope, category names, local or remote search, cut to
// the limit, failure codes), and the `knowledge_search` tool itself.
//
// A search reads the vault and the scope's retrieval services through the call's context and
// writes nothing; a failure leaves no state behind. Unknown category names are not a failure:
// they produce a notice for the model and the search goes on over the scope.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/rag/passages.h"
#include "infra/chat/tools/catalogue_tool.h"
#include "infra/chat/tools/tool.h"

namespace lorvex::tools {

struct KnowledgeSearchResult {
  std::vector<rag::ContextPassage> hits;  // best first, at most the limit
  std::optional<std::string> notice;      // about category names that matched nothing
  bool remote = false;
};

// `query` is used as given (callers trim it); `limit` is at least 1. A failure is the finished
// outcome the caller returns unchanged.
std::expected<KnowledgeSearchResult, ToolOutcome> search_knowledge(
    const ToolCallContext& context, std::string_view query, std::size_t limit,
    std::span<const std::string> category_names);

class KnowledgeSearchTool final : public CatalogueTool {
 public:
  KnowledgeSearchTool();
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;
};

}  // namespace lorvex::tools
