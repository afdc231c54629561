/*
 * Checks URL normalisation, reference resolution and choice splitting against tables of inputs and
 * expected results. Each table is walked by one loop that adds the input to the failure message,
 * so a new case needs just a new row. Resolution cases first parse their base and then compare
 * serialised text, which means they exercise the URL parser as well. The last test looks at memory
 * rather than text and proves that the pieces lie inside the string that was split.
 */
#include "core/url/http_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorvex::url {
namespace {

struct NormalizeCase {
  std::string input;
  // An empty optional means the input must be refused.
  std::optional<std::string> expected;
};

TEST(NormalizeHttpUrl, CanonicalFormOrNothing) {
  const NormalizeCase cases[] = {
      {"  HTTPS://WWW.Example.COM:443/a/./b/../c?q=1&r=Two#frag \n",
       "https://www.example.com/a/c?q=1&r=Two"},
      {"http://example.com", "http://example.com/"},
      {"http://example.com:80/x", "http://example.com/x"},
      {"http://example.com:8080/x", "http://example.com:8080/x"},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"ftp://example.com/file", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"example.com/path", std::nullopt},
      {"https://", std::nullopt},
      {"https:", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_http_url(c.input), c.expected) << c.input;
}

TEST(NormalizeHttpUrl, FragmentAndHostCaseDoNotMakeTwoTexts) {
  // Each pair must give one text. The last pair covers two differences at once: the default port
  // on one side and an empty fragment on the other.
  const std::pair<std::string, std::string> same[] = {
      {"https://example.com/page#one", "https://example.com/page#two"},
      {"https://EXAMPLE.com/page", "https://example.COM/page"},
      {"https://example.com:443/page", "https://example.com/page#"},
  };
  for (const auto& [a, b] : same) {
    // Two refused inputs would both be empty and compare equal, so the pair must first be shown to
    // be accepted.
    ASSERT_TRUE(normalize_http_url(a).has_value()) << a;
    EXPECT_EQ(normalize_http_url(a), normalize_http_url(b)) << a << " vs " << b;
  }
}

struct ResolveCase {
  std::string base;
  std::string reference;
  std::optional<std::string> expected;
};

TEST(ResolveUrlReference, FollowsTheBaseLikeABrowser) {
  // The backslash row holds "\\d.example\x" once the C++ escapes are read, which resolves like
  // "//d.example/x". In the row with control characters, the outer ones are trimmed and the inner
  // line break vanishes, joining "x" and "y".
  const ResolveCase cases[] = {
      {"https://a.example/dir/page?x=1", "other", "https://a.example/dir/other"},
      {"https://a.example/dir/page?x=1", "../up", "https://a.example/up"},
      {"https://a.example/dir/page?x=1", "/root", "https://a.example/root"},
      {"https://a.example/dir/page?x=1", "//b.example/p", "https://b.example/p"},
      {"https://a.example/dir/page?x=1", "?y=2", "https://a.example/dir/page?y=2"},
      {"https://a.example/dir/page?x=1", "#top", "https://a.example/dir/page?x=1#top"},
      {"https://a.example/dir/page?x=1", "", "https://a.example/dir/page?x=1"},
      {"https://a.example/dir/page", "http://c.example", "http://c.example/"},
      {"https://a.example/dir/page", "\\\\d.example\\x", "https://d.example/x"},
      {"https://a.example:8443/dir/", "x", "https://a.example:8443/dir/x"},
      {"https://a.example/dir/", " \tx\ny ", "https://a.example/dir/xy"},
      {"https://a.example/dir/", "mailto:me@a.example", "mailto:me@a.example"},
      {"https://a.example/", "http://[::1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto base = parse_url(c.base);
    // Stops the test here, since the next line dereferences the base.
    ASSERT_TRUE(base) << c.base;
    auto resolved = resolve_url_reference(*base, c.reference);
    // Stays empty when resolution fails, so refusals and results are compared in the same way.
    std::optional<std::string> got;
    if (resolved) got = resolved->serialize();
    EXPECT_EQ(got, c.expected) << c.base << " + " << c.reference;
  }
}

struct SplitCase {
  std::string text;
  std::vector<std::string> items;
};

TEST(SplitChoiceValues, SeparatorsAndBlanks) {
  // Blank text and text made only of separators differ: the first gives one empty item, the second
  // gives none.
  const SplitCase cases[] = {
      {" a , b,, c ,", {"a", "b", "c"}},
      {"红色、 绿色 、蓝色", {"红色", "绿色", "蓝色"}},
      {"甲、乙, 丙", {"甲、乙", "丙"}},
      {"  word  ", {"word"}},
      {"   ", {""}},
      {"", {""}},
      {",,,", {}},
      {"、、", {}},
      {"a，b", {"a，b"}},
      {"\u3000a\u3000,b", {"a", "b"}},
  };
  for (const auto& c : cases) {
    const auto got = split_choice_values(c.text);
    // Copies the views into strings so that they can be compared with the expected list; c.text
    // stays alive throughout.
    std::vector<std::string> items(got.begin(), got.end());
    EXPECT_EQ(items, c.items) << c.text;
  }
}

TEST(SplitTrimmedPieces, PiecesAreViewsIntoTheText) {
  const std::string text = "x ; y;;z ";
  const auto pieces = split_trimmed_pieces(text, ";");
  // Four pieces are cut and the empty one between the two semicolons is skipped. A wrong count
  // stops the test before the indexing below.
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "x");
  EXPECT_EQ(pieces[2], "z");
  for (auto p : pieces) {
    EXPECT_GE(p.data(), text.data());
    EXPECT_LE(p.data() + p.size(), text.data() + text.size());
  }
}

}  // namespace
}  // namespace lorvex::url
