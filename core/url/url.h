// Absolute URL parsing and serialisation after the WHATWG URL standard.
//
// Endpoint checks decide what a request may reach, so the parser follows the browser rules that
// matter for that decision: host names are IDNA-mapped (UTS #46) and percent-decoded before they
// are judged, IPv4 hosts in any of the legacy number forms (0x7f.1, 2130706433, 0177.0.0.1) are
// normalised to dotted decimal, IPv6 hosts are parsed and re-serialised, and a default port is
// dropped. Only absolute URLs are parsed (there is no base URL). The result is a plain value;
// `serialize` gives the canonical href, which re-parses to the same value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/helpers/ip_address.h"

namespace lorvex::url {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded; empty means none
  HostKind host_kind = HostKind::None;
  std::string host;  // serialised host text (IPv6 inside brackets); empty for None/Empty
  std::optional<std::uint16_t> port;  // absent when not given or equal to the scheme default
  std::string path;                   // serialised path (opaque paths as written, percent-encoded)
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"; present-but-empty for a bare "#"
  helpers::IpAddress ip;                // valid for Ipv4 / Ipv6 hosts

  bool has_host() const { return host_kind != HostKind::None; }
  bool is_special() const;
  // The port, or the scheme's default port when none was given.
  std::optional<std::uint16_t> port_or_default() const;
  std::string serialize() const;
};

std::optional<Url> parse_url(std::string_view input);
std::optional<std::uint16_t> default_port(std::string_view scheme);
// Replaces every "%" followed by two hexadecimal digits with that byte; any other "%" stays.
std::string percent_decode(std::string_view s);

}  // namespace lorvex::url
