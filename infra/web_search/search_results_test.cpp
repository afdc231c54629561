// Result normalisation and the text helpers, as tables of raw inputs and expected records.
#include "infra/web_search/search_results.h"

#include <gtest/gtest.h>

#include <string>

namespace lorvex::web_search {
namespace {

// Feeds raw values to the normaliser and its helpers and compares whole results, with no server or
// client involved. Most tests walk a table of rows: the loops use checks that do not stop the
// test, so one run reports every failing row, labelled by its name or input. In this table an
// expected value of none means that the result must be dropped.
struct NormalizeCase {
  std::string name;
  std::string title, url, snippet;
  std::optional<std::string> site, date;
  std::optional<WebSearchResult> expected;
};

TEST(NormalizeSearchResult, Table) {
  // The rows cover the order of the fallbacks: a blank site gives way to the host, and an empty
  // title then takes the site, whether given or derived. A blank date stays absent, as nothing can
  // stand in for it.
  const NormalizeCase cases[] = {
      {"plain", "Title", "https://example.com/a", "text", std::nullopt, std::nullopt,
       WebSearchResult{"Title", "https://example.com/a", "text", "example.com", std::nullopt}},
      {"upper-case scheme and host, no path", "T", "HTTPS://WWW.Example.COM", "", std::nullopt,
       std::nullopt,
       WebSearchResult{"T", "https://www.example.com/", "", "example.com", std::nullopt}},
      {"ftp dropped", "T", "ftp://example.com/f", "s", std::nullopt, std::nullopt, std::nullopt},
      {"mailto dropped", "T", "mailto:a@example.com", "s", std::nullopt, std::nullopt,
       std::nullopt},
      {"credentials dropped", "T", "https://u:p@example.com/", "s", std::nullopt, std::nullopt,
       std::nullopt},
      {"no URL dropped", "T", "", "s", std::nullopt, std::nullopt, std::nullopt},
      {"empty title takes the site", "  ", " https://www.news.example/x#f ", "snip", std::nullopt,
       std::nullopt,
       WebSearchResult{"news.example", "https://www.news.example/x#f", "snip", "news.example",
                       std::nullopt}},
      {"empty title and snippet dropped", "", "https://example.com/", " \t", std::nullopt,
       std::nullopt, std::nullopt},
      {"given site and date kept, collapsed", "T", "https://example.com/", "s",
       std::string(" Example\tNews "), std::string(" 2026-01-02 "),
       WebSearchResult{"T", "https://example.com/", "s", "Example News", "2026-01-02"}},
      {"blank site and date ignored", "T", "https://example.com/", "s", std::string("  "),
       std::string("\n"),
       WebSearchResult{"T", "https://example.com/", "s", "example.com", std::nullopt}},
      {"empty title with a given site", "", "https://example.com/", "s", std::string("Ex"),
       std::nullopt, WebSearchResult{"Ex", "https://example.com/", "s", "Ex", std::nullopt}},
  };
  for (const auto& c : cases) {
    // These views point into the strings of the current row, which outlive the call. They stay
    // empty when the row has no value, which differs from passing blank text.
    std::optional<std::string_view> site, date;
    if (c.site) site = *c.site;
    if (c.date) date = *c.date;
    EXPECT_EQ(normalize_search_result(c.title, c.url, c.snippet, site, date), c.expected) << c.name;
  }
}

TEST(NormalizeSearchResult, LimitsInCharacters) {
  const std::string title(300, 'x');
  std::string snippet;
  // Each of these characters takes three bytes in UTF-8, so the expected 1500 bytes prove that the
  // limit of 500 counts characters and not bytes.
  for (int i = 0; i < 600; ++i) snippet += "字";
  const std::string site(100, 's');
  // The same 100 letters serve as site and date, since both are cut to 80.
  auto r = normalize_search_result(title, "https://example.com/", snippet, site, site);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, std::string(200, 'x'));
  EXPECT_EQ(r->snippet.size(), 500u * 3);
  EXPECT_EQ(r->site, std::string(80, 's'));
  EXPECT_EQ(r->published_at, std::string(80, 's'));
}

struct CollapseCase {
  std::string text;
  std::size_t max;
  std::string expected;
};

TEST(CollapseAndCutText, Table) {
  // Some literals are split because a hex escape takes in every hex digit that follows, and the
  // "b" after it would become part of the escape. A limit that falls on a space leaves the space
  // out, as in "ab cd" cut to 3. The invalid byte 0xFF comes back as U+FFFD.
  const CollapseCase cases[] = {
      {"  a\tb\n\nc   d  ", 100, "a b c d"},
      {"a\x01\x7f"
       "b\u0085c\u00a0d\u3000e",
       100, "a b c d e"},
      {std::string(300, 'y'), 200, std::string(200, 'y')},
      {"ab cd", 3, "ab"},
      {"ab cd", 4, "ab c"},
      {"中文 文本", 3, "中文"},
      {"", 10, ""},
      {" \t\r\n", 10, ""},
      {"abc", 0, ""},
      {"a\xff"
       "b",
       10,
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_and_cut_text(c.text, c.max), c.expected) << c.text;
}

TEST(SiteNameOfUrl, Table) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://www.Example.com/a", "example.com"},
      {"https://wwwx.example.com/", "wwwx.example.com"},
      {"http://sub.www.example.com/", "sub.www.example.com"},
      {"not a url", std::nullopt},
      {"mailto:a@b.example", std::nullopt},
  };
  for (const auto& [url, site] : cases) EXPECT_EQ(site_name_of_url(url), site) << url;
}

TEST(ToWebSnippets, NumbersFromOneInOrder) {
  // The second record has no site and the first no date, which the record type allows.
  std::vector<WebSearchResult> results = {
      {"A", "https://a.example/", "sa", "a.example", std::nullopt},
      {"B", "https://b.example/", "sb", std::nullopt, "2026"},
  };
  const auto snippets = to_web_snippets(results);
  ASSERT_EQ(snippets.size(), 2u);
  // The numbers follow the order of the list, starting from 1 and not 0.
  EXPECT_EQ(snippets[0].ref, 1u);
  EXPECT_EQ(snippets[1].ref, 2u);
  EXPECT_EQ(snippets[1].url, "https://b.example/");
  EXPECT_EQ(snippets[0].source_name, "a.example");
  EXPECT_EQ(snippets[1].published_date, "2026");
}

}  // namespace
}  // namespace lorvex::web_search
