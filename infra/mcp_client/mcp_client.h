// The MCP client: JSON-RPC 2.0 requests sent one by one as HTTP POST bodies with a bearer key,
// each answered by one JSON document in the response body (or by an event stream carrying it).
//
// The client is stateless: every tool call builds its own HTTP client, no session is kept, no
// "initialize" precedes a tool call, and no MCP session or protocol-version header is sent.
// Endpoints must be https, or plain http to a local or private host (the same rule the
// `mcp_rag.endpoint` setting is checked with), so a key never travels in the clear over a public
// network. Failures are bare kinds: no message, and never the key, is carried or logged.
// (The JSON header is included whole: only the MCP callers include this one.)
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::mcp_client {

enum class McpErrorKind : std::uint8_t {
  KeyMissing,                  // the access key is blank, or no key is stored
  CredentialStoreUnavailable,  // the credential store failed
  InvalidEndpoint,             // the endpoint fails the endpoint rule; nothing was sent
  Timeout,                     // the exchange or the reading of the reply timed out
  Network,                     // no client, the request not sent, or the reply not read
  Unauthorized,                // HTTP 401, JSON-RPC -32001, or a key unfit for a header
  Forbidden,                   // HTTP 403, JSON-RPC -32002, or a scope / allowed_tools refusal
  RateLimited,                 // HTTP 429, JSON-RPC -32005
  ServerError,                 // HTTP 500 to 599 (`status`)
  Remote,                      // a JSON-RPC error whose message names a known code (`code`)
  InvalidResponse,             // everything else that is not a usable reply
};

struct McpError {
  McpErrorKind kind = McpErrorKind::InvalidResponse;
  std::uint16_t status = 0;  // ServerError only
  std::string code;          // Remote only: a short lower-case code text
  bool operator==(const McpError&) const = default;
};

// A short English name of the kind ("invalid_response"), for logs and tests.
std::string_view mcp_error_kind_name(McpErrorKind kind);

// The HTTP side of the MCP calls: limits and the proxy, fixed when the client is built.
struct McpHttpClient {
  std::chrono::seconds total_timeout{1};  // connecting, sending and reading the whole reply
  std::chrono::seconds connect_timeout{10};
  std::optional<std::string> proxy;  // in the form the HTTP layer takes; none: direct
};

// The media types a request accepts. Standard MCP servers refuse a POST that does not list both;
// a reply may be the JSON document itself or an event stream that carries it.
inline constexpr std::string_view kMcpAccept = "application/json, text/event-stream";

// The reply body limit: 4 MiB; one byte more fails the call.
inline constexpr std::uint64_t kMcpReplyLimit = 4 * 1024 * 1024;

// The total time limit: 1 second for 0, at most 60 seconds.
std::chrono::seconds mcp_total_timeout(std::uint64_t timeout_secs);

// Builds the client with the total time limit above, a 10-second connect limit, and the
// configured proxy (`network.proxy`, or the saved override). A
// proxy without a scheme is an http proxy. A proxy the configuration's proxy rule refuses (the
// schemes http, https and socks5 with a host) fails with Network instead of sending the key
// directly past the proxy the user set.
std::expected<McpHttpClient, McpError> build_mcp_http_client(std::uint64_t timeout_secs);

// https with a host; http only when the host is local or private; nothing else.
bool is_allowed_mcp_endpoint(std::string_view url_text);

// One JSON-RPC exchange; the whole reply document on success. A reply whose Content-Type is
// text/event-stream is read as events, and the first JSON-RPC response among them is the reply.
// Requests to the name localhost or an IPv4 loopback address never go through the proxy.
std::expected<nlohmann::json, McpError> mcp_jsonrpc_call(
    const McpHttpClient& client, std::string_view endpoint, std::string_view key,
    std::string_view method, std::uint64_t id, const std::optional<nlohmann::json>& params);

// The success of a tool call: a copy of the reply's "result", and whether that result is an
// object whose "isError" is the JSON true. The caller decides what a flagged result means.
struct McpToolReply {
  nlohmann::json result;
  bool is_error = false;
};

// Sends "tools/call" (id 1) with {"name": tool, "arguments": arguments}. The key is trimmed; a
// blank key fails with KeyMissing before anything else.
std::expected<McpToolReply, McpError> mcp_call_tool(std::string_view endpoint,
                                                    std::uint64_t timeout_secs,
                                                    std::string_view key, std::string_view tool,
                                                    const nlohmann::json& arguments);

// The code a dataset operation reports for an MCP failure ("dataset_key_missing", "timeout",
// "network", "dataset_key_invalid", "dataset_forbidden", "rate_limited", one of the four dataset
// codes a remote error may carry, else "dataset_failed").
std::string dataset_error_code(const McpError& error);

// The first of "forbidden", "quota_exceeded", "too_large", "invalid_content",
// "category_not_found", "unavailable" that the message contains.
std::optional<std::string> remote_message_code(std::string_view message);

// `first` when present; else the dataset code that the message's business code or upstream
// status names ("dataset_not_allowed", "dataset_invalid", "dataset_not_found",
// "dataset_rejected").
std::optional<std::string> dataset_message_code(std::optional<std::string> first,
                                                std::string_view message);

}  // namespace lorvex::mcp_client
