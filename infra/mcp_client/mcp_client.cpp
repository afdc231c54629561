// The JSON-RPC exchange over the blocking HTTP client, and the error mappings.
#include "infra/mcp_client/mcp_client.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/chat/sse.h"
#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "core/url/url.h"
#include "infra/config/url_checks.h"
#include "infra/http/http_client.h"
#include "infra/http/provider_agent.h"

namespace lorvex::mcp_client {
namespace {

// For kinds that carry no detail; ServerError and Remote are built directly because they also need
// a status or a code.
McpError mcp_error(McpErrorKind kind) { return McpError{kind, 0, {}}; }

// A copy of a secret text that is wiped when it goes.
class WipedText {
 public:
  explicit WipedText(std::string text) : text_(std::move(text)) {}
  // With copying deleted there is no implicit move either, so the wrapped text keeps one owner and
  // is wiped once.
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { helpers::wipe_string_capacity(text_); }
  std::string& text() { return text_; }

 private:
  std::string text_;
};

// A header value must not carry control bytes other than the tab.
bool header_safe(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
    // count as control bytes. A line break in a key (0x0D or 0x0A) is refused, since it would end
    // the header early.
    const auto b = static_cast<unsigned char>(ch);
    return (b < 0x20 && b != 0x09) || b == 0x7F;
  });
}

// Requests to this machine by name or IPv4 loopback address skip the proxy.
bool bypasses_proxy(const url::Url& u) {
  // The prefix is tested only on a parsed IPv4 host, so a domain name that merely starts with
  // "127." still uses the proxy. An IPv6 loopback address isn't matched here either.
  if (u.host_kind == url::HostKind::Ipv4) return u.host.starts_with("127.");
  return u.host_kind == url::HostKind::Domain && helpers::ascii_lower(u.host) == "localhost";
}

McpError transport_error(const http::HttpError& error) {
  switch (error.kind) {
    case http::HttpErrorKind::timed_out:
    case http::HttpErrorKind::head_timeout:
    case http::HttpErrorKind::idle_timeout:
      return mcp_error(McpErrorKind::Timeout);
    case http::HttpErrorKind::stopped:
    case http::HttpErrorKind::body_too_large:
      return mcp_error(McpErrorKind::InvalidResponse);
    // Any kind not listed above counts as a network failure, including kinds added later.
    default:
      return mcp_error(McpErrorKind::Network);
  }
}

std::optional<McpError> status_error(int status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 401) return mcp_error(McpErrorKind::Unauthorized);
  if (status == 403) return mcp_error(McpErrorKind::Forbidden);
  if (status == 429) return mcp_error(McpErrorKind::RateLimited);
  if (status >= 500 && status <= 599)
    return McpError{McpErrorKind::ServerError, static_cast<std::uint16_t>(status), {}};
  // Takes what is left, such as a 302 or a 404.
  return mcp_error(McpErrorKind::InvalidResponse);
}

// The failure a JSON-RPC "error" member stands for.
McpError rpc_error(const nlohmann::json& error) {
  // An error that isn't an object, or has no usable members, keeps code 0 and an empty message and
  // so ends as InvalidResponse.
  std::int64_t code = 0;
  std::string message;
  if (error.is_object()) {
    auto c = error.find("code");
    if (c != error.end()) {
      // The library reports unsigned numbers as integers too, so this branch also takes values
      // that don't fit; the next test resets those to 0.
      if (c->is_number_integer()) code = c->get<std::int64_t>();
      // An unsigned value above the signed range reads as 0.
      if (c->is_number_unsigned() && c->get<std::uint64_t>() > INT64_MAX) code = 0;
    }
    auto m = error.find("message");
    if (m != error.end() && m->is_string()) message = m->get<std::string>();
  }
  // The order of these tests decides the kind. The two codes here win over any message text, but
  // the text tests come before -32005, so a -32005 error whose message contains "scope" is
  // Forbidden, not RateLimited.
  if (code == -32002) return mcp_error(McpErrorKind::Forbidden);
  if (code == -32001) return mcp_error(McpErrorKind::Unauthorized);
  if (message.find("scope") != std::string::npos) return mcp_error(McpErrorKind::Forbidden);
  if (message.find("allowed_tools") != std::string::npos) return mcp_error(McpErrorKind::Forbidden);
  if (code == -32005) return mcp_error(McpErrorKind::RateLimited);
  // The general codes are looked up before the dataset ones. A message containing "forbidden"
  // therefore becomes Remote with that code, not the Forbidden kind.
  if (auto known = dataset_message_code(remote_message_code(message), message))
    return McpError{McpErrorKind::Remote, 0, std::move(*known)};
  return mcp_error(McpErrorKind::InvalidResponse);
}

bool is_event_stream(std::string_view content_type) {
  // Drops parameters, so "text/event-stream; charset=utf-8" matches. Without a semicolon, find
  // returns npos and the whole value is kept.
  std::string_view type = content_type.substr(0, content_type.find(';'));
  return helpers::ascii_lower(helpers::trim_white_space(type)) == "text/event-stream";
}

// The JSON-RPC response an event stream carries: the data of the first "message" event that is a
// JSON object holding "result" or "error" and no "method" (requests and notifications the server
// sends along are passed over). A discarded value when there is none.
nlohmann::json response_from_event_stream(std::string_view body) {
  // The same parser must serve both calls below, because it holds the unfinished last event that
  // the added blank line completes.
  chat::SseParser parser;
  auto events = chat::parse_sse_events(parser, body);
  auto tail = chat::parse_sse_events(parser, "\n\n");  // ends an unterminated last event
  events.insert(events.end(), tail.begin(), tail.end());
  for (const auto& event : events) {
    // An event without a name counts as a message.
    if (event.event && *event.event != "message") continue;
    // Parsing without exceptions gives a discarded value for bad JSON; that isn't an object, so
    // the event is passed over.
    auto message = nlohmann::json::parse(event.data, nullptr, false);
    if (message.is_object() && !message.contains("method") &&
        (message.contains("result") || message.contains("error")))
      return message;
  }
  // The same marker a failed JSON parse gives, so the caller needs one check for both reply forms.
  return nlohmann::json(nlohmann::json::value_t::discarded);
}

}  // namespace

std::string_view mcp_error_kind_name(McpErrorKind kind) {
  switch (kind) {
    case McpErrorKind::KeyMissing:
      return "key_missing";
    case McpErrorKind::CredentialStoreUnavailable:
      return "credential_store_unavailable";
    case McpErrorKind::InvalidEndpoint:
      return "invalid_endpoint";
    case McpErrorKind::Timeout:
      return "timeout";
    case McpErrorKind::Network:
      return "network";
    case McpErrorKind::Unauthorized:
      return "unauthorized";
    case McpErrorKind::Forbidden:
      return "forbidden";
    case McpErrorKind::RateLimited:
      return "rate_limited";
    case McpErrorKind::ServerError:
      return "server_error";
    case McpErrorKind::Remote:
      return "remote";
    case McpErrorKind::InvalidResponse:
      return "invalid_response";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new kind isn't handled.
  return "invalid_response";
}

std::chrono::seconds mcp_total_timeout(std::uint64_t timeout_secs) {
  if (timeout_secs == 0) return std::chrono::seconds(1);
  // 30 stays 30 and 600 becomes 60. The minimum is taken on the unsigned value before the
  // conversion, so a huge setting can't overflow the duration.
  return std::chrono::seconds(std::min<std::uint64_t>(timeout_secs, 60));
}

std::expected<McpHttpClient, McpError> build_mcp_http_client(std::uint64_t timeout_secs) {
  McpHttpClient client;
  client.total_timeout = mcp_total_timeout(timeout_secs);
  client.connect_timeout = std::chrono::seconds(10);
  if (auto configured = http::effective_proxy()) {
    std::string proxy(helpers::trim_white_space(*configured));
    // A proxy setting of only white space means a direct connection, not an error.
    if (!proxy.empty()) {
      if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
      if (!config::parse_proxy_url(proxy)) return std::unexpected(mcp_error(McpErrorKind::Network));
      client.proxy = std::move(proxy);
    }
  }
  return client;
}

bool is_allowed_mcp_endpoint(std::string_view url_text) { return config::is_http_url(url_text); }

// Failures are decided in a fixed order: endpoint, key, transport, HTTP status, unreadable JSON,
// then the reply's "error" member. The first two return before anything is sent.
std::expected<nlohmann::json, McpError> mcp_jsonrpc_call(
    const McpHttpClient& client, std::string_view endpoint, std::string_view key,
    std::string_view method, std::uint64_t id, const std::optional<nlohmann::json>& params) {
  if (!is_allowed_mcp_endpoint(endpoint))
    return std::unexpected(mcp_error(McpErrorKind::InvalidEndpoint));
  auto target = url::parse_url(helpers::trim_white_space(endpoint));
  if (!target) return std::unexpected(mcp_error(McpErrorKind::InvalidEndpoint));

  // Members are written in name order: id, jsonrpc, method, params.
  nlohmann::json request = {{"id", id}, {"jsonrpc", "2.0"}, {"method", std::string(method)}};
  // Without params the member is left out instead of being sent as null.
  if (params) request["params"] = *params;

  std::string bearer_text;  // built in place so that no unwiped copy of the key is left behind
  // The 7 is the length of "Bearer ". Reserving the full size keeps the appends from reallocating,
  // which would free a buffer that still holds part of the key.
  bearer_text.reserve(7 + key.size());
  bearer_text.append("Bearer ").append(key);
  WipedText bearer(std::move(bearer_text));
  if (!header_safe(bearer.text())) return std::unexpected(mcp_error(McpErrorKind::Unauthorized));

  http::HttpRequest http_request;
  http_request.method = "POST";
  http_request.url = target->serialize();
  http_request.headers = {{"Authorization", bearer.text()},
                          {"Content-Type", "application/json"},
                          {"Accept", std::string(kMcpAccept)}};
  // Invalid UTF-8 in the method or params is replaced during the dump; the default handler would
  // throw.
  http_request.body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // For a local target the proxy stays unset even when the client has one.
  if (client.proxy && !bypasses_proxy(*target)) http_request.proxy = client.proxy;
  http_request.connect_timeout = client.connect_timeout;
  http_request.total_timeout = client.total_timeout;

  std::string body;
  int status = 0;
  bool event_stream = false;
  bool too_large = false;
  // The callbacks capture locals by reference, which works because the call below blocks until the
  // exchange is over.
  http::StreamCallbacks callbacks;
  callbacks.on_head = [&status, &event_stream](const http::ResponseHead& head) {
    status = head.status;
    event_stream = is_event_stream(head.header("Content-Type").value_or(""));
    return head.status >= 200 && head.status <= 299;  // an error reply's body is not read
  };
  callbacks.on_body = [&body, &too_large](std::string_view piece) {
    // Tested before appending, so the buffer never grows past the limit. A reply of exactly
    // 4194304 bytes is accepted.
    if (body.size() + piece.size() > kMcpReplyLimit) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto sent = http::send_streaming(http_request, callbacks);
  // The header list holds a copy of the key.
  for (auto& [name, value] : http_request.headers) helpers::wipe_string_capacity(value);
  if (!sent) {
    // The flag makes an oversized reply InvalidResponse whichever error kind the HTTP layer
    // reports for the stopped transfer.
    if (too_large) return std::unexpected(mcp_error(McpErrorKind::InvalidResponse));
    return std::unexpected(transport_error(sent.error()));
  }
  if (auto refused = status_error(sent->status)) return std::unexpected(*refused);

  auto document =
      event_stream ? response_from_event_stream(body) : nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded()) return std::unexpected(mcp_error(McpErrorKind::InvalidResponse));
  if (document.is_object()) {
    // The presence of the member decides, not its value: even "error": null fails the call, as
    // InvalidResponse. Documents that aren't objects pass through, so the caller must check the
    // shape.
    if (auto error = document.find("error"); error != document.end())
      return std::unexpected(rpc_error(*error));
  }
  return document;
}

std::expected<McpToolReply, McpError> mcp_call_tool(std::string_view endpoint,
                                                    std::uint64_t timeout_secs,
                                                    std::string_view key, std::string_view tool,
                                                    const nlohmann::json& arguments) {
  // The trimmed key is a further copy of the secret, so it is held in the wiping wrapper as well.
  WipedText trimmed{std::string(helpers::trim_white_space(key))};
  if (trimmed.text().empty()) return std::unexpected(mcp_error(McpErrorKind::KeyMissing));
  auto client = build_mcp_http_client(timeout_secs);
  if (!client) return std::unexpected(client.error());
  nlohmann::json params = {{"arguments", arguments}, {"name", std::string(tool)}};
  auto reply = mcp_jsonrpc_call(*client, endpoint, trimmed.text(), "tools/call", 1, params);
  if (!reply) return std::unexpected(reply.error());
  // The exchange accepts any JSON value, so the object test is needed before looking for a member.
  if (!reply->is_object()) return std::unexpected(mcp_error(McpErrorKind::InvalidResponse));
  auto result = reply->find("result");
  if (result == reply->end()) return std::unexpected(mcp_error(McpErrorKind::InvalidResponse));
  McpToolReply out;
  // Copied because the reply is a local that goes when this call returns.
  out.result = *result;
  if (result->is_object()) {
    auto flag = result->find("isError");
    // Only a JSON boolean counts: "isError": "true" or 1 leaves the reply unflagged.
    out.is_error = flag != result->end() && flag->is_boolean() && flag->get<bool>();
  }
  return out;
}

std::optional<std::string> remote_message_code(std::string_view message) {
  static constexpr std::array<std::string_view, 6> kCodes = {
      "forbidden",       "quota_exceeded",     "too_large",
      "invalid_content", "category_not_found", "unavailable"};
  // The order of the list decides, not the position in the text: "unavailable: too_large" gives
  // "too_large". The search is case-sensitive and also matches inside longer words.
  for (auto code : kCodes)
    if (message.find(code) != std::string_view::npos) return std::string(code);
  return std::nullopt;
}

std::optional<std::string> dataset_message_code(std::optional<std::string> first,
                                                std::string_view message) {
  // A code already found wins, so the dataset rows apply only when the general lookup gave
  // nothing.
  if (first) return first;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kRows = {{
      {"business_code=11105", "dataset_not_allowed"},
      {"business_code=11201", "dataset_invalid"},
      {"upstream returned http 404", "dataset_not_found"},
      {"upstream returned http 400", "dataset_rejected"},
  }};
  // Business codes are listed before HTTP statuses. A message with both "business_code=11201" and
  // "upstream returned http 400" gives "dataset_invalid", the more specific result.
  for (const auto& [needle, code] : kRows)
    if (message.find(needle) != std::string_view::npos) return std::string(code);
  return std::nullopt;
}

std::string dataset_error_code(const McpError& error) {
  switch (error.kind) {
    case McpErrorKind::KeyMissing:
    // A failed credential store is reported like a missing key, so callers can't tell the two
    // apart from this code.
    case McpErrorKind::CredentialStoreUnavailable:
      return "dataset_key_missing";
    case McpErrorKind::Timeout:
      return "timeout";
    case McpErrorKind::Network:
      return "network";
    case McpErrorKind::Unauthorized:
      return "dataset_key_invalid";
    case McpErrorKind::Forbidden:
      return "dataset_forbidden";
    case McpErrorKind::RateLimited:
      return "rate_limited";
    case McpErrorKind::Remote:
      // Only these four codes pass through. A general one such as "quota_exceeded" is a valid
      // Remote code but is reported as "dataset_failed".
      if (error.code == "dataset_invalid" || error.code == "dataset_rejected" ||
          error.code == "dataset_not_found" || error.code == "dataset_not_allowed")
        return error.code;
      return "dataset_failed";
    case McpErrorKind::InvalidEndpoint:
    // The HTTP status held in the error isn't passed on here.
    case McpErrorKind::ServerError:
    case McpErrorKind::InvalidResponse:
      return "dataset_failed";
  }
  return "dataset_failed";
}

}  // namespace lorvex::mcp_client
