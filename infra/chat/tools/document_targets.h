// Naming one whole document of the local knowledge base in a tool call: a document handle the turn
// gave out (D1, D2 ...), the document's title, or a piece of it. A resolution checks the reference
// against the turn's knowledge scope and yields the document with its latest version, or the
// failure outcome the calling tool returns unchanged.
//
// Nothing here changes stored data; every call reads the vault afresh through the tool context.
// A handle stops working as soon as its document gets a newer version, is deleted or leaves the
// draft and parsed states.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "infra/chat/tools/tool.h"
#include "infra/rag/knowledge_scope.h"

namespace lorvex::tools {

struct DocumentTarget {
  std::string reference;  // the handle's label, or the trimmed reference
  std::string document_id;
  std::string version_id;  // the latest version when it was resolved
};

std::expected<DocumentTarget, ToolOutcome> resolve_target_document(const ToolCallContext& context,
                                                                   std::string_view reference);

// The document's current title; the target's reference when it is not listed or the list cannot
// be read. Never fails.
std::string target_document_title(vault::Vault& vault, const DocumentTarget& target);

// True unless the map holds the document with exactly that version.
bool is_handle_outdated(const rag::ScopeMap& scope, std::string_view document_id,
                        std::string_view version_id);

// The first of the turn's handles whose label equals the text ignoring ASCII case.
const DocumentHandle* find_document_handle(const ToolCallContext& context, std::string_view label);

}  // namespace lorvex::tools
