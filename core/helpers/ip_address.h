// IP address values, their text forms and the address rule every guard starts from.
//
// `parse_ip_literal` reads the strict literal forms only: IPv4 as four dotted decimal numbers
// 0..255 without leading zeros, IPv6 in RFC 4291 text (with "::" and an optional dotted IPv4
// tail). The looser IPv4 forms of URL hosts (hex, octal, fewer parts) are read by the URL parser,
// which normalises them to the strict form. No scope ids or zone suffixes are accepted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::helpers {

struct IpAddress {
  enum class Kind { V4, V6 };
  Kind kind = Kind::V4;
  std::uint32_t v4 = 0;               // host order, a.b.c.d = a<<24 | b<<16 | c<<8 | d
  std::array<std::uint16_t, 8> v6{};  // eight 16-bit pieces, most significant first

  static IpAddress from_v4(std::uint32_t v) { return IpAddress{Kind::V4, v, {}}; }
  static IpAddress from_v6(const std::array<std::uint16_t, 8>& p) {
    return IpAddress{Kind::V6, 0, p};
  }
  // The embedded IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
  std::optional<std::uint32_t> ipv4_mapped() const;
};

std::optional<std::uint32_t> parse_ipv4_dotted(std::string_view text);
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text);
std::optional<IpAddress> parse_ip_literal(std::string_view text);

std::string format_ipv4(std::uint32_t v);
// Lower-case hex, the first longest run of two or more zero pieces written as "::".
std::string format_ipv6(const std::array<std::uint16_t, 8>& pieces);

// The one address rule every guard starts from: where an address leads.
//
// - `loopback`: 127.0.0.0/8 and ::1.
// - `local_network`: private 10/8, 172.16/12, 192.168/16; link-local 169.254/16 and fe80::/10;
//   shared 100.64/10; unique-local fc00::/7.
// - `reserved`: this network 0/8, 192.0.0/24, documentation 192.0.2/24, 198.51.100/24,
//   203.0.113/24 and 2001:db8::/32, benchmarking 198.18/15 and 2001:2::/48, everything from
//   224.0.0.0 up, ::, ORCHID 2001:10::/28 and 2001:20::/28, ff00::/8, the local-use NAT64
//   prefix 64:ff9b:1::/48 (whose IPv4 position depends on the local prefix length), and every
//   form below that carries a non-public IPv4 address.
// - `public_address`: everything else.
// An IPv4-mapped address (::ffff:a.b.c.d, the form a dual-stack socket reports) has the scope of
// its IPv4 address. The forms that carry an IPv4 address to a relay or translator (IPv4-
// compatible ::a.b.c.d, NAT64 64:ff9b::/96, 6to4 2002::/16, Teredo 2001::/32 with its server
// and obfuscated client) are public only when every IPv4 address they carry is, and reserved
// otherwise: they never count as loopback or local, so no guard that admits local endpoints
// admits them, and every guard that wants a public address refuses them.
enum class AddressScope : std::uint8_t { loopback, local_network, reserved, public_address };

AddressScope address_scope(const IpAddress& ip);
AddressScope ipv4_scope(std::uint32_t v);

// `address_scope` is `public_address`.
bool is_public_address(const IpAddress& ip);
// `address_scope` is `loopback` or `local_network`.
bool is_private_or_local_address(const IpAddress& ip);

}  // namespace lorvex::helpers
