// Agents for provider endpoints. Invariants: a direct remote agent is only built from an address
// list that was resolved for the host and found wholly public, and it pins the host to that list
// (curl never resolves the name again); the resolver runs on a detached thread so the caller waits
// at most 10 seconds whatever the name service does; cache entries are shared, immutable agents.
#include "infra/http/provider_agent.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/helpers/unicode_text.h"
#include "core/provider/url_policy.h"
#include "infra/config/config_load.h"

namespace lorvex::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kDnsWait{10};
// Limits how long a pinned address list is used before the host is resolved and checked again.
constexpr std::chrono::seconds kCacheAge{300};
// Applies when the configuration cannot be loaded or sets the limit to 0.
constexpr std::chrono::seconds kDefaultConnect{30};

// The age is taken from a steady clock, so setting the system time neither extends nor ends an
// entry.
struct CacheEntry {
  SharedHttpAgent agent;
  Clock::time_point created;
};

// The mutex guards the map only. Callers receive a shared pointer to a constant agent, which stays
// valid after its entry has been replaced or cleared.
struct AgentCache {
  std::mutex mutex;
  std::map<std::string, CacheEntry> entries;

  SharedHttpAgent fresh(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = entries.find(key);
    // An entry aged exactly 300 seconds is already stale. It is reported as absent but stays in
    // the map until store overwrites it or the cache is cleared.
    if (it == entries.end() || Clock::now() - it->second.created >= kCacheAge) return nullptr;
    return it->second.agent;
  }
  // Two callers that miss the same key may both build an agent; the later store wins and both
  // agents remain usable.
  void store(const std::string& key, SharedHttpAgent agent) {
    std::lock_guard lock(mutex);
    entries[key] = CacheEntry{std::move(agent), Clock::now()};
  }
};

AgentCache& direct_cache() {
  static AgentCache cache;
  return cache;
}
AgentCache& proxied_cache() {
  static AgentCache cache;
  return cache;
}

// Turns "[::1]" into "::1", the bare form handed to the resolver; other texts come back unchanged.
std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The length test must come first: for a shorter text the subtraction would wrap around and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool blank(const std::optional<std::string>& text) {
  return !text || helpers::trim_white_space(*text).empty();
}

using Resolved = std::expected<std::vector<helpers::IpAddress>, std::string>;

// The brackets keep the colons of an IPv6 address apart from those that separate host, port and
// address in a pin.
std::string format_address(const helpers::IpAddress& ip) {
  if (ip.kind == helpers::IpAddress::Kind::V4) return helpers::format_ipv4(ip.v4);
  return "[" + helpers::format_ipv6(ip.v6) + "]";
}

// The override slot: not set (the configuration decides), or set to a proxy or to none.
struct ProxySlot {
  std::mutex mutex;
  std::optional<std::optional<std::string>> value;
};

ProxySlot& proxy_slot() {
  static ProxySlot slot;
  return slot;
}

// The proxy text in the form the HTTP client takes: a text without a scheme is an http proxy;
// http, https and the socks schemes are accepted; nothing for a text that names no proxy host.
std::optional<std::string> usable_proxy(std::string_view text) {
  std::string proxy(helpers::trim_white_space(text));
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto parsed = url::parse_url(proxy);
  if (!parsed || !parsed->has_host() || parsed->host.empty()) return std::nullopt;
  static constexpr std::string_view kSchemes[] = {"http",    "https",  "socks4",
                                                  "socks4a", "socks5", "socks5h"};
  if (std::find(std::begin(kSchemes), std::end(kSchemes), parsed->scheme) == std::end(kSchemes)) {
    return std::nullopt;
  }
  return proxy;
}

}  // namespace

std::expected<std::vector<helpers::IpAddress>, std::string> system_resolve_host(
    const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (status != 0) return std::unexpected(std::string(::gai_strerror(status)));
  std::vector<helpers::IpAddress> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      out.push_back(helpers::IpAddress::from_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (a->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      std::array<std::uint16_t, 8> pieces{};
      for (int i = 0; i < 8; ++i) {
        // Joins two bytes into one piece, high byte first: 0x20 and 0x01 give 0x2001.
        pieces[i] = static_cast<std::uint16_t>(sin6->sin6_addr.s6_addr[2 * i] << 8 |
                                               sin6->sin6_addr.s6_addr[2 * i + 1]);
      }
      out.push_back(helpers::IpAddress::from_v6(pieces));
    }
  }
  ::freeaddrinfo(list);
  return out;
}

std::string address_pin(std::string_view host, std::uint16_t port,
                        const std::vector<helpers::IpAddress>& addresses) {
  std::string pin = std::string(host) + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) pin += ",";
    pin += format_address(addresses[i]);
  }
  return pin;
}

bool check_provider_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // The leading dot makes a suffix match whole labels only: "printer.local" matches, "mylocal"
  // does not. Bare "localhost" therefore needs its own comparison.
  return host == "localhost" || ends_with(host, ".localhost") || ends_with(host, ".local") ||
         ends_with(host, ".internal") || ends_with(host, ".home.arpa");
}

void apply_proxy_setting(std::optional<std::optional<std::string>> proxy) {
  {
    // The override is stored before the caches are emptied; in the opposite order a request in
    // between could refill them under the old setting. The slot's lock is released first, so it is
    // never held together with a cache's lock.
    std::lock_guard lock(proxy_slot().mutex);
    proxy_slot().value = std::move(proxy);
  }
  clear_provider_agent_caches();
}

void clear_provider_agent_caches() {
  for (AgentCache* cache : {&direct_cache(), &proxied_cache()}) {
    std::lock_guard lock(cache->mutex);
    cache->entries.clear();
  }
}

// Overwrites all three fields, even with empty values, so a proxy or pin set on the request
// earlier does not survive. The other limits and the peer filter are left alone.
void HttpAgent::apply(HttpRequest& request) const {
  request.proxy = proxy;
  request.connect_timeout = connect_timeout;
  request.resolve = resolve;
}

bool is_private_host(std::string_view url_text) {
  auto parsed = url::parse_url(helpers::trim_white_space(url_text));
  if (!parsed || !parsed->has_host() || parsed->host.empty()) return false;
  return provider::is_local_host_name(parsed->host);
}

std::chrono::seconds configured_connect_timeout() {
  auto config = config::load_global_config();
  if (!config) return kDefaultConnect;
  const std::uint64_t secs = config->network.connect_timeout_secs;
  // Zero is handled before the clamp, which would otherwise turn it into 5. Other values are
  // pulled into range: 2 becomes 5 and 1000 becomes 300.
  if (secs == 0) return kDefaultConnect;
  return std::chrono::seconds(std::clamp<std::uint64_t>(secs, 5, 300));
}

std::optional<std::string> effective_proxy() {
  {
    std::lock_guard lock(proxy_slot().mutex);
    // An override that says "no proxy" also returns here, so the configuration is not asked.
    if (proxy_slot().value) return *proxy_slot().value;
  }
  auto config = config::load_global_config();
  if (!config) return std::nullopt;
  // The search settings' own proxy belongs to the search services that read it themselves; it
  // never becomes the proxy of every other request.
  if (!blank(config->network.proxy)) return config->network.proxy;
  return std::nullopt;
}

std::expected<AgentForUrl, std::string> provider_http_agent(std::string_view url_text,
                                                            const AgentOptions& options) {
  // The policy runs before any cache lookup, so a cached agent is not handed out for a URL that
  // the policy refuses.
  auto checked = provider::validate_provider_url(url_text);
  if (!checked) return std::unexpected(checked.error());
  auto parsed = url::parse_url(*checked);
  if (!parsed) return std::unexpected(std::string(kProviderUrlInvalid));
  if (!parsed->has_host() || parsed->host.empty()) {
    return std::unexpected(std::string(kProviderHostMissing));
  }
  const std::string host = strip_brackets(parsed->host);
  const std::uint16_t port = parsed->port_or_default().value_or(443);
  const auto connect = configured_connect_timeout();
  // The connect limit is part of both cache keys, so a changed setting leads to a new agent
  // instead of one with the old limit.
  const std::string connect_key = std::to_string(connect.count());

  // A proxy text that is empty or only white space counts as none and leads to the direct path
  // below.
  if (auto proxy = effective_proxy(); !blank(proxy)) {
    const std::string key = *proxy + "\n" + host + "\n" + connect_key;
    if (auto agent = proxied_cache().fresh(key)) return AgentForUrl{agent, *parsed};
    auto usable = usable_proxy(*proxy);
    // An unusable proxy is an error and not a reason to connect directly, which would bypass the
    // configured route unnoticed.
    if (!usable) return std::unexpected(std::string(kProviderTransportUnavailable));
    auto agent = std::make_shared<HttpAgent>();
    agent->proxy = std::move(*usable);
    agent->connect_timeout = connect;
    proxied_cache().store(key, agent);
    return AgentForUrl{agent, *parsed};
  }

  // The port is missing from the key although the pin contains it; this holds as long as the URL
  // policy admits port 443 only.
  const std::string key = host + "\n" + connect_key;
  if (auto agent = direct_cache().fresh(key)) return AgentForUrl{agent, *parsed};

  // The resolver may hang far longer than the wait; it keeps its own reference to the result.
  auto promise = std::make_shared<std::promise<Resolved>>();
  auto future = promise->get_future();
  // Resolver, host and port are copied because the thread may outlive this call. It is detached
  // since a join would wait for the resolver and defeat the time limit.
  std::thread([promise, resolver = options.resolver, host, port] {
    promise->set_value(resolver(host, port));
  }).detach();
  // After a timeout the late result is neither read nor cached, and the next request starts a new
  // lookup.
  if (future.wait_for(options.dns_wait) != std::future_status::ready) {
    return std::unexpected(std::string(kProviderDnsTimeout));
  }
  Resolved resolved = future.get();
  if (!resolved) return std::unexpected(std::string(kProviderDnsFailed));
  // An empty list must be refused here, because the loop below would find nothing to object to in
  // it.
  if (resolved->empty()) return std::unexpected(std::string(kProviderDnsAddressBlocked));
  bool any_v4 = false;
  for (const auto& ip : *resolved) {
    // Every address is checked before the IPv4 selection, so one private IPv6 address refuses the
    // host even if only IPv4 addresses would have been pinned.
    if (!provider::is_public_ip_address(ip)) {
      return std::unexpected(std::string(kProviderDnsAddressBlocked));
    }
    any_v4 = any_v4 || ip.kind == helpers::IpAddress::Kind::V4;
  }
  std::vector<helpers::IpAddress> pinned;
  for (const auto& ip : *resolved) {
    // With one IPv4 and one IPv6 address only the first kind is pinned; a list of IPv6 addresses
    // alone is pinned whole, in the resolver's order.
    if (!any_v4 || ip.kind == helpers::IpAddress::Kind::V4) pinned.push_back(ip);
  }
  auto agent = std::make_shared<HttpAgent>();
  agent->connect_timeout = connect;
  agent->resolve = {address_pin(host, port, pinned)};
  // Only a fully checked agent is stored; after a failure the next request resolves the host
  // again.
  direct_cache().store(key, agent);
  return AgentForUrl{agent, *parsed};
}

SharedHttpAgent local_provider_agent() {
  // Built anew on each call and not cached. Proxy and pins stay empty, so the name is looked up in
  // the ordinary way when connecting.
  auto agent = std::make_shared<HttpAgent>();
  agent->connect_timeout = configured_connect_timeout();
  return agent;
}

}  // namespace lorvex::http
