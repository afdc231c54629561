/*
 * Sends real HTTP exchanges to an in-process server and compares the answer, the recorded request
 * and the literal error text. The test server's own URLs take the local path. Public host names
 * take the remote path, where they are refused by the URL policy or sent to a test server acting
 * as proxy, so no outside service is contacted. Table-driven cases carry their URL, name or
 * location into the failure message. Cases that depend on settings first create a ScopedAppHome
 * and write config.toml into it, and then read the setting or send the request.
 */
#include "infra/http/provider_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/provider/url_policy.h"
#include "infra/http/provider_agent.h"
#include "infra/testing/app_home_fixture.h"
#include "testing/http_server.h"

namespace lorvex::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::RecordedRequest;

TEST(PrivateHost, LocalAndPrivateAddresses) {
  struct Case {
    const char* url;
    bool is_private;
  };
  const Case cases[] = {
      {"http://10.1.2.3/x", true},
      {"http://127.0.0.1:8080/", true},
      {"http://172.16.0.1/", true},
      {"http://172.31.255.255/", true},
      {"http://192.168.1.1/", true},
      {"http://169.254.0.1/", true},
      {"http://100.64.0.1/", true},
      {"http://172.32.0.1/", false},
      {"http://100.128.0.1/", false},
      {"http://169.255.0.1/", false},
      {"http://0.0.0.0/", false},
      {"http://LOCALHOST:11434/", true},
      {"http://box.lan/", true},
      {"http://printer.local/", true},
      {"http://nas.home.arpa/", true},
      {"http://local/", false},
      {"http://service.internal/", false},
      {"http://[::1]/", true},
      {"http://[::ffff:192.168.1.1]/", true},
      {"http://[fe80::1]/", true},
      {"http://[fd00::5]/", true},
      {"http://[2001:db8::1]/", false},
      {"http://[::]/", false},
      {"not a url", false},
      {"  http://127.0.0.1/  ", true},
      {"http://0x7f.1/", true},
      {"https://api.example.com/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_private_host(c.url), c.is_private) << c.url;
}

TEST(ProviderRequest, LocalPathSendsRequestAsBuilt) {
  HttpServer server(HttpServer::fixed(200, R"({"ok":true})"));
  ProviderHttpRequest r;
  // The blanks on both sides must be gone before the scheme is examined and the target is built;
  // the recorded target below proves it.
  r.url = "  " + server.url("/v1/embeddings") + " ";
  r.credential = "sk-test";
  r.body = R"({"input":["a"]})";
  r.extra_headers = {{"X-First", "1"}, {"X-Second", "2"}};
  auto response = provider_request(r);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"ok":true})");
  // Exactly one request shows that nothing was retried, and the assertion stops the test before
  // element 0 of an empty list is read.
  ASSERT_EQ(server.request_count(), 1u);
  const RecordedRequest got = server.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/embeddings");
  EXPECT_EQ(got.header("Authorization"), "Bearer sk-test");
  // No content type is set on the request, so the body alone brings in the default.
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.header("X-First"), "1");
  EXPECT_EQ(got.header("X-Second"), "2");
  EXPECT_FALSE(got.header("User-Agent"));
  EXPECT_EQ(got.body, R"({"input":["a"]})");
}

TEST(ProviderRequest, CredentialStyles) {
  HttpServer server(HttpServer::fixed(200, "{}"));
  struct Case {
    ProviderAuthStyle style;
    const char* credential;
    const char* header;
    const char* value;
  };
  // The Basic rows fix the split at the first colon: "user:pa:ss" gives the user "user" and the
  // password "pa:ss", with the second colon kept. A credential without a colon becomes a user with
  // an empty password, and the separating colon is still encoded.
  const Case cases[] = {
      {ProviderAuthStyle::Bearer, "k1", "Authorization", "Bearer k1"},
      {ProviderAuthStyle::GoogleApiKey, "g1", "x-goog-api-key", "g1"},
      {ProviderAuthStyle::Key, "f1", "Authorization", "Key f1"},
      // "user:pa:ss" and "user:" in base64.
      {ProviderAuthStyle::Basic, "user:pa:ss", "Authorization", "Basic dXNlcjpwYTpzcw=="},
      {ProviderAuthStyle::Basic, "user", "Authorization", "Basic dXNlcjo="},
  };
  for (const Case& c : cases) {
    ProviderHttpRequest r;
    r.method = "GET";
    r.url = server.url("/models");
    r.credential = c.credential;
    r.auth_style = c.style;
    ASSERT_TRUE(provider_request(r));
    // The server is shared by all cases and keeps its earlier requests, so the one just sent is
    // the last in the list.
    EXPECT_EQ(server.requests().back().header(c.header), c.value) << c.credential;
  }
  // Neither a credential nor a body is set here, so neither of the two headers they would bring
  // may appear.
  ProviderHttpRequest none;
  none.method = "GET";
  none.url = server.url("/models");
  ASSERT_TRUE(provider_request(none));
  EXPECT_FALSE(server.requests().back().header("Authorization"));
  EXPECT_FALSE(server.requests().back().header("Content-Type"));
}

TEST(ProviderRequest, LocalRedirectIsReturnedToTheCaller) {
  HttpServer server(HttpServer::fixed(302, "see other", {{"Location", "/next"}}));
  ProviderHttpRequest r;
  r.url = server.url("/a");
  auto response = provider_request(r);
  ASSERT_TRUE(response);
  // The status and body of the redirect itself arrive, and the count of one shows that "/next" was
  // not requested.
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->body, "see other");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(ProviderRequest, RefusedRequestsNeverReachTheServer) {
  HttpServer server(HttpServer::fixed(200, "{}"));
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::optional<std::string> body;
    std::string error;
  };
  // Two rows fix the size limit as inclusive: 50331649 bytes fail on size even with an unusable
  // URL, while exactly 50331648 bytes pass that gate and fail on the ftp scheme instead. The rows
  // with a port name the running server's, so a request let through to localhost would show up in
  // its connection count.
  const std::vector<Case> cases = {
      {"ftp://localhost:" + port + "/", std::nullopt, std::string(kLocalProviderInvalidScheme)},
      // Plain http to a public name takes the remote path, which demands https on 443.
      {"http://api.example.com:" + port + "/", std::nullopt,
       std::string(provider::kProviderRequiresHttps443)},
      {"https://user:pw@api.example.com/", std::nullopt,
       std::string(provider::kProviderRequiresHttps443)},
      // The size gate comes before the URL is looked at.
      {"::not a url::", std::string(kProviderMaxRequestBytes + 1, 'x'),
       std::string(kProviderRequestTooLarge)},
      {"ftp://localhost:" + port + "/", std::string(kProviderMaxRequestBytes, 'x'),
       std::string(kLocalProviderInvalidScheme)},
  };
  for (const Case& c : cases) {
    ProviderHttpRequest r;
    r.url = c.url;
    r.body = c.body;
    auto response = provider_request(r);
    ASSERT_FALSE(response) << c.url;
    EXPECT_EQ(response.error(), c.error) << c.url;
  }
  // Connections are counted rather than requests, so even a socket opened and dropped without a
  // request would be noticed.
  EXPECT_EQ(server.connection_count(), 0u);

  // Remote agents refuse local and non-public hosts before any lookup.
  EXPECT_EQ(provider_http_agent("https://127.0.0.1/").error(),
            provider::kNonPublicProviderIpBlocked);
  EXPECT_EQ(provider_http_agent("https://localhost/").error(),
            provider::kLocalProviderHostnameBlocked);
}

TEST(ProviderRequest, ResponseLimitsAndFailures) {
  struct Case {
    const char* name;
    testing::HttpHandler handler;
    std::uint64_t max;
    std::chrono::milliseconds timeout;
    std::optional<std::string> error;  // none: success
  };
  // Builds a handler that sends n bytes in two chunks without announcing a length, so the limit
  // can be applied only by counting what arrives. The second chunk takes the remainder, which
  // keeps odd sizes exact: 101 becomes 50 and 51. The handler is called after this lambda has
  // returned, so it holds n by value.
  auto chunked = [](std::size_t n) -> testing::HttpHandler {
    return [n](const RecordedRequest&, HttpResponseWriter& w) {
      w.send_head(200, {}, std::nullopt, true);
      w.write(std::string(n / 2, 'a'));
      w.write(std::string(n - n / 2, 'b'));
      w.finish();
    };
  };
  // A row without an error must deliver exactly `max` bytes, because the success branch below
  // compares the body size with the limit.
  const std::vector<Case> cases = {
      {"announced too long", HttpServer::fixed(200, std::string(101, 'x')), 100, 5s,
       std::string(kProviderResponseTooLarge)},
      {"chunked exactly at the limit", chunked(100), 100, 5s, std::nullopt},
      {"chunked one byte over", chunked(101), 100, 5s, std::string(kProviderResponseTooLarge)},
      {"closed mid-body",
       [](const RecordedRequest&, HttpResponseWriter& w) {
         // The head announces 50 bytes but only the 7 of "partial" follow before the close, so the
         // body is known to be incomplete and must not be returned as a short success.
         w.send_head(200, {}, 50);
         w.write("partial");
         w.close_connection();
       },
       1000, 5s, std::string(kProviderReadFailed)},
      {"slow answer",
       [](const RecordedRequest&, HttpResponseWriter& w) {
         // The pause is far longer than the 300 ms limit of this row, so the wait for the response
         // head runs out. The local path answers with the short time-out text, not the longer
         // remote one.
         w.pause(10s);
         w.reply(200, "{}");
       },
       1000, 300ms, std::string(kProviderTimeout)},
  };
  for (const Case& c : cases) {
    // Each case gets a server of its own, so a connection broken or abandoned by one case cannot
    // disturb the next.
    HttpServer server(c.handler);
    ProviderHttpRequest r;
    r.url = server.url("/");
    r.max_response_bytes = c.max;
    r.timeout = c.timeout;
    auto response = provider_request(r);
    if (c.error) {
      ASSERT_FALSE(response) << c.name;
      EXPECT_EQ(response.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(response) << c.name << ": " << response.error();
      EXPECT_EQ(response->body.size(), c.max) << c.name;
    }
  }

  std::uint16_t closed_port = 0;
  {
    // The server lives only within these braces; its port number outlives it and gives a loopback
    // address where the connection is expected to fail.
    HttpServer gone(HttpServer::fixed(200, ""));
    closed_port = gone.port();
  }
  ProviderHttpRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  EXPECT_EQ(provider_request(refused).error(), kProviderRequestFailed);
}

TEST(ProviderRequest, RemotePathGoesThroughTheConfiguredProxy) {
  // The test server stands in for the proxy: it sees the tunnel request for the public host and
  // refuses it, so the exchange fails as a network failure. No name was resolved on the way.
  HttpServer proxy(HttpServer::fixed(502, ""));
  config::ScopedAppHome home;
  home.write("config.toml", "[network]\nproxy = \"" + proxy.url("") + "\"\n");
  // This must hold before the request is sent: without the proxy in effect, the exchange would try
  // to reach the public host itself.
  ASSERT_EQ(effective_proxy(), proxy.url(""));

  ProviderHttpRequest r;
  r.url = "https://api.example.com/v1/embeddings";
  r.body = "{}";
  auto response = provider_request(r);
  ASSERT_FALSE(response);
  // Only the prefix is compared, since the text after it describes the particular network failure.
  EXPECT_TRUE(response.error().starts_with(kProviderNetworkFailedPrefix)) << response.error();
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  // The tunnel request names the host and port but not the path: "/v1/embeddings" would be sent
  // only inside an established tunnel.
  EXPECT_EQ(proxy.requests()[0].target, "api.example.com:443");
}

// The connect limit defaults to 30 s and is held between 5 s and 300 s: 2 is raised to 5, 900 is
// lowered to 300, and 45 stays as written. Each write replaces the whole file, and the following
// call must already see the new value.
TEST(ProviderRequest, ConnectTimeoutSetting) {
  config::ScopedAppHome home;
  EXPECT_EQ(configured_connect_timeout(), 30s);
  home.write("config.toml", "[network]\nconnect_timeout_secs = 2\n");
  EXPECT_EQ(configured_connect_timeout(), 5s);
  home.write("config.toml", "[network]\nconnect_timeout_secs = 900\n");
  EXPECT_EQ(configured_connect_timeout(), 300s);
  home.write("config.toml", "[network]\nconnect_timeout_secs = 45\n");
  EXPECT_EQ(configured_connect_timeout(), 45s);
  EXPECT_FALSE(effective_proxy());
  // A proxy made only of blanks counts as none, just like the absent entry checked before it.
  home.write(
      "config.toml",
      "[network]\nproxy = \"  \"\n[web_search]\nserper_proxy = \"socks5://127.0.0.1:1080\"\n");
  // The search proxy is the search services' own, never the proxy of every request.
  EXPECT_FALSE(effective_proxy());
  home.write("config.toml",
             "[network]\nproxy = \"http://127.0.0.1:3128\"\n[web_search]\nserper_proxy = "
             "\"socks5://127.0.0.1:1080\"\n");
  EXPECT_EQ(effective_proxy(), "http://127.0.0.1:3128");
}

TEST(ProviderRequest, LocationResolution) {
  struct Case {
    const char* base;
    const char* location;
    std::optional<std::string> resolved;
  };
  // The base's query is dropped and a relative path replaces its last segment: from /v1/a, "b"
  // gives /v1/b and "../c" climbs out of /v1/ to /c. A location that is only a query keeps the
  // path, one starting with "//" takes over just the scheme, and a non-default port survives.
  // Other hosts resolve normally here, so the rule about staying within one origin is not part of
  // this function.
  const Case cases[] = {
      {"https://api.example.com/v1/a?x=1", "/v2/b", "https://api.example.com/v2/b"},
      {"https://api.example.com/v1/a", "b", "https://api.example.com/v1/b"},
      {"https://api.example.com/v1/a", "../c", "https://api.example.com/c"},
      {"https://api.example.com/v1/a", "?page=2", "https://api.example.com/v1/a?page=2"},
      {"https://api.example.com/v1/a", "//other.example.com/z", "https://other.example.com/z"},
      {"https://api.example.com/v1/a", "https://x.example.com:8443/y",
       "https://x.example.com:8443/y"},
      {"https://api.example.com:8443/v1/a", "/b", "https://api.example.com:8443/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_location(c.base, c.location), c.resolved) << c.location;
  }
}

}  // namespace
}  // namespace lorvex::http
