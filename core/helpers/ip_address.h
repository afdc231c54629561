// IP address values, their text forms and the private-network test.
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

// Private, loopback, link-local and shared-range addresses (and IPv4-mapped forms of them).
bool is_private_or_local_address(const IpAddress& ip);
bool is_private_or_local_ipv4(std::uint32_t v);

}  // namespace lorvex::helpers
