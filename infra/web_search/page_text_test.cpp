// Page decoding and extraction: content types, encoding labels, charset sniffing, decoding,
// links, the text cut, and real HTML documentation pages of Debian packages whose extracted text
// is compared with what html2text makes of the same files.
#include "infra/web_search/page_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/base/utf8.h"
#include "infra/web_search/page_fetcher.h"
#include "testing/http_server.h"
#include "testing/tls_front.h"

namespace lorvex::web_search {
namespace {

// Counts characters rather than bytes, so the 8000 limit below means the same for every script:
// 8000 copies of a three-byte Chinese character are 24000 bytes but 8000 characters.
std::size_t base_chars(std::string_view s) { return base::utf8_char_count(s); }

TEST(PageContentType, Table) {
  struct Case {
    std::string header;
    std::string media;
    std::optional<std::string> charset;
    std::optional<PageKind> kind;
  };
  // The media type keeps its case, and only the kind lookup ignores it, so "Text/HTML" comes back
  // as sent and is still html. In the row with two charsets the first wins, and the spaces around
  // its "=" are dropped. A charset parameter without "=" gives an empty label, not none.
  const Case cases[] = {
      {"text/html", "text/html", std::nullopt, PageKind::html},
      {"Text/HTML; Charset=\"ISO-8859-1\"", "Text/HTML", "ISO-8859-1", PageKind::html},
      {" application/xhtml+xml ;charset=utf-8", "application/xhtml+xml", "utf-8", PageKind::html},
      {"text/plain; format=flowed; charset = gbk ; charset=utf-8", "text/plain", "gbk",
       PageKind::plain},
      {"text/markdown", "text/markdown", std::nullopt, PageKind::plain},
      {"application/json; charset=utf-8", "application/json", "utf-8", std::nullopt},
      {"", "", std::nullopt, std::nullopt},
      {"text/htmlx", "text/htmlx", std::nullopt, std::nullopt},
      {"text/html; charset", "text/html", "", PageKind::html},
  };
  // The kind is looked up from the parsed media type, not from the raw header, so the two
  // functions are checked in the order in which a caller chains them.
  for (const auto& c : cases) {
    const ContentType t = parse_content_type(c.header);
    EXPECT_EQ(t.media_type, c.media) << c.header;
    EXPECT_EQ(t.charset, c.charset) << c.header;
    EXPECT_EQ(page_kind_of_media_type(t.media_type), c.kind) << c.header;
  }
}

TEST(EncodingLabels, Table) {
  // Several labels name one encoding, as in the WHATWG standard: latin1 and us-ascii both mean
  // windows-1252, gb2312 means gbk, and plain utf-16 means little endian. A real encoding that the
  // standard leaves out, such as utf-7, gives none just as an invented label does.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"utf-8", "utf-8"},
      {" UTF8 ", "utf-8"},
      {"ISO-8859-1", "windows-1252"},
      {"latin1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"gb2312", "gbk"},
      {"GBK", "gbk"},
      {"gb18030", "gb18030"},
      {"big5", "big5"},
      {"Shift_JIS", "shift_jis"},
      {"euc-kr", "euc-kr"},
      {"koi8-r", "koi8-r"},
      {"utf-16", "utf-16le"},
      {"windows-1251", "windows-1251"},
      {"klingon", std::nullopt},
      {"", std::nullopt},
      {"utf-7", std::nullopt},
  };
  for (const auto& [label, name] : cases) EXPECT_EQ(encoding_for_label(label), name) << label;
}

TEST(CharsetSniffing, Table) {
  // The two padded rows sit on either side of the 1024-byte window. After 1020 spaces only "<met"
  // fits, so nothing is found; after 1000 spaces the 18-byte declaration ends at byte 1018 and is
  // read whole.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"<meta charset=\"gbk\">", "gbk"},
      {"<META CHARSET = 'Shift_JIS'>", "shift_jis"},
      {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">",
       "windows-1251"},
      {"<meta charset=klingon>", std::nullopt},
      {"<meta charset>", std::nullopt},
      {"<p>the charset is: gbk</p><meta charset=gbk>", std::nullopt},  // only the first is read
      {std::string(1020, ' ') + "<meta charset=gbk>", std::nullopt},
      {std::string(1000, ' ') + "<meta charset=gbk>", "gbk"},
  };
  for (const auto& [body, name] : cases) {
    // Two rows start with a thousand or more spaces, so the failure message shows just the first
    // 80 bytes.
    EXPECT_EQ(sniff_meta_charset(body), name) << body.substr(0, 80);
  }
}

TEST(PageDecoding, Table) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> header;
    PageKind kind;
    std::string expected;
  };
  // Expected bytes are UTF-8: E9 in windows-1252 becomes C3 A9, and D6 D0 in gbk becomes the
  // single character E4 B8 AD. Read as UTF-8 instead, D6 and D0 are each malformed and give one
  // replacement character apiece. The utf-16be body passes its length of 6 because its zero bytes
  // would otherwise end the string early.
  const Case cases[] = {
      {"header wins over meta", "<meta charset=gbk>\xE9", "windows-1252", PageKind::html,
       "<meta charset=gbk>\xC3\xA9"},
      {"meta for html", "<meta charset=gbk>\xD6\xD0", std::nullopt, PageKind::html,
       "<meta charset=gbk>\xE4\xB8\xAD"},
      {"no meta for plain", "<meta charset=gbk>\xD6\xD0", std::nullopt, PageKind::plain,
       "<meta charset=gbk>\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"utf-8 mark removed", "\xEF\xBB\xBFok", "gbk", PageKind::plain, "ok"},
      {"utf-16be mark", std::string("\xFE\xFF\0o\0k", 6), "utf-8", PageKind::plain, "ok"},
      {"no encoding keeps a mark", "\xEF\xBB\xBFok", std::nullopt, PageKind::plain,
       "\xEF\xBB\xBFok"},
      {"malformed shift_jis", "\x82", "shift_jis", PageKind::plain, "\xEF\xBF\xBD"},
      {"big5", "\xA4\xA4", "big5", PageKind::plain, "\xE4\xB8\xAD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_page_body(c.body, c.header, c.kind), c.expected) << c.name;
  }
}

TEST(PageLinks, ResolvedNormalisedDistinctAndBounded) {
  // Links resolve against the page URL and not the base element: "../up" from /dir/page gives /up,
  // and "//cdn.example" takes the page's https. The two cdn links differ only in their fragment,
  // which is dropped, so they count once. Other schemes, anchors without href and the unclosed
  // IPv6 host give nothing.
  std::string html =
      "<base href='http://ignored.example/'>"
      "<a href=' ../up '>u</a><a href='//cdn.example/x#1'>c</a>"
      "<a href='//cdn.example/x#2'>again</a><a href='mailto:a@b'>m</a>"
      "<a href='javascript:x()'>j</a><a>no href</a><a href='HTTPS://Q.example:443'>q</a>"
      "<a href='http://[::1'>broken</a>";
  const auto links = extract_page_links(html, "https://site.example/dir/page");
  EXPECT_EQ(links, (std::vector<std::string>{"https://site.example/up", "https://cdn.example/x",
                                             "https://q.example/"}));
  std::string many;
  // The 30 paths all differ, so the expected 20 can come only from the cap and not from the
  // removal of duplicates.
  for (int i = 0; i < 30; ++i) many += "<a href='/p" + std::to_string(i) + "'>x</a>";
  EXPECT_EQ(extract_page_links(many, "https://site.example/").size(), 20u);
}

TEST(PageTextCut, Table) {
  std::string chinese;
  // 8001 characters make 24003 bytes, so a cut that counted bytes would keep too few characters,
  // and the count below would show it.
  for (int i = 0; i < 8001; ++i) chinese += "字";
  struct Case {
    std::string text;
    std::size_t chars;
    bool cut;
  };
  // The padded row holds 8004 characters before trimming and 8000 after, and it expects no cut:
  // trimming has to come before the length is judged.
  const Case cases[] = {
      {std::string(8000, 'a'), 8000, false},
      {std::string(8001, 'a'), 8000, true},
      {"  " + std::string(8000, 'a') + "\n\n", 8000, false},
      {chinese, 8000, true},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    bool cut = false;
    const std::string out = cut_page_text(c.text, 8000, cut);
    EXPECT_EQ(base_chars(out), c.chars);
    EXPECT_EQ(cut, c.cut);
  }
}

// ---- real documentation pages ----

std::string read_file(const std::filesystem::path& p) {
  // Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string and
  // no error, so the callers test for existence first.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<std::string> html2text_of(const std::filesystem::path& p) {
  // Error output is discarded; a tool that is not installed shows up only through the shell's
  // non-zero exit status.
  const std::string cmd = "html2text -utf8 -nobs '" + p.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // Closing the pipe waits for the command and yields its status. Text already read is thrown away
  // on a non-zero status, so a partial conversion never serves as the reference.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// Lower-case ASCII words and numbers.
std::map<std::string, int> words_of(std::string_view text) {
  std::map<std::string, int> out;
  std::string word;
  // Any other byte ends a word, including each byte of a non-ASCII character: "Don't use x86"
  // gives don, t, use and x86.
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      word.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    } else if (!word.empty()) {
      ++out[word];
      word.clear();
    }
  }
  // A word that runs to the end of the text has no separator after it and is counted here.
  if (!word.empty()) ++out[word];
  return out;
}

// How many of `part`'s words `whole` also holds (counted with multiplicity).
double share_within(const std::map<std::string, int>& part,
                    const std::map<std::string, int>& whole) {
  int total = 0;
  int found = 0;
  for (const auto& [w, n] : part) {
    total += n;
    auto it = whole.find(w);
    // The smaller count is taken, so repeats beyond what the other text holds are not found. With
    // part {a: 3, b: 1} and whole {a: 2}, 2 of 4 words are found and the share is 0.5.
    found += std::min(n, it == whole.end() ? 0 : it->second);
  }
  // No words at all gives 0 rather than a division by zero, so an empty text fails a minimum share
  // instead of passing it.
  return total == 0 ? 0 : static_cast<double>(found) / total;
}

TEST(RealPages, ExtractedTextAgreesWithHtml2text) {
  const std::filesystem::path files[] = {
      "/usr/share/doc/libffi-dev/html/Introduction.html",
      "/usr/share/doc/libffi-dev/html/The-Basics.html",
      "/usr/share/doc/valgrind/html/QuickStart.html",
      "/usr/share/doc/valgrind/html/dist.readme-developers.html",
      "/usr/share/doc/libxslt1-dev/html/FAQ.html",
  };
  // Absent files are skipped, so this count keeps the test from passing when hardly any page was
  // there to compare.
  int compared = 0;
  for (const auto& file : files) {
    if (!std::filesystem::exists(file)) continue;
    SCOPED_TRACE(file.string());
    auto reference = html2text_of(file);
    // The assertion ends the test here because the reference is dereferenced below.
    ASSERT_TRUE(reference) << "html2text is needed to compare real pages";
    const std::string html = read_file(file);
    const ExtractedPage page =
        extract_html_page(html, "http://docs.test/" + file.filename().string());
    const auto ours = words_of(page.text);
    const auto theirs = words_of(*reference);
    // Demands more than 20 distinct words, since a share worked out over a handful of words would
    // say little.
    ASSERT_GT(ours.size(), 20u);
    // Nothing that is not page text (scripts, styles, markup) is in ours; most of the page's
    // text is (an article may leave navigation out).
    EXPECT_GE(share_within(ours, theirs), 0.97);
    EXPECT_GE(share_within(theirs, ours), 0.6) << page.text;
    // The word shares cannot reveal a leftover closing tag, because "</p>" would count merely as
    // the word p.
    EXPECT_EQ(page.text.find("</"), std::string::npos);
    ++compared;
  }
  EXPECT_GE(compared, 3) << "the Debian documentation pages are missing";
}

TEST(RealPages, FetchedThroughALoopbackSite) {
  const std::filesystem::path dir = "/usr/share/doc/valgrind/html";
  ASSERT_TRUE(std::filesystem::exists(dir));
  testing::HttpServer server(
      [&](const testing::RecordedRequest& r, testing::HttpResponseWriter& w) {
        // The leading "/" of the target is removed because joining an absolute path would replace
        // the directory instead of extending it.
        const std::filesystem::path file = dir / r.target.substr(1);
        if (r.target.find("..") != std::string::npos || !std::filesystem::exists(file)) {
          w.reply(404, "missing", {{"Content-Type", "text/plain"}});
          return;
        }
        w.reply(200, read_file(file), {{"Content-Type", "text/html"}});
      });
  testing::PlainHostRoute route({"docs.test"}, server.port());
  FetchNetwork net;
  net.resolver = [](const std::string&,
                    std::uint16_t) -> std::expected<std::vector<helpers::IpAddress>, std::string> {
    return std::vector{helpers::IpAddress::from_v4(0x7F000001)};
  };
  // Loopback has to be allowed here, as it is the one address the resolver above returns.
  net.address_allowed = [](const helpers::IpAddress& ip) {
    return helpers::address_scope(ip) == helpers::AddressScope::loopback;
  };
  net.current_proxy = [] { return std::optional<std::string>(); };
  PageFetcher fetcher(config::WebSearchConfig{}, net);
  for (const char* name : {"QuickStart.html", "dist.news.html", "manual-core.html"}) {
    SCOPED_TRACE(name);
    if (!std::filesystem::exists(dir / name)) continue;
    auto page = fetcher.fetch_page(std::string("http://docs.test/") + name, nullptr);
    ASSERT_TRUE(page) << fetch_error_name(page.error());
    EXPECT_FALSE(page->title.empty());
    // A title that merely repeats the page's address does not count as a title found in the page.
    EXPECT_NE(page->title, page->url);
    EXPECT_FALSE(page->text.empty());
    EXPECT_LE(base_chars(page->text), 8000u);
    EXPECT_EQ(page->site, "docs.test");
    EXPECT_LE(page->links.size(), 20u);
    const auto size = std::filesystem::file_size(dir / name);
    // A file of more than 100000 bytes is expected to hold over 8000 characters of text and so to
    // be marked as truncated. Smaller files may fall on either side, so nothing is asserted for
    // them.
    if (size > 100000) {
      EXPECT_TRUE(page->truncated);
    }
  }
}

}  // namespace
}  // namespace lorvex::web_search
