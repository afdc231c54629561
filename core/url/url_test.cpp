#include "core/url/url.h"

#include <gtest/gtest.h>

namespace lorvex::url {
namespace {

struct HrefCase {
  const char* input;
  const char* href;  // nullptr: must fail to parse
  HostKind kind;
};

TEST(ParseUrl, SerialisesLikeTheWhatwgStandard) {
  const HrefCase cases[] = {
      {"https://Example.COM", "https://example.com/", HostKind::Domain},
      {"  https://example.com:443/a?b#c \n", "https://example.com/a?b#c", HostKind::Domain},
      {"HTTPS://example.com:8443/", "https://example.com:8443/", HostKind::Domain},
      {"http://example.com:80/", "http://example.com/", HostKind::Domain},
      {"https://exa\tmple.com/", "https://example.com/", HostKind::Domain},
      {"https:example.com", "https://example.com/", HostKind::Domain},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b", HostKind::Domain},
      {"https://user:pa ss@host/", "https://user:pa%20ss@host/", HostKind::Domain},
      {"https://a@b@c/", "https://a%40b@c/", HostKind::Domain},
      {"https://evil.com\\@good.com/", "https://evil.com/@good.com/", HostKind::Domain},
      {"https://host/a/./b/../c", "https://host/a/c", HostKind::Domain},
      {"https://host/a/%2e%2E/c/.", "https://host/c/", HostKind::Domain},
      {"https://host/a b?c d#e f", "https://host/a%20b?c%20d#e%20f", HostKind::Domain},
      {"https://host/?'", "https://host/?%27", HostKind::Domain},
      {"https://host#", "https://host/#", HostKind::Domain},
      // Legacy IPv4 forms normalise to dotted decimal.
      {"http://0x7f.1/", "http://127.0.0.1/", HostKind::Ipv4},
      {"http://2130706433/", "http://127.0.0.1/", HostKind::Ipv4},
      {"http://0177.0.0.1/", "http://127.0.0.1/", HostKind::Ipv4},
      {"http://127.1/", "http://127.0.0.1/", HostKind::Ipv4},
      {"http://127.0.0.1./", "http://127.0.0.1/", HostKind::Ipv4},
      {"http://0x7F.0.0.0x1", "http://127.0.0.1/", HostKind::Ipv4},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/", HostKind::Ipv4},
      {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/", HostKind::Ipv6},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/", HostKind::Ipv6},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", HostKind::Ipv6},
      // IDN hosts map through UTS #46.
      {"https://B\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/", HostKind::Domain},
      {"https://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD"
       "\x8F\xEF\xBD\x93\xEF\xBD\x94/",
       "https://localhost/", HostKind::Domain},
      {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/", HostKind::Domain},
      {"mailto:a@b.c", "mailto:a@b.c", HostKind::None},
      {"foo://h:1/p", "foo://h:1/p", HostKind::Opaque},
      {"foo:///x", "foo:///x", HostKind::Empty},
      {"file:///tmp/x", "file:///tmp/x", HostKind::Empty},
      {"file://localhost/tmp", "file:///tmp", HostKind::Empty},
      // Failures.
      {"", nullptr, HostKind::None},
      {"example.com", nullptr, HostKind::None},
      {"1http://x/", nullptr, HostKind::None},
      {"https://", nullptr, HostKind::None},
      {"https://user@/", nullptr, HostKind::None},
      {"https://:443/", nullptr, HostKind::None},
      {"https://host:65536/", nullptr, HostKind::None},
      {"https://host:8x/", nullptr, HostKind::None},
      {"http://256.0.0.1/", nullptr, HostKind::None},
      {"http://1.2.3.4.5/", nullptr, HostKind::None},
      {"http://0x100000000/", nullptr, HostKind::None},
      {"http://foo.09/", nullptr, HostKind::None},
      {"http://[::1/", nullptr, HostKind::None},
      {"http://[fe80::1%25eth0]/", nullptr, HostKind::None},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, HostKind::None},
      {"http://a<b/", nullptr, HostKind::None},
      {"http://a%00b/", nullptr, HostKind::None},
      {"http://ex%ample.com/", nullptr, HostKind::None},
      {"http://\xFF/", nullptr, HostKind::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = parse_url(c.input);
    if (!c.href) {
      EXPECT_FALSE(u.has_value()) << u->serialize();
      continue;
    }
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->serialize(), c.href);
    EXPECT_EQ(u->host_kind, c.kind);
    // The serialisation is a fixed point.
    auto again = parse_url(u->serialize());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->serialize(), c.href);
  }
}

TEST(ParseUrl, ExposesComponentsAndDefaultPorts) {
  auto u = parse_url("https://:secret@host.example:443/p?q#");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "");
  EXPECT_EQ(u->password, "secret");
  EXPECT_FALSE(u->port.has_value());
  EXPECT_EQ(u->port_or_default(), 443);
  EXPECT_EQ(u->query, "q");
  ASSERT_TRUE(u->fragment.has_value());
  EXPECT_EQ(*u->fragment, "");

  auto v = parse_url("http://10.0.0.1:8080");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->port, 8080);
  EXPECT_EQ(v->ip.kind, helpers::IpAddress::Kind::V4);
  EXPECT_EQ(v->ip.v4, 0x0A000001u);
  EXPECT_FALSE(parse_url("foo:bar")->port_or_default().has_value());
}

}  // namespace
}  // namespace lorvex::url
