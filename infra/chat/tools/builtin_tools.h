// The built-in tools: their ids in catalogue order and the fixed table of each one's name,
// category, external flag and call cap, with its static spec (description and parameter schema).
// The table is a constant of the program; the availability rules, the catalogue and the tool
// objects all read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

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

// The static spec of a built-in tool: its description and parameter schema builder.
// generate_pptx's holds the name and call cap only: the tool object holds its own spec, whose
// description and schema carry the configured slide limit.
const ToolSpec& builtin_tool_spec(BuiltinToolId id);

}  // namespace lorvex::tools
