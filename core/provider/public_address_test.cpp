#include <gtest/gtest.h>

#include "core/helpers/ip_address.h"
#include "core/provider/url_policy.h"

namespace lorvex::provider {
namespace {

struct AddressCase {
  const char* address;
  bool is_public;
};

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
    EXPECT_TRUE(is_public_address(literal_address(a))) << a;
    EXPECT_FALSE(is_public_ip_address(literal_address(a))) << a;
  }
  for (const char* a : {"8.8.8.8", "10.0.0.1", "2606:4700::1111", "::1", "fd00::1"}) {
    EXPECT_EQ(is_public_address(literal_address(a)), is_public_ip_address(literal_address(a))) << a;
  }
}

}  // namespace
}  // namespace lorvex::provider
