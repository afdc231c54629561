// The web tools: web_search sends a query to the web search service of the chat services, whose
// results the runner numbers as web references; web_fetch reads one page, but only an address
// the turn already knows (from the conversation, the search results or the links of pages read
// before; every address when the turn admits any), through the guarded page fetcher, which
// applies the same test to every redirect.
#pragma once

#include <memory>

#include "infra/chat/tools/catalogue_tool.h"
#include "infra/web_search/page_fetcher.h"
#include "infra/web_search/web_search_service.h"

namespace lorvex::tools {

class WebSearchTool final : public CatalogueTool {
 public:
  explicit WebSearchTool(std::shared_ptr<const web_search::WebSearchService> service)
      : CatalogueTool(BuiltinToolId::web_search), service_(std::move(service)) {}
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  std::optional<std::string_view> provider(std::string_view locale) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;

 private:
  std::shared_ptr<const web_search::WebSearchService> service_;
};

class WebFetchTool final : public CatalogueTool {
 public:
  explicit WebFetchTool(std::shared_ptr<const web_search::PageFetcher> fetcher)
      : CatalogueTool(BuiltinToolId::web_fetch), fetcher_(std::move(fetcher)) {}
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;

 private:
  std::shared_ptr<const web_search::PageFetcher> fetcher_;
};

}  // namespace lorvex::tools
