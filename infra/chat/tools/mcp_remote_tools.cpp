// Remote MCP tools; see mcp_remote_tools.h. The key is read at each call and wiped when the call
// ends; neither it nor a server's error message reaches the model.
#include "infra/chat/tools/mcp_remote_tools.h"

#include <nlohmann/json.hpp>

#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "core/rag/budget.h"
#include "infra/chat/tools/tool_run_context.h"
#include "infra/config/config_enums.h"
#include "infra/config/config_lookups.h"
#include "infra/config/knowledge_profile.h"
#include "infra/mcp_client/remote_knowledge.h"

namespace lorvex::tools {
namespace {

using mcp_client::McpError;
using mcp_client::McpErrorKind;

// Turns cached tool entries into chat tools, and each tool call into a request to its profile's
// endpoint. build_mcp_remote_tools binds every tool it keeps to an McpRemoteTarget, and the
// closure from mcp_remote_call hands that target to call_remote_tool. There the key is loaded
// first, since both routes need it: the knowledge search goes through knowledge_search, all other
// names through mcp_call_tool. Both routes end in a ToolOutcome, with failures reduced to short
// codes.
constexpr std::uint64_t kRemoteToolTimeoutSecs = 20;
constexpr std::uint64_t kDefaultTopK = 5;

ToolOutcome failed(std::string code, std::optional<std::string> text = std::nullopt) {
  ToolOutcome out = ToolOutcome::failure(std::move(code));
  if (text) out.content = content::Text{std::move(*text)};
  return out;
}

// Three kinds that concern the key share one code. The default branch takes every kind not named
// here, so a new McpErrorKind reads as "internal" until it gets its own case.
std::string generic_error_code(const McpError& error) {
  switch (error.kind) {
    case McpErrorKind::KeyMissing:
    case McpErrorKind::Unauthorized:
    case McpErrorKind::Forbidden:
      return "unauthorized";
    case McpErrorKind::Timeout:
      return "timeout";
    case McpErrorKind::Network:
      return "network";
    case McpErrorKind::InvalidResponse:
      return "bad_response";
    default:
      return "internal";
  }
}

// The texts of the result's content items, trimmed and joined by a blank line; without one, the
// whole result as indented JSON.
std::string remote_result_text(const nlohmann::json& result) {
  std::string joined;
  if (result.is_object()) {
    auto content = result.find("content");
    if (content != result.end() && content->is_array()) {
      for (const auto& item : *content) {
        // Items that carry no string "text", such as images, are passed over and do not fail the
        // call.
        if (!item.is_object()) continue;
        auto text = item.find("text");
        if (text == item.end() || !text->is_string()) continue;
        const std::string_view trimmed =
            helpers::trim_white_space(text->get_ref<const std::string&>());
        // A blank text must be dropped before the separator is added: " 一 ", "  ", "二" gives
        // "一\n\n二" with no empty paragraph between.
        if (trimmed.empty()) continue;
        if (!joined.empty()) joined += "\n\n";
        joined += trimmed;
      }
    }
  }
  if (!joined.empty()) return joined;
  // The replace handler matters for server data: with the default strict handler, dump throws on
  // invalid UTF-8.
  return result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "topK", else "limit": a non-negative integer as it is, anything else 5.
std::uint64_t requested_top_k(const nlohmann::json& arguments) {
  // The key that is present decides, not the one that is usable: {"topK": "4", "limit": 3} gives
  // 5, because "limit" is looked at only when "topK" is absent.
  auto it = arguments.find("topK");
  if (it == arguments.end()) it = arguments.find("limit");
  if (it == arguments.end()) return kDefaultTopK;
  // Tested first because is_number_integer is also true for unsigned values, and one above the
  // int64 range would not survive the signed read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return kDefaultTopK;
}

ToolOutcome knowledge_search(const McpRemoteTarget& target, std::string_view key,
                             const ToolCallContext& context, const nlohmann::json& arguments) {
  // A view into `arguments`, not a copy, so it holds only while the caller's JSON is alive and
  // unchanged. It stays empty for a missing, non-string or blank query, and one check covers all
  // three.
  std::string_view query;
  if (arguments.is_object()) {
    auto q = arguments.find("query");
    if (q != arguments.end() && q->is_string())
      query = helpers::trim_white_space(q->get_ref<const std::string&>());
  }
  if (query.empty()) return failed("invalid_arguments", R"(参数无效。用法：{"query": "..."})");
  auto found = mcp_client::remote_knowledge_search(target.endpoint, kRemoteToolTimeoutSecs, key,
                                                   query, requested_top_k(arguments));
  if (!found) {
    const McpErrorKind kind = found.error().kind;
    // Unlike generic_error_code, this keeps only the key refusals apart; timeouts, network errors
    // and bad replies all become "retrieval_failed".
    const bool key_refused = kind == McpErrorKind::KeyMissing ||
                             kind == McpErrorKind::Unauthorized || kind == McpErrorKind::Forbidden;
    return failed(key_refused ? "unauthorized" : "retrieval_failed");
  }
  // No hits is a successful answer, not a failure. The test has to come before the passages are
  // moved into the budget step.
  if (found->passages.empty()) {
    return ToolOutcome::text("知识库中没有找到与“" + std::string(query) + "”相关的内容");
  }
  content::Passages passages;
  for (rag::ContextPassage& p :
       rag::fit_to_token_budget(std::move(found->passages), context.result_budget)) {
    passages.passages.push_back(ToolPassage{std::move(p), std::nullopt});
  }
  ToolOutcome out;
  out.content = std::move(passages);
  return out;
}

ToolOutcome call_remote_tool(const McpRemoteTarget& target, const ToolCallContext& context,
                             const nlohmann::json& arguments) {
  // Stays empty when there is no secret reader or the load fails, and the call then ends before
  // any request is made.
  std::optional<std::string> key;
  if (target.secrets) {
    if (auto loaded = config::load_mcp_rag_secret(*target.secrets, target.profile_id))
      key = std::move(*loaded);
  }
  if (!key) return failed("unauthorized", "MCP API Key 未配置或无效，请在设置中配置");
  // Wipes the key on every way out, exceptions included. It holds a reference into `key`, so it
  // must be declared after it: destruction runs in reverse, and the string is still alive when it
  // is wiped.
  struct Wipe {
    std::string& s;
    ~Wipe() { helpers::wipe_string_capacity(s); }
  } wipe{*key};
  if (target.tool_name == mcp_client::kKnowledgeSearchToolName) {
    return knowledge_search(target, *key, context, arguments);
  }
  auto reply = mcp_client::mcp_call_tool(target.endpoint, kRemoteToolTimeoutSecs, *key,
                                         target.tool_name, arguments);
  if (!reply) return failed(generic_error_code(reply.error()));
  // The request worked but the tool reported an error; its text is dropped and only the code goes
  // on.
  if (reply->is_error) return failed("bad_response");
  return ToolOutcome::text(remote_result_text(reply->result));
}

std::shared_ptr<const nlohmann::json> cached_schema(const config::CachedMcpToolStored& tool) {
  // The `false` turns parse exceptions off, so broken cached text yields a discarded value and the
  // tool is still offered, with the empty schema.
  nlohmann::json schema = nlohmann::json::parse(tool.input_schema, nullptr, false);
  if (schema.is_discarded()) schema = nlohmann::json::parse(config::kEmptyToolInputSchemaJson);
  return std::make_shared<const nlohmann::json>(std::move(schema));
}

}  // namespace

// The closure owns its target and may outlive the config it came from. The endpoint is therefore
// fixed at build time, while a key changed in the store counts from the next call.
McpCall mcp_remote_call(McpRemoteTarget target) {
  return [target = std::move(target)](const ToolCallContext& context,
                                      const nlohmann::json& arguments) {
    return call_remote_tool(target, context, arguments);
  };
}

std::vector<std::shared_ptr<const McpServerTool>> build_mcp_remote_tools(
    const config::GlobalConfig& config, std::shared_ptr<const common::SecretReader> secrets) {
  std::vector<std::shared_ptr<const McpServerTool>> out;
  for (const config::McpServerProfile& profile : config.mcp_rag.profiles) {
    if (!profile.enabled) continue;
    const std::string endpoint = config::resolve_mcp_endpoint(
        config,
        profile.endpoint ? std::optional<std::string_view>(*profile.endpoint) : std::nullopt);
    for (const config::CachedMcpToolStored& tool : profile.cached_tools) {
      // Reserved names are left out even when enabled, as with "knowledge_article_save" in the
      // tests.
      if (!tool.enabled || is_reserved_mcp_tool_name(tool.name)) continue;
      McpToolListing listing{tool.name, tool.description.value_or(""), cached_schema(tool),
                             std::string(config::tool_cluster_word(tool.cluster))};
      out.push_back(std::make_shared<const McpServerTool>(
          std::move(listing),
          mcp_remote_call(McpRemoteTarget{tool.name, profile.id, endpoint, secrets})));
    }
  }
  return out;
}

}  // namespace lorvex::tools
