// The remote knowledge base of the platform account: saving a Markdown article and listing the
// categories through the knowledge MCP profile's "knowledge_article_save" and
// "knowledge_category_list" tools, the kind words their failures are reported with, and the
// knowledge target status with the refresh of the profile's cached tool list.
//
// Failures are kind words ("forbidden", "quota_exceeded", "too_large", "invalid_content",
// "category_not_found", "unavailable", or a word a classified server failure carries); the
// desktop turns each into its KNOWLEDGE_ command error. The key is read for each call and never
// kept.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/common/secret_reader.h"
#include "infra/config/global_config.h"
#include "infra/remote_knowledge/mcp_profile_store.h"

namespace lorvex::remote_knowledge {

using KnowledgeKind = std::string;

inline constexpr std::string_view kArticleSaveTool = "knowledge_article_save";
inline constexpr std::string_view kCategoryListTool = "knowledge_category_list";
inline constexpr std::uint64_t kArticleSaveMinTimeout = 30;
inline constexpr std::uint64_t kCategoryListMinTimeout = 15;
inline constexpr std::size_t kArticleTitleMaxChars = 200;
inline constexpr std::size_t kArticleContentMaxBytes = 1048576;

// The first of the six kind words the text contains, in the order listed above.
std::optional<std::string> match_knowledge_error_kind(std::string_view text);

// The knowledge profile (the first enabled default one other than "default-dataset", else the
// first enabled one), or none.
const config::McpServerProfile* knowledge_profile(const config::GlobalConfig& config);
// Whether the profile's cached tools enable both the save and the category list.
bool has_knowledge_tools(const config::McpServerProfile& profile);

// Calls one knowledge tool and reads the JSON its answer text holds.
std::expected<nlohmann::json, KnowledgeKind> call_knowledge_tool(
    const common::SecretReader& secrets, const config::GlobalConfig& config, std::string_view tool,
    const nlohmann::json& arguments, std::uint64_t min_timeout_secs);

struct ArticleInput {
  std::string title;
  std::string content_md;
  std::optional<std::int64_t> category_id;
  std::optional<bool> publish;
};

// Reads the page's object strictly; the error is the reason of the argument refusal.
std::expected<ArticleInput, std::string> parse_article_input(const nlohmann::json& value);

// The input checks before any request: "invalid_input" (title), "invalid_content", "too_large".
std::expected<nlohmann::json, std::string> article_tool_arguments(const ArticleInput& input);

// The server's answer read as the result record {articleId, title, categoryId, status, existed,
// indexed, ragEnabled}; none when it breaks the reading rules.
std::optional<nlohmann::json> read_article_save_reply(const nlohmann::json& reply);
// {"categories": [{id, name, parentId}...]}; none when it breaks the reading rules.
std::optional<nlohmann::json> read_category_reply(const nlohmann::json& reply);

// {available, target, profileId} from the configuration and the key store; never contacts a
// server.
nlohmann::json knowledge_remote_status_json(const config::GlobalConfig& config,
                                            const common::SecretReader& secrets);

// Whether the knowledge profile lacks one of the two knowledge tools by name (whatever their
// flags) and so needs its tools listed again.
bool knowledge_tools_need_refresh(const config::GlobalConfig& config);

// The cached list that a new listing gives: the server's tools in order, with `enabled` and
// `cluster` carried over from cached entries of the same name.
std::vector<config::CachedMcpToolStored> refreshed_cached_tools(
    const config::McpServerProfile& profile, const std::vector<mcp_client::McpToolInfo>& listed);

}  // namespace lorvex::remote_knowledge
