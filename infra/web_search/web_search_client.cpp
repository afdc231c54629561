// Web search provider clients and their HTTP client cache.
#include "infra/web_search/web_search_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "core/helpers/unicode_text.h"
#include "core/url/url.h"

namespace lorvex::web_search {
namespace {

using Clock = std::chrono::steady_clock;

// Indexed by the numeric value of WebSearchProviderKind, so the order must follow that enum:
// "deepseek" sits at index 2 because deepseek = 2. The same words start the cache keys and are
// what parse_provider_kind accepts.
constexpr std::array<std::string_view, 5> kProviderNames = {"bocha", "serper", "deepseek", "exa",
                                                            "platform"};
// Indexed by the numeric value of WebSearchError. The size is fixed at 13, so leaving an entry out
// would still compile, shift the codes behind it and leave the last one empty.
constexpr std::array<std::string_view, 13> kErrorCodes = {
    "disabled",       "key_not_configured",   "credential_store", "invalid_proxy", "timeout",
    "network",        "unauthorized",         "rate_limited",     "server_error",  "bad_response",
    "login_required", "platform_unavailable", "quota_exceeded"};

// Replacing or clearing an entry drops only the cache's reference; callers that already hold the
// client keep it alive.
struct CachedWebSearchClient {
  SharedWebSearchHttpClient client;
  Clock::time_point created;
};

// The mutex guards `entries`; lookup, insertion and clearing each take it.
struct WebSearchClientCache {
  std::mutex mutex;
  std::map<std::string, CachedWebSearchClient> entries;
};

// The static pointer is set up once, even when several threads come first together. As the object
// is never destroyed, a thread still running during process exit can use the cache.
WebSearchClientCache& client_cache() {
  static auto* cache = new WebSearchClientCache();  // lives for the whole process
  return *cache;
}

// Makes an absent and a blank proxy the same thing, so the cache key and the client settings agree
// on what "direct" means. The result is a view, so the caller's text must outlive it.
std::optional<std::string_view> trimmed_proxy(std::optional<std::string_view> proxy) {
  if (!proxy) return std::nullopt;
  const std::string_view trimmed = helpers::trim_white_space(*proxy);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The common end of the four keyed openers. The API key takes no part in the cache lookup: two
// different keys with the same provider, time-out and proxy share one HTTP client, and only the
// returned record carries the key.
std::expected<WebSearchClient, WebSearchError> keyed_client(WebSearchProviderKind kind,
                                                            std::string api_key,
                                                            std::string_view endpoint,
                                                            std::optional<std::string_view> proxy,
                                                            std::uint64_t timeout_secs) {
  auto http = web_search_http_client(kind, timeout_secs, proxy);
  if (!http) return std::unexpected(http.error());
  return WebSearchClient{std::move(api_key), std::string(endpoint), std::move(*http)};
}

// The key trimmed; a blank key is refused.
std::expected<std::string, WebSearchError> trimmed_key(std::string_view key) {
  const std::string_view trimmed = helpers::trim_white_space(key);
  if (trimmed.empty()) return std::unexpected(WebSearchError::key_not_configured);
  return std::string(trimmed);
}

}  // namespace

std::string_view provider_kind_name(WebSearchProviderKind kind) {
  // The remainder keeps a value cast from outside the enum within the array: 7 would read index 2,
  // "deepseek".
  return kProviderNames[static_cast<std::size_t>(kind) % kProviderNames.size()];
}

std::optional<WebSearchProviderKind> parse_provider_kind(std::string_view name) {
  // Compares exactly, case included, and casts the matching index back to the enum, which again
  // relies on the table following the enum's order.
  for (std::size_t i = 0; i < kProviderNames.size(); ++i) {
    if (kProviderNames[i] == name) return static_cast<WebSearchProviderKind>(i);
  }
  return std::nullopt;
}

std::string_view web_search_error_code(WebSearchError error) {
  return kErrorCodes[static_cast<std::size_t>(error) % kErrorCodes.size()];
}

WebSearchProviderKind default_web_search_provider(std::string_view locale) {
  const std::string_view trimmed = helpers::trim_white_space(locale);
  // Without a separator find_first_of gives npos and substr keeps the whole text, so "zh" works
  // like "zh-CN". A leading separator, as in "-zh", leaves an empty subtag and so picks serper.
  const std::string_view language = trimmed.substr(0, trimmed.find_first_of("-_"));
  return language.size() == 2 && helpers::ascii_iequals(language, "zh")
             ? WebSearchProviderKind::bocha
             : WebSearchProviderKind::serper;
}

// build_web_search_provider dereferences this result unchecked for every kind but platform, so a
// new keyed kind needs a case here. The names must also equal what the overload taking a provider
// word builds, or the status would look under a different account than the search.
std::optional<std::string_view> web_search_key_account(WebSearchProviderKind kind) {
  switch (kind) {
    case WebSearchProviderKind::bocha:
      return "websearch-bocha";
    case WebSearchProviderKind::serper:
      return "websearch-serper";
    case WebSearchProviderKind::deepseek:
      return "websearch-deepseek";
    case WebSearchProviderKind::exa:
      return "websearch-exa";
    case WebSearchProviderKind::platform:
      break;
  }
  return std::nullopt;
}

void WebSearchHttpClient::apply(http::HttpRequest& request) const {
  // These three overwrite whatever the caller put in the request; only the User-Agent below gives
  // way to an existing value.
  request.total_timeout = request_timeout;
  request.connect_timeout = connect_timeout;
  request.proxy = proxy;
  // Header names are case-insensitive in HTTP, so a caller's "user-agent" also counts and no
  // second header is added.
  const bool has_agent =
      std::any_of(request.headers.begin(), request.headers.end(),
                  [](const auto& h) { return helpers::ascii_iequals(h.first, "User-Agent"); });
  if (!has_agent) request.headers.emplace_back("User-Agent", std::string(kWebSearchUserAgent));
}

// The request is taken by value, so the settings go into a copy and the caller's own request stays
// as it was.
std::expected<http::HttpResponse, http::HttpError> WebSearchHttpClient::send(
    http::HttpRequest request, std::uint64_t max_body_bytes) const {
  apply(request);
  return http::send(request, max_body_bytes);
}

std::expected<WebSearchClient, WebSearchError> bocha_client(std::string api_key,
                                                            std::uint64_t timeout_secs) {
  // With no proxy passed, the cache keys of this service end in an empty part, as in "bocha:15:".
  return keyed_client(WebSearchProviderKind::bocha, std::move(api_key), kBochaEndpoint,
                      std::nullopt, timeout_secs);
}

std::expected<WebSearchClient, WebSearchError> serper_client(std::string api_key,
                                                             std::optional<std::string_view> proxy,
                                                             std::uint64_t timeout_secs) {
  return keyed_client(WebSearchProviderKind::serper, std::move(api_key), kSerperEndpoint, proxy,
                      timeout_secs);
}

std::expected<WebSearchClient, WebSearchError> deepseek_client(
    std::string api_key, std::optional<std::string_view> proxy, std::uint64_t timeout_secs) {
  // The key is checked before any HTTP client is looked up, so a blank key together with a bad
  // proxy reports key_not_configured.
  auto key = trimmed_key(api_key);
  if (!key) return std::unexpected(key.error());
  return keyed_client(WebSearchProviderKind::deepseek, std::move(*key), kDeepSeekSearchEndpoint,
                      proxy, timeout_secs);
}

std::expected<WebSearchClient, WebSearchError> exa_client(std::string api_key,
                                                          std::optional<std::string_view> proxy,
                                                          std::uint64_t timeout_secs) {
  auto key = trimmed_key(api_key);
  if (!key) return std::unexpected(key.error());
  return keyed_client(WebSearchProviderKind::exa, std::move(*key), kExaEndpoint, proxy,
                      timeout_secs);
}

std::string web_search_cache_key(WebSearchProviderKind kind, std::uint64_t timeout_secs,
                                 std::optional<std::string_view> proxy) {
  return fmt::format("{}:{}:{}", provider_kind_name(kind), timeout_secs,
                     trimmed_proxy(proxy).value_or(std::string_view()));
}

std::expected<SharedWebSearchHttpClient, WebSearchError> web_search_http_client(
    WebSearchProviderKind kind, std::uint64_t timeout_secs, std::optional<std::string_view> proxy) {
  return web_search_http_client(kind, timeout_secs, proxy, Clock::now());
}

// The lock is taken twice, with the build in between. Two threads that miss on the same key
// therefore both build; the later insert stays in the cache and each caller gets its own client
// with equal settings, so nobody may rely on pointer identity.
std::expected<SharedWebSearchHttpClient, WebSearchError> web_search_http_client(
    WebSearchProviderKind kind, std::uint64_t timeout_secs, std::optional<std::string_view> proxy,
    Clock::time_point now) {
  const std::string key = web_search_cache_key(kind, timeout_secs, proxy);
  WebSearchClientCache& cache = client_cache();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(key);
    // Age counts from creation and reuse does not extend it. The comparison is strict: at 299
    // seconds the client is reused, at 300 a new one is built.
    if (it != cache.entries.end() &&
        (it->second.created > now || now - it->second.created < kWebSearchClientLifetime)) {
      return it->second.client;
    }
  }
  auto client = std::make_shared<WebSearchHttpClient>();
  constexpr std::uint64_t kMaxSecs = 1000000000;  // beyond any time-out anyone sets
  // Raises 0 to 1 and caps huge values before the cast to the signed count, where a value near the
  // 64-bit maximum would turn negative.
  const std::uint64_t secs =
      std::min<std::uint64_t>(timeout_secs == 0 ? 1 : timeout_secs, kMaxSecs);
  client->request_timeout = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
  // The connect limit never exceeds the whole request's limit: 5 seconds give 5 and 5, 30 seconds
  // give 30 and 10.
  client->connect_timeout = std::min(client->request_timeout, std::chrono::seconds(10));
  // Checks and stores the same trimmed text that went into the cache key, so a key and its client
  // cannot disagree about the proxy.
  if (auto p = trimmed_proxy(proxy)) {
    if (!parse_proxy_url(*p)) return std::unexpected(WebSearchError::invalid_proxy);
    client->proxy = std::string(*p);
  }
  // Becomes a pointer to const before it is published: once in the cache, the client may be read
  // by several threads without a lock.
  SharedWebSearchHttpClient shared = std::move(client);
  std::lock_guard lock(cache.mutex);
  // Assignment through operator[] covers both a new key and an expired entry, whose creation time
  // is replaced along with the client.
  cache.entries[key] = CachedWebSearchClient{shared, now};
  return shared;
}

bool parse_proxy_url(std::string_view text) {
  const auto parsed = url::parse_url(text);
  if (!parsed) return false;
  if (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "socks5") {
    return false;
  }
  // Port and path are not examined here; what is refused is a missing host, credentials, a query
  // or a fragment.
  if (!parsed->has_host() || parsed->host.empty()) return false;
  return parsed->username.empty() && parsed->password.empty() && !parsed->query &&
         !parsed->fragment;
}

bool is_http_timeout(const http::HttpError& error) {
  return error.kind == http::HttpErrorKind::timed_out ||
         error.kind == http::HttpErrorKind::head_timeout ||
         error.kind == http::HttpErrorKind::idle_timeout;
}

void clear_web_search_client_cache() {
  WebSearchClientCache& cache = client_cache();
  std::lock_guard lock(cache.mutex);
  cache.entries.clear();
}

}  // namespace lorvex::web_search
