// One complete HTTP exchange with a provider-like service (embeddings, reranking, chat models):
// status and whole body, or an error text. It is the single place where such requests get their
// time limit, proxy, redirect, size and address rules.
//
// A local or private endpoint (`is_private_host`) is reached directly: http allowed, no URL
// policy, no proxy, no redirects, no User-Agent. Any other endpoint takes the remote path: the
// provider URL policy and the address checks of `provider_http_agent`, the proxy of the network
// settings, one deadline over all hops, and at most three 307/308 redirects within the first
// origin. Error texts are part of the interface: callers compare them literally.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "infra/http/http_client.h"
#include "infra/http/provider_agent.h"

namespace lorvex::http {

inline constexpr std::uint64_t kProviderMaxRequestBytes = 50331648;

inline constexpr std::string_view kProviderRequestTooLarge = "PROVIDER_REQUEST_TOO_LARGE";
inline constexpr std::string_view kLocalProviderInvalidScheme = "LOCAL_PROVIDER_INVALID_SCHEME";
inline constexpr std::string_view kProviderTimeout = "PROVIDER_TIMEOUT";
inline constexpr std::string_view kProviderRemoteTimeout =
    "PROVIDER_TIMEOUT (大模型生成耗时超过5分钟上限，请尝试分批或稍后重试)";
inline constexpr std::string_view kProviderRequestFailed = "PROVIDER_REQUEST_FAILED";
inline constexpr std::string_view kProviderNetworkFailedPrefix = "PROVIDER_NETWORK_FAILED: ";
inline constexpr std::string_view kProviderRedirectBlocked = "PROVIDER_REDIRECT_BLOCKED";
inline constexpr std::string_view kProviderRedirectInvalid = "PROVIDER_REDIRECT_INVALID";
inline constexpr std::string_view kProviderRedirectOriginChanged =
    "PROVIDER_REDIRECT_ORIGIN_CHANGED";
inline constexpr std::string_view kProviderResponseTooLarge = "PROVIDER_RESPONSE_TOO_LARGE";
inline constexpr std::string_view kProviderReadFailed = "PROVIDER_READ_FAILED";

// How a credential is presented when it is not empty.
enum class ProviderAuthStyle : std::uint8_t {
  Bearer = 0,        // "Authorization: Bearer <credential>"
  GoogleApiKey = 1,  // "x-goog-api-key: <credential>"
  Basic = 2,         // HTTP Basic: user and password split at the first colon
  Key = 3,           // "Authorization: Key <credential>"
};

struct ProviderHttpRequest {
  // Remote: one deadline over all hops, body included. Local: the limit for connecting, for the
  // response head and for every silence while the body is read.
  std::chrono::milliseconds timeout{30000};
  std::string method = "POST";
  std::string url;         // surrounding white space is ignored
  std::string credential;  // empty: none
  HeaderList extra_headers;
  std::optional<std::string> body;
  std::optional<std::string> content_type;  // with a body; absent means "application/json"
  std::uint64_t max_response_bytes = 16777216;
  ProviderAuthStyle auth_style = ProviderAuthStyle::Bearer;
  // Local endpoints only: every address a connection reaches must pass it (checked at connect),
  // so content confirmed for the user's own network never goes elsewhere, even when the name
  // resolves differently between the confirmation and the request.
  std::function<bool(const helpers::IpAddress&)> local_peer_filter;
};

struct ProviderHttpResponse {
  std::uint16_t status = 0;
  std::string body;
};

// How an exchange reaches the network: the agent of each remote hop's URL, and the sending of one
// prepared request. The default is `provider_http_agent` and `send_streaming`; tests put a fake
// name service or a local server behind the same hop logic.
struct ProviderTransport {
  std::function<std::expected<AgentForUrl, std::string>(std::string_view url)> agent_for;
  std::function<std::expected<ResponseHead, HttpError>(const HttpRequest&, const StreamCallbacks&)>
      send;
};

ProviderTransport default_provider_transport();

std::expected<ProviderHttpResponse, std::string> provider_request(
    const ProviderHttpRequest& request);
std::expected<ProviderHttpResponse, std::string> provider_request(
    const ProviderHttpRequest& request, const ProviderTransport& transport);

// The headers of the credential under the given style (none for an empty credential).
void apply_provider_credential(HeaderList& headers, std::string_view credential,
                               ProviderAuthStyle style);

// Resolves a Location value against the URL it came from; nothing when it cannot be resolved.
std::optional<std::string> resolve_location(std::string_view base_url, std::string_view location);

}  // namespace lorvex::http
