// Hostile ways of writing a URL's host, shared by the tests of every address guard: the loose
// IPv4 forms (one decimal number, octal, hexadecimal, fewer parts, percent-encoded and full-width
// digits), IPv4-mapped and IPv4-compatible IPv6, NAT64, 6to4 and Teredo forms carrying inward
// IPv4 addresses, the IPv6 blocks no request should reach, local names with trailing dots, and
// user-information tricks that put an inward host behind a harmless-looking name.
//
// Each case gives the authority as written in a URL ("scheme://<authority>/...") and what the
// host is after parsing: its scope by the shared address rule, or for a name whether it is a
// local or loopback name. None of them is public, so every guard that wants a public host must
// refuse each; guards that admit local or loopback hosts admit exactly the cases marked so.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/helpers/ip_address.h"

namespace lorvex::testing {

struct HostileHost {
  std::string_view name;
  std::string_view authority;  // as written between "//" and the path
  bool local = false;          // loopback or local network: guards of local endpoints admit it
  bool loopback = false;       // guards of this machine only admit it
  bool user_info = false;      // the authority carries a user name (or password)
  // The address the host names (none for a name): what a name service might also answer.
  std::optional<std::string_view> address;
};

inline const std::vector<HostileHost>& hostile_hosts() {
  static const std::vector<HostileHost> cases = {
      // Loose IPv4 forms of loopback, private and metadata addresses.
      {"decimal loopback", "2130706433", true, true, false, "127.0.0.1"},
      {"octal loopback", "0177.0.0.1", true, true, false, "127.0.0.1"},
      {"hex loopback", "0x7f000001", true, true, false, "127.0.0.1"},
      {"hex parts", "0x7f.0x0.0x0.0x1", true, true, false, "127.0.0.1"},
      {"short loopback", "127.1", true, true, false, "127.0.0.1"},
      {"short private", "10.1", true, false, false, "10.0.0.1"},
      {"decimal metadata", "2852039166", true, false, false, "169.254.169.254"},
      {"octal private", "0300.0250.0.1", true, false, false, "192.168.0.1"},
      {"percent-encoded loopback", "%31%32%37.0.0.1", true, true, false, "127.0.0.1"},
      {"full-width loopback", "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1", true, true, false,
       "127.0.0.1"},
      {"zero", "0", false, false, false, "0.0.0.0"},
      {"shared", "100.64.0.1", true, false, false, "100.64.0.1"},
      {"benchmarking v4", "198.18.0.1", false, false, false, "198.18.0.1"},
      {"broadcast", "255.255.255.255", false, false, false, "255.255.255.255"},
      // IPv6 forms that carry an IPv4 address.
      {"mapped loopback", "[::ffff:127.0.0.1]", true, true, false, "::ffff:127.0.0.1"},
      {"mapped metadata", "[::ffff:a9fe:a9fe]", true, false, false, "::ffff:a9fe:a9fe"},
      {"compatible loopback", "[::127.0.0.1]", false, false, false, "::127.0.0.1"},
      {"compatible private", "[::a00:1]", false, false, false, "::a00:1"},
      {"NAT64 loopback", "[64:ff9b::7f00:1]", false, false, false, "64:ff9b::7f00:1"},
      {"NAT64 metadata", "[64:ff9b::169.254.169.254]", false, false, false, "64:ff9b::a9fe:a9fe"},
      {"local-use NAT64", "[64:ff9b:1::808:808]", false, false, false, "64:ff9b:1::808:808"},
      {"6to4 loopback", "[2002:7f00:1::]", false, false, false, "2002:7f00:1::"},
      {"6to4 metadata", "[2002:a9fe:a9fe::]", false, false, false, "2002:a9fe:a9fe::"},
      {"6to4 private", "[2002:a00:1::]", false, false, false, "2002:a00:1::"},
      {"Teredo loopback server", "[2001:0:7f00:1::1]", false, false, false, "2001:0:7f00:1::1"},
      {"Teredo private client", "[2001:0:4136:e378:8000:63bf:f5ff:fffe]", false, false, false,
       "2001:0:4136:e378:8000:63bf:f5ff:fffe"},
      // IPv6 blocks.
      {"v6 loopback", "[::1]", true, true, false, "::1"},
      {"v6 loopback long", "[0:0:0:0:0:0:0:1]", true, true, false, "::1"},
      {"unspecified", "[::]", false, false, false, "::"},
      {"link-local", "[fe80::1]", true, false, false, "fe80::1"},
      {"unique-local", "[fd00::1]", true, false, false, "fd00::1"},
      {"documentation", "[2001:db8::1]", false, false, false, "2001:db8::1"},
      {"benchmarking v6", "[2001:2::1]", false, false, false, "2001:2::1"},
      {"ORCHID", "[2001:10::1]", false, false, false, "2001:10::1"},
      {"ORCHIDv2", "[2001:20::1]", false, false, false, "2001:20::1"},
      {"multicast", "[ff02::1]", false, false, false, "ff02::1"},
      // Local names.
      {"localhost", "localhost", true, true, false, std::nullopt},
      {"localhost with a dot", "localhost.", true, true, false, std::nullopt},
      {"localhost in capitals with dots", "LOCALHOST..", true, true, false, std::nullopt},
      {"local name with a dot", "printer.local.", true, false, false, std::nullopt},
      // User information in front of an inward host.
      {"name as user", "api.example.com@127.0.0.1", true, true, true, "127.0.0.1"},
      {"name and port as user", "api.example.com:443@[::1]", true, true, true, "::1"},
      {"user and password", "a:b@169.254.169.254", true, false, true, "169.254.169.254"},
  };
  return cases;
}

}  // namespace lorvex::testing
