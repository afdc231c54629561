// The lookup over every group of tool schemas; see tool_schemas.h.
#include "infra/chat/tools/tool_schemas.h"

#include <array>

namespace lorvex::tools {

// Scans the groups in the order of kGroups and compares whole names; if a name occurred twice, the
// first entry would win.
const ToolSchemaEntry* find_tool_schema(std::string_view name) {
  using Group = std::span<const ToolSchemaEntry> (*)();
  // A new group must be added here to be found. A size larger than the list would leave null
  // pointers for the loop to call.
  static constexpr std::array<Group, 9> kGroups = {
      knowledge_tool_schemas, table_query_tool_schemas,    edit_tool_schemas,
      utility_tool_schemas,   attachment_web_tool_schemas, pdf_solution_tool_schemas,
      fill_tool_schemas,      video_crawler_tool_schemas,  deck_tool_schemas};
  for (Group group : kGroups) {
    for (const ToolSchemaEntry& entry : group()) {
      if (entry.name == name) return &entry;
    }
  }
  return nullptr;
}

}  // namespace lorvex::tools
