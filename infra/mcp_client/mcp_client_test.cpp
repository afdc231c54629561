/*
 * Exercises the MCP client from its pure rules up to whole HTTP exchanges. The endpoint, timeout
 * and code-table tests call functions directly. The others start a local server whose responder
 * builds the reply, call mcp_call_tool against it, and then check both the returned value or
 * McpError and what the server recorded. Request counts matter as much as results: zero proves a
 * refusal before sending, one proves there was no retry. The proxy tests change a setting through
 * http::apply_proxy_setting, which must happen before the client is built because the proxy is
 * chosen at that point.
 */
#include "infra/mcp_client/mcp_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "infra/http/provider_agent.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/fake_mcp_server_fixture.h"
#include "testing/http_server.h"

namespace lorvex::mcp_client {
namespace {

using nlohmann::json;
using test::FakeMcpReply;
using test::FakeMcpServer;

// Base for the tests that make calls; the ones that only evaluate rules or tables use plain TEST.
// GoogleTest builds a fresh instance for each test, constructing direct_ before home_ and
// destroying them in the reverse order.
class McpClientTest : public ::testing::Test {
 protected:
  test::DirectConnections direct_;
  config::ScopedAppHome home_;  // an empty configuration
};

TEST(McpEndpointRule, HttpsAnywhereHttpOnlyToPrivateHosts) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://platform.example/mcp/v1", true},
      {"  https://platform.example/mcp/v1  ", true},
      {"https://8.8.8.8/mcp", true},
      {"http://192.168.1.20:8080/mcp", true},
      {"http://10.0.0.5/mcp", true},
      {"http://127.0.0.1:9000/mcp", true},
      {"http://localhost/mcp", true},
      {"http://nas.local/mcp", true},
      {"http://[::1]:8000/mcp", true},
      {"http://[fd00::2]/mcp", true},
      {"http://platform.example/mcp", false},
      {"http://8.8.8.8/mcp", false},
      {"ftp://192.168.1.20/mcp", false},
      {"ws://localhost/mcp", false},
      {"mcp-server", false},
      {"/mcp/v1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_mcp_endpoint(c.url), c.allowed) << c.url;
}

// Out-of-range limits are pulled to the nearest bound and not rejected: 0 becomes 1 second and 120
// becomes 60, while 30 is kept. The transport test relies on the lower bound by passing 0 to get a
// one-second limit.
TEST(McpTimeouts, ClampedToOneToSixtySeconds) {
  const std::pair<std::uint64_t, long> cases[] = {{0, 1}, {1, 1}, {30, 30}, {60, 60}, {120, 60}};
  for (auto [given, expected] : cases) EXPECT_EQ(mcp_total_timeout(given).count(), expected);
}

// Pins the exact bytes on the wire. The key is passed with blanks around it and must arrive
// trimmed, since the Authorization header is compared as a whole.
TEST_F(McpClientTest, ToolCallSendsOneCompactRequestWithBearerKey) {
  FakeMcpServer server([](const json& request) {
    return test::rpc_result(request, {{"content", json::array()}, {"isError", false}});
  });
  // The arguments object must show up unchanged under params.arguments, next to the tool name
  // under params.name.
  auto reply = mcp_call_tool(server.endpoint(), 10, "  key-123 ", "dynamic_object_get",
                             json{{"objectId", "17"}});
  ASSERT_TRUE(reply) << mcp_error_kind_name(reply.error().kind);
  EXPECT_FALSE(reply->is_error);
  EXPECT_EQ(reply->result, json({{"content", json::array()}, {"isError", false}}));

  const auto requests = server.requests();
  // Asserted before indexing, because requests[0] on an empty list would be undefined behaviour.
  // It also shows that a tool call performs no handshake of its own.
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/mcp/v1");
  // Compared as text, not as parsed JSON, so extra whitespace or another member order fails. The
  // order is alphabetical because nlohmann::json keeps object members sorted by key.
  EXPECT_EQ(
      r.body,
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"objectId":"17"},"name":"dynamic_object_get"}})");
  // Both reply forms are offered in Accept, because the client reads plain JSON documents as well
  // as event streams.
  EXPECT_EQ(r.header("Authorization"), "Bearer key-123");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Accept"), "application/json, text/event-stream");
  // The client is stateless: it announces neither a session nor a protocol version in its headers.
  EXPECT_FALSE(r.header("Mcp-Session-Id"));
  EXPECT_FALSE(r.header("MCP-Protocol-Version"));
}

// A result counts as a tool error only when isError is the JSON value true; the string "true" and
// the number 1 do not count. Whatever the flag says, the call itself succeeds and the result comes
// back unchanged.
TEST_F(McpClientTest, ToolResultErrorFlagMustBeJsonTrue) {
  struct Case {
    json result;
    bool is_error;
  };
  // Results that are not objects have no isError member to look up and must read as false without
  // failing. A null result is still a result, unlike a reply with no result member, which is
  // refused as InvalidResponse.
  const Case cases[] = {
      {{{"isError", true}}, true},
      {{{"isError", "true"}}, false},
      {{{"isError", 1}}, false},
      {json::array({1, 2}), false},
      {"text", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    // The responder captures c by reference, which is sound because the server is destroyed at the
    // end of the same iteration.
    FakeMcpServer server([&](const json& request) { return test::rpc_result(request, c.result); });
    auto reply = mcp_call_tool(server.endpoint(), 5, "k", "t", json::object());
    ASSERT_TRUE(reply) << c.result.dump();
    EXPECT_EQ(reply->is_error, c.is_error) << c.result.dump();
    EXPECT_EQ(reply->result, c.result);
  }
}

// One canned reply with both layers of its expected outcome: the McpError made from it, and the
// dataset code derived from that error.
struct ReplyCase {
  const char* name;
  int status;
  std::string body;
  // Kind, HTTP status and remote code, compared as a whole. In these cases the status is nonzero
  // just for ServerError and the code is filled just for Remote.
  McpError error;
  const char* dataset_code;
};

// The HTTP status is judged before the body: a 500 whose body is not JSON is still ServerError
// with status 500. Statuses 401, 403 and 429 have their own kinds, while 404 and 302 end as
// InvalidResponse. With status 200 the body decides, and anything without a usable result or a
// recognised error is InvalidResponse.
TEST_F(McpClientTest, StatusesAndJsonRpcErrorsMapToKinds) {
  using K = McpErrorKind;
  // The order of the checks shows in the mixed cases. A message containing "scope" turns -32005
  // into Forbidden, but "Scope" does not match, so the code decides and gives RateLimited. A known
  // word such as "unavailable" wins over "upstream returned http 404" in the same message. A code
  // sent as a string is not read as a number, and an error member that is present but null still
  // spoils a reply that has a result.
  const ReplyCase cases[] = {
      {"401", 401, "{}", {K::Unauthorized, 0, {}}, "dataset_key_invalid"},
      {"403", 403, "{}", {K::Forbidden, 0, {}}, "dataset_forbidden"},
      {"429", 429, "{}", {K::RateLimited, 0, {}}, "rate_limited"},
      {"404", 404, "{}", {K::InvalidResponse, 0, {}}, "dataset_failed"},
      {"302", 302, "{}", {K::InvalidResponse, 0, {}}, "dataset_failed"},
      {"502", 502, "{}", {K::ServerError, 502, {}}, "dataset_failed"},
      {"500", 500, "not json", {K::ServerError, 500, {}}, "dataset_failed"},
      {"not json", 200, "<html>oops</html>", {K::InvalidResponse, 0, {}}, "dataset_failed"},
      {"empty body", 200, "", {K::InvalidResponse, 0, {}}, "dataset_failed"},
      {"no result", 200, "{}", {K::InvalidResponse, 0, {}}, "dataset_failed"},
      {"array reply", 200, "[1]", {K::InvalidResponse, 0, {}}, "dataset_failed"},
      {"-32001",
       200,
       R"({"error":{"code":-32001,"message":"bad key"}})",
       {K::Unauthorized, 0, {}},
       "dataset_key_invalid"},
      {"-32002",
       200,
       R"({"error":{"code":-32002,"message":"x"}})",
       {K::Forbidden, 0, {}},
       "dataset_forbidden"},
      {"-32005", 200, R"({"error":{"code":-32005}})", {K::RateLimited, 0, {}}, "rate_limited"},
      {"scope beats -32005",
       200,
       R"({"error":{"code":-32005,"message":"missing scope dataset"}})",
       {K::Forbidden, 0, {}},
       "dataset_forbidden"},
      {"allowed_tools",
       200,
       R"({"error":{"code":-32600,"message":"not in allowed_tools"}})",
       {K::Forbidden, 0, {}},
       "dataset_forbidden"},
      {"upstream 404",
       200,
       R"({"error":{"code":-32602,"message":"tool failed: upstream returned http 404"}})",
       {K::Remote, 0, "dataset_not_found"},
       "dataset_not_found"},
      {"upstream 400",
       200,
       R"({"error":{"code":-32603,"message":"upstream returned http 400"}})",
       {K::Remote, 0, "dataset_rejected"},
       "dataset_rejected"},
      {"business 11105",
       200,
       R"({"error":{"code":-1,"message":"x business_code=11105"}})",
       {K::Remote, 0, "dataset_not_allowed"},
       "dataset_not_allowed"},
      {"business 11201",
       200,
       R"({"error":{"message":"business_code=11201"}})",
       {K::Remote, 0, "dataset_invalid"},
       "dataset_invalid"},
      {"quota",
       200,
       R"({"error":{"code":-32603,"message":"quota_exceeded"}})",
       {K::Remote, 0, "quota_exceeded"},
       "dataset_failed"},
      {"remote code before upstream",
       200,
       R"({"error":{"message":"unavailable: upstream returned http 404"}})",
       {K::Remote, 0, "unavailable"},
       "dataset_failed"},
      {"unknown error",
       200,
       R"({"error":{"code":-32600,"message":"Invalid Request"}})",
       {K::InvalidResponse, 0, {}},
       "dataset_failed"},
      {"string code",
       200,
       R"({"error":{"code":"-32001","message":"x"}})",
       {K::InvalidResponse, 0, {}},
       "dataset_failed"},
      {"null error beside result",
       200,
       R"({"result":{},"error":null})",
       {K::InvalidResponse, 0, {}},
       "dataset_failed"},
      {"Scope is case-sensitive",
       200,
       R"({"error":{"code":-32005,"message":"Scope"}})",
       {K::RateLimited, 0, {}},
       "rate_limited"},
  };
  for (const auto& c : cases) {
    // A fresh server for each case keeps the request count below specific to that case.
    FakeMcpServer server([&](const json&) { return FakeMcpReply{c.status, c.body}; });
    auto reply = mcp_call_tool(server.endpoint(), 5, "key", "tool", json::object());
    ASSERT_FALSE(reply) << c.name;
    // Whole errors are compared, so a stray status or code on the right kind fails too.
    EXPECT_EQ(reply.error(), c.error)
        << c.name << ": " << mcp_error_kind_name(reply.error().kind) << " " << reply.error().code;
    EXPECT_EQ(dataset_error_code(reply.error()), c.dataset_code) << c.name;
    // Exactly one request, even for 429 and 502: the client leaves retrying to its caller.
    EXPECT_EQ(server.request_count(), 1u) << c.name;
  }
}

// Covers the checks made before any traffic and their order. A blank key is reported first, even
// when the endpoint is bad as well. A key with a line feed, carriage return or delete byte is
// Unauthorized, the same kind a server's 401 gives.
TEST_F(McpClientTest, RefusalsBeforeSendingSendNothing) {
  // This server would answer any request successfully, so a count of zero can only come from the
  // client refusing.
  FakeMcpServer server(
      [](const json& request) { return test::rpc_result(request, json::object()); });
  const std::string local = server.endpoint();
  struct Case {
    const char* name;
    std::string endpoint;
    std::string key;
    McpErrorKind kind;
  };
  // The delete-byte literal is split after \x7f because a hex escape swallows all hex digits that
  // follow it, and both c and d are hex digits.
  const Case cases[] = {
      {"blank key", local, " \t ", McpErrorKind::KeyMissing},
      {"empty key", local, "", McpErrorKind::KeyMissing},
      {"line feed in key", local, "ab\ncd", McpErrorKind::Unauthorized},
      {"carriage return in key", local, "ab\rcd", McpErrorKind::Unauthorized},
      {"delete byte in key", local,
       std::string("ab\x7f"
                   "cd"),
       McpErrorKind::Unauthorized},
      {"public http host", "http://platform.example/mcp", "k", McpErrorKind::InvalidEndpoint},
      {"other scheme", "ftp://127.0.0.1/mcp", "k", McpErrorKind::InvalidEndpoint},
      {"bare word", "mcp-endpoint", "k", McpErrorKind::InvalidEndpoint},
      {"blank key beats bad endpoint", "ftp://x", " ", McpErrorKind::KeyMissing},
  };
  for (const auto& c : cases) {
    auto reply = mcp_call_tool(c.endpoint, 5, c.key, "tool", json::object());
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().kind, c.kind) << c.name;
  }
  // Checked once after the loop, since the cases share one server and none may reach it.
  EXPECT_EQ(server.request_count(), 0u);

  // A tab is allowed inside the key and reaches the server as written.
  ASSERT_TRUE(mcp_call_tool(local, 5, "ab\tcd", "tool", json::object()));
  // The count moves from 0 to 1, so the tab request is the one at index 0.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer ab\tcd");
}

// The limit is inclusive: a body of exactly kMcpReplyLimit bytes is accepted and one byte more is
// InvalidResponse. Nothing is cut short, as the accepted string is checked for its full length.
TEST_F(McpClientTest, ReplyBodyIsCappedAtFourMebibytes) {
  // {"result":"xxx…"} padded to an exact size.
  auto sized = [](std::size_t total) {
    // The head is 11 bytes and the tail 2, so total must be at least 13; below that the unsigned
    // subtraction would wrap to a huge length.
    const std::string head = R"({"result":")";
    const std::string tail = R"("})";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    std::size_t size;
    bool accepted;
  };
  const Case cases[] = {{kMcpReplyLimit, true}, {kMcpReplyLimit + 1, false}};
  for (const auto& c : cases) {
    const std::string body = sized(c.size);
    // Guards the test itself: a padding mistake would move the boundary and make both cases
    // meaningless.
    ASSERT_EQ(body.size(), c.size);
    FakeMcpServer server([&](const json&) { return FakeMcpReply{200, body}; });
    auto reply = mcp_call_tool(server.endpoint(), 10, "k", "t", json::object());
    EXPECT_EQ(reply.has_value(), c.accepted) << c.size;
    if (reply) {
      // 13 is the 11-byte head plus the 2-byte tail, which leaves the number of x characters.
      EXPECT_EQ(reply->result.get_ref<const std::string&>().size(), c.size - 13);
    } else {
      EXPECT_EQ(reply.error().kind, McpErrorKind::InvalidResponse);
    }
  }
}

// Separates a connection that cannot be made from one that is made but gets no reply in time.
// Callers see the two as the dataset codes "network" and "timeout".
TEST_F(McpClientTest, TransportFailuresAreNetworkOrTimeout) {
  // A port nobody listens on any more: the connection is refused.
  std::string closed_endpoint;
  {
    // The inner block destroys the server before the call, which frees its port; the URL has to be
    // copied out while the server still exists.
    testing::HttpServer gone(testing::HttpServer::fixed(200, "{}"));
    closed_endpoint = gone.url("/mcp");
  }
  auto refused = mcp_call_tool(closed_endpoint, 5, "k", "t", json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, McpErrorKind::Network);
  EXPECT_EQ(dataset_error_code(refused.error()), "network");

  // A server that never answers within the 1-second limit (timeout 0 means one second).
  testing::HttpServer silent([](const testing::RecordedRequest&, testing::HttpResponseWriter& w) {
    // The pause is far longer than the one-second limit, so the client gives up first and a slow
    // machine cannot turn this into a normal reply.
    w.pause(std::chrono::seconds(30));
  });
  auto late = mcp_call_tool(silent.url("/mcp"), 0, "k", "t", json::object());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, McpErrorKind::Timeout);
  EXPECT_EQ(dataset_error_code(late.error()), "timeout");
}

// Two servers tell the routes apart by the "via" value in their replies. The setting is a bare
// host and port, which has to be taken as an http proxy.
TEST_F(McpClientTest, ProxyWithoutSchemeIsHttpAndLocalhostGoesDirect) {
  // The proxy answers every request itself, as a forwarding proxy would with the target's reply.
  testing::HttpServer proxy(testing::HttpServer::fixed(200, R"({"result":{"via":"proxy"}})"));
  FakeMcpServer direct([](const json& request) {
    return test::rpc_result(request, {{"via", "direct"}});
  });
  // Must precede the calls, since each call builds its client from the setting in force at that
  // time.
  http::apply_proxy_setting(
      std::optional<std::string>("127.0.0.1:" + std::to_string(proxy.port())));

  // A private host that is not this machine goes through the proxy, in absolute form.
  auto proxied = mcp_call_tool("http://192.168.77.1:9/mcp", 5, "k", "t", json::object());
  ASSERT_TRUE(proxied) << mcp_error_kind_name(proxied.error().kind);
  EXPECT_EQ(proxied->result["via"], "proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://192.168.77.1:9/mcp");

  // The name localhost and the IPv4 loopback address bypass it.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    std::string endpoint = direct.endpoint();
    endpoint.replace(endpoint.find("127.0.0.1"), 9, host);
    auto reply = mcp_call_tool(endpoint, 5, "k", "t", json::object());
    ASSERT_TRUE(reply) << host << " " << mcp_error_kind_name(reply.error().kind);
    EXPECT_EQ(reply->result["via"], "direct") << host;
  }
  // Still the single request from the first call, so neither loopback spelling went through the
  // proxy; the direct server got one request for each.
  EXPECT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(direct.request_count(), 2u);
}

// A proxy setting the rule does not accept is an error, never a silent fall back to a direct
// connection. It is reported as Network, not as InvalidEndpoint, because the endpoint itself is
// fine.
TEST_F(McpClientTest, ProxyOutsideTheConfigurationRuleIsRefused) {
  testing::HttpServer proxy(testing::HttpServer::fixed(200, R"({"result":{}})"));
  const std::string port = std::to_string(proxy.port());
  // The socks4, socks5h and ftp schemes are refused, and so is an http proxy URL that carries a
  // user name and password.
  const std::string refused[] = {"socks4://127.0.0.1:" + port, "socks5h://127.0.0.1:" + port,
                                 "ftp://127.0.0.1:" + port, "http://user:pw@127.0.0.1:" + port};
  for (const auto& text : refused) {
    http::apply_proxy_setting(std::optional<std::string>(text));
    // Building the client already fails, before an endpoint is involved. The call below must pass
    // the same error on.
    auto client = build_mcp_http_client(5);
    ASSERT_FALSE(client) << text;
    EXPECT_EQ(client.error().kind, McpErrorKind::Network) << text;
    // The endpoint is not a loopback address, so the proxy bypass cannot hide the refusal.
    auto reply = mcp_call_tool("http://192.168.77.1:9/mcp", 5, "k", "t", json::object());
    ASSERT_FALSE(reply) << text;
    EXPECT_EQ(reply.error().kind, McpErrorKind::Network) << text;
  }
  EXPECT_EQ(proxy.request_count(), 0u);

  const std::pair<std::string, std::string> accepted[] = {
      {"  127.0.0.1:" + port + " ", "http://127.0.0.1:" + port},
      {"socks5://127.0.0.1:" + port, "socks5://127.0.0.1:" + port},
      {"https://proxy.example:8443", "https://proxy.example:8443"},
  };
  for (const auto& [text, proxy_url] : accepted) {
    http::apply_proxy_setting(std::optional<std::string>(text));
    auto client = build_mcp_http_client(5);
    ASSERT_TRUE(client) << text;
    EXPECT_EQ(client->proxy, proxy_url);
  }
}

// The Content-Type picks the parser: text/event-stream is read event by event, and other types are
// parsed as one JSON document. Within a stream the client looks for the message that carries the
// response and handles it like a plain reply, errors included.
TEST_F(McpClientTest, EventStreamRepliesCarryTheResponse) {
  using K = McpErrorKind;
  const std::string response = R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"ok":1}})";
  // A notification has a method but no id, result or error, so it must not be taken for the
  // response.
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})";
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::optional<McpErrorKind> error;  // none: the response above
  };
  // The type matches regardless of case and of a charset parameter. An event without a name counts
  // as a message, but one named "ping" is passed over even with a valid response inside. A last
  // event without its closing blank line is still read. In the error case the line breaks sit in a
  // separate literal, because a raw string would keep the backslashes as text.
  const Case cases[] = {
      {"one message event", "text/event-stream", "event: message\ndata: " + response + "\n\n",
       std::nullopt},
      {"unnamed event, charset parameter", "Text/Event-Stream; charset=utf-8",
       "data: " + response + "\n\n", std::nullopt},
      {"notification first", "text/event-stream",
       "event: message\ndata: " + note + "\n\nevent: message\ndata: " + response + "\n\n",
       std::nullopt},
      {"unterminated last event", "text/event-stream", "data: " + response, std::nullopt},
      {"other event names passed over", "text/event-stream",
       "event: ping\ndata: " + response + "\n\n", K::InvalidResponse},
      {"only a notification", "text/event-stream", "data: " + note + "\n\n", K::InvalidResponse},
      {"data not JSON", "text/event-stream", "data: {oops\n\n", K::InvalidResponse},
      {"error in the stream", "text/event-stream",
       R"(data: {"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"x"}})"
       "\n\n",
       K::Unauthorized},
      {"JSON body without event-stream type", "text/plain", response, std::nullopt},
      {"event stream sent as JSON", "application/json", "data: " + response + "\n\n",
       K::InvalidResponse},
  };
  for (const auto& c : cases) {
    FakeMcpServer server([&](const json&) { return FakeMcpReply{200, c.body, c.content_type}; });
    auto reply = mcp_call_tool(server.endpoint(), 5, "k", "t", json::object());
    // Asserted so that the branches below agree with the table: when there is no reply, c.error is
    // known to hold a value and can be dereferenced.
    ASSERT_EQ(reply.has_value(), !c.error.has_value()) << c.name;
    if (reply) {
      EXPECT_EQ(reply->result, json({{"content", json::array()}, {"ok", 1}})) << c.name;
    } else {
      EXPECT_EQ(reply.error().kind, *c.error) << c.name;
    }
  }
}

// Tests the two message tables on their own, chained the way they are meant to be used. The first
// looks for known words anywhere in the text; the second returns that word if there is one and
// otherwise looks for business codes and upstream statuses.
TEST(McpMessageCodes, RemoteAndDatasetMessageTables) {
  struct Case {
    const char* message;
    std::optional<std::string> remote;
    std::optional<std::string> dataset;
  };
  // "forbidden" wins when "quota_exceeded" is also present, and matching is case-sensitive, so
  // "Forbidden" finds nothing. A business code wins over an upstream status: 11201 together with
  // http 404 gives dataset_invalid. Status 500 has no code of its own.
  const Case cases[] = {
      {"forbidden: quota_exceeded", "forbidden", "forbidden"},
      {"quota_exceeded", "quota_exceeded", "quota_exceeded"},
      {"file too_large", "too_large", "too_large"},
      {"invalid_content here", "invalid_content", "invalid_content"},
      {"category_not_found", "category_not_found", "category_not_found"},
      {"service unavailable", "unavailable", "unavailable"},
      {"Forbidden", std::nullopt, std::nullopt},
      {"business_code=11105", std::nullopt, "dataset_not_allowed"},
      {"business_code=11201 upstream returned http 404", std::nullopt, "dataset_invalid"},
      {"upstream returned http 404", std::nullopt, "dataset_not_found"},
      {"upstream returned http 400", std::nullopt, "dataset_rejected"},
      {"upstream returned http 500", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remote_message_code(c.message), c.remote) << c.message;
    // The second function takes the first one's result as an argument, so a wrong remote code
    // would show up in both checks.
    EXPECT_EQ(dataset_message_code(remote_message_code(c.message), c.message), c.dataset)
        << c.message;
  }
}

// Fixes the code callers see for an error that is already classified. A Remote code passes through
// when it is one of the four dataset codes listed here; another one, such as "forbidden", becomes
// dataset_failed and not dataset_forbidden, which belongs to the Forbidden kind.
TEST(McpErrorCodes, DatasetCodeOfEveryKind) {
  using K = McpErrorKind;
  // A missing key and an unavailable credential store share one code. The HTTP status of a
  // ServerError does not appear in the result.
  const std::pair<McpError, const char*> cases[] = {
      {{K::KeyMissing, 0, {}}, "dataset_key_missing"},
      {{K::CredentialStoreUnavailable, 0, {}}, "dataset_key_missing"},
      {{K::InvalidEndpoint, 0, {}}, "dataset_failed"},
      {{K::Timeout, 0, {}}, "timeout"},
      {{K::Network, 0, {}}, "network"},
      {{K::Unauthorized, 0, {}}, "dataset_key_invalid"},
      {{K::Forbidden, 0, {}}, "dataset_forbidden"},
      {{K::RateLimited, 0, {}}, "rate_limited"},
      {{K::ServerError, 503, {}}, "dataset_failed"},
      {{K::Remote, 0, "dataset_invalid"}, "dataset_invalid"},
      {{K::Remote, 0, "dataset_rejected"}, "dataset_rejected"},
      {{K::Remote, 0, "dataset_not_found"}, "dataset_not_found"},
      {{K::Remote, 0, "dataset_not_allowed"}, "dataset_not_allowed"},
      {{K::Remote, 0, "forbidden"}, "dataset_failed"},
      {{K::InvalidResponse, 0, {}}, "dataset_failed"},
  };
  for (const auto& [error, code] : cases)
    EXPECT_EQ(dataset_error_code(error), code) << mcp_error_kind_name(error.kind);
}

}  // namespace
}  // namespace lorvex::mcp_client
