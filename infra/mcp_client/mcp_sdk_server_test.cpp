// The MCP client against a server built from the official MCP SDK (testing/mcp-server), in both
// of its reply forms: event streams (its default) and JSON documents.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "infra/mcp_client/mcp_client.h"
#include "infra/mcp_client/mcp_tools.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/fake_mcp_server_fixture.h"
#include "infra/testing/sdk_mcp_server_fixture.h"

namespace lorvex::mcp_client {
namespace {

using nlohmann::json;

// The parameter selects the reply form: false for event streams, true for JSON documents. Each
// test runs once per form with the same expectations, so the form must make no difference to
// callers.
class SdkMcpServerTest : public ::testing::TestWithParam<bool> {
 protected:
  test::DirectConnections direct_;
  config::ScopedAppHome home_;
  // Declared last, so it starts after the other two members are set up and stops before they are
  // torn down.
  test::SdkMcpServer server_{"sdk-key", GetParam()};
};

TEST_P(SdkMcpServerTest, HandshakeAndListingCutTo256Tools) {
  // A server that did not start ends the test here with its own error text, instead of a
  // misleading network failure further down.
  ASSERT_TRUE(server_.ready()) << server_.error();
  auto listed = mcp_list_tools(server_.endpoint(), 20, "  sdk-key ");
  ASSERT_TRUE(listed) << mcp_error_kind_name(listed.error().kind);
  // 301 tools are offered and 256 kept, so the indices run from 0 to 255 and the last one kept is
  // tool_255.
  ASSERT_EQ(listed->tools.size(), kMcpListedToolLimit);  // 301 listed
  EXPECT_TRUE(listed->has_knowledge_search);
  EXPECT_EQ(listed->tools[0].name, "knowledge_user_search");
  EXPECT_EQ(listed->tools[0].description, std::optional<std::string>("Tool number 0"));
  // A tool listed without a description stays without one; it does not become an empty text.
  EXPECT_FALSE(listed->tools[1].description);
  EXPECT_EQ(listed->tools[255].name, "tool_255");
  EXPECT_EQ(listed->tools[7].input_schema,
            json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})"));
}

// Shows the two kinds of outcome a tool can have, both of them successful exchanges.
TEST_P(SdkMcpServerTest, ToolCallsAndResults) {
  ASSERT_TRUE(server_.ready()) << server_.error();
  auto echoed = mcp_call_tool(server_.endpoint(), 20, "sdk-key", "echo",
                              json{{"objectId", "17"}, {"名称", "数据"}});
  ASSERT_TRUE(echoed) << mcp_error_kind_name(echoed.error().kind);
  EXPECT_FALSE(echoed->is_error);
  ASSERT_TRUE(echoed->result["content"].is_array());
  // The echo tool returns its arguments as JSON text inside the first content item. Parsing it
  // back shows that non-ASCII names and values survive both directions.
  EXPECT_EQ(json::parse(echoed->result["content"][0]["text"].get<std::string>()),
            json({{"objectId", "17"}, {"名称", "数据"}}));

  auto failed = mcp_call_tool(server_.endpoint(), 20, "sdk-key", "fail", json::object());
  // A failing tool still yields a reply; the failure is in is_error, not in the McpError.
  ASSERT_TRUE(failed) << mcp_error_kind_name(failed.error().kind);
  EXPECT_TRUE(failed->is_error);
}

// Repeats the error mapping with errors produced by a real server and not by canned bodies.
TEST_P(SdkMcpServerTest, JsonRpcErrorsAndRefusals) {
  ASSERT_TRUE(server_.ready()) << server_.error();
  using K = McpErrorKind;
  struct Case {
    long long code;
    const char* message;
    McpError error;
  };
  // The code -32603 appears three times with different outcomes: "scope" in the message gives
  // Forbidden, "quota_exceeded" gives a Remote code, and a message with nothing known in it gives
  // InvalidResponse.
  const Case cases[] = {
      {-32001, "expired key", {K::Unauthorized, 0, {}}},
      {-32002, "not yours", {K::Forbidden, 0, {}}},
      {-32005, "slow down", {K::RateLimited, 0, {}}},
      {-32603, "token lacks scope datasets", {K::Forbidden, 0, {}}},
      {-32602, "upstream returned http 404", {K::Remote, 0, "dataset_not_found"}},
      {-32603, "quota_exceeded for today", {K::Remote, 0, "quota_exceeded"}},
      {-32603, "something broke", {K::InvalidResponse, 0, {}}},
  };
  for (const auto& c : cases) {
    // The reject tool answers with the code and message passed to it as arguments.
    auto reply = mcp_call_tool(server_.endpoint(), 20, "sdk-key", "reject",
                               json{{"code", c.code}, {"message", c.message}});
    ASSERT_FALSE(reply) << c.message;
    EXPECT_EQ(reply.error(), c.error)
        << c.message << ": " << mcp_error_kind_name(reply.error().kind);
  }
  // An unknown tool is the SDK's own JSON-RPC error; a wrong key its 401.
  auto unknown = mcp_call_tool(server_.endpoint(), 20, "sdk-key", "no_such_tool", json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, K::InvalidResponse);
  auto wrong_key = mcp_list_tools(server_.endpoint(), 20, "other-key");
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().kind, K::Unauthorized);
}

INSTANTIATE_TEST_SUITE_P(ReplyForms, SdkMcpServerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Readable suffixes, so that a failure names the reply form instead of
                           // a parameter index.
                           return info.param ? std::string("JsonReplies")
                                             : std::string("EventStreams");
                         });

}  // namespace
}  // namespace lorvex::mcp_client
