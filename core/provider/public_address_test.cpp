/*
 * Checks which IP addresses and host names count as public, local or loopback. Tables of literals
 * go through the general rule is_public_address, the stricter provider rule is_public_ip_address
 * and the four-way address_scope, which must agree with one another where the tests say so. The
 * last test sends a shared list of hostile hosts through the URL parser first, so it also covers
 * how odd spellings are read before the guards see them.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/helpers/ip_address.h"
#include "core/provider/url_policy.h"
#include "core/testing/hostile_hosts.h"
#include "core/url/url.h"

namespace lorvex::provider {
namespace {

struct AddressCase {
  const char* address;
  bool is_public;
};

// A literal that fails to parse is recorded as a test failure and replaced by a default address,
// so the remaining rows still run instead of reading an empty optional.
helpers::IpAddress literal_address(const char* text) {
  auto ip = helpers::parse_ip_literal(text);
  EXPECT_TRUE(ip) << text;
  return ip.value_or(helpers::IpAddress{});
}

TEST(IsPublicAddress, ClassifiesHostileAndOrdinaryAddresses) {
  const AddressCase cases[] = {
      // IPv4 blocks.
      {"127.1.2.3", false},
      {"10.1.2.3", false},
      {"172.31.255.255", false},
      {"192.168.0.1", false},
      {"169.254.10.10", false},
      {"169.254.169.254", false},  // cloud metadata
      {"100.64.0.1", false},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"192.0.0.9", false},
      {"192.0.2.5", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"224.0.0.1", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"172.32.0.1", true},
      {"100.128.0.1", true},
      {"11.0.0.1", true},
      {"198.20.0.1", true},
      {"8.8.8.8", true},
      {"223.255.255.255", true},
      // IPv6.
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fd00::1", false},
      {"fc00::1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"::ffff:192.168.1.1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:11.0.0.1", true},
      {"2400::1", true},
      {"2606:4700::1111", true},
      {"fec0::1", true},  // the old site-local block is not one of the refused blocks
      // IPv4-compatible, NAT64, local-use NAT64, 6to4 and Teredo carry IPv4 addresses: judged by
      // the addresses they carry.
      {"::127.0.0.1", false},
      {"::10.0.0.1", false},
      {"::8.8.8.8", true},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::a9fe:a9fe", false},
      {"64:ff9b::808:808", true},
      {"64:ff9b:1::808:808", false},
      {"2002:c0a8:101::1", false},
      {"2002:7f00:1::1", false},
      {"2002:808:808::1", true},
      {"2002:a9fe:a9fe::", false},
      {"2002:a00:1::", false},
      // ORCHID, ORCHIDv2 and benchmarking blocks, and their neighbours.
      {"2001:10::1", false},
      {"2001:1f:ffff::1", false},
      {"2001:20::1", false},
      {"2001:2f:ffff::1", false},
      {"2001:2::1", false},
      {"2001:2:0:ffff::1", false},
      {"2001:2:1::1", true},
      {"2001:30::1", true},
      {"2001:0:4136:e378::f7f7:f7f7", true},   // server 65.54.227.120, client 8.8.8.8
      {"2001:0:4136:e378::80ff:fffe", false},  // client 127.0.0.1
      {"2001:0:a00:1::f7f7:f7f7", false},      // server 10.0.0.1
      {"2001:0:4136:e378::3f57:fefe", false},  // client 192.168.1.1
  };
  for (const AddressCase& c : cases) {
    EXPECT_EQ(is_public_address(literal_address(c.address)), c.is_public) << c.address;
  }
}

TEST(IsPublicAddress, DiffersFromTheProviderRuleOnlyOutside2000Slash3AndForTeredo) {
  // The provider endpoints refuse every IPv6 address outside 2000::/3 and all of Teredo; the page
  // fetcher admits what carries a public IPv4 address.
  for (const char* a : {"64:ff9b::808:808", "2001:0:4136:e378::f7f7:f7f7", "fec0::1"}) {
    // Each address passes the general rule and then fails one provider limit: 64:ff9b:: and fec0::
    // lie outside 2000::/3, and 2001:0:: is Teredo.
    EXPECT_TRUE(is_public_address(literal_address(a))) << a;
    EXPECT_FALSE(is_public_ip_address(literal_address(a))) << a;
  }
  for (const char* a : {"8.8.8.8", "10.0.0.1", "2606:4700::1111", "::1", "fd00::1"}) {
    EXPECT_EQ(is_public_address(literal_address(a)), is_public_ip_address(literal_address(a))) << a;
  }
}

TEST(AddressScope, SortsEveryAddressIntoOneOfFourScopes) {
  using helpers::AddressScope;
  const std::pair<const char*, AddressScope> cases[] = {
      {"127.0.0.1", AddressScope::loopback},
      {"127.255.255.254", AddressScope::loopback},
      {"::1", AddressScope::loopback},
      {"::ffff:127.0.0.1", AddressScope::loopback},
      {"10.0.0.1", AddressScope::local_network},
      {"172.16.0.1", AddressScope::local_network},
      {"192.168.1.1", AddressScope::local_network},
      {"169.254.169.254", AddressScope::local_network},
      {"100.64.0.1", AddressScope::local_network},
      {"fe80::1", AddressScope::local_network},
      {"fd00::1", AddressScope::local_network},
      {"::ffff:10.0.0.1", AddressScope::local_network},
      {"0.0.0.0", AddressScope::reserved},
      {"::", AddressScope::reserved},
      {"::7f00:1", AddressScope::reserved},          // IPv4-compatible loopback
      {"64:ff9b::7f00:1", AddressScope::reserved},   // NAT64 loopback
      {"2002:7f00:1::", AddressScope::reserved},     // 6to4 loopback
      {"2002:c0a8:101::", AddressScope::reserved},   // 6to4 private
      {"2001:0:7f00:1::1", AddressScope::reserved},  // Teredo, loopback server
      {"2001:db8::1", AddressScope::reserved},
      {"ff02::1", AddressScope::reserved},
      {"224.0.0.1", AddressScope::reserved},
      {"8.8.8.8", AddressScope::public_address},
      {"::ffff:8.8.8.8", AddressScope::public_address},
      {"2002:808:808::", AddressScope::public_address},
      {"64:ff9b::808:808", AddressScope::public_address},
      {"2606:4700::1111", AddressScope::public_address},
  };
  for (const auto& [text, scope] : cases) {
    const helpers::IpAddress ip = literal_address(text);
    EXPECT_EQ(helpers::address_scope(ip), scope) << text;
    // Ties both yes/no helpers to the scope: reserved addresses must be neither public nor local.
    EXPECT_EQ(is_public_address(ip), scope == AddressScope::public_address) << text;
    EXPECT_EQ(helpers::is_private_or_local_address(ip),
              scope == AddressScope::loopback || scope == AddressScope::local_network)
        << text;
  }
}

// Every hostile host, through every guard of this module: none is public, the local and loopback
// tests admit exactly the cases marked so, and the address the URL parser reads is the one meant.
TEST(HostileHosts, EveryGuardOfTheProviderRules) {
  for (const auto& c : lorvex::testing::hostile_hosts()) {
    SCOPED_TRACE(std::string(c.name));
    const std::string url = "https://" + std::string(c.authority) + "/v1";
    auto parsed = url::parse_url(url);
    // Fatal because the lines below dereference the result; a failure here ends the test, leaving
    // later hosts unchecked.
    ASSERT_TRUE(parsed) << url;
    EXPECT_FALSE(validate_provider_url(url)) << url;
    EXPECT_EQ(is_local_host_name(parsed->host), c.local) << parsed->host;
    EXPECT_EQ(is_loopback_host_name(parsed->host), c.loopback) << parsed->host;
    // Entries without an address are plain names, already covered by the name checks above.
    if (!c.address) continue;
    std::string_view host = parsed->host;
    // The parser keeps the brackets of an IPv6 host, but the literal parser is given the bare
    // address: "[::1]" has length 5, so three characters from position 1 give "::1".
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    auto read = helpers::parse_ip_literal(host);
    ASSERT_TRUE(read) << parsed->host;
    // The temporary string supplies the terminating null and lives until the call returns.
    const helpers::IpAddress meant = literal_address(std::string(*c.address).c_str());
    EXPECT_EQ(helpers::address_scope(*read), helpers::address_scope(meant)) << parsed->host;
    // The v4 field is compared only for IPv4 addresses; for the other kind 0 stands in on that
    // side.
    EXPECT_EQ(read->kind == helpers::IpAddress::Kind::V4 ? read->v4 : 0,
              meant.kind == helpers::IpAddress::Kind::V4 ? meant.v4 : 0);
    EXPECT_EQ(read->v6, meant.v6);
    EXPECT_FALSE(is_public_address(meant));
    EXPECT_FALSE(is_public_ip_address(meant));
    // The local mark includes loopback hosts, so an entry marked loopback must be marked local as
    // well.
    EXPECT_EQ(helpers::is_private_or_local_address(meant), c.local);
    EXPECT_EQ(helpers::address_scope(meant) == helpers::AddressScope::loopback, c.loopback);
  }
}

}  // namespace
}  // namespace lorvex::provider
