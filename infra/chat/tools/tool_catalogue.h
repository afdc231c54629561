// The tool catalogue: every built-in tool in its fixed order with its category, external flag and
// call cap, then the MCP server tools, then the dataset and fill, crawler and template groups.
//
// A built-in tool is a `CatalogueTool`: its spec, availability rule, category, external flag and
// provider come from the tables here, and the subsystem that owns the tool's body supplies the
// arguments summary and the execution. Until a body is built, the catalogue holds an
// `UnbuiltTool` in its place: it keeps the tool's position and spec but is never offered, and the
// selection reports it to the decision trace. Bodies built so far: calculator, unit_convert.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/chat/tools/tool.h"

namespace lorvex::tools {

// Built-in tools in catalogue order: the 29 of every catalogue, then the eight of the optional
// groups (dataset and fill, crawler, template).
enum class BuiltinToolId : std::uint8_t {
  web_search,
  web_fetch,
  knowledge_search,
  read_document,
  find_documents,
  document_outline,
  vault_summary,
  answer_question,
  table_query,
  kb_read_section,
  kb_edit,
  kb_create,
  kb_delete,
  current_datetime,
  calculator,
  unit_convert,
  text_codec,
  json_query,
  generate_pptx,
  revise_pptx,
  read_deck_slide,
  assemble_deck,
  generate_pdf,
  ocr_recognize,
  pdf_read,
  qr_scan,
  generate_image,
  generate_video,
  submit_solution,
  dataset_lookup,
  fill_scan,
  fill_apply,
  crawler_plan,
  crawler_status,
  crawler_stop,
  template_lookup,
  template_apply,
};

inline constexpr std::size_t kBuiltinToolCount = 37;
inline constexpr std::size_t kCoreBuiltinToolCount = 29;

struct BuiltinToolInfo {
  BuiltinToolId id;
  std::string_view name;
  ToolCategory category;
  bool external;
  std::uint64_t call_cap;
};

std::span<const BuiltinToolInfo> builtin_tool_table();
const BuiltinToolInfo& builtin_tool_info(BuiltinToolId id);
std::optional<BuiltinToolId> builtin_tool_id(std::string_view name);

// The static spec of a built-in tool: its description and parameter schema builder. The deck
// tools (generate_pptx, revise_pptx, read_deck_slide) show the description and schema that the
// deck tools build; until those exist their spec holds the name and call cap only.
const ToolSpec& builtin_tool_spec(BuiltinToolId id);

// The base of every built-in tool object.
class CatalogueTool : public Tool {
 public:
  explicit CatalogueTool(BuiltinToolId id) : id_(id) {}
  // A tool that holds its own spec (generate_pptx with the slide limit in its description).
  CatalogueTool(BuiltinToolId id, ToolSpec owned_spec);

  BuiltinToolId id() const { return id_; }
  const ToolSpec& spec() const override;
  bool is_available(const AvailabilityContext& context) const override;
  std::optional<std::string_view> unavailable_reason(
      const AvailabilityContext& context) const override;
  ToolCategory category() const override;
  std::optional<std::string_view> provider(std::string_view locale) const override;
  bool external() const override;

 private:
  BuiltinToolId id_;
  std::optional<ToolSpec> owned_spec_;
};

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
// "compute"; anything else belongs to no preferred set). `call` performs the remote call.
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
