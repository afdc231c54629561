// The knowledge scope as the tools read it; see knowledge_scope_data.h.
#include "infra/chat/tools/knowledge_scope_data.h"

namespace lorvex::tools {

KnowledgeScopeKind knowledge_scope_kind(const ToolSettings& settings) {
  switch (settings.knowledge_scope) {
    case 0:
      return KnowledgeScopeKind::local;
    case 1:
      return KnowledgeScopeKind::remote;
    default:
      return KnowledgeScopeKind::none;
  }
}

std::span<const std::string> scope_category_ids(const ToolSettings& settings) {
  return settings.category_ids;
}

}  // namespace lorvex::tools
