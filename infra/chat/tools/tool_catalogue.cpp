// The tool catalogue; see tool_catalogue.h. The reserved MCP names are constants of the program.
#include "infra/chat/tools/tool_catalogue.h"

#include <array>
#include <nlohmann/json.hpp>

#include "infra/chat/tools/kb_draft_tools.h"
#include "infra/chat/tools/solution_tool.h"
#include "infra/chat/tools/knowledge_tools.h"
#include "infra/chat/tools/report_qr_tools.h"
#include "infra/chat/tools/tool_availability.h"
#include "infra/chat/tools/utility_tools.h"

namespace lorvex::tools {
namespace {

// The written size must follow the list. With fewer names than 10 the array would end in empty
// views, and is_reserved_mcp_tool_name would then match an empty name too.
constexpr std::array<std::string_view, 10> kReservedMcpNames = {
    "dynamic_object_list",    "dynamic_object_get",    "dynamic_record_query",
    "dynamic_record_get",     "dynamic_record_create", "dynamic_record_update",
    "dynamic_record_delete",  "dynamic_file_upload",   "knowledge_article_save",
    "knowledge_category_list"};

// The match is exact and case-sensitive, so "web" gives the web category while "Web" falls through
// to none.
ToolCategory category_of_cluster(const std::optional<std::string>& cluster) {
  if (!cluster) return ToolCategory::none;
  if (*cluster == "knowledge") return ToolCategory::knowledge;
  if (*cluster == "web") return ToolCategory::web;
  if (*cluster == "compute") return ToolCategory::compute;
  return ToolCategory::none;
}

}  // namespace

std::string UnbuiltTool::summarize_arguments(const nlohmann::json&) const { return {}; }

ToolOutcome UnbuiltTool::execute(const ToolCallContext&, const nlohmann::json&) const {
  // Never offered, so the runner never admits a call; a direct caller learns it is unavailable.
  return ToolOutcome::failure("unknown_tool", ToolStatus::rejected);
}

// The category is read from the cluster in the initializer list, and the body then moves the other
// fields out of the by-value listing.
McpServerTool::McpServerTool(McpToolListing listing, McpCall call)
    : category_(category_of_cluster(listing.cluster)), call_(std::move(call)) {
  spec_.name = std::move(listing.name);
  spec_.description = std::move(listing.description);
  spec_.call_cap = 3;
  // A listing without a schema gets an empty JSON object, so owned_parameters is never a null
  // pointer.
  spec_.owned_parameters = listing.input_schema
                               ? std::move(listing.input_schema)
                               : std::make_shared<const nlohmann::json>(nlohmann::json::object());
}

// A tool built with an empty call is never offered; the null test comes first, so the availability
// rule isn't consulted for it.
bool McpServerTool::is_available(const AvailabilityContext& context) const {
  return call_ != nullptr && mcp_tool_available(spec_.name, context);
}

// For {"limit": 5, "topic": "solar"} there is no query, the number is skipped, and the preview of
// "solar" becomes the summary.
std::string McpServerTool::summarize_arguments(const nlohmann::json& arguments) const {
  if (arguments.is_object()) {
    auto query = arguments.find("query");
    if (query != arguments.end() && query->is_string()) {
      return tool_text_preview(query->get_ref<const std::string&>());
    }
    // The members come in ascending key order.
    for (const auto& [key, value] : arguments.items()) {
      // The type test must precede get_ref, which throws on a member that isn't a string.
      if (!value.is_string()) continue;
      std::string preview = tool_text_preview(value.get_ref<const std::string&>());
      if (!preview.empty()) return preview;
    }
  }
  // Reached when the arguments are not an object or hold no text with a non-empty preview.
  return spec_.name;
}

ToolOutcome McpServerTool::execute(const ToolCallContext& context,
                                   const nlohmann::json& arguments) const {
  // Invoking an empty std::function would throw, so a direct caller gets a rejected outcome
  // instead.
  if (!call_) return ToolOutcome::failure("unknown_tool", ToolStatus::rejected);
  return call_(context, arguments);
}

bool is_reserved_mcp_tool_name(std::string_view name) {
  for (std::string_view reserved : kReservedMcpNames) {
    if (reserved == name) return true;
  }
  return false;
}

// Slots are filled in layers: default bodies, then the caller's bodies, then placeholders. The
// catalogue is read from them only afterwards, so a replacement changes a tool's body but not its
// position.
ToolCatalogue build_tool_catalogue(CatalogueParts parts) {
  std::array<ToolHandle, kBuiltinToolCount> slots;
  slots[static_cast<std::size_t>(BuiltinToolId::calculator)] = std::make_shared<CalculatorTool>();
  slots[static_cast<std::size_t>(BuiltinToolId::unit_convert)] =
      std::make_shared<UnitConvertTool>();
  slots[static_cast<std::size_t>(BuiltinToolId::current_datetime)] =
      std::make_shared<DatetimeTool>();
  slots[static_cast<std::size_t>(BuiltinToolId::json_query)] = std::make_shared<JsonQueryTool>();
  slots[static_cast<std::size_t>(BuiltinToolId::text_codec)] = std::make_shared<TextCodecTool>();
  slots[static_cast<std::size_t>(BuiltinToolId::submit_solution)] =
      std::make_shared<SubmitSolutionTool>();
  slots[static_cast<std::size_t>(BuiltinToolId::kb_create)] = std::make_shared<KbCreateTool>();
  slots[static_cast<std::size_t>(BuiltinToolId::kb_edit)] = std::make_shared<KbEditTool>();
  slots[static_cast<std::size_t>(BuiltinToolId::kb_delete)] = std::make_shared<KbDeleteTool>();
  slots[static_cast<std::size_t>(BuiltinToolId::generate_pdf)] =
      std::make_shared<GeneratePdfTool>();
  slots[static_cast<std::size_t>(BuiltinToolId::qr_scan)] = std::make_shared<QrScanTool>();
  // Runs before the caller's bodies are placed, so an entry of built_tools can still replace a
  // knowledge tool.
  install_knowledge_tools(slots);
  for (ToolHandle& tool : parts.built_tools) {
    if (!tool) continue;
    if (auto id = builtin_tool_id(tool->spec().name)) {
      // If two built tools carry the same name, the later one takes the slot.
      slots[static_cast<std::size_t>(*id)] = std::move(tool);
    }
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Slot i takes its id from table row i, so the table must keep the order of the BuiltinToolId
    // values. After this loop no slot is null.
    if (!slots[i]) slots[i] = std::make_shared<UnbuiltTool>(builtin_tool_table()[i].id);
  }
  // Enum order becomes catalogue order for the core tools. Ids used in the groups below must lie
  // at or past kCoreBuiltinToolCount, or their tools would be listed twice.
  ToolCatalogue catalogue(slots.begin(), slots.begin() + kCoreBuiltinToolCount);
  for (auto& mcp : parts.mcp_tools) {
    // An MCP tool sharing a core tool's name still joins, but behind it, so find_tool returns the
    // core tool.
    if (mcp && !is_reserved_mcp_tool_name(mcp->spec().name)) catalogue.push_back(std::move(mcp));
  }
  // A disabled group adds nothing, not even placeholders; an enabled one may add an UnbuiltTool
  // where no body was supplied.
  auto add_group = [&](bool enabled, std::initializer_list<BuiltinToolId> ids) {
    if (!enabled) return;
    for (BuiltinToolId id : ids) catalogue.push_back(slots[static_cast<std::size_t>(id)]);
  };
  add_group(parts.dataset_tools,
            {BuiltinToolId::dataset_lookup, BuiltinToolId::fill_scan, BuiltinToolId::fill_apply});
  add_group(parts.crawler_tools, {BuiltinToolId::crawler_plan, BuiltinToolId::crawler_status,
                                  BuiltinToolId::crawler_stop});
  add_group(parts.template_tools, {BuiltinToolId::template_lookup, BuiltinToolId::template_apply});
  return catalogue;
}

// The pointer is not owning: it stays valid only while the catalogue or another handle keeps the
// tool alive. No match gives null.
const Tool* find_tool(const ToolCatalogue& catalogue, std::string_view name) {
  for (const ToolHandle& tool : catalogue) {
    if (tool && tool->spec().name == name) return tool.get();
  }
  return nullptr;
}

}  // namespace lorvex::tools
