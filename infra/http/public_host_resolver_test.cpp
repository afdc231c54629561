/*
 * Checks the address filter of the name look-up with a table in place of the name service, so the
 * results do not depend on real DNS. The table resolver feeds lookup_public_addresses, whose
 * default rule drops non-public addresses; the tests then check the error kind or the order of
 * what is left. The kept list goes on into address_pin, and the same look-up is repeated through
 * the thread of resolve_public_host.
 */
#include "infra/http/public_host_resolver.h"

#include <gtest/gtest.h>

#include <map>

namespace lorvex::http {
namespace {

using helpers::IpAddress;

// value() throws on text that is not an address literal, so a misspelt table entry fails the test
// instead of passing for a refused address.
IpAddress parse_test_address(std::string_view text) {
  return helpers::parse_ip_literal(text).value();
}

// A name service for tests: each name answers with the listed addresses, "fail" with a failure.
HostResolver table_resolver(std::map<std::string, std::vector<std::string>> table) {
  // The table moves into the closure, so the resolver depends on no outside object and can be
  // handed to the look-up thread.
  return [table = std::move(table)](
             const std::string& host,
             std::uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
    auto it = table.find(host);
    if (it == table.end()) return std::unexpected(std::string("Name or service not known"));
    std::vector<IpAddress> out;
    for (const std::string& a : it->second) out.push_back(parse_test_address(a));
    return out;
  };
}

TEST(PublicAddressGuard, NamesThatResolveInwardsAreRefusedByType) {
  const HostResolver dns = table_resolver({
      {"rebind.test", {"127.0.0.1"}},
      {"metadata.test", {"169.254.169.254", "::ffff:169.254.169.254"}},
      {"lan.test", {"192.168.1.20", "fd12::5", "fe80::1"}},
      {"nat64-loop.test", {"64:ff9b::7f00:1"}},
      {"teredo-loop.test", {"2001:0:4136:e378::80ff:fffe"}},
      {"sixtofour-lan.test", {"2002:c0a8:101::1"}},
      {"zero.test", {"0.0.0.0", "::"}},
      {"empty.test", {}},
  });
  for (const char* host : {"rebind.test", "metadata.test", "lan.test", "nat64-loop.test",
                           "teredo-loop.test", "sixtofour-lan.test", "zero.test"}) {
    auto r = lookup_public_addresses(host, dns);
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error().kind, AddressLookupError::Kind::non_public) << host;
    EXPECT_EQ(r.error().message, "address is not public");
  }
  auto empty = lookup_public_addresses("empty.test", dns);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, AddressLookupError::Kind::no_address);
  EXPECT_EQ(empty.error().message, "no address for host");
  auto unknown = lookup_public_addresses("unknown.test", dns);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, AddressLookupError::Kind::resolver_failed);
  EXPECT_EQ(unknown.error().message, "Name or service not known");
}

TEST(PublicAddressGuard, MixedAnswersKeepOnlyPublicAddressesInOrderAndPinThem) {
  const HostResolver dns = table_resolver({
      {"mixed.test",
       {"10.0.0.1", "93.184.216.34", "::1", "64:ff9b::808:808", "2606:4700::1111", "127.0.0.1"}},
  });
  auto r = lookup_public_addresses("mixed.test", dns);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(helpers::format_ipv4((*r)[0].v4), "93.184.216.34");
  EXPECT_EQ(helpers::format_ipv6((*r)[1].v6), "64:ff9b::808:808");
  // The request connects only to the kept addresses: the pin names exactly those.
  EXPECT_EQ(address_pin("mixed.test", 443, *r),
            "mixed.test:443:93.184.216.34,[64:ff9b::808:808],[2606:4700::1111]");
  // The same answer through the look-up thread.
  auto threaded = resolve_public_host("mixed.test", dns).get();
  ASSERT_TRUE(threaded);
  EXPECT_EQ(threaded->size(), 3u);
}

}  // namespace
}  // namespace lorvex::http
