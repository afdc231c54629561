// The keyed search services against a fake service on 127.0.0.1: each service's fixed HTTPS host
// is routed to a TLS front with a test authority, so requests take the real TLS path. Checks the
// request each service sends, the results it normalises, and how statuses and bad replies fail.
#include "infra/web_search/search_adapters.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "testing/http_server.h"
#include "testing/tls_front.h"

namespace lorvex::web_search {
namespace {

using nlohmann::json;
using testing::HttpServer;
using testing::TlsFront;
using Kind = WebProviderKind;

// Runs every keyed service end to end: answer() sets what the fake server replies, run() builds a
// client record, wraps it in a KeyedSearchProvider and searches, and the test then looks at the
// outcome and the recorded requests. A reply stays in place until the next answer(), so it has to
// be set before run(). Requests pile up over a whole test, which is why the tests that check their
// number compare it before and after a run. The hosts listed here are the names the TLS front
// takes over, one for each service.
constexpr const char* kHosts[] = {"api.bochaai.com", "google.serper.dev", "api.deepseek.com",
                                  "api.exa.ai"};

// Google Test builds a new fixture for each test, so the handler and the recorded requests start
// afresh every time.
class SearchServices : public ::testing::Test {
 protected:
  // The client cache is not a fixture member and would carry over between tests, while the server
  // and the front are replaced with each fixture. It is therefore emptied on both sides of a test.
  void SetUp() override { clear_web_search_client_cache(); }
  void TearDown() override { clear_web_search_client_cache(); }

  // Replaces the reply for every later request. The content type says JSON even when the body is
  // not, so the unreadable cases fail on the body itself.
  void answer(int status, std::string body) {
    server_.set_handler(
        HttpServer::fixed(status, std::move(body), {{"Content-Type", "application/json"}}));
  }
  void answer(const json& body) { answer(200, body.dump()); }

  // Builds the client record with the service's own builder, then puts the key back exactly as
  // given. The starting error value is only a placeholder, because std::expected needs a state
  // before the switch assigns one.
  static WebSearchClient client(Kind kind, std::string key = "test-key") {
    std::expected<WebSearchClient, WebSearchError> c = std::unexpected(WebSearchError::network);
    switch (kind) {
      case Kind::bocha:
        c = bocha_client(key, 10);
        break;
      case Kind::serper:
        c = serper_client(key, std::nullopt, 10);
        break;
      case Kind::deepseek:
        c = deepseek_client(key, std::nullopt, 10);
        break;
      default:
        c = exa_client(key, std::nullopt, 10);
        break;
    }
    EXPECT_TRUE(c);
    // Keys in these tests are given raw: the search entry trims them before building.
    if (c) c->api_key = key;
    return *c;
  }

  // Hands the query to the provider as it stands, without the collapsing and cutting the search
  // entry does first, so a test can see what the service does to a query by itself.
  static WebSearchOutcome run(Kind kind, std::string_view query, std::uint64_t max,
                              std::string key = "test-key") {
    KeyedSearchProvider provider(kind, client(kind, std::move(key)));
    return provider.search(query, max);
  }

  // Parses without exceptions: a body that is not JSON gives nlohmann's discarded value. With no
  // request recorded the check fails and a null value comes back, so back() is not called on an
  // empty list.
  json last_body() const {
    auto requests = server_.requests();
    EXPECT_FALSE(requests.empty());
    if (requests.empty()) return json();
    return json::parse(requests.back().body, nullptr, false);
  }

  // Answers 500 until a test calls answer(), so a forgotten reply shows up as a failed search and
  // not as an empty success.
  HttpServer server_{HttpServer::fixed(500, "")};
  // Must stay declared after server_: members are initialised in declaration order, and the front
  // needs the port of a server that already exists.
  TlsFront front_{{kHosts[0], kHosts[1], kHosts[2], kHosts[3]}, server_.port()};
};

// Carries the same values under the names the different services read, so one entry serves all
// four: Bocha takes "name" and "url", Serper "title" and "link", the other two "title" and "url".
json entry(std::string title, std::string url, std::string snippet) {
  return json{{"title", title}, {"url", url}, {"link", url}, {"name", title}, {"snippet", snippet}};
}

TEST_F(SearchServices, EachServiceSendsItsRequestAndNormalisesItsList) {
  struct Case {
    Kind kind;
    json reply;
    std::string path;
    std::pair<std::string, std::string> auth;
    json body;
  };
  // The ftp entry must vanish, so three raw entries give two results. The first has an upper-case
  // scheme and host to show that the URL is stored in its serialised form, with its fragment kept.
  const json three = json::array({entry("One", "HTTPS://A.Example/1#x", "first"),
                                  entry("Ftp", "ftp://b.example/", "dropped"),
                                  entry("Two", "https://www.c.example/2", "second")});
  // Each reply holds the same list at the place where that service keeps it, next to the path, key
  // header and full body its request must have.
  const Case cases[] = {
      {Kind::bocha,
       json{{"code", 200}, {"data", {{"webPages", {{"value", three}}}}}},
       "/v1/web-search",
       {"Authorization", "Bearer test-key"},
       json{{"query", "rust async"}, {"freshness", "noLimit"}, {"summary", true}, {"count", 5}}},
      {Kind::serper,
       json{{"organic", three}},
       "/search",
       {"x-api-key", "test-key"},
       json{{"q", "rust async"}, {"num", 5}}},
      {Kind::deepseek,
       json{{"results", three}},
       "/v1/tools/search",
       {"Authorization", "Bearer test-key"},
       json{{"query", "rust async"}, {"count", 5}}},
      {Kind::exa,
       json{{"results", three}},
       "/search",
       {"Authorization", "Bearer test-key"},
       json{{"query", "rust async"},
            {"type", "auto"},
            {"numResults", 5},
            {"contents", {{"highlights", true}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(provider_kind_name(c.kind)));
    answer(c.reply);
    // Taken before the run so that the check below proves exactly one request per search, whatever
    // the earlier cases sent.
    const std::size_t before = server_.request_count();
    auto out = run(c.kind, "rust async", 5);
    ASSERT_TRUE(out) << web_search_error_code(out.error().kind);
    EXPECT_EQ(out->provider, provider_kind_name(c.kind));
    EXPECT_EQ(out->query, "rust async");
    ASSERT_EQ(out->results.size(), 2u);
    EXPECT_EQ(out->results[0].url, "https://a.example/1#x");
    EXPECT_EQ(out->results[0].title, "One");
    EXPECT_EQ(out->results[1].site, "c.example");
    ASSERT_EQ(server_.request_count(), before + 1);
    const auto request = server_.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, c.path);
    EXPECT_EQ(request.header(c.auth.first), c.auth.second);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "Lorvex");
    // Compares parsed values, so member order and spacing do not matter, but a missing or
    // additional member fails the test.
    EXPECT_EQ(json::parse(request.body), c.body);
  }
}

TEST_F(SearchServices, ReplyFieldsFeedTitleSnippetSiteAndDate) {
  struct Case {
    Kind kind;
    json reply;
    WebSearchResult expected;
  };
  // Bocha: a blank summary gives way to the snippet, and an empty datePublished to
  // dateLastCrawled. DeepSeek: summary wins over snippet, and a date that is a number is ignored.
  // Exa: highlights that are not text or are blank are skipped and the rest joined, so " first ",
  // 7, "" and "second" give "first second"; when nothing is left, the title doubles as the
  // snippet. Where no site is given, the host fills in.
  const Case cases[] = {
      {Kind::bocha,
       json::parse(R"({"webPages":{"value":[{"name":"N","url":"https://x.example/",
          "summary":"  ","snippet":"snip","siteName":"Site X","datePublished":"",
          "dateLastCrawled":"2026-02-03"}]}})"),
       {"N", "https://x.example/", "snip", "Site X", "2026-02-03"}},
      {Kind::serper,
       json::parse(R"({"organic":[{"title":"T","link":"https://www.y.example/p","snippet":"s",
          "date":"3 days ago"}]})"),
       {"T", "https://www.y.example/p", "s", "y.example", "3 days ago"}},
      {Kind::deepseek,
       json::parse(R"({"results":[{"title":"D","url":"https://z.example/","summary":"sum",
          "snippet":"ignored","site_name":"Zed","date":5}]})"),
       {"D", "https://z.example/", "sum", "Zed", std::nullopt}},
      {Kind::exa,
       json::parse(R"({"results":[{"title":"E","url":"https://w.example/",
          "highlights":[" first ",7,"","second"],"author":"Ann","publishedDate":"2025-12-01"}]})"),
       {"E", "https://w.example/", "first second", "Ann", "2025-12-01"}},
      {Kind::exa,
       json::parse(R"({"results":[{"title":"Only title","url":"https://v.example/",
          "highlights":[" ","\t"]}]})"),
       {"Only title", "https://v.example/", "Only title", "v.example", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    answer(c.reply);
    auto out = run(c.kind, "q", 5);
    ASSERT_TRUE(out) << web_search_error_code(out.error().kind);
    ASSERT_EQ(out->results.size(), 1u);
    // Compares whole records, so a date or site that should be absent is checked as well.
    EXPECT_EQ(out->results[0], c.expected);
  }
}

TEST_F(SearchServices, StatusesAndUnreadableRepliesFail) {
  struct Case {
    int status;
    std::string body;
    WebSearchError kind;
    std::uint16_t expected_status;
  };
  // A failing HTTP status is carried in the failure. The last three rows arrive with status 200
  // and fail on their content, so they carry 0: not JSON, JSON that is not an object, and an
  // object without anything the service knows.
  const Case cases[] = {
      {401, "{}", WebSearchError::unauthorized, 401},
      {403, "{}", WebSearchError::unauthorized, 403},
      {429, "{}", WebSearchError::rate_limited, 429},
      {500, "{}", WebSearchError::server_error, 500},
      {503, "{}", WebSearchError::server_error, 503},
      {402, "{}", WebSearchError::bad_response, 402},
      {404, "{}", WebSearchError::bad_response, 404},
      {302, "{}", WebSearchError::bad_response, 302},
      {200, "not json", WebSearchError::bad_response, 0},
      {200, "[1,2]", WebSearchError::bad_response, 0},
      {200, R"({"other":1})", WebSearchError::bad_response, 0},
  };
  // Every service goes through every row, because the mapping from status to failure has to be the
  // same for all four.
  for (Kind kind : {Kind::bocha, Kind::serper, Kind::deepseek, Kind::exa}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(provider_kind_name(kind)) + " " + std::to_string(c.status) + " " +
                   c.body);
      answer(c.status, c.body);
      auto out = run(kind, "q", 3);
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), (WebSearchFailure{c.kind, c.expected_status}));
    }
  }
}

// The HTTP status is 200 throughout, so each failure here comes from the reply's own "code" member
// or from missing web pages.
TEST_F(SearchServices, BochaCodesAndPageLocations) {
  const json pages = {{"value", {entry("One", "https://a.example/", "s")}}};
  struct Case {
    json reply;
    std::optional<WebSearchFailure> failure;  // none: one result
  };
  // A code may be a number or text, with spaces or a plus sign: " 429 " counts as 429 and "+502"
  // as 502, and both then map like HTTP statuses. Values that are not whole numbers in range
  // (200.5, "12a", twenty digits, true, null) are ignored, and the pages are used. Code 0 is a
  // real code and fails. The pages may lie under "data" or at the top level.
  const Case cases[] = {
      {json{{"code", 200}, {"data", {{"webPages", pages}}}}, std::nullopt},
      {json{{"code", " 429 "}, {"data", {{"webPages", pages}}}},
       WebSearchFailure{WebSearchError::rate_limited, 429}},
      {json{{"code", "200"}, {"webPages", pages}}, std::nullopt},
      {json{{"code", 0}, {"webPages", pages}}, WebSearchFailure{WebSearchError::bad_response, 0}},
      {json{{"code", 403}, {"webPages", pages}},
       WebSearchFailure{WebSearchError::unauthorized, 403}},
      {json{{"code", "+502"}, {"webPages", pages}},
       WebSearchFailure{WebSearchError::server_error, 502}},
      {json{{"code", 200.5}, {"webPages", pages}}, std::nullopt},
      {json{{"code", "12a"}, {"webPages", pages}}, std::nullopt},
      {json{{"code", "99999999999999999999"}, {"webPages", pages}}, std::nullopt},
      {json{{"code", true}, {"webPages", pages}}, std::nullopt},
      {json{{"code", nullptr}, {"webPages", pages}}, std::nullopt},
      {json{{"data", {{"other", 1}}}}, WebSearchFailure{WebSearchError::bad_response, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    answer(c.reply);
    auto out = run(Kind::bocha, "q", 5);
    if (c.failure) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), *c.failure);
    } else {
      ASSERT_TRUE(out) << web_search_error_code(out.error().kind);
      EXPECT_EQ(out->results.size(), 1u);
    }
  }
  // Web pages without a value list: success without results.
  answer(json{{"data", {{"webPages", {{"totalEstimatedMatches", 3}}}}}});
  auto empty = run(Kind::bocha, "q", 5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->results.empty());
}

TEST_F(SearchServices, SerperReplyShapes) {
  // The flag tells whether the search succeeds. A reply with a knowledge graph, search parameters
  // or an answer box counts as a genuine answer without results, and so does an "organic" member
  // that is not a list; "credits" alone does not.
  const std::pair<json, bool> cases[] = {
      {json{{"knowledgeGraph", {{"title", "K"}}}}, true},
      {json{{"searchParameters", {{"q", "x"}}}}, true},
      {json{{"answerBox", {{"answer", "42"}}}}, true},
      {json{{"organic", "not a list"}}, true},
      {json{{"credits", 1}}, false},
  };
  for (const auto& [reply, ok] : cases) {
    SCOPED_TRACE(reply.dump());
    answer(reply);
    auto out = run(Kind::serper, "q", 5);
    ASSERT_EQ(out.has_value(), ok);
    if (ok) {
      EXPECT_TRUE(out->results.empty());
    } else {
      EXPECT_EQ(out.error().kind, WebSearchError::bad_response);
    }
  }
}

TEST_F(SearchServices, CountsAreBoundedPerService) {
  // Sixty entries are more than the largest count kept below, so the service itself never limits
  // the list and the cut must happen on this side.
  json many = json::array();
  for (int i = 0; i < 60; ++i) {
    many.push_back(entry("T" + std::to_string(i), "https://e.example/" + std::to_string(i), "s"));
  }
  struct Case {
    Kind kind;
    std::uint64_t max;
    std::string count_member;
    std::uint64_t sent;
    std::size_t kept;
  };
  // Exa and DeepSeek bound the count to 1..50, both in the request and in the results: 0 becomes 1
  // and 80 becomes 50. Serper and Bocha pass 0 on as 0 and then keep nothing.
  const Case cases[] = {
      {Kind::exa, 0, "numResults", 1, 1},    {Kind::deepseek, 0, "count", 1, 1},
      {Kind::exa, 80, "numResults", 50, 50}, {Kind::deepseek, 80, "count", 50, 50},
      {Kind::serper, 0, "num", 0, 0},        {Kind::bocha, 0, "count", 0, 0},
      {Kind::serper, 7, "num", 7, 7},        {Kind::bocha, 3, "count", 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(provider_kind_name(c.kind)) + " " + std::to_string(c.max));
    json reply = c.kind == Kind::bocha    ? json{{"webPages", {{"value", many}}}}
                 : c.kind == Kind::serper ? json{{"organic", many}}
                                          : json{{"results", many}};
    answer(reply);
    auto out = run(c.kind, "q", c.max);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->results.size(), c.kept);
    EXPECT_EQ(last_body()[c.count_member], c.sent);
  }
}

// The 300 letters are cut to 128 for the request, and the response reports the cut query, not the
// one passed in.
TEST_F(SearchServices, QueriesAreCutAgainByDeepSeekAndExa) {
  answer(json{{"results", json::array()}});
  std::string long_query;
  for (int i = 0; i < 300; ++i) long_query += static_cast<char>('a' + i % 26);
  auto deepseek = run(Kind::deepseek, long_query, 3);
  ASSERT_TRUE(deepseek);
  EXPECT_EQ(deepseek->query, long_query.substr(0, 128));
  EXPECT_EQ(last_body()["query"], long_query.substr(0, 128));

  // A query that is nothing but breaks: an empty answer and no request.
  const std::size_t before = server_.request_count();
  // The query holds only control characters. No reply is needed for these runs, as the request
  // count afterwards shows.
  for (Kind kind : {Kind::deepseek, Kind::exa}) {
    auto out = run(kind, "\x01\t\x7f", 3);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->query, "");
    EXPECT_TRUE(out->results.empty());
    EXPECT_EQ(out->provider, provider_kind_name(kind));
  }
  EXPECT_EQ(server_.request_count(), before);
}

TEST_F(SearchServices, KeysThatCannotTravelInAHeaderFailBeforeAnyRequest) {
  // Holds the lists of Serper, DeepSeek and Exa but no web pages for Bocha, whose search therefore
  // fails even with a good key. That is why the sendable branch checks only that a request went
  // out.
  answer(json{{"results", json::array()}, {"organic", json::array()}});
  // A tab and bytes above 127, such as the UTF-8 "é", may travel in a header; a line feed, 127 and
  // 1 may not.
  const std::pair<std::string, bool> keys[] = {
      {"abc\ndef", false}, {"abc\x7f", false},   {"abc\x01", false},
      {"abc\tdef", true},  {"k\xc3\xa9y", true},
  };
  for (Kind kind : {Kind::bocha, Kind::serper, Kind::deepseek, Kind::exa}) {
    for (const auto& [key, sendable] : keys) {
      SCOPED_TRACE(std::string(provider_kind_name(kind)) + " " + key);
      const std::size_t before = server_.request_count();
      auto out = run(kind, "q", 3, key);
      if (sendable) {
        EXPECT_EQ(server_.request_count(), before + 1);
      } else {
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, WebSearchError::unauthorized);
        // An unchanged count proves that the key was refused before anything was sent.
        EXPECT_EQ(server_.request_count(), before);
      }
    }
  }
}

TEST_F(SearchServices, AReplyBeyondTwoMebibytesIsCutAndThenUnreadable) {
  std::string big = R"({"results":[)";
  while (big.size() < 3 * 1024 * 1024) big += R"({"title":"t","url":"https://a.example/"},)";
  big += R"({"title":"t","url":"https://a.example/"}]})";
  answer(200, big);
  auto out = run(Kind::exa, "q", 3);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, WebSearchError::bad_response);
  // The same reply under the limit is read whole.
  std::string small = R"({"results":[{"title":"t","url":"https://a.example/"}]})";
  answer(200, small);
  EXPECT_TRUE(run(Kind::exa, "q", 3));
}

TEST_F(SearchServices, AHostWithoutTheTestAuthorityIsRefused) {
  // A front whose authority the client was not told about: the handshake fails, which is a
  // network failure, never a reply.
  answer(json{{"organic", json::array()}});
  WebSearchClient c = client(Kind::serper);
  // Names the front by its address instead of one of the hosts in kHosts. run() always uses the
  // service's usual endpoint, so the provider is built by hand here.
  c.endpoint = "https://127.0.0.1:" + std::to_string(front_.port()) + "/search";
  KeyedSearchProvider provider(Kind::serper, std::move(c));
  const std::size_t before = server_.request_count();
  auto out = provider.search("q", 3);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, WebSearchError::network);
  // The server behind the front saw nothing, so the key was not delivered either.
  EXPECT_EQ(server_.request_count(), before);
}

}  // namespace
}  // namespace lorvex::web_search
