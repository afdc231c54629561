// The MCP knowledge client; see remote_knowledge_client.h.
#include "infra/chat/routing/remote_knowledge_client.h"

namespace lorvex::chat_routing {

// Adapts the MCP server's search to the interface the turn's remote search calls, passing on
// passages and flags on success and reducing a failure to the name of its kind.
std::expected<RemoteKnowledgeAnswer, std::string> McpKnowledgeClient::search(
    std::string_view query, std::size_t limit) const {
  auto found = server_.search(query, limit);
  if (!found)
    return std::unexpected(std::string(mcp_client::mcp_error_kind_name(found.error().kind)));
  return RemoteKnowledgeAnswer{std::move(found->passages), found->no_hit, found->degraded};
}

// The secret reader goes to the server lookup. A null result is a valid value for
// search_remote_knowledge, which then returns an empty miss.
std::shared_ptr<const RemoteKnowledgeClient> make_remote_knowledge_client(
    const config::GlobalConfig& config, std::shared_ptr<const common::SecretReader> secrets) {
  auto server = mcp_client::find_knowledge_server(config, std::move(secrets));
  if (!server) return nullptr;
  return std::make_shared<const McpKnowledgeClient>(std::move(*server));
}

}  // namespace lorvex::chat_routing
