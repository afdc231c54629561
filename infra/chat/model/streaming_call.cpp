// The streamed chat request. Invariant: nothing is sent to a remote endpoint that did not pass
// the URL policy and the address guards; the API key goes only into the request's own headers.
#include "infra/chat/model/streaming_call.h"

#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "core/provider/url_policy.h"
#include "core/url/url.h"
#include "infra/http/provider_agent.h"

namespace lorvex::chat {
namespace {

// Sends one chat request as a POST and returns either the open response or an error text. The
// endpoint decides the path: a private host is parsed and given the local agent, any other goes
// through the URL policy and then the transport's choice of agent. Both paths fill the same
// request, which then gets its headers and body. A caller that gets back an error status can pass
// the response body to read_error_body.
constexpr std::string_view kChatUserAgent = "LorVEX/1.0";
constexpr std::chrono::seconds kErrorBodyWait{30};

// Both kinds of timeout share one text; every other kind, a cancelled wait included, gets the
// general failure text.
std::string send_failure_text(const http::HttpError& error) {
  const bool timeout = error.kind == http::HttpErrorKind::timed_out ||
                       error.kind == http::HttpErrorKind::head_timeout;
  return std::string(timeout ? http::kProviderTimeout : http::kProviderRequestFailed);
}

}  // namespace

std::expected<ProviderResponse, std::string> send_streaming_chat_request(
    std::string_view endpoint, std::string_view api_key, std::string_view body,
    std::string_view session_key, const http::ProviderTransport& transport,
    const std::atomic<bool>* cancel) {
  if (body.size() > http::kProviderMaxRequestBytes) {
    return std::unexpected(std::string(http::kProviderRequestTooLarge));
  }
  http::HttpRequest request;
  std::optional<std::string> session_header;
  if (http::is_private_host(endpoint)) {
    auto url = url::parse_url(helpers::trim_white_space(endpoint));
    if (!url) return std::unexpected(std::string(http::kProviderUrlInvalid));
    // This path skips the URL policy, so the scheme has to be checked here.
    if (url->scheme != "http" && url->scheme != "https") {
      return std::unexpected(std::string(http::kLocalProviderInvalidScheme));
    }
    http::local_provider_agent()->apply(request);
    request.url = url->serialize();
  } else {
    auto checked = provider::validate_provider_url(endpoint);
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto url = url::parse_url(*checked);
    if (!url) return std::unexpected(std::string(http::kProviderUrlInvalid));
    // Matches anywhere in the host name but not in the path; on the private path the header stays
    // unset.
    if (url->has_host() && url->host.find("opencode") != std::string::npos) {
      session_header = "lorvex-" + std::string(session_key);
    }
    auto agent = transport.agent_for(url->serialize());
    if (!agent) return std::unexpected(std::move(agent.error()));
    agent->agent->apply(request);
    // The request takes the URL returned with the agent, so the two stay a pair.
    request.url = agent->url.serialize();
  }
  request.method = "POST";
  request.headers.emplace_back("Accept", "text/event-stream");
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("User-Agent", std::string(kChatUserAgent));
  if (session_header) request.headers.emplace_back("x-opencode-session", *session_header);
  request.body = std::string(body);
  if (!api_key.empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + std::string(api_key));
  }
  auto opened = http::open_streaming(request, transport.send, cancel);
  // The header list held a copy of the key.
  for (auto& [name, value] : request.headers) helpers::wipe_string_capacity(value);
  // Tested only after the wipe above, so the header values are cleared on failure too.
  if (!opened) return std::unexpected(send_failure_text(opened.error()));
  const int status = opened->head.status;
  // Returning here drops the opened body and so closes the exchange; 4xx and 5xx go on to the
  // caller.
  if (status >= 300 && status <= 399) {
    return std::unexpected(std::string(http::kProviderRedirectBlocked));
  }
  return ProviderResponse{static_cast<std::uint16_t>(status), std::move(opened->body)};
}

std::string read_error_body(http::BodyStream& body) {
  http::ReceivedChunk first = body.receive(std::chrono::steady_clock::now() + kErrorBodyWait);
  if (first.kind != http::ChunkKind::chunk) return {};
  // Cuts by bytes: a first chunk of 5,000 bytes keeps 4,096.
  if (first.bytes.size() > kErrorBodyReadBytes) first.bytes.resize(kErrorBodyReadBytes);
  return std::move(first.bytes);
}

}  // namespace lorvex::chat
