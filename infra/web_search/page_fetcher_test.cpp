// The page fetcher against fake sites served from 127.0.0.1. Test host names resolve through a
// table and are routed to the loopback server on the standard port; the address rule admits that
// loopback server besides the public addresses, so every other guard (local names, private
// literals, names resolving inwards, redirect checks) works as it does for users.
#include "infra/web_search/page_fetcher.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

#include "testing/http_server.h"
#include "testing/tls_front.h"

namespace lorvex::web_search {
namespace {

using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::PlainHostRoute;
using testing::RecordedRequest;

// The names handed to PlainHostRoute, so plain requests for them land on the loopback server.
// inward.test and empty.test are left out because the fetcher has to give up on them before it
// connects.
const std::vector<std::string> kSites = {"site-a.test", "www.site-a.test", "site-b.test",
                                         "mixed.test"};

// Wraps the paragraphs in an article block and surrounds it with style, script, menu and footer
// noise that extraction must drop. Each paragraph is a little over 200 characters, so 8 of them
// make a body that reads as an article yet stays well under the 8000 character limit. The closing
// link carries a fragment so that tests can see it removed.
std::string article_html(std::string_view title, int paragraphs) {
  std::string html = "<html><head><title>" + std::string(title) +
                     "</title><style>p{color:red}</style><script>var x = 1;</script></head><body>"
                     "<nav class=\"menu\"><a href=\"/home\">Home</a> <a href=\"/about\">About</a>"
                     "</nav><div class=\"article-content\">";
  for (int i = 0; i < paragraphs; ++i) {
    html += "<p>Paragraph " + std::to_string(i) +
            " tells a long story, with commas, details, and more words so that it reads like "
            "the body of a real article about the subject at hand. It goes on for a while, as "
            "real paragraphs do, before it ends.</p>";
  }
  html +=
      "<p><a href=\"/next#part\">next part</a></p></div><footer class=\"footer\">Footer "
      "links <a href=\"mailto:x@site-a.test\">mail</a></footer></body></html>";
  return html;
}

// A table of canned answers behind one loopback server. Pages are looked up by request target
// alone and the host is ignored, so site-a.test and site-b.test serve the same pages, and a
// redirect between them needs only one entry.
class FakeSites {
 public:
  FakeSites() : server_([this](const RecordedRequest& r, HttpResponseWriter& w) { serve(r, w); }) {}

  // Storing a page under a path already in the table replaces it, which lets the table-driven
  // tests reuse one path for each case. The lock is needed because the server reads the table
  // while answering.
  void page(std::string path, int status, std::string body, testing::HeaderList headers) {
    std::lock_guard lock(mutex_);
    pages_[path] = {status, std::move(body), std::move(headers)};
  }
  void html(std::string path, std::string body, std::string type = "text/html; charset=utf-8") {
    page(std::move(path), 200, std::move(body), {{"Content-Type", std::move(type)}});
  }
  // The location is sent exactly as given, so a test can pass relative, malformed or forbidden
  // targets. To answer a redirect status with no Location header, call page() with an empty header
  // list instead.
  void redirect(std::string path, std::string location, int status = 302) {
    page(std::move(path), status, "", {{"Location", std::move(location)}});
  }
  std::size_t request_count() const { return server_.request_count(); }
  std::size_t connection_count() const { return server_.connection_count(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::uint16_t port() const { return server_.port(); }

 private:
  struct Page {
    int status;
    std::string body;
    testing::HeaderList headers;
  };
  // Answers one recorded request. The page is copied out under the lock and sent after the lock is
  // released, so a slow reply does not hold up a test that is changing the table. A target not in
  // the table gets a 404 of type text/html.
  void serve(const RecordedRequest& r, HttpResponseWriter& w) {
    Page p{404, "missing", {{"Content-Type", "text/html"}}};
    {
      std::lock_guard lock(mutex_);
      // The target is compared as received. A direct request carries only the path, while a
      // request sent to a forward proxy carries the absolute URL, so the proxy test registers its
      // page under the full URL.
      auto it = pages_.find(r.target);
      if (it != pages_.end()) p = it->second;
    }
    w.reply(p.status, p.body, p.headers);
  }
  std::mutex mutex_;
  std::map<std::string, Page> pages_;
  // Declared last on purpose: the handler uses the mutex and the table, so they must exist before
  // the server starts and outlive it. Members are destroyed in reverse order, which takes the
  // server down first.
  HttpServer server_;
};

// Gives each test its own server, host routing, settings and network. Tests change config_ and
// network_ first and fetch afterwards, since a fetcher works from the copies it was given when
// built.
class PageFetch : public ::testing::Test {
 protected:
  PageFetch() : route_(std::make_unique<PlainHostRoute>(kSites, sites_.port())) {
    // Fixed answers in place of DNS: two sites on loopback, one name with mixed addresses, one
    // that points inwards, one that resolves to nothing, and a failed look-up for the rest.
    network_.resolver =
        [](const std::string& host,
           std::uint16_t) -> std::expected<std::vector<helpers::IpAddress>, std::string> {
      const auto loopback = helpers::IpAddress::from_v4(0x7F000001);
      const auto private_a = helpers::IpAddress::from_v4(0x0A000005);
      if (host == "site-a.test" || host == "www.site-a.test" || host == "site-b.test") {
        return std::vector{loopback};
      }
      // The private address comes first, so code that simply took the first answer would be
      // caught.
      if (host == "mixed.test") return std::vector{private_a, loopback};
      if (host == "inward.test") return std::vector{private_a};
      // A successful look-up with no addresses, as distinct from the failed look-up below. Tests
      // expect both to end as a network error and not as a blocked address.
      if (host == "empty.test") return std::vector<helpers::IpAddress>{};
      return std::unexpected("unknown host");
    };
    network_.address_allowed = [](const helpers::IpAddress& ip) {
      return helpers::is_public_address(ip) ||
             helpers::address_scope(ip) == helpers::AddressScope::loopback;
    };
    // Set to a function that reports no proxy, because leaving it absent would make the fetcher
    // read the network settings of the machine running the tests.
    network_.current_proxy = [] { return std::optional<std::string>(); };
  }

  // Builds a new fetcher for each call, so changes made to config_ or network_ between calls take
  // effect. With no cache set and the fixture's own rule in place, each such fetcher also pools
  // its connections separately.
  std::expected<FetchedPage, FetchErrorKind> fetch(std::string_view url,
                                                   RedirectAllow allow = nullptr) {
    PageFetcher fetcher(config_, network_);
    return fetcher.fetch_page(url, allow);
  }

  // Must stay above route_, whose construction asks this server for its port.
  FakeSites sites_;
  std::unique_ptr<PlainHostRoute> route_;
  config::WebSearchConfig config_;
  FetchNetwork network_;
};

TEST_F(PageFetch, AnArticleBecomesCleanTextWithTitleAndLinks) {
  sites_.html("/story", article_html("A day at the seaside with friends - Site A", 8));
  auto page = fetch("http://site-a.test/story#ignored");
  ASSERT_TRUE(page) << fetch_error_name(page.error());
  // The fragment is never sent; the URL keeps it as given.
  EXPECT_EQ(page->url, "http://site-a.test/story#ignored");
  // The document's title ends in " - Site A"; the site name and its separator are expected to be
  // cut off.
  EXPECT_EQ(page->title, "A day at the seaside with friends");
  EXPECT_EQ(page->site, "site-a.test");
  EXPECT_FALSE(page->truncated);
  EXPECT_NE(page->text.find("Paragraph 0 tells a long story"), std::string::npos);
  EXPECT_NE(page->text.find("Paragraph 7"), std::string::npos);
  // One marker for each kind of noise: script, style, menu and footer.
  for (const char* noise : {"var x", "color:red", "Home", "Footer"}) {
    EXPECT_EQ(page->text.find(noise), std::string::npos) << noise;
  }
  // Four links are in the document and one survives: /home and /about go with the menu, the mailto
  // link is not http or https, and /next#part is made absolute and loses its fragment.
  EXPECT_EQ(page->links, std::vector<std::string>{"http://site-a.test/next"});
  const auto request = sites_.requests().back();
  EXPECT_EQ(request.header("User-Agent"), "Lorvex");
  EXPECT_EQ(request.header("Accept"),
            "text/html,application/xhtml+xml,text/plain;q=0.9,text/markdown;q=0.8");
}

// There is too little here to pick out an article, so the text comes from the whole body, with
// block elements on lines of their own. Script, template, svg and noscript content must still be
// left out, and the line break inside the title collapses to one space.
TEST_F(PageFetch, AShortPageFallsBackToTheWholeDocument) {
  sites_.html("/short",
              "<html><head><title> Short\n page </title><script>hidden()</script></head><body>"
              "<h1>Heading</h1><p>One line.</p><template>tpl</template><svg><text>drawn</text>"
              "</svg><noscript>ns</noscript><a href='/x'>x</a></body></html>");
  auto page = fetch("http://site-a.test/short");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->title, "Short page");
  EXPECT_EQ(page->text, "Heading\nOne line.\nx");
  EXPECT_EQ(page->links, std::vector<std::string>{"http://site-a.test/x"});
}

TEST_F(PageFetch, AddressesThatAreRefusedBeforeAnyRequest) {
  const std::pair<std::string, FetchErrorKind> cases[] = {
      {"ftp://site-a.test/", FetchErrorKind::invalid_url},
      {"http://site-a.test:8080/", FetchErrorKind::invalid_url},
      {"https://user:pw@site-a.test/", FetchErrorKind::invalid_url},
      {"not a url", FetchErrorKind::invalid_url},
      {"http://10.1.2.3/", FetchErrorKind::ssrf_blocked},
      {"http://192.168.1.1/", FetchErrorKind::ssrf_blocked},
      {"http://[fe80::1]/", FetchErrorKind::ssrf_blocked},
      {"http://[::ffff:10.0.0.1]/", FetchErrorKind::ssrf_blocked},
      {"http://[64:ff9b::a00:1]/", FetchErrorKind::ssrf_blocked},
      {"http://[2002:a00:1::]/", FetchErrorKind::ssrf_blocked},
      {"http://localhost/", FetchErrorKind::ssrf_blocked},
      {"http://printer.local/", FetchErrorKind::ssrf_blocked},
      {"http://db.internal./", FetchErrorKind::ssrf_blocked},
      {"http://app.localhost/", FetchErrorKind::ssrf_blocked},
      {"http://nas.home.arpa/", FetchErrorKind::ssrf_blocked},
      {"http://box.LAN/", FetchErrorKind::ssrf_blocked},
      {"http://inward.test/", FetchErrorKind::ssrf_blocked},
      {"http://empty.test/", FetchErrorKind::network},
      {"http://unknown.test/", FetchErrorKind::network},
  };
  for (const auto& [url, kind] : cases) {
    auto page = fetch(url);
    ASSERT_FALSE(page) << url;
    EXPECT_EQ(page.error(), kind) << url << " gave " << fetch_error_name(page.error());
  }
  // The error kinds alone would not show when the refusal came; the untouched counter shows that
  // no case reached the server.
  EXPECT_EQ(sites_.request_count(), 0u);
}

// The switch is looked at before the URL is parsed: "not a url" and the empty text report disabled
// here, although the former is invalid_url when fetching is enabled.
TEST_F(PageFetch, DisabledRefusesEverything) {
  config_.enabled = false;
  for (const char* url : {"http://site-a.test/story", "not a url", ""}) {
    auto page = fetch(url);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), FetchErrorKind::disabled);
  }
}

TEST_F(PageFetch, ANameWithPublicAndPrivateAddressesUsesOnlyTheAllowedOnes) {
  sites_.html("/p", "<title>Mixed</title><p>ok</p>");
  auto page = fetch("http://mixed.test/p");
  ASSERT_TRUE(page) << fetch_error_name(page.error());
  EXPECT_EQ(page->title, "Mixed");
}

TEST_F(PageFetch, TheExplicitStandardPortIsAccepted) {
  sites_.html("/p", "<title>Port</title><p>ok</p>");
  auto page = fetch("http://site-a.test:80/p");
  ASSERT_TRUE(page) << fetch_error_name(page.error());
  // Port 80 is the default for http, so it disappears from the reported URL.
  EXPECT_EQ(page->url, "http://site-a.test/p");
}

// /r3 leads to /r2, /r1 and /end, which is exactly the three redirects allowed; starting at /r4
// adds a fourth. The chain also mixes statuses 301, 302, 307 and 308 with absolute, rooted and
// relative locations: "r2" is resolved against /r3 and gives /r2.
TEST_F(PageFetch, RedirectChains) {
  sites_.html("/end", "<title>End</title><p>arrived</p>");
  sites_.redirect("/r1", "/end");
  sites_.redirect("/r2", "http://site-a.test/r1", 301);
  sites_.redirect("/r3", "r2", 307);
  sites_.redirect("/r4", "/r3", 308);
  auto three = fetch("http://site-a.test/r3");
  ASSERT_TRUE(three) << fetch_error_name(three.error());
  EXPECT_EQ(three->url, "http://site-a.test/end");
  EXPECT_EQ(three->title, "End");
  auto four = fetch("http://site-a.test/r4");
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error(), FetchErrorKind::too_many_redirects);
}

// Each case redirects from site-a.test and records which targets the callback was asked about. A
// location that is missing or cannot be parsed is a bad response from the server, whereas one that
// parses but has a refused scheme or port is invalid_url, just as for a first address.
TEST_F(PageFetch, RedirectTargetsAreCheckedLikeTheFirstAddress) {
  sites_.html("/page", "<title>B</title><p>site b</p>");
  struct Case {
    std::string location;
    bool allow;
    std::optional<FetchErrorKind> failure;  // none: the page of the target
  };
  const Case cases[] = {
      {"http://10.0.0.1/", true, FetchErrorKind::ssrf_blocked},
      {"http://127.0.0.1/", true, std::nullopt},  // admitted by this test's rule only
      {"http://inward.test/", true, FetchErrorKind::ssrf_blocked},
      {"http://router.lan/", true, FetchErrorKind::ssrf_blocked},
      {"ftp://site-b.test/page", true, FetchErrorKind::invalid_url},
      {"http://site-b.test:8080/page", true, FetchErrorKind::invalid_url},
      {"http://site-b.test/page", false, FetchErrorKind::redirect_blocked},
      {"http://site-b.test/page", true, std::nullopt},
      {"http://www.site-a.test/page", false, std::nullopt},
      {"", true, FetchErrorKind::bad_response},
      {"http://site-a.test/\x01", true, FetchErrorKind::bad_response},
      {"http://[::1", true, FetchErrorKind::bad_response},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // An empty location in the table stands for a redirect without any Location header, which
    // redirect() cannot produce.
    if (c.location.empty()) {
      sites_.page("/go", 302, "", {});
    } else {
      sites_.redirect("/go", c.location);
    }
    std::vector<std::string> asked;
    auto page = fetch("http://site-a.test/go", [&](std::string_view target) {
      asked.emplace_back(target);
      return c.allow;
    });
    if (c.failure) {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error(), *c.failure) << fetch_error_name(page.error());
    } else if (c.location.starts_with("http://127.")) {
      // The loopback literal reaches the server's default page: a 404, which is a bad response.
      ASSERT_FALSE(page);
      // The exact kind is left open, since the case only has to show that the address rule let the
      // literal through.
      EXPECT_NE(page.error(), FetchErrorKind::ssrf_blocked);
    } else {
      ASSERT_TRUE(page) << fetch_error_name(page.error());
      EXPECT_EQ(page->title, "B");
    }
    if (c.location.starts_with("http://www.site-a.test")) {
      EXPECT_TRUE(asked.empty());
    }
  }
}

// An error status fails as bad_response even when the type is acceptable; a 200 answer is then
// judged by its type. "text/html-ish" guards against comparing only the start of the type, and an
// answer with no type at all is not assumed to be HTML.
TEST_F(PageFetch, ResponsesThatAreNotPages) {
  struct Case {
    int status;
    testing::HeaderList headers;
    FetchErrorKind kind;
  };
  const Case cases[] = {
      {404, {{"Content-Type", "text/html"}}, FetchErrorKind::bad_response},
      {500, {{"Content-Type", "text/html"}}, FetchErrorKind::bad_response},
      {200, {{"Content-Type", "application/json"}}, FetchErrorKind::unsupported_type},
      {200, {}, FetchErrorKind::unsupported_type},
      {200, {{"Content-Type", "text/html-ish"}}, FetchErrorKind::unsupported_type},
      {200, {{"Content-Type", "image/png"}}, FetchErrorKind::unsupported_type},
  };
  for (const auto& c : cases) {
    sites_.page("/x", c.status, "{}", c.headers);
    auto page = fetch("http://site-a.test/x");
    ASSERT_FALSE(page) << c.status;
    EXPECT_EQ(page.error(), c.kind) << c.status;
  }
}

TEST_F(PageFetch, CharsetsFromTheHeaderOrTheFirstKilobyte) {
  // These four bytes are also invalid as UTF-8, so a wrong choice of charset shows up as
  // replacement characters (EF BF BD).
  const std::string gbk_word = "\xD6\xD0\xCE\xC4";  // 中文 in GBK
  struct Case {
    std::string name;
    std::string type;
    std::string body;
    std::string expected_text;
  };
  // The comment pushes the meta tag past the part that is searched: 16 bytes of markup plus 1100
  // of filler put it after byte 1116, beyond the first 1024.
  const std::string late_meta = "<html><head><!--" + std::string(1100, 'x') +
                                "--><meta charset=\"gbk\"></head><body><p>" + gbk_word +
                                "</p></body></html>";
  // Covers the order of precedence: a byte order mark beats the header, the header's charset is
  // used next, and a meta tag counts for HTML only. An unknown label falls back to UTF-8, where
  // the lone E9 becomes one replacement character. The UTF-16 body needs its explicit length of 6
  // because it contains zero bytes, and its literal is split because the A would otherwise be read
  // as part of the hex escape.
  const Case cases[] = {
      {"header latin-1", "Text/HTML; Charset=\"ISO-8859-1\"", "<p>caf\xE9</p>", "caf\xC3\xA9"},
      {"meta gbk", "text/html",
       "<html><head><meta charset='gbk'></head><body><p>" + gbk_word + "</p></body></html>",
       "\xE4\xB8\xAD\xE6\x96\x87"},
      {"meta gbk beyond 1024 bytes", "text/html", late_meta, "\xEF\xBF\xBD"},
      {"plain ignores meta", "text/plain", "<meta charset=gbk>" + gbk_word,
       "<meta charset=gbk>\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"byte order mark wins", "text/plain; charset=windows-1252", "\xEF\xBB\xBF\xE4\xB8\xAD",
       "\xE4\xB8\xAD"},
      {"utf-16le with mark", "text/plain; charset=utf-8",
       std::string("\xFF\xFE"
                   "A\0B\0",
                   6),
       "AB"},
      {"unknown label", "text/plain; charset=klingon", "caf\xE9", "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sites_.page("/c", 200, c.body, {{"Content-Type", c.type}});
    auto page = fetch("http://site-a.test/c");
    ASSERT_TRUE(page) << fetch_error_name(page.error());
    // Here it is enough that a replacement character appears and the first GBK character does not,
    // which shows that the late meta tag was ignored.
    if (c.name == "meta gbk beyond 1024 bytes") {
      EXPECT_NE(page->text.find(c.expected_text), std::string::npos);
      EXPECT_EQ(page->text.find("\xE4\xB8\xAD"), std::string::npos);
    } else {
      EXPECT_EQ(page->text, c.expected_text);
    }
  }
}

// The truncated flag covers two separate limits, on the body bytes and on the text characters. At
// 8000 characters nothing is lost and the flag stays false; at 8001 the last one is cut and it
// turns true. Plain text has no title or links, so the URL serves as title.
TEST_F(PageFetch, BodyAndTextLimits) {
  struct Case {
    std::size_t body_bytes;
    std::size_t text_chars;  // expected length of the text
    bool truncated;
  };
  const Case cases[] = {
      {2097152, 8000, true},  // whole body, text cut
      {2097153, 8000, true},  // one byte over the body limit
      {8000, 8000, false},
      {8001, 8000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body_bytes);
    sites_.page("/big", 200, std::string(c.body_bytes, 'a'), {{"Content-Type", "text/plain"}});
    auto page = fetch("http://site-a.test/big");
    ASSERT_TRUE(page) << fetch_error_name(page.error());
    EXPECT_EQ(page->text.size(), c.text_chars);
    EXPECT_EQ(page->truncated, c.truncated);
    EXPECT_EQ(page->title, "http://site-a.test/big");
    EXPECT_TRUE(page->links.empty());
  }
  // The body limit alone: a page of exactly 2 MiB whose text is short is not truncated; one
  // byte more is, and that byte is not decoded.
  std::string exact = "<p>x</p>" + std::string(2097152 - 8, ' ');
  sites_.page("/exact", 200, exact, {{"Content-Type", "text/html"}});
  auto whole = fetch("http://site-a.test/exact");
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->truncated);
  sites_.page("/over", 200, exact + "Z", {{"Content-Type", "text/html"}});
  auto over = fetch("http://site-a.test/over");
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->truncated);
  // The Z is byte 2097153. Had it been decoded, it would show up in the text after the x.
  EXPECT_EQ(over->text, "x");
}

// The title collapses to 150 a's, one space and 150 b's, 301 characters in all; cutting at 200
// leaves 49 b's. Each round adds two links that differ only by fragment and so count once, plus
// two with schemes that are skipped. That makes 50 distinct links, of which the first 20 are kept
// in document order.
TEST_F(PageFetch, TitlesAndLinks) {
  std::string many =
      "<title>" + std::string(150, 'a') + "   \n  " + std::string(150, 'b') + "</title><body>";
  for (int i = 0; i < 50; ++i) {
    many += "<a href='/l" + std::to_string(i) + "'>l</a> <a href='/l" + std::to_string(i) +
            "#frag'>again</a> <a href='mailto:a@b.example'>m</a>"
            "<a href='javascript:void(0)'>j</a>";
  }
  sites_.html("/links", many);
  auto page = fetch("http://site-a.test/links");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->title, std::string(150, 'a') + " " + std::string(49, 'b'));
  ASSERT_EQ(page->links.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(page->links[i], "http://site-a.test/l" + std::to_string(i));
  }
  // A title of nothing but white space counts as missing and is replaced by the URL.
  sites_.html("/blank", "<title> \t </title><p>body</p>");
  auto blank = fetch("http://site-a.test/blank");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->title, "http://site-a.test/blank");
}

// A proxy that is set but cannot be used must fail the fetch, because going direct would bypass
// the user's network settings. The fake site is reachable directly and has the page, so a silent
// fallback would succeed and raise the request count checked at the end.
TEST_F(PageFetch, UnusableProxiesDoNotFallBackToDirect) {
  sites_.html("/p", "<title>P</title>");
  for (const char* proxy : {"ftp://proxy.example:21", "http://user:pw@proxy.example:8080"}) {
    network_.current_proxy = [proxy] { return std::optional<std::string>(proxy); };
    auto page = fetch("http://site-a.test/p");
    ASSERT_FALSE(page) << proxy;
    EXPECT_EQ(page.error(), FetchErrorKind::network) << proxy;
  }
  // The search settings' proxy is the one of last resort.
  network_.current_proxy = [] { return std::optional<std::string>(); };
  // With no proxy from the network settings this one is taken up, and its unsupported scheme must
  // fail the fetch in the same way.
  config_.serper_proxy = "socks4://proxy.example:1080";
  auto page = fetch("http://site-a.test/p");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), FetchErrorKind::network);
  EXPECT_EQ(sites_.request_count(), 0u);
}

TEST_F(PageFetch, WithAProxyNamesAreResolvedAndCheckedBeforeTheRequest) {
  // The loopback server stands in for the proxy: a forward proxy receives the absolute URL.
  // Nothing is routed: the proxy alone decides where requests go.
  route_.reset();
  sites_.page("http://site-a.test/p", 200, "<title>Via proxy</title><p>proxied</p>",
              {{"Content-Type", "text/html"}});
  // The port is known only at run time, so the proxy URL is put together from the running server.
  network_.current_proxy = [this] {
    return std::optional<std::string>("http://127.0.0.1:" + std::to_string(sites_.port()));
  };
  auto page = fetch("http://site-a.test/p");
  ASSERT_TRUE(page) << fetch_error_name(page.error());
  EXPECT_EQ(page->title, "Via proxy");
  // mixed.test is refused here although it loads without a proxy: the proxy does its own resolving
  // and might choose the private address, so one forbidden address is enough to reject the name.
  const std::pair<std::string, FetchErrorKind> refused[] = {
      {"http://mixed.test/p", FetchErrorKind::ssrf_blocked},
      {"http://inward.test/p", FetchErrorKind::ssrf_blocked},
      {"http://empty.test/p", FetchErrorKind::network},
      {"http://10.0.0.1/p", FetchErrorKind::ssrf_blocked},
      {"http://printer.local/p", FetchErrorKind::ssrf_blocked},
  };
  // The first fetch has already been counted, so the refused ones are measured against this
  // baseline and not against zero.
  const std::size_t before = sites_.request_count();
  for (const auto& [url, kind] : refused) {
    auto r = fetch(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), kind) << url;
  }
  EXPECT_EQ(sites_.request_count(), before);
}

TEST_F(PageFetch, HttpsPagesTakeTheRealTlsPath) {
  sites_.html("/secure", "<title>Secure</title><p>over tls</p>");
  testing::TlsFront tls({"secure.test"}, sites_.port());
  // A copy of the fixture's resolver, captured by value. Calling network_.resolver from inside its
  // own replacement would recurse without end.
  auto resolver = network_.resolver;
  network_.resolver = [resolver](const std::string& host, std::uint16_t port)
      -> std::expected<std::vector<helpers::IpAddress>, std::string> {
    if (host == "secure.test") return std::vector{helpers::IpAddress::from_v4(0x7F000001)};
    return resolver(host, port);
  };
  auto page = fetch("https://secure.test:443/secure");
  ASSERT_TRUE(page) << fetch_error_name(page.error());
  // Port 443 is the default for https and is dropped from the URL, as port 80 is for http.
  EXPECT_EQ(page->url, "https://secure.test/secure");
  EXPECT_EQ(page->title, "Secure");
}

// Both cases use the same resolver and the same route, and only the rule differs. The resolved
// address passes either rule, so the refusal in the first case can only come from the check of the
// connected socket. The second case shows that the page is otherwise reachable.
TEST_F(PageFetch, TheConnectionItselfIsCheckedAgainstTheAddressRule) {
  // The name resolves to a public address, but the connection lands on the loopback server (as
  // after a rebinding or a misrouted pin). With the users' rule the socket is refused before any
  // byte is sent.
  sites_.html("/p", "<title>Should not be read</title>");
  network_.resolver =
      [](const std::string&,
         std::uint16_t) -> std::expected<std::vector<helpers::IpAddress>, std::string> {
    return std::vector{*helpers::parse_ip_literal("93.184.216.34")};
  };
  struct Case {
    const char* name;
    http::AddressRule rule;
    std::optional<FetchErrorKind> failure;
  };
  const Case cases[] = {
      {"public addresses only", helpers::is_public_address, FetchErrorKind::ssrf_blocked},
      {"public and loopback",
       [](const helpers::IpAddress& ip) {
         return helpers::is_public_address(ip) ||
                helpers::address_scope(ip) == helpers::AddressScope::loopback;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    network_.address_allowed = c.rule;
    const std::size_t before = sites_.request_count();
    auto page = fetch("http://site-a.test/p");
    if (c.failure) {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error(), *c.failure);
      // An unchanged count shows that the refusal came before a request was sent, and not after
      // reading an answer.
      EXPECT_EQ(sites_.request_count(), before);
    } else {
      ASSERT_TRUE(page) << fetch_error_name(page.error());
      EXPECT_EQ(sites_.request_count(), before + 1);
    }
  }
}

// Two fetchers share one cache and make six fetches between them, in the order first, second,
// first. A single new connection shows that the pool belongs to the cache and not to the fetcher.
TEST_F(PageFetch, FetchesThroughOneCacheReuseTheirConnection) {
  sites_.html("/one", article_html("First page of the site, here", 8));
  sites_.html("/two", article_html("Second page of the site, here", 8));
  network_.clients = std::make_shared<FetchClientCache>();
  const PageFetcher first(config_, network_);
  const PageFetcher second(config_, network_);
  const std::size_t before = sites_.connection_count();
  for (const auto* fetcher : {&first, &second, &first}) {
    for (const char* url : {"http://site-a.test/one", "http://site-a.test/two"}) {
      auto page = fetcher->fetch_page(url, nullptr);
      ASSERT_TRUE(page) << url << ": " << fetch_error_name(page.error());
    }
  }
  EXPECT_EQ(sites_.connection_count() - before, 1u);
}

TEST_F(PageFetch, AConnectionOpenedUnderALooserRuleNeverServesThePublicRule) {
  // A fetcher whose rule admits the loopback server leaves its connection open; a fetcher of
  // the users' rule, for the same name, must not take it up: its own connection is refused.
  sites_.html("/p", article_html("Only for the looser rule, here", 8));
  // Kept alive to the end of the test so that its pool, and the idle connection in it, still
  // exists when the strict fetchers run.
  const PageFetcher looser(config_, network_);
  ASSERT_TRUE(looser.fetch_page("http://site-a.test/p", nullptr));
  const std::size_t reached = sites_.request_count();

  FetchNetwork strict = network_;
  // Passing the function itself matters: with no cache set, it selects the process-wide cache,
  // while a lambda doing the same check would get a cache of its own.
  strict.address_allowed = helpers::is_public_address;
  strict.resolver =
      [](const std::string&,
         std::uint16_t) -> std::expected<std::vector<helpers::IpAddress>, std::string> {
    return std::vector{*helpers::parse_ip_literal("93.184.216.34")};
  };
  // The two fetchers share the process-wide cache, so the second round also checks that the
  // connection refused in the first was not kept for reuse.
  for (int i = 0; i < 2; ++i) {
    const PageFetcher users(config_, strict);
    auto page = users.fetch_page("http://site-a.test/p", nullptr);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), FetchErrorKind::ssrf_blocked);
  }
  EXPECT_EQ(sites_.request_count(), reached);
}

TEST(FetchClientCache, OnePoolPerProxyKeyForFiveMinutes) {
  using namespace std::chrono_literals;
  FetchClientCache cache;
  // The time is passed in, so nothing has to wait. Starting 1000 hours after the clock's zero
  // leaves room for the reading 60 seconds earlier.
  const auto t0 = FetchClientCache::Clock::time_point() + 1000h;
  // Holding this pointer keeps the old pool alive after it is replaced, so a new pool cannot get
  // the same address and be mistaken for it.
  const auto direct = cache.pool_for("", t0);
  const auto proxied = cache.pool_for("http://127.0.0.1:3128", t0);
  ASSERT_NE(direct, nullptr);
  EXPECT_NE(direct, proxied);
  struct Case {
    const char* name;
    std::chrono::seconds after;
    bool same;
  };
  // The order matters: the last case replaces the stored pool, and from then on no reading returns
  // the original. 299 seconds is still young, and exactly 300 is already too old.
  const Case cases[] = {
      {"young", 299s, true},
      {"a clock reading before the start counts as young", -60s, true},
      {"five minutes old: replaced", 300s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache.pool_for("", t0 + c.after) == direct, c.same);
  }
  // The replacement is what later calls get; the other key kept its own.
  const auto fresh = cache.pool_for("", t0 + 301s);
  EXPECT_NE(fresh, direct);
  EXPECT_EQ(cache.pool_for("", t0 + 302s), fresh);
  EXPECT_EQ(cache.pool_for("http://127.0.0.1:3128", t0 + 10s), proxied);
}

TEST(LocalHostNames, Table) {
  // "mylan" and "plan.example" check that a suffix matches whole labels only. The bare names
  // differ: "lan" counts as local by itself, while "local" does not.
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},     {"LOCALHOST.", true},  {"x.localhost", true},
      {"printer.local", true}, {"db.internal", true}, {"nas.home.arpa", true},
      {"box.lan", true},       {"lan", true},         {"plan.example", false},
      {"example.com", false},  {"local", false},      {"mylan", false},
  };
  for (const auto& [host, local] : cases) EXPECT_EQ(is_local_host_name(host), local) << host;
}

// --- The guarded body fetch (record images) ----------------------------------------------

TEST_F(PageFetch, GuardedBodyFollowsAtMostThreeRedirectsAcrossSites) {
  sites_.page("/img.png", 200, "PNGDATA", {{"Content-Type", "IMAGE/PNG; x=1"}});
  // The hops alternate between the two sites, so each one leaves the current site without any
  // callback to permit it. Starting at /r3 takes three redirects to reach the image, and starting
  // at /r4 takes four.
  sites_.redirect("/r1", "http://site-b.test/img.png");
  sites_.redirect("/r2", "http://site-a.test/r1");
  sites_.redirect("/r3", "http://site-b.test/r2");
  sites_.redirect("/r4", "http://site-a.test/r3");
  GuardedFetchOptions options;
  options.body_limit = 64;
  auto three = fetch_guarded_body("http://site-a.test/r3", options, network_);
  ASSERT_TRUE(three) << fetch_error_name(three.error());
  EXPECT_EQ(three->body, "PNGDATA");
  // The header comes back with its case and parameters untouched; a caller that compares types has
  // to normalise it first.
  EXPECT_EQ(three->content_type, "IMAGE/PNG; x=1");
  EXPECT_EQ(three->url, "http://site-b.test/img.png");
  EXPECT_EQ(three->path, "/img.png");
  auto four = fetch_guarded_body("http://site-b.test/r4", options, network_);
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error(), FetchErrorKind::too_many_redirects);
}

// The kinds differ from those of fetch_page: a redirect target turned down by its scheme, port,
// literal or local name is redirect_blocked here, while the same private literal as first address
// is ssrf_blocked.
TEST_F(PageFetch, GuardedBodyChecksEveryRedirectTargetLikeTheFirstAddress) {
  GuardedFetchOptions options;
  struct Case {
    const char* target;
    FetchErrorKind error;
  };
  // A name that resolves inwards passes the name checks and is refused by the pinned look-up.
  for (const Case& c : {Case{"http://10.0.0.5/x", FetchErrorKind::redirect_blocked},
                        Case{"http://router.lan/x", FetchErrorKind::redirect_blocked},
                        Case{"ftp://site-b.test/x", FetchErrorKind::redirect_blocked},
                        Case{"http://site-b.test:8080/x", FetchErrorKind::redirect_blocked},
                        Case{"http://inward.test/x", FetchErrorKind::ssrf_blocked}}) {
    sites_.redirect("/go", c.target);
    const auto before = sites_.request_count();
    auto got = fetch_guarded_body("http://site-a.test/go", options, network_);
    ASSERT_FALSE(got) << c.target;
    EXPECT_EQ(got.error(), c.error) << c.target;
    // The one extra request is the one for /go itself.
    EXPECT_EQ(sites_.request_count(), before + 1) << "nothing was asked of " << c.target;
  }
  // The first address itself: a private literal never leaves the machine.
  EXPECT_EQ(fetch_guarded_body("http://10.0.0.5/x", options, network_).error(),
            FetchErrorKind::ssrf_blocked);
}

// A body of exactly 16 bytes passes and 17 fails. Unlike a page, which is cut and marked as
// truncated, an oversized body is an error, since part of an image is of no use.
TEST_F(PageFetch, GuardedBodyLimitCountsTheDeclaredAndTheReadLength) {
  GuardedFetchOptions options;
  options.body_limit = 16;
  sites_.page("/exact", 200, std::string(16, 'x'), {{"Content-Type", "image/gif"}});
  sites_.page("/over", 200, std::string(17, 'x'), {{"Content-Type", "image/gif"}});
  auto exact = fetch_guarded_body("http://site-a.test/exact", options, network_);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 16u);
  auto over = fetch_guarded_body("http://site-a.test/over", options, network_);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), FetchErrorKind::too_large);
  sites_.page("/missing", 404, "no", {});
  EXPECT_EQ(fetch_guarded_body("http://site-a.test/missing", options, network_).error(),
            FetchErrorKind::bad_response);
}

}  // namespace
}  // namespace lorvex::web_search
