// Handshake and tool listing over the JSON-RPC exchange.
#include "infra/mcp_client/mcp_tools.h"

#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "infra/config/knowledge_profile.h"

namespace lorvex::mcp_client {

// The empty object is spelled out with json::object(), because empty braces would not produce one.
nlohmann::json default_input_schema() {
  return nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}};
}

std::expected<McpToolList, McpError> mcp_list_tools(std::string_view endpoint,
                                                    std::uint64_t timeout_secs,
                                                    std::string_view key) {
  std::string trimmed(helpers::trim_white_space(key));
  // Clears the local key copy on every return path. It is declared after trimmed, so it is
  // destroyed first and its reference is still valid.
  struct Wipe {
    std::string& s;
    ~Wipe() { helpers::wipe_string_capacity(s); }
  } wipe{trimmed};
  // Checked before the client is built, so a blank key is reported even if the proxy setting is
  // bad too.
  if (trimmed.empty()) return std::unexpected(McpError{McpErrorKind::KeyMissing, 0, {}});
  auto client = build_mcp_http_client(timeout_secs);
  if (!client) return std::unexpected(client.error());
  // Starts after the client is built; the time covers both requests and the reading of the list.
  const auto started = std::chrono::steady_clock::now();

  const nlohmann::json initialize = {
      {"protocolVersion", std::string(kMcpProtocolVersion)},
      {"capabilities", nlohmann::json::object()},
      {"clientInfo", {{"name", "lorvex"}, {"version", "0.1.0"}}},
  };
  // The reply is checked for failure only. The server's version and capabilities are not read, and
  // nothing from it is carried into the second request.
  auto hello = mcp_jsonrpc_call(*client, endpoint, trimmed, "initialize", 1, initialize);
  if (!hello) return std::unexpected(hello.error());
  auto listed = mcp_jsonrpc_call(*client, endpoint, trimmed, "tools/list", 2, std::nullopt);
  if (!listed) return std::unexpected(listed.error());

  const McpError bad{McpErrorKind::InvalidResponse, 0, {}};
  if (!listed->is_object()) return std::unexpected(bad);
  auto result = listed->find("result");
  if (result == listed->end() || !result->is_object()) return std::unexpected(bad);
  auto tools = result->find("tools");
  if (tools == result->end() || !tools->is_array()) return std::unexpected(bad);

  McpToolList out;
  std::size_t seen = 0;
  for (const auto& element : *tools) {
    // Counts elements looked at, not tools kept, so skipped elements use up the limit too.
    if (seen++ == kMcpListedToolLimit) break;
    if (!element.is_object()) continue;
    auto name = element.find("name");
    if (name == element.end() || !name->is_string()) continue;
    McpToolInfo info;
    info.name = name->get<std::string>();
    // A matching tool after the limit leaves the flag false.
    if (info.name == config::kKnowledgeSearchTool) out.has_knowledge_search = true;
    if (auto d = element.find("description"); d != element.end() && d->is_string())
      info.description = d->get<std::string>();
    auto schema = element.find("inputSchema");
    // Only a missing member gets the default; an explicit null is kept as null.
    info.input_schema = schema != element.end() ? *schema : default_input_schema();
    out.tools.push_back(std::move(info));
  }
  out.elapsed = std::chrono::steady_clock::now() - started;
  return out;
}

}  // namespace lorvex::mcp_client
