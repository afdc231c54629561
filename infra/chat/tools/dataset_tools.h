// The dataset and fill tools: dataset_lookup (the account's platform datasets, a dataset's
// fields and one page of its records, never field values), fill_scan (a document's blanks with
// their numbers) and fill_apply (one record's values filled into those blanks, drafted as a new
// document of the chat session; the document read is never changed). The dataset calls go
// through the platform dataset client the tools hold; blanks follow the document blank rules.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/template_fill.h"
#include "infra/chat/tools/catalogue_tool.h"
#include "infra/chat/tools/document_targets.h"
#include "infra/dataset/dataset_client.h"

namespace lorvex::tools {

using SharedDatasetClient = std::shared_ptr<const dataset::DatasetEndpoint>;

// A document's latest text and its blanks.
struct BlankScan {
  DocumentTarget target;
  std::string markdown;
  std::vector<chat::FillBlank> blanks;
};

// The target resolved, its text read (retrieval_failed) and scanned (too_many_blanks, rejected).
std::expected<BlankScan, ToolOutcome> scan_document_blanks(const ToolCallContext& context,
                                                           std::string_view reference);

// A dataset client failure as the model sees it: the invalid, rejected, not-found and
// not-allowed codes as dataset_failed, every other code unchanged; status failed, no text.
ToolOutcome dataset_failure_outcome(std::string_view code);

class DatasetLookupTool final : public CatalogueTool {
 public:
  explicit DatasetLookupTool(SharedDatasetClient client)
      : CatalogueTool(BuiltinToolId::dataset_lookup), client_(std::move(client)) {}
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;

 private:
  SharedDatasetClient client_;
};

class FillScanTool final : public CatalogueTool {
 public:
  FillScanTool() : CatalogueTool(BuiltinToolId::fill_scan) {}
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;
};

class FillApplyTool final : public CatalogueTool {
 public:
  explicit FillApplyTool(SharedDatasetClient client)
      : CatalogueTool(BuiltinToolId::fill_apply), client_(std::move(client)) {}
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;

 private:
  SharedDatasetClient client_;
};

// The three tools on one client, in catalogue order.
std::vector<ToolHandle> make_dataset_tools(SharedDatasetClient client);

}  // namespace lorvex::tools
