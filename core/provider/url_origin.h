// The server a URL names, for comparing addresses written in different ways.
//
// `url_origin_key` keeps the scheme, the host and the port of a URL and drops everything else
// (user name, password, path, query, fragment). The host is lowered to ASCII lower case and every
// spelling of this machine's loopback address ("localhost" in any case, any 127.x.y.z, [::1]) is
// folded into the one host "loopback"; a port equal to the scheme's default is the same as no
// port. `same_origin` compares two texts by their keys; a text without a key (not an absolute
// URL, or a URL without a host) is the same origin as nothing, itself included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::provider {

inline constexpr std::string_view kLoopbackOriginHost = "loopback";

struct UrlOriginKey {
  std::string scheme;                 // as the URL parser gives it (lower case)
  std::string host;                   // "loopback", or the serialised host in ASCII lower case
  std::optional<std::uint16_t> port;  // written port, else the scheme's default, else none
  bool operator==(const UrlOriginKey&) const = default;
};

// None for a text that is not an absolute URL or a URL without a host. The text is parsed as it
// stands (the parser itself drops leading and trailing control characters and spaces).
std::optional<UrlOriginKey> url_origin_key(std::string_view text);

bool same_origin(std::string_view a, std::string_view b);

}  // namespace lorvex::provider
