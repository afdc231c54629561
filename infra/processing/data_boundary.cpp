// Data-boundary labels: see data_boundary.h.
#include "infra/processing/data_boundary.h"

#include "core/helpers/unicode_text.h"
#include "core/url/url.h"

namespace lorvex::processing {

// Chooses a provider's boundary label by testing its endpoint in stages: the host rule first, then
// the parsed host, then its addresses. Literals are judged directly; only names reach the
// resolver, and one unsuitable address rejects the name.
bool local_peer_allowed(const helpers::IpAddress& address) {
  return helpers::is_private_or_local_address(address);
}

bool endpoint_is_local(std::string_view endpoint, const http::HostResolver& resolver) {
  if (!http::is_private_host(endpoint)) return false;
  auto parsed = url::parse_url(helpers::trim_white_space(endpoint));
  if (!parsed || !parsed->has_host() || parsed->host.empty()) return false;
  if (parsed->host_kind == url::HostKind::Ipv4 || parsed->host_kind == url::HostKind::Ipv6) {
    return local_peer_allowed(parsed->ip);
  }
  auto addresses = resolver(parsed->host, parsed->port_or_default().value_or(80));
  // An empty answer must fail here, since the loop below would let it pass as local.
  if (!addresses || addresses->empty()) return false;
  for (const auto& a : *addresses) {
    if (!local_peer_allowed(a)) return false;
  }
  return true;
}

std::string provider_data_boundary(const providers::ProviderRecord& record,
                                   const http::HostResolver& resolver) {
  const std::string endpoint = record.endpoint.value_or("");
  // Needs both conditions: a "local" record with an endpoint is judged by that endpoint.
  if (record.provider_type == "local" && endpoint.empty()) return std::string(kBoundaryLocalModel);
  if (endpoint_is_local(endpoint, resolver)) return std::string(kBoundaryLocalHost);
  return std::string(kBoundaryExternal);
}

}  // namespace lorvex::processing
