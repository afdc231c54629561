// The page fetcher: one web address in, readable page content out, for the assistant's page
// tool and the crawler.
//
// It never connects to a non-public address. Without a proxy, names are resolved here, only
// public addresses are kept, the request is pinned to exactly those, and every socket is checked
// again when it connects (so neither a redirect nor a second resolution can lead inwards). With a
// proxy, the proxy resolves and connects; the fetcher refuses address literals and local names
// and resolves each name itself to refuse names with any non-public address, but it cannot see
// which address the proxy finally reaches. Connections are kept for reuse in a pool per proxy
// setting (see FetchClientCache); a pool only ever holds connections opened under the checks
// above, by fetchers of one address rule. Every resource is bounded: 10 seconds per call over
// all hops, 5 seconds to connect, 3 redirects, 2 MiB of body, 8000 characters of text, 200 of
// title, 20 links.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/config/global_config.h"
#include "infra/http/provider_agent.h"
#include "infra/http/public_host_resolver.h"

namespace lorvex::web_search {

enum class FetchErrorKind : std::uint8_t {
  disabled = 0,
  invalid_url = 1,
  ssrf_blocked = 2,
  redirect_blocked = 3,
  too_many_redirects = 4,
  unsupported_type = 5,
  timeout = 6,
  network = 7,
  bad_response = 8,
  too_large = 9,  // the guarded body fetch only: a body over its limit
};

// "disabled", "invalid_url", ... "bad_response".
std::string_view fetch_error_name(FetchErrorKind kind);

struct FetchedPage {
  std::string title;               // never empty: the final URL when the page has none
  std::string url;                 // the URL finally fetched
  std::string text;                // trimmed, at most 8000 characters
  std::vector<std::string> links;  // at most 20 distinct http/https URLs in document order
  std::string site;                // host of the final URL without "www."; empty when unknown
  bool truncated = false;
};

inline constexpr std::uint64_t kPageBodyLimit = 2097152;  // 2 MiB
inline constexpr std::size_t kPageTextLimit = 8000;
inline constexpr int kMaxRedirects = 3;

// The connection pools of page fetches: one per proxy key (the trimmed proxy URL, or the empty
// text for a direct connection), reused while it is younger than 300 seconds and then replaced
// by a fresh one (a clock reading before the pool's start counts as young). Every fetch through
// one cache must be under the same address rule, since a reused connection is not checked
// again. Safe to use from several threads at once.
class FetchClientCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kMaxAge{300};

  std::shared_ptr<http::ConnectionPool> pool_for(std::string_view proxy_key, Clock::time_point now);

 private:
  struct Entry {
    std::shared_ptr<http::ConnectionPool> pool;
    Clock::time_point built;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process-wide cache of the fetchers that keep to the public address rule.
const std::shared_ptr<FetchClientCache>& public_fetch_clients();

// How the fetcher reaches the network. The defaults are the system resolver and the public
// address rule; tests that serve pages from their own loopback server pass a resolver for their
// test names and a rule that also admits that server.
struct FetchNetwork {
  http::HostResolver resolver = http::system_resolve_host;
  http::AddressRule address_allowed = helpers::is_public_address;
  // The proxy the network settings impose, when any (absent: read from the settings).
  std::function<std::optional<std::string>()> current_proxy;
  // Where the fetcher's connections are pooled. Absent: the process-wide cache when the address
  // rule is `helpers::is_public_address` itself, else a cache of the fetcher's own.
  std::shared_ptr<FetchClientCache> clients;
};

// True for "localhost" and names under .localhost, .local, .internal, .home.arpa or .lan
// (trailing dots ignored, ASCII case ignored).
bool is_local_host_name(std::string_view host);

// Whether a redirect to this URL may leave the current site.
using RedirectAllow = std::function<bool(std::string_view url)>;

// The shared page-fetch callable: a copy of the web search settings taken when it was built.
class PageFetcher {
 public:
  explicit PageFetcher(config::WebSearchConfig config, FetchNetwork network = {});

  // Blocking; safe to call from several threads at once.
  std::expected<FetchedPage, FetchErrorKind> fetch_page(std::string_view url,
                                                        const RedirectAllow& allow) const;

 private:
  config::WebSearchConfig config_;
  FetchNetwork network_;
};

using SharedPageFetcher = std::shared_ptr<const PageFetcher>;

// One bounded GET of raw bytes (a record image to save) under the fetcher's guards: the URL and
// every redirect target checked as above and, without a proxy, pinned to the public addresses
// checked here; redirects may leave the site but at most `max_redirects` are followed; a 2xx
// answer declaring more than `body_limit` bytes is refused unread and at most the limit plus one
// byte is read. The proxy is the network settings' (never the search settings' own).
struct GuardedFetchOptions {
  std::uint64_t body_limit = kPageBodyLimit;
  int max_redirects = kMaxRedirects;
  std::chrono::seconds budget{60};  // the whole call, every hop included
  std::chrono::seconds connect_limit{10};
  std::string_view accept = "*/*";
};
struct GuardedBody {
  std::string url;           // the URL finally fetched
  std::string path;          // its path
  std::string content_type;  // the header as sent when visible ASCII, else empty
  std::string body;
};
std::expected<GuardedBody, FetchErrorKind> fetch_guarded_body(std::string_view url,
                                                              const GuardedFetchOptions& options,
                                                              const FetchNetwork& network = {});

}  // namespace lorvex::web_search
