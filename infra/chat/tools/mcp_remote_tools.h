// The tools of the user's MCP servers as chat tools: one `McpServerTool` per enabled cached tool
// of each enabled profile (the dataset and article tools excepted), whose call goes to the
// profile's endpoint with the profile's key, read from the credential store at every call.
//
// "knowledge_user_search" is the remote knowledge search: its hits come back as passages the
// runner numbers and cites like the local knowledge search's. Every other tool answers with the
// texts the server returned. A call writes no state; its failures are codes the runner words.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "infra/chat/tools/tool_catalogue.h"
#include "infra/common/secret_reader.h"
#include "infra/config/global_config.h"

namespace lorvex::tools {

// Where a remote tool's calls go.
struct McpRemoteTarget {
  std::string tool_name;
  std::string profile_id;
  std::string endpoint;  // resolved
  std::shared_ptr<const common::SecretReader> secrets;
};

// The call of one remote tool (20-second time limit).
McpCall mcp_remote_call(McpRemoteTarget target);

// The remote tools in profile order, then cached-tool order.
std::vector<std::shared_ptr<const McpServerTool>> build_mcp_remote_tools(
    const config::GlobalConfig& config, std::shared_ptr<const common::SecretReader> secrets);

}  // namespace lorvex::tools
