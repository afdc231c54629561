// The MCP server tools through the real runner against a loopback MCP server: which cached tools
// become chat tools, the remote knowledge search's passages and refusals, and the texts and
// failure codes of every other remote tool.
#include "infra/chat/tools/mcp_remote_tools.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "infra/testing/app_home_fixture.h"
#include "infra/testing/chat_tools_fixture.h"
#include "infra/testing/fake_mcp_server_fixture.h"

namespace lorvex::tools {
namespace {

using nlohmann::json;
namespace mcp_test = mcp_client::test;

// Runs the remote tools end to end against a fake server and checks both what the turn records and
// what the server received. The fixture puts a key into this in-memory store and builds the tools
// once from config_for; a test then sets the server's reply with respond, calls run, and reads the
// returned turn. The reply has to be set before the run that needs it. The store looks up by
// account alone, and an unknown account is an empty value, not a read error.
class KeyStore final : public common::SecretReader {
 public:
  // Account to key. Open to the tests, which change it after the tools are built; the tools share
  // this object and see the change at their next call.
  std::map<std::string, std::string> keys;
  std::expected<std::optional<std::string>, common::SecretReadError> read_secret(
      std::string_view, std::string_view account) const override {
    auto it = keys.find(std::string(account));
    if (it == keys.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
};

config::CachedMcpToolStored cached(
    std::string name, bool enabled = true,
    config::McpToolCluster cluster = config::McpToolCluster::Knowledge) {
  config::CachedMcpToolStored tool;
  tool.name = std::move(name);
  // Built from tool.name because `name` has already been moved from.
  tool.description = "remote " + tool.name;
  tool.enabled = enabled;
  tool.cluster = cluster;
  return tool;
}

config::GlobalConfig config_for(const std::string& endpoint) {
  config::GlobalConfig config;
  config::McpServerProfile kb{"kb", "KB", endpoint, true, true, {}};
  // Two of these five survive, in this order: "switched_off" is disabled and the last two names
  // are reserved. The tests index remote_ by that order.
  kb.cached_tools = {cached("knowledge_user_search"),
                     cached("echo", true, config::McpToolCluster::Compute),
                     cached("switched_off", false), cached("knowledge_article_save"),
                     cached("dynamic_record_query")};
  config::McpServerProfile off{"off", "Off", endpoint, false, false, {}};
  // The tool itself is enabled, so only the disabled profile can keep it out.
  off.cached_tools = {cached("never")};
  config.mcp_rag.profiles = {kb, off};
  return config;
}

// Joins the texts with nothing between them; most tests therefore search it for a part and do not
// compare the whole.
std::string remote_result(const ToolRunContext& run) {
  std::string out;
  for (const ToolResultText& t : run.state.result_texts) out += t.text;
  return out;
}

class McpRemoteTools : public ::testing::Test {
 protected:
  McpRemoteTools() {
    // The account is "mcp-rag-" followed by the profile id "kb"; with any other name the key
    // lookup finds nothing and calls end as "unauthorized".
    secrets_->keys["mcp-rag-kb"] = "kb-key";
    remote_ = build_mcp_remote_tools(config_for(server_.endpoint()), secrets_);
  }

  // Runs one call in a fresh turn and returns the turn.
  std::unique_ptr<test::ToolTurn> run(std::string tool, std::string arguments) {
    CatalogueParts parts;
    // A copy, so that one test can run several turns with the same tools.
    parts.mcp_tools = remote_;
    auto turn = std::make_unique<test::ToolTurn>(build_tool_catalogue(std::move(parts)));
    turn->run({test::call(std::move(tool), std::move(arguments))});
    return turn;
  }

  // Members are built in this order and destroyed in reverse, so these first two are in place
  // before the server starts and outlast it. The constructor body needs server_ and secrets_
  // ready.
  mcp_test::DirectConnections direct_;
  config::ScopedAppHome home_;
  mcp_test::FakeMcpServer server_;
  std::shared_ptr<KeyStore> secrets_ = std::make_shared<KeyStore>();
  std::vector<std::shared_ptr<const McpServerTool>> remote_;
};

TEST_F(McpRemoteTools, EnabledCachedToolsOfEnabledProfilesOnly) {
  // An assertion that stops the test, since the lines below index both elements.
  ASSERT_EQ(remote_.size(), 2u);
  EXPECT_EQ(remote_[0]->spec().name, "knowledge_user_search");
  EXPECT_EQ(remote_[0]->spec().description, "remote knowledge_user_search");
  EXPECT_EQ(remote_[0]->category(), ToolCategory::knowledge);
  EXPECT_EQ(remote_[1]->spec().name, "echo");
  EXPECT_EQ(remote_[1]->category(), ToolCategory::compute);
  EXPECT_TRUE(remote_[1]->external());
  // "query" wins over the other arguments and is trimmed.
  EXPECT_EQ(remote_[0]->summarize_arguments(json{{"query", "  潮汐 "}, {"a", "b"}}), "潮汐");
  // Without "query", the first usable string is taken: "a" is a number and "b" is blank, which
  // leaves "c".
  EXPECT_EQ(remote_[1]->summarize_arguments(json{{"b", "  "}, {"c", " 第二 "}, {"a", 3}}), "第二");
  // With no string at all the summary falls back to the tool's name.
  EXPECT_EQ(remote_[1]->summarize_arguments(json{{"n", 1}}), "echo");
}

TEST_F(McpRemoteTools, KnowledgeSearchHitsBecomeNumberedCitations) {
  server_.respond([](const json& request) {
    json chunks = json::array();
    chunks.push_back({{"id", 9}, {"articleKey", "kb-1"}, {"title", "潮汐表"}, {"content", "大潮"}});
    // Has no title or key, only an article number, which is where the title "#4" below comes from.
    chunks.push_back({{"articleId", 4}, {"content", "小潮"}});
    // "noHit" is set although chunks are present: the chunks must still come through as passages.
    return mcp_test::tool_text(request, json{{"chunks", chunks}, {"noHit", true}});
  });
  auto turn = run("knowledge_user_search", R"({"query": " 潮汐 ", "topK": 2})");
  ASSERT_EQ(turn->steps().size(), 1u);
  EXPECT_EQ(turn->steps()[0].status, ToolStatus::ok);
  EXPECT_EQ(turn->steps()[0].label, "潮汐");
  EXPECT_EQ(turn->steps()[0].item_count, 2u);
  const auto& citations = turn->state().citations;
  ASSERT_EQ(citations.size(), 2u);
  EXPECT_EQ(citations[0].citation.ref, 1u);
  EXPECT_EQ(citations[0].citation.document_id, "mcp:kb-1");
  EXPECT_EQ(citations[0].citation.title, "潮汐表");
  EXPECT_EQ(citations[0].citation.chunk_ids, std::vector<std::string>{"mcp-chunk:9"});
  EXPECT_EQ(citations[1].citation.ref, 2u);
  EXPECT_EQ(citations[1].citation.title, "#4");
  const json sent = server_.calls().back();
  // Checks the outgoing side: the query is trimmed before it is sent, and "topK" passes as given.
  EXPECT_EQ(sent["params"]["arguments"], json({{"query", "潮汐"}, {"topK", 2}}));
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer kb-key");
}

TEST_F(McpRemoteTools, KnowledgeSearchCountFromTopKOrLimit) {
  server_.respond([](const json& request) { return mcp_test::tool_text(request, json::object()); });
  // Pairs of arguments and the count the server must see. Values that are no non-negative integer
  // fall back to 5. 0 arrives as 1 and 50 as 20, although requested_top_k returns them unchanged,
  // so the bounds are applied further down, on the way to the server.
  const std::pair<const char*, int> cases[] = {
      {R"({"query": "q", "topK": 0})", 1},
      {R"({"query": "q", "topK": 50})", 20},
      {R"({"query": "q", "topK": 2.5})", 5},
      {R"({"query": "q", "topK": -3})", 5},
      {R"({"query": "q", "limit": 3})", 3},
      {R"({"query": "q", "topK": "4"})", 5},
      {R"({"query": "q"})", 5},
  };
  for (auto [arguments, sent] : cases) {
    SCOPED_TRACE(arguments);
    auto turn = run("knowledge_user_search", arguments);
    EXPECT_EQ(server_.calls().back()["params"]["arguments"]["topK"], sent);
    // No passages: the no-result text, status ok.
    EXPECT_EQ(turn->steps()[0].status, ToolStatus::ok);
    EXPECT_EQ(remote_result(turn->context()), "知识库中没有找到与“q”相关的内容");
  }
}

TEST_F(McpRemoteTools, KnowledgeSearchRefusals) {
  struct Case {
    const char* arguments;
    // A plain function pointer, so the reply lambdas below must not capture anything.
    mcp_test::FakeMcpReply (*reply)(const json&);
    const char* code;
    const char* text;
  };
  // A reply that would succeed, so the rows expecting "invalid_arguments" can only fail on the
  // argument check.
  auto ok = [](const json& r) { return mcp_test::tool_text(r, json::object()); };
  // A well-formed RPC result whose text "x" is not JSON, so no search result can be read from it.
  auto not_json = [](const json& r) {
    return mcp_test::rpc_result(r, {{"content", json::array({{{"type", "text"}, {"text", "x"}}})}});
  };
  auto empty = [](const json& r) { return mcp_test::rpc_result(r, {{"content", json::array()}}); };
  // 403 is reported as a key refusal, while the 502 below counts as a failed retrieval.
  auto refused = [](const json&) { return mcp_test::FakeMcpReply{403, "{}"}; };
  auto broken = [](const json&) { return mcp_test::FakeMcpReply{502, "{}"}; };
  const char* usage = R"(参数无效。用法：{"query": "..."})";
  const Case cases[] = {
      {R"({"query": "   "})", ok, "invalid_arguments", usage},
      {R"({"q": "x"})", ok, "invalid_arguments", usage},
      {R"({"query": 5})", ok, "invalid_arguments", usage},
      {R"({"query": "q"})", not_json, "retrieval_failed", "检索失败"},
      {R"({"query": "q"})", empty, "retrieval_failed", "检索失败"},
      {R"({"query": "q"})", broken, "retrieval_failed", "检索失败"},
      {R"({"query": "q"})", refused, "unauthorized", "unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    server_.respond(c.reply);
    // Taken before the run, because the server is shared by all rows and its count keeps growing.
    const std::size_t before = server_.request_count();
    auto turn = run("knowledge_user_search", c.arguments);
    ASSERT_EQ(turn->steps().size(), 1u);
    EXPECT_EQ(turn->steps()[0].status, ToolStatus::failed);
    EXPECT_EQ(turn->steps()[0].reason, std::optional<std::string>(c.code));
    EXPECT_NE(remote_result(turn->context()).find(c.text), std::string::npos)
        << remote_result(turn->context());
    EXPECT_TRUE(turn->state().citations.empty());
    // Bad arguments must be caught locally, without a request.
    if (std::string_view(c.code) == "invalid_arguments") EXPECT_EQ(server_.request_count(), before);
  }
}

TEST_F(McpRemoteTools, OtherToolsAnswerWithTheServerTexts) {
  struct Case {
    json result;
    int status;
    const char* code;  // none: ok
    std::string text;
  };
  // No text item at all, so the answer is the whole result as JSON; dump(2) gives the same
  // indentation as the tool.
  const json image_only = {{"content", json::array({{{"type", "image"}, {"data", "AA=="}}})}};
  // The first row mixes padded, blank and missing texts to check trimming and joining. The third
  // is a 200 reply flagged isError, whose text "bad" is replaced by the code's wording. The rest
  // are HTTP failures: 401 is the key, 404 a bad response, and 429 and 503 both end as "internal".
  const Case cases[] = {
      {{{"content", json::array({{{"type", "text"}, {"text", " 一 "}},
                                 {{"type", "text"}, {"text", "  "}},
                                 {{"type", "image"}},
                                 {{"type", "text"}, {"text", "二"}}})}},
       200,
       nullptr,
       "一\n\n二"},
      {image_only, 200, nullptr, image_only.dump(2)},
      {{{"content", json::array({{{"type", "text"}, {"text", "bad"}}})}, {"isError", true}},
       200,
       "bad_response",
       "对方返回了无法使用的响应"},
      {json::object(), 401, "unauthorized", "unauthorized"},
      {json::object(), 429, "internal", "工具内部出错"},
      {json::object(), 503, "internal", "工具内部出错"},
      {json::object(), 404, "bad_response", "对方返回了无法使用的响应"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.dump());
    // Holds `c` by reference, which works because the table outlives the loop and the next round
    // sets a new reply.
    server_.respond([&](const json& request) {
      // For these rows only the status counts; c.result is not sent.
      if (c.status != 200) return mcp_test::FakeMcpReply{c.status, "{}"};
      return mcp_test::rpc_result(request, c.result);
    });
    auto turn = run("echo", R"({"x": "参数"})");
    ASSERT_EQ(turn->steps().size(), 1u);
    EXPECT_EQ(turn->steps()[0].status, c.code ? ToolStatus::failed : ToolStatus::ok);
    EXPECT_EQ(turn->steps()[0].reason, c.code ? std::optional<std::string>(c.code) : std::nullopt);
    EXPECT_NE(remote_result(turn->context()).find(c.text), std::string::npos)
        << remote_result(turn->context());
    // The arguments must reach the server unchanged, non-ASCII text included.
    EXPECT_EQ(server_.calls().back()["params"]["arguments"], json({{"x", "参数"}}));
  }
}

TEST_F(McpRemoteTools, NoKeyNoRequest) {
  // Cleared after the tools were built, which also shows that the key is looked up at the call and
  // not kept from construction.
  secrets_->keys.clear();
  // One tool for each route, as the key check comes before they part.
  for (const char* tool : {"echo", "knowledge_user_search"}) {
    auto turn = run(tool, R"({"query": "q"})");
    ASSERT_EQ(turn->steps().size(), 1u);
    EXPECT_EQ(turn->steps()[0].reason, std::optional<std::string>("unauthorized"));
    EXPECT_NE(remote_result(turn->context()).find("MCP API Key 未配置或无效，请在设置中配置"),
              std::string::npos);
  }
  // Counts over both runs: neither tool may contact the server without a key.
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace lorvex::tools
