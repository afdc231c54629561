// Where provider-like requests may go, and with which connection settings.
//
// Two kinds of endpoints exist. A local or private endpoint (`is_private_host`: a model server
// on the user's machine or network) is reached directly, without proxy. Every other endpoint is
// remote: it must pass the provider URL policy (public HTTPS on port 443), its name is resolved
// here within 10 seconds, every address it resolves to must be public, and the request is then
// pinned to exactly those addresses, so a name cannot be re-pointed to a private address after
// the check. With a proxy configured the proxy resolves the name and no address check happens.
//
// An `HttpAgent` is the connection half of a request (proxy, connect limit, pinned addresses);
// agents for remote hosts are cached for 300 seconds per proxy, host and connect limit. No agent
// ever follows a redirect.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/helpers/ip_address.h"
#include "core/url/url.h"
#include "infra/http/http_client.h"

namespace lorvex::http {

inline constexpr std::string_view kProviderUrlInvalid = "PROVIDER_URL_INVALID";
inline constexpr std::string_view kProviderHostMissing = "PROVIDER_HOST_MISSING";
inline constexpr std::string_view kProviderDnsTimeout = "PROVIDER_DNS_TIMEOUT";
inline constexpr std::string_view kProviderDnsFailed = "PROVIDER_DNS_FAILED";
inline constexpr std::string_view kProviderDnsAddressBlocked = "PROVIDER_DNS_ADDRESS_BLOCKED";
inline constexpr std::string_view kProviderTransportUnavailable = "PROVIDER_TRANSPORT_UNAVAILABLE";

struct HttpAgent {
  std::optional<std::string> proxy;  // none: direct
  std::chrono::milliseconds connect_timeout{30000};
  std::vector<std::string> resolve;  // "host:port:addr,addr" pins of a direct remote agent

  // Copies the connection settings into a request.
  void apply(HttpRequest& request) const;
};

using SharedHttpAgent = std::shared_ptr<const HttpAgent>;

struct AgentForUrl {
  SharedHttpAgent agent;
  url::Url url;  // the normalised URL to send to
};

// True when the URL's host is local or private by `provider::is_local_host_name`: "localhost", a
// name ending in ".local", ".lan" or ".home.arpa" (trailing dots ignored), or an address the
// shared address rule calls loopback or local network (10/8, 127/8, 172.16/12, 192.168/16,
// 169.254/16, 100.64/10, ::1, fc00::/7, fe80::/10, IPv4-mapped forms by their IPv4 address).
// Relay and translator forms (6to4, NAT64, Teredo, IPv4-compatible) are never private: they take
// the remote path, whose guards refuse them when they carry a non-public address. Unparsable URLs
// and URLs without host are not private. No name is resolved.
bool is_private_host(std::string_view url_text);

// The name test of the web page fetcher: after trailing dots are removed, "localhost" or a name
// ending in ".localhost", ".local", ".internal" or ".home.arpa" (byte-exact; callers pass
// lower-case names).
bool check_provider_host(std::string_view host);

// The connect limit of the network settings: 0 means 30 seconds, other values clamped to 5 to
// 300 seconds; 30 seconds when the configuration cannot be loaded.
std::chrono::seconds configured_connect_timeout();

// The proxy of remote provider requests: the process-wide override when one is set (which may
// say "no proxy"); otherwise `network.proxy` when not blank, else none (also when the
// configuration fails). `web_search.serper_proxy` is read by the search services only.
std::optional<std::string> effective_proxy();

// Sets the process-wide proxy override (none: the configuration decides again; an empty inner
// value: no proxy) and empties the agent caches, so the next request of every remote endpoint
// resolves and checks its host again. Run when proxy settings are saved.
void apply_proxy_setting(std::optional<std::optional<std::string>> proxy);

// Empties the agent caches.
void clear_provider_agent_caches();

// Resolves a host name for port `port`: the addresses in the resolver's order, or a failure text.
using HostResolver = std::function<std::expected<std::vector<helpers::IpAddress>, std::string>(
    const std::string& host, std::uint16_t port)>;

// The operating system's resolver (getaddrinfo).
std::expected<std::vector<helpers::IpAddress>, std::string> system_resolve_host(
    const std::string& host, std::uint16_t port);

// The pin of a name to addresses in the form the HTTP client takes: "host:port:a,b" with IPv6
// addresses in brackets.
std::string address_pin(std::string_view host, std::uint16_t port,
                        const std::vector<helpers::IpAddress>& addresses);

struct AgentOptions {
  HostResolver resolver = system_resolve_host;
  std::chrono::milliseconds dns_wait{10000};
};

// The agent of a remote endpoint with the URL to use, or an error text: the policy's message,
// "PROVIDER_URL_INVALID", "PROVIDER_HOST_MISSING", "PROVIDER_DNS_TIMEOUT", "PROVIDER_DNS_FAILED",
// "PROVIDER_DNS_ADDRESS_BLOCKED" or "PROVIDER_TRANSPORT_UNAVAILABLE". Without a proxy the host is
// resolved on a thread of its own, waited for at most `dns_wait`; any non-public address refuses
// the whole host; when IPv4 addresses are among them only those are pinned.
std::expected<AgentForUrl, std::string> provider_http_agent(std::string_view url_text,
                                                            const AgentOptions& options = {});

// The agent of a local or private endpoint: direct, no proxy, the configured connect limit.
SharedHttpAgent local_provider_agent();

}  // namespace lorvex::http
