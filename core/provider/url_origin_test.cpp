#include "core/provider/url_origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lorvex::provider {
namespace {

struct KeyCase {
  const char* text;
  std::optional<UrlOriginKey> key;
};

TEST(UrlOriginKey, ReducesUrlsToSchemeHostAndPort) {
  using K = UrlOriginKey;
  const KeyCase cases[] = {
      // Every spelling of the loopback address folds into one host.
      {"http://localhost:80", K{"http", "loopback", 80}},
      {"http://127.0.0.1", K{"http", "loopback", 80}},
      {"http://[::1]/", K{"http", "loopback", 80}},
      {"http://LocalHost/", K{"http", "loopback", 80}},
      {"http://127.9.8.7:3000/x", K{"http", "loopback", 3000}},
      // Host case, default ports, and everything after the host.
      {"https://Api.Example.COM:443/a?b#c", K{"https", "api.example.com", 443}},
      {"https://user:pw@api.example.com/path", K{"https", "api.example.com", 443}},
      {"http://example.com:8080", K{"http", "example.com", 8080}},
      {"ws://example.com", K{"ws", "example.com", 80}},
      {"wss://example.com", K{"wss", "example.com", 443}},
      {"ftp://example.com", K{"ftp", "example.com", 21}},
      // IPv6 keeps its brackets; other private addresses are not loopback.
      {"http://[FD00::1]:9000", K{"http", "[fd00::1]", 9000}},
      {"http://192.168.1.5", K{"http", "192.168.1.5", 80}},
      // A scheme without a default port: no port unless one is written; hosts still lowered.
      {"custom://Server.Example/x", K{"custom", "server.example", std::nullopt}},
      {"custom://Server.Example:7/x", K{"custom", "server.example", 7}},
      {"custom://LOCALHOST/x", K{"custom", "loopback", std::nullopt}},
      // No key: not a URL, no host, empty host.
      {"", std::nullopt},
      {"not a url", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"file:///etc/hosts", std::nullopt},
      {"/relative/path", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto key = url_origin_key(c.text);
    ASSERT_EQ(key.has_value(), c.key.has_value()) << c.text;
    if (!key) continue;
    EXPECT_EQ(key->scheme, c.key->scheme) << c.text;
    EXPECT_EQ(key->host, c.key->host) << c.text;
    EXPECT_EQ(key->port, c.key->port) << c.text;
  }
}

struct SameCase {
  const char* a;
  const char* b;
  bool same;
};

TEST(SameOrigin, ComparesTheServerNotTheSpelling) {
  const SameCase cases[] = {
      {"https://PLATFORM.example/a", "https://platform.example:443/b?x", true},
      {"https://platform.example", "http://platform.example", false},
      {"http://example.com:8080/", "http://example.com/", false},
      {"http://localhost:3000", "http://127.0.0.2:3000/api", true},
      {"http://localhost", "http://[::1]:80", true},
      {"http://localhost", "http://localhost:8080", false},
      {"http://localhost", "https://localhost", false},
      {"custom://host", "custom://host:1", false},
      {"custom://host/a", "custom://HOST/b", true},
      {"http://192.168.0.1", "http://localhost", false},
      // Texts without a key are never the same origin, not even as themselves.
      {"mailto:a@b.example", "mailto:a@b.example", false},
      {"not a url", "not a url", false},
      {"", "", false},
      {"https://platform.example", "not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_origin(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace lorvex::provider
