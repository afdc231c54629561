// The knowledge profile choice and the key lookup with its legacy fallback.
#include "infra/config/knowledge_profile.h"

#include <gtest/gtest.h>

#include <map>

namespace lorvex::config {
namespace {

// With no tools given the profile counts as offering knowledge search, so such a profile is chosen
// or skipped on its two flags alone.
McpServerProfile knowledge_server(std::string id, bool enabled, bool is_default,
                                  std::vector<CachedMcpToolStored> tools = {}) {
  McpServerProfile p;
  p.id = std::move(id);
  p.name = p.id;
  p.enabled = enabled;
  p.is_default = is_default;
  p.cached_tools = std::move(tools);
  return p;
}

CachedMcpToolStored knowledge_tool(std::string name, bool enabled) {
  CachedMcpToolStored t;
  t.name = std::move(name);
  t.enabled = enabled;
  return t;
}

TEST(KnowledgeProfile, Choice) {
  std::vector<McpServerProfile> two = {knowledge_server("a", true, false),
                                       knowledge_server("b", true, true)};
  EXPECT_EQ(knowledge_mcp_profile(two)->id, "b");
  // The first three entries each miss one condition: a default that is switched off, the right
  // tool disabled, and an enabled tool of another name. Only "ok" meets them all, and only in the
  // second pass, since it is not a default.
  std::vector<McpServerProfile> skipped = {
      knowledge_server("off-default", false, true),
      knowledge_server("disabled-tool", true, false,
                       {knowledge_tool("knowledge_user_search", false)}),
      knowledge_server("other-tool", true, false, {knowledge_tool("web_search", true)}),
      knowledge_server("ok", true, false, {knowledge_tool("knowledge_user_search", true)})};
  EXPECT_EQ(knowledge_mcp_profile(skipped)->id, "ok");
  // Leaving out "ok" shows that three unusable profiles give null rather than a best match.
  EXPECT_EQ(knowledge_mcp_profile(std::span<const McpServerProfile>(skipped).first(3)), nullptr);
}

// Secrets by account; accounts in `failing` fail to read; every read is recorded.
struct AccountSecrets final : common::SecretReader {
  std::map<std::string, std::string> values;
  std::vector<std::string> failing;
  // Mutable because read_secret is const in the interface yet has to record its calls.
  mutable std::vector<std::string> reads;
  std::expected<std::optional<std::string>, common::SecretReadError> read_secret(
      std::string_view service, std::string_view account) const override {
    EXPECT_EQ(service, "com.corvane.lorvex.provider");
    reads.emplace_back(account);
    // Failure is checked before `values`, so an account listed in both fails.
    if (std::find(failing.begin(), failing.end(), account) != failing.end()) {
      return std::unexpected(common::SecretReadError{});
    }
    auto it = values.find(std::string(account));
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
};

TEST(KnowledgeProfile, KeyWithLegacyFallback) {
  AccountSecrets s;
  // The padded keys check trimming, and the blank one for p2 checks that white space alone counts
  // as no key.
  s.values = {{"mcp-rag-p1", "  key-1 "}, {"mcp-rag-p2", "   "}, {"mcp-remote-rag", " legacy "}};
  EXPECT_EQ(load_mcp_rag_secret(s, "p1"), "key-1");
  EXPECT_EQ(load_mcp_rag_secret(s, "p2"), "legacy");  // blank falls back
  s.reads.clear();
  EXPECT_EQ(load_mcp_rag_secret(s, std::nullopt), "legacy");
  // Without a profile id there is no own account to try, so the legacy read is the only one.
  EXPECT_EQ(s.reads, (std::vector<std::string>{"mcp-remote-rag"}));
  s.values.erase("mcp-remote-rag");
  // p2 is still blank and the legacy entry is now gone, so both steps come up empty without an
  // error.
  EXPECT_EQ(load_mcp_rag_secret(s, "p2").error(), McpKeyError::key_not_configured);
  s.failing = {"mcp-rag-p3"};
  s.reads.clear();
  EXPECT_EQ(load_mcp_rag_secret(s, "p3").error(), McpKeyError::credential_store);
  EXPECT_EQ(s.reads.size(), 1u);  // the legacy account is not tried
}

}  // namespace
}  // namespace lorvex::config
