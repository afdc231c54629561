// Origin keys over the shared WHATWG parser and the shared loopback-host rule.
#include "core/provider/url_origin.h"

#include "core/helpers/unicode_text.h"
#include "core/provider/url_policy.h"
#include "core/url/url.h"

namespace lorvex::provider {

std::optional<UrlOriginKey> url_origin_key(std::string_view text) {
  auto parsed = url::parse_url(text);
  if (!parsed || !parsed->has_host() || parsed->host_kind == url::HostKind::Empty ||
      parsed->host.empty())
    return std::nullopt;
  UrlOriginKey key;
  key.scheme = parsed->scheme;
  key.host = is_loopback_host_name(parsed->host) ? std::string(kLoopbackOriginHost)
                                                 : helpers::ascii_lower(parsed->host);
  key.port = parsed->port_or_default();
  return key;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto ka = url_origin_key(a);
  // Returning early matters: two empty optionals compare equal, so comparing the keys directly
  // would make two unparseable texts the same origin.
  if (!ka) return false;
  auto kb = url_origin_key(b);
  return kb && *ka == *kb;
}

}  // namespace lorvex::provider
