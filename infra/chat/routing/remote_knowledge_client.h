// The remote knowledge client of a chat turn over the user's MCP knowledge server: the search of
// the profile `find_knowledge_server` chose, answered as the turn's knowledge searches read it.
// A failure is the short name of the MCP error kind; the turn treats it as a degraded miss.
#pragma once

#include <memory>

#include "infra/chat/routing/knowledge_search.h"
#include "infra/common/secret_reader.h"
#include "infra/config/global_config.h"
#include "infra/mcp_client/remote_knowledge.h"

namespace lorvex::chat_routing {

class McpKnowledgeClient final : public RemoteKnowledgeClient {
 public:
  explicit McpKnowledgeClient(mcp_client::KnowledgeServer server) : server_(std::move(server)) {}
  std::expected<RemoteKnowledgeAnswer, std::string> search(std::string_view query,
                                                           std::size_t limit) const override;

 private:
  mcp_client::KnowledgeServer server_;
};

// None when no enabled profile serves the knowledge search.
std::shared_ptr<const RemoteKnowledgeClient> make_remote_knowledge_client(
    const config::GlobalConfig& config, std::shared_ptr<const common::SecretReader> secrets);

}  // namespace lorvex::chat_routing
