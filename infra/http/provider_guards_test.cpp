// The address guards of remote provider requests and the hop rules of the remote path, with a
// fake name service in front of the real checks and a local server behind the real hop logic.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "core/provider/url_policy.h"
#include "core/testing/hostile_hosts.h"
#include "infra/config/url_checks.h"
#include "infra/http/provider_agent.h"
#include "infra/http/provider_request.h"
#include "infra/http/public_host_resolver.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/loopback_transport_fixture.h"
#include "testing/eventually.h"
#include "testing/http_server.h"

namespace lorvex::http {
namespace {

using namespace std::chrono_literals;
using helpers::IpAddress;
using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::RecordedRequest;

// Checks which provider URLs and resolved addresses are accepted, how redirects are treated, and
// how failures are reported. Agent tests feed URLs and a name table to `provider_http_agent` and
// compare the exact error, the pinned addresses and the lookup count. Hop tests call
// `provider_request` through a transport that leads to a local server, so a refusal can be told
// from a sent request by the server's request count. Resolver tests exercise the separate lookup
// that returns its answer through a future. Agent and proxy caches outlive a single test, so the
// first two groups clear them before and after each one.
class AgentGuardTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_provider_agent_caches(); }
  void TearDown() override {
    // The proxy override is dropped first, then the caches are emptied, so the next test starts
    // with neither this test's proxy nor an agent built for it.
    apply_proxy_setting(std::nullopt);
    clear_provider_agent_caches();
  }
  config::ScopedAppHome home_;  // an empty configuration: no proxy
};

// Refusal has to follow from the URL text alone. The fake name service has an empty table, but the
// lookup count at the end is what shows that it was not asked.
TEST_F(AgentGuardTest, HostileUrlsAreRefusedBeforeAnyLookup) {
  FakeDns dns;
  const std::string nonpublic(provider::kNonPublicProviderIpBlocked);
  const std::string local(provider::kLocalProviderHostnameBlocked);
  const std::string https443(provider::kProviderRequiresHttps443);
  const std::pair<const char*, std::string> cases[] = {
      {"https://127.0.0.1/v1", nonpublic},
      {"https://0x7f.1/v1", nonpublic},      // hexadecimal and short IPv4 forms
      {"https://2130706433/v1", nonpublic},  // one decimal number
      {"https://0177.0.0.1/v1", nonpublic},  // octal
      {"https://127.1/v1", nonpublic},
      {"https://[::1]/v1", nonpublic},
      {"https://[::ffff:127.0.0.1]/v1", nonpublic},  // IPv4-mapped loopback
      {"https://[::ffff:a00:1]/v1", nonpublic},      // IPv4-mapped 10.0.0.1
      {"https://10.1.2.3/v1", nonpublic},
      {"https://172.16.5.4/v1", nonpublic},
      {"https://192.168.1.1/v1", nonpublic},
      {"https://169.254.169.254/latest/meta-data", nonpublic},
      {"https://100.64.0.1/v1", nonpublic},
      {"https://0.0.0.0/v1", nonpublic},
      {"https://198.18.0.1/v1", nonpublic},
      {"https://224.0.0.1/v1", nonpublic},
      {"https://255.255.255.255/v1", nonpublic},
      {"https://[fe80::1]/v1", nonpublic},
      {"https://[fd00::1]/v1", nonpublic},
      {"https://[2001:db8::1]/v1", nonpublic},
      {"https://LOCALHOST/v1", local},
      {"https://localhost./v1", local},
      {"https://printer.local/v1", local},
      {"http://api.example.test/v1", https443},
      {"https://api.example.test:8443/v1", https443},
      {"https://user@api.example.test/v1", https443},
      {"https://api.example.test/v1#frag", https443},
  };
  for (const auto& [url, error] : cases) {
    auto agent = provider_http_agent(url, {dns.resolver(), 2s});
    ASSERT_FALSE(agent) << url;
    EXPECT_EQ(agent.error(), error) << url;
  }
  EXPECT_EQ(*dns.lookups, 0);
}

// Every hostile host through the guards of this module and the endpoint check of the settings:
// the remote path refuses it as written and as a name service's answer, the page fetcher's
// resolver refuses that answer, and the local-endpoint tests admit exactly the local cases.
TEST_F(AgentGuardTest, HostileHostsThroughEveryGuard) {
  for (const auto& c : lorvex::testing::hostile_hosts()) {
    SCOPED_TRACE(std::string(c.name));
    const std::string authority(c.authority);
    FakeDns dns;
    // Only hosts that stand for an address get a table entry. The name hostile.test looks harmless
    // as text, so any refusal of it must come from the answer.
    if (c.address) dns.table["hostile.test"] = {std::string(*c.address)};
    auto agent = provider_http_agent("https://" + authority + "/v1", {dns.resolver(), 2s});
    EXPECT_FALSE(agent);
    EXPECT_EQ(*dns.lookups, 0);
    // `provider_request` uses this same predicate to choose the local path, so `c.local` also
    // tells which hosts are served there instead of being refused.
    EXPECT_EQ(is_private_host("http://" + authority + "/v1"), c.local);
    // Surrounding blanks, the scheme and an explicit port must not change the decision.
    EXPECT_EQ(is_private_host("  https://" + authority + ":8443/x  "), c.local);
    EXPECT_EQ(config::is_http_url("http://" + authority + "/mcp"), c.local);
    // A host without an address has nothing to put into an answer, so the checks on the written
    // form are the whole test for it.
    if (!c.address) continue;
    auto answered = provider_http_agent("https://hostile.test/v1", {dns.resolver(), 2s});
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), kProviderDnsAddressBlocked);
    // The same answer goes through the other lookup, which reports a typed error kind instead of a
    // message string.
    auto looked_up = lookup_public_addresses("hostile.test", dns.resolver());
    ASSERT_FALSE(looked_up);
    EXPECT_EQ(looked_up.error().kind, AddressLookupError::Kind::non_public);
  }
}

// One inward address condemns the whole answer here, even beside a public one.
// `resolve_public_host` behaves differently: it drops the inward addresses and keeps the rest.
TEST_F(AgentGuardTest, ResolvedAddressesMustAllBePublic) {
  FakeDns dns;
  dns.table = {
      {"private.test", {"10.0.0.5"}},
      {"mixed.test", {"93.184.216.34", "192.168.1.1"}},
      {"loopback6.test", {"::1"}},
      {"mapped.test", {"::ffff:10.0.0.1"}},
      {"shared.test", {"100.64.0.1"}},
      {"linklocal6.test", {"2606:4700::1111", "fe80::1"}},
      {"documentation.test", {"2001:db8::1"}},
      {"teredo.test", {"2001:0:4136:e378::1"}},
      {"sixtofour-loopback.test", {"2002:7f00:1::"}},
      {"sixtofour-metadata.test", {"2002:a9fe:a9fe::"}},
      {"sixtofour-private.test", {"2606:4700::1111", "2002:a00:1::"}},
      {"orchid.test", {"2001:10::1"}},
      {"orchid2.test", {"2001:20::1"}},
      {"benchmarking.test", {"2001:2::1"}},
      {"zero.test", {"0.0.0.0"}},
      {"empty.test", {}},
  };
  for (const auto& [host, addresses] : dns.table) {
    auto agent = provider_http_agent("https://" + host + "/v1", {dns.resolver(), 2s});
    ASSERT_FALSE(agent) << host;
    EXPECT_EQ(agent.error(), kProviderDnsAddressBlocked) << host;
  }
  // A name missing from the table makes the lookup itself fail, which is reported separately from
  // a blocked address.
  EXPECT_EQ(provider_http_agent("https://unknown.test/", {dns.resolver(), 2s}).error(),
            kProviderDnsFailed);
}

// If the answer has an IPv4 address, the IPv6 ones are left out of the pin altogether; they are
// used only when there is nothing else.
TEST_F(AgentGuardTest, PublicAddressesArePinnedIpv4First) {
  FakeDns dns;
  dns.table = {
      {"both.test", {"2606:4700::1111", "93.184.216.34", "2001:4860::8888", "1.1.1.1"}},
      {"six.test", {"2606:4700::1111", "2a00:1450::1"}},
  };
  auto both = provider_http_agent("https://both.test/v1/chat", {dns.resolver(), 2s});
  ASSERT_TRUE(both) << both.error();
  // The pin reads host:port:addresses, with port 443 filled in and the order of the name service
  // kept. Of the four answers only the two IPv4 ones remain.
  EXPECT_EQ(both->agent->resolve,
            (std::vector<std::string>{"both.test:443:93.184.216.34,1.1.1.1"}));
  EXPECT_FALSE(both->agent->proxy);
  EXPECT_EQ(both->url.serialize(), "https://both.test/v1/chat");
  auto six = provider_http_agent("https://six.test/", {dns.resolver(), 2s});
  ASSERT_TRUE(six);
  // IPv6 addresses are put in brackets so that their colons cannot be confused with the separators
  // of the pin.
  EXPECT_EQ(six->agent->resolve,
            (std::vector<std::string>{"six.test:443:[2606:4700::1111],[2a00:1450::1]"}));
}

TEST_F(AgentGuardTest, SlowNameServiceTimesOutWithoutBlockingTheCaller) {
  // The lookup may still be running when this test returns, so it must not refer to the test's
  // locals. The resolver holds its own copy of the shared future.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  HostResolver hanging = [released](
                             const std::string&,
                             std::uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
    // The wait is bounded, so the lookup thread ends even if the release never comes.
    released.wait_for(lorvex::testing::kWaitLimit);  // released by the test
    return std::vector<IpAddress>{ip("93.184.216.34")};
  };
  // The 200 ms limit belongs to the lookup; the resolver would otherwise wait for the release
  // below.
  auto agent = provider_http_agent("https://slow.test/", {hanging, 200ms});
  // The release comes before the assertions because a failing ASSERT returns at once and would
  // skip it.
  release->set_value();  // the detached resolver finishes on its own
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error(), kProviderDnsTimeout);
}

TEST_F(AgentGuardTest, CacheProxyOverrideAndConfiguration) {
  FakeDns dns;
  dns.table = {{"cached.test", {"93.184.216.34"}}, {"inside.test", {"10.0.0.7"}}};
  ASSERT_TRUE(provider_http_agent("https://cached.test/a", {dns.resolver(), 2s}));
  // The path differs from the first call while the host is the same, so a cache keyed by the whole
  // URL would fail the count below.
  ASSERT_TRUE(provider_http_agent("https://cached.test/b", {dns.resolver(), 2s}));
  EXPECT_EQ(*dns.lookups, 1);  // the pinned agent is reused

  // Saving proxy settings empties the caches; through a proxy nothing is resolved here, so even
  // a host with a private address is handed to the proxy.
  apply_proxy_setting(std::optional<std::string>("http://127.0.0.1:3128"));
  EXPECT_EQ(effective_proxy(), "http://127.0.0.1:3128");
  auto proxied = provider_http_agent("https://inside.test/", {dns.resolver(), 2s});
  ASSERT_TRUE(proxied) << proxied.error();
  // A proxied agent carries the proxy and no pin, since the proxy does the name lookup.
  EXPECT_EQ(proxied->agent->proxy, "http://127.0.0.1:3128");
  EXPECT_TRUE(proxied->agent->resolve.empty());
  EXPECT_EQ(*dns.lookups, 1);

  // An override of "no proxy" wins over the configured one.
  home_.write("config.toml", "[network]\nproxy = \"http://127.0.0.1:9\"\n");
  // The argument is an optional inside an optional. An empty inner value means an explicit "no
  // proxy", while `std::nullopt` means that there is no override and the configuration decides.
  apply_proxy_setting(std::optional<std::string>());
  EXPECT_FALSE(effective_proxy());
  ASSERT_TRUE(provider_http_agent("https://cached.test/c", {dns.resolver(), 2s}));
  EXPECT_EQ(*dns.lookups, 2);  // resolved again after the caches were emptied

  apply_proxy_setting(std::nullopt);
  // With the override gone, the value written to config.toml above becomes effective; until now it
  // was hidden.
  EXPECT_EQ(effective_proxy(), "http://127.0.0.1:9");

  // A proxy written without a scheme is an http proxy; one the client cannot take is refused.
  apply_proxy_setting(std::optional<std::string>("127.0.0.1:3128"));
  // No fake name service is passed here. None is needed, because an agent that goes through a
  // proxy resolves nothing itself.
  EXPECT_EQ(provider_http_agent("https://cached.test/")->agent->proxy, "http://127.0.0.1:3128");
  apply_proxy_setting(std::optional<std::string>("socks5h://127.0.0.1:1080"));
  EXPECT_EQ(provider_http_agent("https://cached.test/")->agent->proxy, "socks5h://127.0.0.1:1080");
  // The three values are a scheme that is not accepted, a URL without a host and text that is no
  // URL. The error shows up when an agent is requested, not when the setting is applied.
  for (const char* bad : {"ftp://127.0.0.1:21", "http://", "::::"}) {
    apply_proxy_setting(std::optional<std::string>(bad));
    EXPECT_EQ(provider_http_agent("https://cached.test/").error(), kProviderTransportUnavailable)
        << bad;
  }
}

// Local suffixes match whole labels only: app.localhost is local, mylocalhost is not. Trailing
// dots are ignored, and the bare words local and internal do not count because nothing stands
// before the suffix.
TEST(ProviderHostNames, CheckProviderHost) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},    {"localhost.", true},    {"localhost...", true},
      {"mylocalhost", false}, {"app.localhost", true}, {"printer.local", true},
      {"db.internal", true},  {"nas.home.arpa", true}, {"box.lan", false},
      {"example.com", false}, {"local", false},        {"internal", false},
  };
  for (const auto& [host, local] : cases) EXPECT_EQ(check_provider_host(host), local) << host;
}

// ---- the remote path's hops, routed to a local server ----

class RemotePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_provider_agent_caches();
    // The hop tests need public answers here, or the address check would refuse the request before
    // it reached the local server.
    loop_.dns.table = {{"api.example.test", {"93.184.216.34"}},
                       {"api.opencode.test", {"93.184.216.35"}}};
  }
  void TearDown() override { clear_provider_agent_caches(); }

  // Sends a fixed body and credential, so a test can check that both arrive again after a
  // redirect.
  std::expected<ProviderHttpResponse, std::string> post(std::string url,
                                                        std::chrono::milliseconds timeout = 10s) {
    ProviderHttpRequest r;
    r.url = std::move(url);
    r.body = R"({"input":["x"]})";
    r.credential = "sk-remote";
    r.timeout = timeout;
    return provider_request(r, loop_.transport());
  }
  void serve(testing::HttpHandler handler) { server_.set_handler(std::move(handler)); }

  config::ScopedAppHome home_;
  HttpServer server_{HttpServer::fixed(200, "{}")};
  // `loop_` is built from `server_`, so the server has to be declared first; members are destroyed
  // in reverse order, which lets the transport go before the server.
  LoopbackTransport loop_{server_};
};

TEST_F(RemotePathTest, SameOriginRedirectIsFollowedWithTheBodyAndFreshHeaders) {
  // The chain covers both forms of Location: first a path relative to the current URL, then an
  // absolute URL of the same origin.
  serve([](const RecordedRequest& r, HttpResponseWriter& w) {
    if (r.target == "/v1/old") {
      w.reply(307, "moved", {{"Location", "/v1/new?x=1"}});
    } else if (r.target == "/v1/new?x=1") {
      w.reply(308, "moved again", {{"Location", "https://api.opencode.test/v1/final"}});
    } else {
      w.reply(200, R"({"ok":1})");
    }
  });
  loop_.dns.table["api.opencode.test"] = {"93.184.216.35"};
  auto r = post("https://api.opencode.test/v1/old");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":1})");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::set<std::string> sessions;
  // The handler answers on the target alone, so the repeated body and headers have to be checked
  // on the recorded requests.
  for (const RecordedRequest& got : requests) {
    EXPECT_EQ(got.body, R"({"input":["x"]})");
    EXPECT_EQ(got.header("User-Agent"), "LorVEX/1.0");
    EXPECT_EQ(got.header("Authorization"), "Bearer sk-remote");
    auto session = got.header("x-opencode-session");
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->starts_with("lorvex-"));
    // The prefix "lorvex-" has 7 characters and a UUID in text form has 36.
    EXPECT_EQ(session->size(), 7u + 36u);
    sessions.insert(*session);
  }
  EXPECT_EQ(sessions.size(), 3u);  // a new value on every hop
  EXPECT_EQ(loop_.urls, (std::vector<std::string>{"https://api.opencode.test/v1/old",
                                                  "https://api.opencode.test/v1/new?x=1",
                                                  "https://api.opencode.test/v1/final"}));
  // Every hop went to the address pinned when the name was first checked.
  for (const auto& pin : loop_.pins) {
    EXPECT_EQ(pin, (std::vector<std::string>{"api.opencode.test:443:93.184.216.35"}));
  }
  // An agent is requested for each of the three hops, yet the name is looked up once, because the
  // later hops get the cached agent.
  EXPECT_EQ(*loop_.dns.lookups, 1);

  serve(HttpServer::fixed(200, "{}"));
  ASSERT_TRUE(post("https://api.example.test/plain"));
  // The session header depends on the host name containing "opencode", which this host does not.
  EXPECT_FALSE(server_.requests().back().header("x-opencode-session"));
}

// Each case answers the first request with one redirect and expects exactly one recorded request.
TEST_F(RemotePathTest, RedirectRules) {
  struct Case {
    std::string name;
    int status;
    std::optional<std::string> location;
    std::string error;
  };
  // The errors follow the order of the checks: first the status, then the form of Location, then
  // the origin. That is why 301 to 303 are blocked although their target has the same origin, and
  // why a loopback target is reported as a changed origin, not as a blocked address.
  const std::vector<Case> cases = {
      {"301", 301, "/v1/b", std::string(kProviderRedirectBlocked)},
      {"302", 302, "/v1/b", std::string(kProviderRedirectBlocked)},
      {"303", 303, "/v1/b", std::string(kProviderRedirectBlocked)},
      {"loopback literal", 307, "https://127.0.0.1/v1",
       std::string(kProviderRedirectOriginChanged)},
      {"localhost", 307, "https://localhost/v1", std::string(kProviderRedirectOriginChanged)},
      {"mapped loopback", 308, "https://[::ffff:7f00:1]/",
       std::string(kProviderRedirectOriginChanged)},
      {"hex loopback", 308, "https://0x7f000001/", std::string(kProviderRedirectOriginChanged)},
      {"scheme-relative private", 307, "//10.0.0.1/v1",
       std::string(kProviderRedirectOriginChanged)},
      {"metadata address", 307, "https://169.254.169.254/latest",
       std::string(kProviderRedirectOriginChanged)},
      {"plain http", 307, "http://api.example.test/v1",
       std::string(kProviderRedirectOriginChanged)},
      {"other port", 307, "https://api.example.test:444/v1",
       std::string(kProviderRedirectOriginChanged)},
      {"other host", 307, "https://evil.example.test/v1",
       std::string(kProviderRedirectOriginChanged)},
      {"non-ASCII location", 307, "/v1/caf\xC3\xA9", std::string(kProviderRedirectInvalid)},
      {"no location", 307, std::nullopt, std::string(kProviderRedirectInvalid)},
  };
  for (const Case& c : cases) {
    serve([&c](const RecordedRequest&, HttpResponseWriter& w) {
      testing::HeaderList headers;
      if (c.location) headers.emplace_back("Location", *c.location);
      w.reply(c.status, "", headers);
    });
    const std::size_t before = server_.request_count();
    auto r = post("https://api.example.test/v1/a");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(server_.request_count(), before + 1) << c.name;  // the target was never contacted
  }

  // At most three redirects in all.
  serve([](const RecordedRequest&, HttpResponseWriter& w) {
    w.reply(308, "", {{"Location", "/v1/again"}});
  });
  const std::size_t before = server_.request_count();
  auto looping = post("https://api.example.test/v1/a");
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error(), kProviderRedirectBlocked);
  // Hops 0 to 3 each send a request, which makes four. The fourth answer is again a redirect and
  // is refused because the limit of three has been used up.
  EXPECT_EQ(server_.request_count(), before + 4);
}

// A redirect to any hostile host is refused before the target is contacted, whatever its status.
TEST_F(RemotePathTest, RedirectsToHostileHostsAreNeverFollowed) {
  for (const auto& c : lorvex::testing::hostile_hosts()) {
    for (const std::string scheme : {"https", "http"}) {
      SCOPED_TRACE(std::string(c.name) + " " + scheme);
      const std::string location = scheme + "://" + std::string(c.authority) + "/v1/next";
      // The handler borrows `location`, so the request has to be finished within this iteration,
      // before the string is gone.
      serve([&location](const RecordedRequest&, HttpResponseWriter& w) {
        w.reply(307, "", {{"Location", location}});
      });
      const std::size_t before = server_.request_count();
      // The transport records each URL it is asked to prepare, which reveals an attempted hop even
      // if nothing reached the server.
      const std::size_t hops = loop_.urls.size();
      auto r = post("https://api.example.test/v1/a");
      ASSERT_FALSE(r);
      // A Location header must be visible ASCII (full-width digits are not); any other leaves
      // the first origin.
      const bool ascii = std::all_of(location.begin(), location.end(),
                                     [](char ch) { return ch > 0x20 && ch < 0x7F; });
      // An ASCII target must also parse as a URL to give the first error, since an unparsable
      // Location is reported as invalid as well.
      EXPECT_EQ(r.error(), ascii ? kProviderRedirectOriginChanged : kProviderRedirectInvalid);
      EXPECT_EQ(server_.request_count(), before + 1);
      EXPECT_EQ(loop_.urls.size(), hops + 1);  // no hop to the target was even prepared
    }
  }
}

TEST_F(RemotePathTest, TimeoutsNetworkFailuresAndLimits) {
  // No response head arrives within 300 ms, so the failure belongs to the send phase and is
  // reported as a timeout.
  serve([](const RecordedRequest&, HttpResponseWriter& w) {
    w.pause(10s);
    w.reply(200, "{}");
  });
  auto slow = post("https://api.example.test/v1", 300ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), kProviderRemoteTimeout);

  // A stall in the middle of the body is a read failure.
  serve([](const RecordedRequest&, HttpResponseWriter& w) {
    // The head announces 100 bytes and 8 follow. Once a head has arrived, a time limit is no
    // longer reported as a timeout but as a failed read.
    w.send_head(200, {}, 100);
    w.write("{\"data\":");
    w.pause(10s);
  });
  auto stalled = post("https://api.example.test/v1", 500ms);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), kProviderReadFailed);

  serve([](const RecordedRequest&, HttpResponseWriter& w) {
    // The same short body, now ended by the peer instead of the clock, must give the same error.
    w.send_head(200, {}, 100);
    w.write("{\"data\":");
    w.close_connection();
  });
  EXPECT_EQ(post("https://api.example.test/v1").error(), kProviderReadFailed);

  // Closing before any head is a send failure; the message of the transport is appended to the
  // prefix, so only the start is compared.
  serve([](const RecordedRequest&, HttpResponseWriter& w) { w.close_connection(); });
  auto dropped = post("https://api.example.test/v1");
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().starts_with(kProviderNetworkFailedPrefix)) << dropped.error();

  // The body is one byte over the limit of 100, the smallest excess that has to be refused.
  serve(HttpServer::fixed(200, std::string(101, 'x')));
  ProviderHttpRequest limited;
  limited.url = "https://api.example.test/v1";
  limited.method = "GET";
  limited.max_response_bytes = 100;
  EXPECT_EQ(provider_request(limited, loop_.transport()).error(), kProviderResponseTooLarge);

  // Error statuses are answers, not failures.
  serve(HttpServer::fixed(429, "slow down", {{"Retry-After", "7"}}));
  auto limited_rate = post("https://api.example.test/v1");
  ASSERT_TRUE(limited_rate);
  EXPECT_EQ(limited_rate->status, 429);
  EXPECT_EQ(limited_rate->body, "slow down");
}

TEST_F(RemotePathTest, NamesThatResolveInwardsAreNeverContacted) {
  // The public address comes first in the answer, so a check of the first entry alone would let
  // this name through.
  loop_.dns.table = {{"rebind.test", {"93.184.216.34", "127.0.0.1"}}};
  auto r = post("https://rebind.test/v1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kProviderDnsAddressBlocked);
  EXPECT_EQ(server_.request_count(), 0u);
}

// ---- the page fetcher's resolver ----

TEST(PublicHostResolver, KeepsPublicAddressesOnItsOwnThread) {
  // The resolver runs on lookup threads, so the list of names is filled under a lock.
  std::mutex mutex;
  std::vector<std::string> thread_names;
  // Builds a resolver for one kind of answer. It keeps its own copy of the text but borrows the
  // mutex and the list, which works because each look-up below is waited for with `get()` before
  // the test moves on.
  auto resolver = [&](std::string_view answer) -> HostResolver {
    return [&, answer = std::string(answer)](
               const std::string&,
               std::uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
      char name[32] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      std::lock_guard lock(mutex);
      thread_names.push_back(name);
      if (answer == "fail") return std::unexpected(std::string("Name or service not known"));
      // Every address in this answer is inward, so filtering leaves nothing and the result is an
      // error, not an empty list.
      if (answer == "private") {
        return std::vector<IpAddress>{ip("127.0.0.1"), ip("192.168.0.2"), ip("::ffff:10.0.0.1")};
      }
      std::vector<IpAddress> out;
      for (const char* a : {"127.0.0.1", "10.0.0.1", "93.184.216.34", "::1", "2606:4700::1111"}) {
        out.push_back(ip(a));
      }
      return out;
    };
  };
  auto mixed = resolve_public_host("example.test", resolver("all")).get();
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->size(), 2u);
  EXPECT_EQ(helpers::format_ipv4((*mixed)[0].v4), "93.184.216.34");
  auto inward = resolve_public_host("inward.test", resolver("private")).get();
  ASSERT_FALSE(inward);
  EXPECT_EQ(inward.error().kind, AddressLookupError::Kind::non_public);
  EXPECT_EQ(inward.error().message, "address is not public");
  auto failed = resolve_public_host("none.test", resolver("fail")).get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, AddressLookupError::Kind::resolver_failed);
  EXPECT_EQ(failed.error().message, "Name or service not known");
  // Three lookups ran, and each has to report the lookup thread's name, not that of the test
  // thread.
  EXPECT_EQ(thread_names, (std::vector<std::string>{"lorvex-dns", "lorvex-dns", "lorvex-dns"}));
  // The real resolver: localhost resolves only inwards.
  EXPECT_FALSE(resolve_public_host("localhost").get());
}

TEST(PublicHostResolver, LookUpsRunIndependently) {
  auto release_first = std::make_shared<std::promise<void>>();
  std::shared_future<void> first_may_answer = release_first->get_future().share();
  HostResolver blocked = [first_may_answer](
                             const std::string&,
                             std::uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
    first_may_answer.wait_for(lorvex::testing::kWaitLimit);  // released by the test
    return std::vector<IpAddress>{ip("93.184.216.34")};
  };
  HostResolver quick = [](const std::string&,
                          std::uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
    return std::vector<IpAddress>{ip("1.1.1.1")};
  };
  // The blocked look-up starts first on purpose: with a single shared worker the second one would
  // have to wait behind it.
  auto first = resolve_public_host("one.test", blocked);
  auto second = resolve_public_host("two.test", quick);
  auto answer = second.get();  // completes while the first look-up is still waiting
  ASSERT_TRUE(answer);
  EXPECT_EQ(helpers::format_ipv4(answer->front().v4), "1.1.1.1");
  // A status of `timeout` also rules out a deferred future, so the first look-up is really under
  // way and unanswered.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  release_first->set_value();
  EXPECT_TRUE(first.get());

  // A look-up whose future was dropped still finishes and stores its answer unread.
  auto release_dropped = std::make_shared<std::promise<void>>();
  std::shared_future<void> dropped_may_answer = release_dropped->get_future().share();
  // Shared ownership keeps the promise alive for the resolver, however long that runs after the
  // test has let go of the future.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    // The future is dropped at the end of this block while its look-up still waits. Its destructor
    // must not join the look-up, as that of a `std::async` future would, because the release only
    // comes after the block.
    auto abandoned =
        resolve_public_host("three.test",
                            [dropped_may_answer, done](const std::string&, std::uint16_t)
                                -> std::expected<std::vector<IpAddress>, std::string> {
                              dropped_may_answer.wait_for(lorvex::testing::kWaitLimit);
                              done->set_value();
                              return std::vector<IpAddress>{};
                            });
  }
  release_dropped->set_value();
  // Readiness shows that the resolver ran on to its end without anyone holding its future.
  EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace lorvex::http
