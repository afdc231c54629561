/*
 * Reduces a URL to its origin by parsing it and refusing, step by step, whatever an origin cannot
 * hold. The result is then built from the parsed fields, never from the input text.
 */
#include "core/url/server_origin.h"

#include "core/url/url.h"

namespace lorvex::url {

std::optional<std::string> validate_server_origin(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed || !parsed->has_host() || parsed->host.empty()) return std::nullopt;
  const Url& u = *parsed;
  if (!u.username.empty() || !u.password.empty() || u.query || u.fragment) return std::nullopt;
  if (u.opaque_path || (!u.path.empty() && u.path != "/")) return std::nullopt;
  if (u.scheme == "http") {
    bool local = false;
    if (u.host_kind == HostKind::Domain) {
      local = u.host == "localhost";
    } else if (u.host_kind == HostKind::Ipv4) {
      local = (u.ip.v4 >> 24) == 127;
    } else if (u.host_kind == HostKind::Ipv6) {
      local = u.ip.v6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    }
    if (!local) return std::nullopt;
  } else if (u.scheme != "https") {
    return std::nullopt;
  }
  std::string origin = u.scheme + "://" + u.host;
  if (u.port) origin += ":" + std::to_string(*u.port);
  return origin;
}

}  // namespace lorvex::url
