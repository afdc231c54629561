// The MCP handshake and tool listing of a server profile: "initialize" then "tools/list" over
// the stateless client, the first 256 listed tools kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/mcp_client/mcp_client.h"

namespace lorvex::mcp_client {

inline constexpr std::size_t kMcpListedToolLimit = 256;
inline constexpr std::string_view kMcpProtocolVersion = "2025-03-26";

struct McpToolInfo {
  std::string name;
  std::optional<std::string> description;  // an empty text counts as present
  nlohmann::json input_schema;             // any JSON value; the default schema when absent
};

struct McpToolList {
  std::vector<McpToolInfo> tools;  // in the server's order
  std::chrono::steady_clock::duration elapsed{};
  bool has_knowledge_search = false;  // a tool named "knowledge_user_search" was listed
};

// {"type": "object", "properties": {}}, a new value each time.
nlohmann::json default_input_schema();

// Trims the key (blank: KeyMissing before any request), builds the client with the time limit,
// sends "initialize" (id 1) and then "tools/list" (id 2, no params) and reads the tools. Of the
// first 256 elements of "tools", those that are objects with a string "name" are listed; a reply
// without an object "result" holding a "tools" array is InvalidResponse. Any failure of the
// first request is returned and the second is not sent.
std::expected<McpToolList, McpError> mcp_list_tools(std::string_view endpoint,
                                                    std::uint64_t timeout_secs,
                                                    std::string_view key);

}  // namespace lorvex::mcp_client
