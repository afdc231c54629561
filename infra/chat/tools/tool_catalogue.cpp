// The tool catalogue; see tool_catalogue.h. The tables are constants of the program: the order of
// `kBuiltinTools` is the catalogue order and the enum's order.
#include "infra/chat/tools/tool_catalogue.h"

#include <array>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "infra/chat/tools/tool_availability.h"
#include "infra/chat/tools/tool_schemas.h"
#include "infra/chat/tools/utility_tools.h"

namespace lorvex::tools {
namespace {

using C = ToolCategory;
using I = BuiltinToolId;

constexpr std::array<BuiltinToolInfo, kBuiltinToolCount> kBuiltinTools = {{
    {I::web_search, "web_search", C::web, true, 6},
    {I::web_fetch, "web_fetch", C::web, true, 3},
    {I::knowledge_search, "knowledge_search", C::knowledge, false, 3},
    {I::read_document, "read_document", C::knowledge, false, 4},
    {I::find_documents, "find_documents", C::knowledge, false, 3},
    {I::document_outline, "document_outline", C::knowledge, false, 4},
    {I::vault_summary, "vault_summary", C::knowledge, false, 1},
    {I::answer_question, "answer_question", C::knowledge, false, 2},
    {I::table_query, "table_query", C::knowledge, false, 3},
    {I::kb_read_section, "kb_read_section", C::edit, false, 10},
    {I::kb_edit, "kb_edit", C::edit, false, 6},
    {I::kb_create, "kb_create", C::edit, false, 4},
    {I::kb_delete, "kb_delete", C::edit, false, 4},
    {I::current_datetime, "current_datetime", C::compute, false, 2},
    {I::calculator, "calculator", C::compute, false, 4},
    {I::unit_convert, "unit_convert", C::compute, false, 4},
    {I::text_codec, "text_codec", C::compute, false, 6},
    {I::json_query, "json_query", C::compute, false, 4},
    {I::generate_pptx, "generate_pptx", C::document, false, 1},
    {I::revise_pptx, "revise_pptx", C::document, false, 1},
    {I::read_deck_slide, "read_deck_slide", C::document, false, 3},
    {I::assemble_deck, "assemble_deck", C::deck, false, 1},
    {I::generate_pdf, "generate_pdf", C::document, false, 2},
    {I::ocr_recognize, "ocr_recognize", C::attachment, true, 2},
    {I::pdf_read, "pdf_read", C::attachment, true, 2},
    {I::qr_scan, "qr_scan", C::attachment, false, 1},
    {I::generate_image, "generate_image", C::image, true, 1},
    {I::generate_video, "generate_video", C::video, true, 1},
    {I::submit_solution, "submit_solution", C::solution, false, 8},
    {I::dataset_lookup, "dataset_lookup", C::edit, true, 4},
    {I::fill_scan, "fill_scan", C::edit, false, 4},
    {I::fill_apply, "fill_apply", C::edit, false, 3},
    {I::crawler_plan, "crawler_plan", C::crawler, true, 2},
    {I::crawler_status, "crawler_status", C::crawler, false, 4},
    {I::crawler_stop, "crawler_stop", C::crawler, false, 1},
    {I::template_lookup, "template_lookup", C::edit, false, 4},
    {I::template_apply, "template_apply", C::edit, false, 3},
}};

constexpr std::array<std::string_view, 10> kReservedMcpNames = {
    "dynamic_object_list",    "dynamic_object_get",    "dynamic_record_query",
    "dynamic_record_get",     "dynamic_record_create", "dynamic_record_update",
    "dynamic_record_delete",  "dynamic_file_upload",   "knowledge_article_save",
    "knowledge_category_list"};

std::array<ToolSpec, kBuiltinToolCount> make_builtin_specs() {
  std::array<ToolSpec, kBuiltinToolCount> specs;
  for (std::size_t i = 0; i < kBuiltinTools.size(); ++i) {
    const BuiltinToolInfo& info = kBuiltinTools[i];
    ToolSpec& spec = specs[i];
    spec.name = std::string(info.name);
    spec.call_cap = info.call_cap;
    if (const ToolSchemaEntry* entry = find_tool_schema(info.name)) {
      spec.description = std::string(entry->description);
      spec.builder = entry->builder;
    } else {
      // A deck tool: its description and schema come with the deck tools' own spec.
      spec.builder = empty_object_parameters;
    }
  }
  return specs;
}

ToolCategory category_of_cluster(const std::optional<std::string>& cluster) {
  if (!cluster) return ToolCategory::none;
  if (*cluster == "knowledge") return ToolCategory::knowledge;
  if (*cluster == "web") return ToolCategory::web;
  if (*cluster == "compute") return ToolCategory::compute;
  return ToolCategory::none;
}

// The provider of web_search: "bocha" for a Chinese locale, "serper" otherwise.
std::string_view web_search_provider(std::string_view locale) {
  const std::size_t cut = locale.find_first_of("_-");
  const std::string_view language = helpers::trim_white_space(locale.substr(0, cut));
  return helpers::ascii_iequals(language, "zh") ? "bocha" : "serper";
}

}  // namespace

std::span<const BuiltinToolInfo> builtin_tool_table() { return kBuiltinTools; }

const BuiltinToolInfo& builtin_tool_info(BuiltinToolId id) {
  return kBuiltinTools[static_cast<std::size_t>(id)];
}

std::optional<BuiltinToolId> builtin_tool_id(std::string_view name) {
  for (const BuiltinToolInfo& info : kBuiltinTools) {
    if (info.name == name) return info.id;
  }
  return std::nullopt;
}

const ToolSpec& builtin_tool_spec(BuiltinToolId id) {
  static const std::array<ToolSpec, kBuiltinToolCount> specs = make_builtin_specs();
  return specs[static_cast<std::size_t>(id)];
}

CatalogueTool::CatalogueTool(BuiltinToolId id, ToolSpec owned_spec)
    : id_(id), owned_spec_(std::move(owned_spec)) {}

const ToolSpec& CatalogueTool::spec() const {
  return owned_spec_ ? *owned_spec_ : builtin_tool_spec(id_);
}

bool CatalogueTool::is_available(const AvailabilityContext& context) const {
  return builtin_tool_available(id_, context);
}

std::optional<std::string_view> CatalogueTool::unavailable_reason(
    const AvailabilityContext& context) const {
  return builtin_unavailable_reason(id_, context);
}

ToolCategory CatalogueTool::category() const { return builtin_tool_info(id_).category; }

std::optional<std::string_view> CatalogueTool::provider(std::string_view locale) const {
  if (id_ == BuiltinToolId::web_search) return web_search_provider(locale);
  return std::nullopt;
}

bool CatalogueTool::external() const { return builtin_tool_info(id_).external; }

std::string UnbuiltTool::summarize_arguments(const nlohmann::json&) const { return {}; }

ToolOutcome UnbuiltTool::execute(const ToolCallContext&, const nlohmann::json&) const {
  // Never offered, so the runner never admits a call; a direct caller learns it is unavailable.
  return ToolOutcome::failure("unknown_tool", ToolStatus::rejected);
}

McpServerTool::McpServerTool(McpToolListing listing, McpCall call)
    : category_(category_of_cluster(listing.cluster)), call_(std::move(call)) {
  spec_.name = std::move(listing.name);
  spec_.description = std::move(listing.description);
  spec_.call_cap = 3;
  spec_.owned_parameters = listing.input_schema
                               ? std::move(listing.input_schema)
                               : std::make_shared<const nlohmann::json>(nlohmann::json::object());
}

bool McpServerTool::is_available(const AvailabilityContext& context) const {
  return call_ != nullptr && mcp_tool_available(spec_.name, context);
}

std::string McpServerTool::summarize_arguments(const nlohmann::json& arguments) const {
  return tool_text_preview(json_text(arguments));
}

ToolOutcome McpServerTool::execute(const ToolCallContext& context,
                                   const nlohmann::json& arguments) const {
  if (!call_) return ToolOutcome::failure("unknown_tool", ToolStatus::rejected);
  return call_(context, arguments);
}

bool is_reserved_mcp_tool_name(std::string_view name) {
  for (std::string_view reserved : kReservedMcpNames) {
    if (reserved == name) return true;
  }
  return false;
}

ToolCatalogue build_tool_catalogue(CatalogueParts parts) {
  std::array<ToolHandle, kBuiltinToolCount> slots;
  slots[static_cast<std::size_t>(BuiltinToolId::calculator)] = std::make_shared<CalculatorTool>();
  slots[static_cast<std::size_t>(BuiltinToolId::unit_convert)] =
      std::make_shared<UnitConvertTool>();
  for (ToolHandle& tool : parts.built_tools) {
    if (!tool) continue;
    if (auto id = builtin_tool_id(tool->spec().name)) {
      slots[static_cast<std::size_t>(*id)] = std::move(tool);
    }
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) slots[i] = std::make_shared<UnbuiltTool>(kBuiltinTools[i].id);
  }
  ToolCatalogue catalogue(slots.begin(), slots.begin() + kCoreBuiltinToolCount);
  for (auto& mcp : parts.mcp_tools) {
    if (mcp && !is_reserved_mcp_tool_name(mcp->spec().name)) catalogue.push_back(std::move(mcp));
  }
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

const Tool* find_tool(const ToolCatalogue& catalogue, std::string_view name) {
  for (const ToolHandle& tool : catalogue) {
    if (tool && tool->spec().name == name) return tool.get();
  }
  return nullptr;
}

}  // namespace lorvex::tools
