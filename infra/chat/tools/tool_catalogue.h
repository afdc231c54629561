// The tool catalogue: every built-in tool in its fixed order (builtin_tools.h), then the MCP server
// tools, then the dataset and fill, crawler and template groups.
//
// A built-in tool is a `CatalogueTool` (catalogue_tool.h): its spec, availability rule, category,
// external flag and provider come from the built-in table, and the subsystem that owns the tool's
// body supplies the arguments summary and the execution. Until a body is built, the catalogue
// holds an `UnbuiltTool` in its place: it keeps the tool's position and spec but is never offered,
// and the selection reports it to the decision trace. Bodies built so far: calculator,
// unit_convert, current_datetime, json_query, text_codec, submit_solution, kb_create, kb_edit,
// kb_delete, generate_pdf, qr_scan (report_qr_tools.h), the knowledge tools (knowledge_tools.h),
// the deck tools (infra/chat/deck) and generate_image and generate_video (infra/chat/media_tools).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/chat/tools/builtin_tools.h"
#include "infra/chat/tools/catalogue_tool.h"
#include "infra/chat/tools/tool.h"

namespace lorvex::tools {

// A built-in tool whose body is not built yet: never offered, never run.
class UnbuiltTool final : public CatalogueTool {
 public:
  using CatalogueTool::CatalogueTool;
  bool is_available(const AvailabilityContext&) const override { return false; }
  // Whether the tool's availability rule would offer it.
  bool rule_allows(const AvailabilityContext& context) const {
    return CatalogueTool::is_available(context);
  }
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext&, const nlohmann::json&) const override;
};

// A tool listed by an MCP server profile: its name, description and input schema as the server
// listed them, call cap 3, external, and the category of the stored cluster ("knowledge", "web",
// "compute"; anything else belongs to no preferred set). `call` performs the remote call. A call's
// summary is its "query" text, else its first non-blank text member in key order, else the name.
struct McpToolListing {
  std::string name;
  std::string description;
  std::shared_ptr<const nlohmann::json> input_schema;
  std::optional<std::string> cluster;
};
using McpCall = std::function<ToolOutcome(const ToolCallContext&, const nlohmann::json&)>;

class McpServerTool final : public Tool {
 public:
  McpServerTool(McpToolListing listing, McpCall call);
  const ToolSpec& spec() const override { return spec_; }
  bool is_available(const AvailabilityContext& context) const override;
  ToolCategory category() const override { return category_; }
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  bool external() const override { return true; }
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;

 private:
  ToolSpec spec_;
  ToolCategory category_;
  McpCall call_;
};

// Names that the built-in dataset and knowledge tools serve themselves; an MCP tool of such a name
// never joins the catalogue.
bool is_reserved_mcp_tool_name(std::string_view name);

struct CatalogueParts {
  // Built tool bodies, each replacing the built-in entry of its name.
  std::vector<ToolHandle> built_tools;
  // Enabled tools of enabled MCP server profiles, in profile order.
  std::vector<std::shared_ptr<const McpServerTool>> mcp_tools;
  bool dataset_tools = false;  // the dataset server profile resolves
  bool crawler_tools = false;
  bool template_tools = false;
};

// The catalogue in its fixed order. A built tool whose name is not a built-in name is ignored.
ToolCatalogue build_tool_catalogue(CatalogueParts parts);

// The first entry whose name equals `name` byte for byte.
const Tool* find_tool(const ToolCatalogue& catalogue, std::string_view name);

}  // namespace lorvex::tools
