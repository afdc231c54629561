// The MCP server of testing/mcp-server (built from the official MCP SDK, installed by
// scripts/setup) run as a child process on 127.0.0.1 for the MCP client tests (see
// testing/node_server.h for its start and end).
#pragma once

#include <string>

#include "testing/node_server.h"
#include "testing/temp_dir.h"

namespace lorvex::mcp_client::test {

class SdkMcpServer {
 public:
  // `json_replies`: replies as JSON documents instead of event streams.
  SdkMcpServer(std::string key, bool json_replies)
      : server_(dir() / "server.mjs", arguments(std::move(key), json_replies),
                dir() / "node_modules" / "@modelcontextprotocol" / "sdk") {}

  bool ready() const { return server_.ready(); }
  const std::string& error() const { return server_.error(); }
  std::string endpoint() const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + "/mcp";
  }

 private:
  static std::filesystem::path dir() {
    return lorvex::testing::source_dir() / "testing" / "mcp-server";
  }
  static std::vector<std::string> arguments(std::string key, bool json_replies) {
    std::vector<std::string> args = {std::move(key)};
    if (json_replies) args.emplace_back("--json");
    return args;
  }

  lorvex::testing::NodeServer server_;
};

}  // namespace lorvex::mcp_client::test
