// The model-facing descriptions and parameter schemas of the built-in tools, grouped as the tool
// families are: knowledge, table query, knowledge-base edits, utilities, attachments with reports,
// web and images, PDF reading with solutions, fill with datasets and templates, video with the
// crawler, and the deck revision and reading tools. (generate_pptx holds its own spec, which carries
// the configured slide limit.)
//
// Every builder takes nothing, keeps no state and returns a new value at each call. Schema
// objects are JSON maps, so their members are written in ascending byte order of the keys
// whatever order they were added in; arrays (`required`, `enum`) keep their order.
#pragma once

#include <span>
#include <string_view>

#include "infra/chat/tools/tool.h"

namespace lorvex::tools {

struct ToolSchemaEntry {
  std::string_view name;
  std::string_view description;
  SchemaBuilder builder;
};

std::span<const ToolSchemaEntry> knowledge_tool_schemas();
std::span<const ToolSchemaEntry> table_query_tool_schemas();
std::span<const ToolSchemaEntry> edit_tool_schemas();
std::span<const ToolSchemaEntry> utility_tool_schemas();
std::span<const ToolSchemaEntry> attachment_web_tool_schemas();
std::span<const ToolSchemaEntry> pdf_solution_tool_schemas();
std::span<const ToolSchemaEntry> fill_tool_schemas();
std::span<const ToolSchemaEntry> video_crawler_tool_schemas();
std::span<const ToolSchemaEntry> deck_tool_schemas();

// Argument descriptions that several tools share word for word.
inline constexpr std::string_view kDocumentHandleOrTitleText =
    "A handle from find_documents (such as D1) or the exact title of the document";
inline constexpr std::string_view kExistingCategoryText =
    "Name of an existing category; omit for none";

// {"type":"object","properties":{}}: the schema of vault_summary and assemble_deck.
nlohmann::json empty_object_parameters();

// The entry of a tool name among all groups, or null.
const ToolSchemaEntry* find_tool_schema(std::string_view name);

}  // namespace lorvex::tools
