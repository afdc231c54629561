// A fake MCP server on 127.0.0.1 for tests of the MCP and dataset clients: it reads each
// JSON-RPC request body, keeps it, and answers with what the test's responder returns for it (a
// status and a body). Helpers build the usual reply documents: a result, a JSON-RPC error, and a
// tool result whose first content item carries JSON text.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/http/provider_agent.h"
#include "testing/http_server.h"

namespace lorvex::mcp_client::test {

struct FakeMcpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// {"jsonrpc":"2.0","id":<id>,"result":<result>}
inline FakeMcpReply rpc_result(const nlohmann::json& request, nlohmann::json result) {
  nlohmann::json doc = {{"jsonrpc", "2.0"}, {"result", std::move(result)}};
  doc["id"] = request.is_object() && request.contains("id") ? request["id"] : nlohmann::json();
  return {200, doc.dump()};
}

// {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<message>}}
inline FakeMcpReply rpc_error(const nlohmann::json& request, long long code, std::string message) {
  nlohmann::json doc = {{"jsonrpc", "2.0"},
                        {"error", {{"code", code}, {"message", std::move(message)}}}};
  doc["id"] = request.is_object() && request.contains("id") ? request["id"] : nlohmann::json();
  return {200, doc.dump()};
}

// A tool result whose first content item holds `payload` as JSON text.
inline FakeMcpReply tool_text(const nlohmann::json& request, const nlohmann::json& payload) {
  return rpc_result(
      request, {{"content", nlohmann::json::array({{{"type", "text"}, {"text", payload.dump()}}})},
                {"isError", false}});
}

// For its lifetime the saved proxy setting says "no proxy", whatever the configuration holds;
// the configuration decides again afterwards.
class DirectConnections {
 public:
  DirectConnections() { http::apply_proxy_setting(std::optional<std::string>()); }
  ~DirectConnections() { http::apply_proxy_setting(std::nullopt); }
  DirectConnections(const DirectConnections&) = delete;
  DirectConnections& operator=(const DirectConnections&) = delete;
};

class FakeMcpServer {
 public:
  using Responder = std::function<FakeMcpReply(const nlohmann::json& request)>;

  explicit FakeMcpServer(Responder responder = {})
      : responder_(std::move(responder)),
        server_([this](const lorvex::testing::RecordedRequest& r,
                       lorvex::testing::HttpResponseWriter& w) { handle(r, w); }) {}
  FakeMcpServer(const FakeMcpServer&) = delete;
  FakeMcpServer& operator=(const FakeMcpServer&) = delete;

  void respond(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  // "http://127.0.0.1:<port>/mcp/v1"
  std::string endpoint() const { return server_.url("/mcp/v1"); }
  std::string origin() const { return server_.url(""); }
  // The request bodies as parsed (a body that is not JSON is kept as a JSON string).
  std::vector<nlohmann::json> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<lorvex::testing::RecordedRequest> requests() const { return server_.requests(); }
  std::size_t request_count() const { return server_.request_count(); }

 private:
  void handle(const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded()) body = r.body;
    Responder responder;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(body);
      responder = responder_;
    }
    FakeMcpReply reply = responder ? responder(body) : FakeMcpReply{404, "{}"};
    w.reply(reply.status, reply.body, {{"Content-Type", reply.content_type}});
  }

  mutable std::mutex mutex_;
  Responder responder_;
  std::vector<nlohmann::json> calls_;
  lorvex::testing::HttpServer server_;
};

}  // namespace lorvex::mcp_client::test
