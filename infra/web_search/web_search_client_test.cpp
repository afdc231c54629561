// Web search provider clients: names, the default provider, the client cache, proxy checks, and
// requests through cached clients against loopback servers (one of them standing in for a proxy).
#include "infra/web_search/web_search_client.h"

#include <gtest/gtest.h>

#include "testing/http_server.h"

namespace lorvex::web_search {
namespace {

using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::RecordedRequest;
using Kind = WebSearchProviderKind;

// The cache is shared by the whole process, so it is emptied before and after each test; otherwise
// a client made by one test could be handed to the next. Tests that touch no client use plain TEST
// instead.
class WebSearchClients : public ::testing::Test {
 protected:
  void SetUp() override { clear_web_search_client_cache(); }
  void TearDown() override { clear_web_search_client_cache(); }
};

TEST(WebSearchNames, DefaultProviderForALocale) {
  for (const char* zh : {"zh", "ZH", "zh-CN", "  zh_TW  ", "Zh-Hant"}) {
    EXPECT_EQ(default_web_search_provider(zh), Kind::bocha) << zh;
  }
  // "zho" shows that the whole subtag is compared and not its first two letters; "-zh" has an
  // empty subtag before its separator.
  for (const char* other : {"zho", "en-US", "z", "", "-zh"}) {
    EXPECT_EQ(default_web_search_provider(other), Kind::serper) << other;
  }
  EXPECT_EQ(provider_kind_name(Kind::deepseek), "deepseek");
  EXPECT_EQ(parse_provider_kind("exa"), Kind::exa);
  EXPECT_EQ(parse_provider_kind("Exa"), std::nullopt);
  EXPECT_EQ(web_search_key_account(Kind::serper), "websearch-serper");
  EXPECT_EQ(web_search_key_account(Kind::platform), std::nullopt);
  EXPECT_EQ(web_search_error_code(WebSearchError::timeout), "timeout");
  // quota_exceeded is the last enum value, 12, so this also checks that the end of the code table
  // lines up with the enum.
  EXPECT_EQ(web_search_error_code(WebSearchError::quota_exceeded), "quota_exceeded");
}

TEST(WebSearchNames, ProxyAddresses) {
  for (const char* good :
       {"http://proxy.lan:8080", "https://10.0.0.1:3128", "socks5://127.0.0.1:1080"}) {
    EXPECT_TRUE(parse_proxy_url(good)) << good;
  }
  // The cases cover the separate refusals: foreign schemes, a user name, a password, a query, a
  // fragment and missing hosts. In "proxy:8080" the part before the colon reads as a scheme, so a
  // bare host and port is not enough.
  for (const char* bad :
       {"socks5h://127.0.0.1:1080", "socks4://127.0.0.1:1080", "http://user@proxy:8080",
        "http://user:pw@proxy:8080", "http://proxy:8080/?a=1", "http://proxy:8080/#x", "proxy:8080",
        "http://", "socks5://", ""}) {
    EXPECT_FALSE(parse_proxy_url(bad)) << bad;
  }
}

TEST_F(WebSearchClients, TimeOutsAndCacheKeys) {
  EXPECT_EQ(web_search_cache_key(Kind::bocha, 15, std::nullopt), "bocha:15:");
  // The key keeps the 0 as given, while the client built for the same value below waits one
  // second.
  EXPECT_EQ(web_search_cache_key(Kind::serper, 0, "  "), "serper:0:");
  EXPECT_EQ(web_search_cache_key(Kind::exa, 4, " http://p:1 "), "exa:4:http://p:1");
  auto zero = web_search_http_client(Kind::serper, 0, std::nullopt);
  ASSERT_TRUE(zero);
  EXPECT_EQ((*zero)->request_timeout, std::chrono::seconds(1));
  EXPECT_EQ((*zero)->connect_timeout, std::chrono::seconds(1));
  auto thirty = web_search_http_client(Kind::serper, 30, "   ");
  ASSERT_TRUE(thirty);
  EXPECT_EQ((*thirty)->request_timeout, std::chrono::seconds(30));
  EXPECT_EQ((*thirty)->connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ((*thirty)->proxy, std::nullopt);  // blanks are no proxy
  // The scheme check fails before anything reaches the cache, so the error comes back in place of
  // a client.
  EXPECT_EQ(web_search_http_client(Kind::serper, 5, "socks5h://127.0.0.1:1"),
            std::unexpected(WebSearchError::invalid_proxy));
}

// Passes the time in explicitly, so that expiry can be tested without waiting. The order of the
// calls matters: `later` at 300 seconds replaces the entry and `after`, at 301, finds that new
// entry only one second old.
TEST_F(WebSearchClients, ClientsAreReusedForThreeHundredSeconds) {
  const auto start = std::chrono::steady_clock::now();
  auto first = web_search_http_client(Kind::exa, 5, std::nullopt, start);
  auto again =
      web_search_http_client(Kind::exa, 5, std::nullopt, start + std::chrono::seconds(299));
  // One second before `start` the entry's creation lies in the future; the call must still return
  // it and leave the entry in place for the calls below.
  auto earlier =
      web_search_http_client(Kind::exa, 5, std::nullopt, start - std::chrono::seconds(1));
  auto other_timeout = web_search_http_client(Kind::exa, 6, std::nullopt, start);
  auto later =
      web_search_http_client(Kind::exa, 5, std::nullopt, start + std::chrono::seconds(300));
  auto after =
      web_search_http_client(Kind::exa, 5, std::nullopt, start + std::chrono::seconds(301));
  ASSERT_TRUE(first && again && earlier && other_timeout && later && after);
  // Comparing shared pointers compares addresses, so equality here means the very same client and
  // not just equal settings.
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(*first, *earlier);  // a creation ahead of now counts as young
  EXPECT_NE(*first, *other_timeout);
  // `first` still holds the expired client, so its address cannot be reused and the inequality
  // proves a new object.
  EXPECT_NE(*first, *later);  // expired and replaced
  EXPECT_EQ(*later, *after);
}

TEST_F(WebSearchClients, KeysAndProxiesPerService) {
  // The blanks around the key must survive here, whereas the deepseek case below loses them.
  auto bocha = bocha_client(" key ", 15);
  ASSERT_TRUE(bocha);
  EXPECT_EQ(bocha->api_key, " key ");
  EXPECT_EQ(bocha->endpoint, kBochaEndpoint);
  EXPECT_EQ(bocha->http->proxy, std::nullopt);
  auto serper = serper_client(" key ", "http://proxy.lan:8080", 15);
  ASSERT_TRUE(serper);
  EXPECT_EQ(serper->api_key, " key ");  // used exactly as given
  EXPECT_EQ(serper->http->proxy, "http://proxy.lan:8080");
  EXPECT_TRUE(serper->endpoint.ends_with("/search"));
  auto deepseek = deepseek_client("  ds  ", std::nullopt, 15);
  ASSERT_TRUE(deepseek);
  EXPECT_EQ(deepseek->api_key, "ds");
  EXPECT_TRUE(deepseek->endpoint.ends_with("/v1/tools/search"));
  // Blank text and, below, empty text both trim to nothing and are refused before a client is
  // made.
  EXPECT_EQ(exa_client("   ", std::nullopt, 15),
            std::unexpected(WebSearchError::key_not_configured));
  EXPECT_EQ(deepseek_client("", std::nullopt, 15),
            std::unexpected(WebSearchError::key_not_configured));
  // The proxy error from the cache lookup passes through the service's opener unchanged.
  EXPECT_EQ(serper_client("k", "socks4://p:1", 15), std::unexpected(WebSearchError::invalid_proxy));
}

// The client's endpoint is not used for sending; the caller sets the request's URL, which lets the
// test aim it at a loopback server.
TEST_F(WebSearchClients, RequestsCarryTheSettings) {
  HttpServer service(HttpServer::fixed(200, R"({"organic":[]})"));
  auto client = serper_client("k", std::nullopt, 5);
  ASSERT_TRUE(client);
  http::HttpRequest request;
  request.method = "POST";
  request.url = service.url("/search");
  request.body = R"({"q":"weather"})";
  auto response = client->http->send(request, 1 << 20);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->head.status, 200);
  // The request set no headers, so this value can only have been added by apply.
  EXPECT_EQ(service.requests()[0].header("User-Agent"), "Lorvex");

  // The request time-out ends a stalled answer.
  HttpServer stalled([](const RecordedRequest&, HttpResponseWriter& w) {
    if (w.pause(std::chrono::seconds(20))) w.reply(200, "{}");
  });
  // One second is far below the server's 20-second pause, so the limit must strike before any
  // reply is written.
  auto quick = exa_client("k", std::nullopt, 1);
  ASSERT_TRUE(quick);
  http::HttpRequest slow_request;
  slow_request.url = stalled.url("/search");
  auto slow = quick->http->send(slow_request, 1 << 20);
  ASSERT_FALSE(slow);
  // The total deadline reports timed_out, one of the kinds that is_http_timeout accepts.
  EXPECT_EQ(slow.error().kind, http::HttpErrorKind::timed_out);
}

TEST_F(WebSearchClients, AProxyCarriesTheRequest) {
  // The loopback server plays the proxy: it receives the request in absolute form.
  HttpServer proxy(HttpServer::fixed(200, "{}"));
  // The server's port is known only at run time, so the proxy address is put together here.
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto client = deepseek_client("k", proxy_url, 5);
  ASSERT_TRUE(client);
  http::HttpRequest request;
  // Names under .example are reserved and belong to no real host, so a successful answer has to
  // come through the proxy. The scheme is plain http because an https request would ask the proxy
  // for a tunnel and not show its full URL.
  request.url = "http://search.example/v1/tools/search";
  auto response = client->http->send(request, 1 << 20);
  ASSERT_TRUE(response) << response.error().message;
  // Asserted rather than expected, because the next line indexes the first recorded request.
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://search.example/v1/tools/search");
}

}  // namespace
}  // namespace lorvex::web_search
