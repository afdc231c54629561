// The remote knowledge search: the "knowledge_user_search" tool of an MCP knowledge server called
// with a query and a passage count, its reply document read strictly, and each returned chunk
// turned into a retrieved passage the turn can number and cite like a local one.
//
// A knowledge server is one enabled MCP profile (chosen by `find_knowledge_server`); its key is
// read from the credential store at every search and never kept. Nothing here writes state: a
// failure is a bare `McpError`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rag/passages.h"
#include "infra/common/secret_reader.h"
#include "infra/config/global_config.h"
#include "infra/config/knowledge_profile.h"
#include "infra/mcp_client/mcp_client.h"

namespace lorvex::mcp_client {

inline constexpr std::string_view kKnowledgeSearchToolName = "knowledge_user_search";

// What one remote search found: passages in the server's order, the time the exchange took, and
// the reply's own no-hit and degraded marks.
struct RemoteSearchOutcome {
  std::vector<rag::ContextPassage> passages;
  std::uint64_t elapsed_ms = 0;
  bool no_hit = false;
  bool degraded = false;
};

// Reads the text of the reply's first content item: an object with optional "chunks", "noHit"
// and "degraded" (white space around it allowed). Unknown members are ignored; a repeated member,
// a member of the wrong JSON type or anything after the document is InvalidResponse.
std::expected<RemoteSearchOutcome, McpError> parse_remote_search_result(std::string_view text);

// Calls "knowledge_user_search" with {"query", "topK"} (top-k bounded to 1..20) and reads the
// reply: the result must be an object whose "content" array starts with an object holding a
// string "text"; a flagged tool error is InvalidResponse. Passages are neither filtered, sorted
// nor cut.
std::expected<RemoteSearchOutcome, McpError> remote_knowledge_search(std::string_view endpoint,
                                                                     std::uint64_t timeout_secs,
                                                                     std::string_view key,
                                                                     std::string_view query,
                                                                     std::uint64_t top_k);

// The MCP error of a failed key lookup: KeyMissing or CredentialStoreUnavailable.
McpError key_lookup_error(config::McpKeyError error);

// The profile that serves the remote knowledge base, with its endpoint resolved.
struct KnowledgeServer {
  std::string profile_id;
  std::string endpoint;
  std::uint64_t timeout_secs = 10;  // the `[mcp_rag]` time limit
  std::shared_ptr<const common::SecretReader> secrets;

  // Reads the profile's key and searches; a key that cannot be read fails with its error.
  std::expected<RemoteSearchOutcome, McpError> search(std::string_view query,
                                                      std::uint64_t top_k) const;
};

// The first enabled default profile that has no cached tools or an enabled cached
// "knowledge_user_search"; else the first enabled profile meeting that tool condition; else none.
std::optional<KnowledgeServer> find_knowledge_server(
    const config::GlobalConfig& config, std::shared_ptr<const common::SecretReader> secrets);

}  // namespace lorvex::mcp_client
