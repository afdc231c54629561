/*
 * Checks the two-step listing against a local fake server: which requests mcp_list_tools sends,
 * which elements of the reply it keeps, and where it stops on failure. Responders branch on the
 * request's method, since the handshake and the listing arrive at the same endpoint. The number of
 * requests the server saw tells the stages apart: zero for a refusal before sending, one for a
 * failed handshake, two once the listing was asked for.
 */
#include "infra/mcp_client/mcp_tools.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "infra/http/provider_agent.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/fake_mcp_server_fixture.h"

namespace lorvex::mcp_client {
namespace {

using nlohmann::json;
using test::FakeMcpReply;
using test::FakeMcpServer;

class McpListToolsTest : public ::testing::Test {
 protected:
  test::DirectConnections direct_;
  config::ScopedAppHome home_;
};

// A server that answers the handshake and lists `tools`.
FakeMcpServer::Responder listing(json tools) {
  // The list is moved into the closure, so the responder owns it and can outlive the call to
  // listing().
  return [tools = std::move(tools)](const json& request) {
    if (request.value("method", "") == "initialize")
      return test::rpc_result(request, {{"protocolVersion", "2025-03-26"},
                                        {"capabilities", {{"tools", json::object()}}},
                                        {"serverInfo", {{"name", "fake"}, {"version", "1"}}}});
    if (request.value("method", "") == "tools/list")
      return test::rpc_result(request, {{"tools", tools}});
    // A method other than the two expected ones gets an error, so a misspelled name would make the
    // listing fail.
    return test::rpc_error(request, -32601, "Method not found");
  };
}

// Mixes odd elements into a list longer than the limit, to show that the limit applies to
// positions in the server's list and not to the tools kept.
TEST_F(McpListToolsTest, HandshakeThenListingOfTheFirst256Tools) {
  json tools = json::array();
  tools.push_back({{"name", "no_schema"}});
  // A null schema and an empty description are both present values and must not be replaced by the
  // default or dropped.
  tools.push_back({{"name", "null_schema"}, {"inputSchema", nullptr}, {"description", ""}});
  // A description that is not a string is ignored, but the tool itself stays.
  tools.push_back({{"name", "numeric_description"},
                   {"description", 7},
                   {"inputSchema", {{"type", "object"}, {"required", {"q"}}}}});
  tools.push_back("not an object");
  tools.push_back({{"description", "no name"}});
  tools.push_back({{"name", 12}});
  tools.push_back({{"name", "knowledge_user_search"}, {"description", "Search"}});
  // The loop runs on the array size. Seven elements are already there, so tool_0 lands at index 7
  // and the last one, tool_292, at index 299.
  for (int i = 0; tools.size() < 300; ++i) tools.push_back({{"name", "tool_" + std::to_string(i)}});
  FakeMcpServer server(listing(tools));

  auto listed = mcp_list_tools(server.endpoint(), 10, " key ");
  ASSERT_TRUE(listed) << mcp_error_kind_name(listed.error().kind);
  // 256 elements are looked at; three of them are skipped.
  ASSERT_EQ(listed->tools.size(), 253u);
  EXPECT_TRUE(listed->has_knowledge_search);
  EXPECT_EQ(listed->tools[0].name, "no_schema");
  EXPECT_FALSE(listed->tools[0].description);
  EXPECT_EQ(listed->tools[0].input_schema, default_input_schema());
  EXPECT_EQ(listed->tools[1].input_schema, json(nullptr));
  EXPECT_EQ(listed->tools[1].description, std::optional<std::string>(""));
  EXPECT_FALSE(listed->tools[2].description);
  EXPECT_EQ(listed->tools[2].input_schema, tools[2]["inputSchema"]);
  // Index 3 here but 6 in the server's list, because the three unusable elements before it are
  // gone.
  EXPECT_EQ(listed->tools[3].name, "knowledge_user_search");
  EXPECT_EQ(listed->tools.back().name, "tool_248");  // element 255

  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Compared as parsed JSON, so member order does not matter, but an extra member would fail.
  EXPECT_EQ(calls[0], json::parse(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{
      "protocolVersion":"2025-03-26","capabilities":{},
      "clientInfo":{"name":"lorvex","version":"0.1.0"}}})"));
  // No params member at all, rather than an empty or null one.
  EXPECT_EQ(calls[1], json::parse(R"({"id":2,"jsonrpc":"2.0","method":"tools/list"})"));
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer key");
}

// Separates a list that is valid but yields no tools from a reply that holds no list. The first is
// a success with size 0, the second InvalidResponse.
TEST_F(McpListToolsTest, ListingShapes) {
  struct Case {
    const char* name;
    json result;
    std::optional<std::size_t> tools;  // none: InvalidResponse
    bool knowledge;
  };
  // The brace depth matters: with one level fewer than in the knowledge case, "tools" becomes the
  // object {"name": "x"} instead of an array holding such an object.
  const Case cases[] = {
      {"empty list", {{"tools", json::array()}}, 0, false},
      {"only unusable elements", {{"tools", {1, "x", nullptr, {{"name", false}}}}}, 0, false},
      {"knowledge tool", {{"tools", {{{"name", "knowledge_user_search"}}}}}, 1, true},
      {"tools not an array", {{"tools", {{"name", "x"}}}}, std::nullopt, false},
      {"no tools", json::object(), std::nullopt, false},
      {"result not an object", json::array(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    FakeMcpServer server([&](const json& request) {
      if (request.value("method", "") == "initialize") return test::rpc_result(request, {});
      return test::rpc_result(request, c.result);
    });
    auto listed = mcp_list_tools(server.endpoint(), 5, "k");
    // Keeps the branches below in step with the table, so *c.tools is read only when it holds a
    // value.
    ASSERT_EQ(listed.has_value(), c.tools.has_value()) << c.name;
    if (listed) {
      EXPECT_EQ(listed->tools.size(), *c.tools) << c.name;
      EXPECT_EQ(listed->has_knowledge_search, c.knowledge) << c.name;
    } else {
      EXPECT_EQ(listed.error().kind, McpErrorKind::InvalidResponse) << c.name;
    }
  }
}

// An error from either request reaches the caller with its kind intact. The error form with status
// 200 counts as a failed handshake just like a 401.
TEST_F(McpListToolsTest, HandshakeFailureStopsBeforeTheListing) {
  using K = McpErrorKind;
  struct Case {
    int status;
    std::string body;
    McpError error;
  };
  const Case cases[] = {
      {401, "{}", {K::Unauthorized, 0, {}}},
      {403, "{}", {K::Forbidden, 0, {}}},
      {429, "{}", {K::RateLimited, 0, {}}},
      {502, "{}", {K::ServerError, 502, {}}},
      {404, "{}", {K::InvalidResponse, 0, {}}},
      {200, R"({"error":{"code":-32001,"message":"expired"}})", {K::Unauthorized, 0, {}}},
  };
  for (const auto& c : cases) {
    FakeMcpServer server([&](const json&) { return FakeMcpReply{c.status, c.body}; });
    auto listed = mcp_list_tools(server.endpoint(), 5, "k");
    ASSERT_FALSE(listed) << c.status;
    EXPECT_EQ(listed.error(), c.error) << c.status;
    EXPECT_EQ(server.request_count(), 1u) << c.status;  // "tools/list" never sent
  }

  // A listing error after a good handshake is returned as it is.
  FakeMcpServer late([](const json& request) {
    // The handshake has to succeed here, so that the error can only come from the second request.
    if (request.value("method", "") == "initialize") return test::rpc_result(request, {});
    return test::rpc_error(request, -32002, "denied");
  });
  auto listed = mcp_list_tools(late.endpoint(), 5, "k");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, K::Forbidden);
  // Two requests show that this failure came from the listing stage.
  EXPECT_EQ(late.request_count(), 2u);
}

// The checks of the single-call path hold for the listing too, and a refused handshake sends
// nothing.
TEST_F(McpListToolsTest, RefusedBeforeAnyRequest) {
  FakeMcpServer server(listing(json::array()));
  struct Case {
    std::string endpoint;
    std::string key;
    McpErrorKind kind;
  };
  const Case cases[] = {
      {server.endpoint(), "   ", McpErrorKind::KeyMissing},
      {server.endpoint(), "a\nb", McpErrorKind::Unauthorized},
      {"http://mcp.example.com/mcp", "k", McpErrorKind::InvalidEndpoint},
  };
  for (const auto& c : cases) {
    auto listed = mcp_list_tools(c.endpoint, 5, c.key);
    ASSERT_FALSE(listed) << c.endpoint;
    EXPECT_EQ(listed.error().kind, c.kind) << c.endpoint;
  }
  EXPECT_EQ(server.request_count(), 0u);
  // Plain http to this machine is allowed.
  std::string by_name = server.endpoint();
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  EXPECT_TRUE(mcp_list_tools(by_name, 5, "k"));
}

}  // namespace
}  // namespace lorvex::mcp_client
