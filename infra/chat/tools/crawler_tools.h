// The crawler tools: crawler_plan writes a bounded crawl plan for the user to confirm on the
// crawl card (it starts nothing), crawler_status reports one crawl job in a line, crawler_stop
// asks the vault's crawler scheduler to stop a job at its next page boundary.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "infra/chat/tools/catalogue_tool.h"
#include "infra/crawler/crawler_store.h"
#include "infra/dataset/dataset_client.h"

namespace lorvex::tools {

// Reaches the crawler scheduler of the open vault; CRAWLER_VAULT_CLOSED without one, else what
// the scheduler's stop answers.
using CrawlStopHandle =
    std::function<std::expected<void, crawler::CrawlerError>(std::string_view job_id)>;

class CrawlerPlanTool final : public CatalogueTool {
 public:
  CrawlerPlanTool(std::shared_ptr<const dataset::DatasetEndpoint> client,
                  std::uint64_t default_window)
      : CatalogueTool(BuiltinToolId::crawler_plan),
        client_(std::move(client)),
        default_window_(default_window) {}
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;

 private:
  std::shared_ptr<const dataset::DatasetEndpoint> client_;
  std::uint64_t default_window_;
};

class CrawlerStatusTool final : public CatalogueTool {
 public:
  CrawlerStatusTool() : CatalogueTool(BuiltinToolId::crawler_status) {}
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;
};

class CrawlerStopTool final : public CatalogueTool {
 public:
  explicit CrawlerStopTool(CrawlStopHandle stop)
      : CatalogueTool(BuiltinToolId::crawler_stop), stop_(std::move(stop)) {}
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;

 private:
  CrawlStopHandle stop_;
};

// The three tools, in catalogue order.
std::vector<ToolHandle> make_crawler_tools(std::shared_ptr<const dataset::DatasetEndpoint> client,
                                           std::uint64_t default_window, CrawlStopHandle stop);

}  // namespace lorvex::tools
