// The client side shared by the keyed web search services (Bocha, Serper, DeepSeek's search
// tool, Exa): the provider kinds and their names, the default provider of an interface language,
// one client record per keyed service (key, fixed HTTPS endpoint, HTTP client), and the
// process-wide cache of HTTP clients.
//
// An HTTP client here is a set of connection settings (request and connect time-outs, the
// User-Agent "Lorvex", an optional proxy) shared by reference count; the transfers themselves go
// through infra/http, which never reads a proxy from the environment. Clients are cached for 300
// seconds per provider, time-out and proxy; the cache mutex is held only to look up and to
// insert, never while a client is built, and entries are only ever replaced, never removed.
// Building the search request and reading each service's answer belong to the web search code.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infra/http/http_client.h"
#include "infra/web_search/web_search_service.h"

namespace lorvex::web_search {

enum class WebSearchProviderKind : std::uint8_t {
  bocha = 0,
  serper = 1,
  deepseek = 2,
  exa = 3,
  platform = 4,
};

// "bocha", "serper", "deepseek", "exa", "platform": the values of `web_search.provider`.
std::string_view provider_kind_name(WebSearchProviderKind kind);
std::optional<WebSearchProviderKind> parse_provider_kind(std::string_view name);

// bocha when the trimmed locale's language subtag (up to the first '-' or '_') is "zh" in any
// ASCII case; serper otherwise (also for an empty text).
WebSearchProviderKind default_web_search_provider(std::string_view locale);

// Credential accounts of the keys (service "com.corvane.lorvex.provider"); none for the platform.
std::optional<std::string_view> web_search_key_account(WebSearchProviderKind kind);

// The services' search endpoints (HTTPS; hosts are ours to choose, paths are fixed).
inline constexpr std::string_view kBochaEndpoint = "https://api.bochaai.com/v1/web-search";
inline constexpr std::string_view kSerperEndpoint = "https://google.serper.dev/search";
inline constexpr std::string_view kDeepSeekSearchEndpoint =
    "https://api.deepseek.com/v1/tools/search";
inline constexpr std::string_view kExaEndpoint = "https://api.exa.ai/search";

inline constexpr std::string_view kWebSearchUserAgent = "Lorvex";
inline constexpr std::chrono::seconds kWebSearchClientLifetime{300};

// A shared set of connection settings for one provider, time-out and proxy.
struct WebSearchHttpClient {
  std::chrono::seconds request_timeout{1};
  std::chrono::seconds connect_timeout{1};
  std::optional<std::string> proxy;  // none: direct

  // Writes the settings into a request: the time-outs, the proxy and the User-Agent header.
  void apply(http::HttpRequest& request) const;
  // Sends a request with the settings applied and collects the body (at most `max_body_bytes`).
  std::expected<http::HttpResponse, http::HttpError> send(http::HttpRequest request,
                                                          std::uint64_t max_body_bytes) const;
};

using SharedWebSearchHttpClient = std::shared_ptr<const WebSearchHttpClient>;

// What a keyed provider is opened into; which service it is follows from the caller's wrapper.
struct WebSearchClient {
  std::string api_key;
  std::string endpoint;
  SharedWebSearchHttpClient http;
};

// Bocha keeps its key unchanged and never uses a proxy.
std::expected<WebSearchClient, WebSearchError> bocha_client(std::string api_key,
                                                            std::uint64_t timeout_secs);
// Serper keeps its key unchanged.
std::expected<WebSearchClient, WebSearchError> serper_client(std::string api_key,
                                                             std::optional<std::string_view> proxy,
                                                             std::uint64_t timeout_secs);
// DeepSeek and Exa trim the key and refuse a blank one with key_not_configured.
std::expected<WebSearchClient, WebSearchError> deepseek_client(
    std::string api_key, std::optional<std::string_view> proxy, std::uint64_t timeout_secs);
std::expected<WebSearchClient, WebSearchError> exa_client(std::string api_key,
                                                          std::optional<std::string_view> proxy,
                                                          std::uint64_t timeout_secs);

// The cache key: provider name, the time-out exactly as given and the trimmed proxy (empty when
// none), joined by ':' ("bocha:15:").
std::string web_search_cache_key(WebSearchProviderKind kind, std::uint64_t timeout_secs,
                                 std::optional<std::string_view> proxy);

// The cached client, or a new one built and cached: request time-out the given seconds (1 when
// 0), connect time-out that value capped at 10 seconds; a non-blank proxy must pass
// `parse_proxy_url` (else invalid_proxy, and nothing is cached). A client younger than 300
// seconds is reused (one whose creation lies ahead of `now` counts as young).
std::expected<SharedWebSearchHttpClient, WebSearchError> web_search_http_client(
    WebSearchProviderKind kind, std::uint64_t timeout_secs, std::optional<std::string_view> proxy);
std::expected<SharedWebSearchHttpClient, WebSearchError> web_search_http_client(
    WebSearchProviderKind kind, std::uint64_t timeout_secs, std::optional<std::string_view> proxy,
    std::chrono::steady_clock::time_point now);

// An absolute URL with scheme http, https or socks5, a non-empty host, and no user name,
// password, query or fragment.
bool parse_proxy_url(std::string_view text);

// The transport ran out of time: the connect limit, the total deadline, the head or idle limit.
bool is_http_timeout(const http::HttpError& error);

// Empties the cache (tests).
void clear_web_search_client_cache();

}  // namespace lorvex::web_search
