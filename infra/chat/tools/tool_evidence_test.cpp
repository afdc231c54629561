/*
 * Checks how tool results become evidence for the model: text is cut to a token budget, web
 * results are fitted and then collected under numbers, and passages become citations. The expected
 * sizes rest on one estimate, four plain letters or one Chinese character to a token, with each
 * run of letters rounded up on its own. ResultBudget carries the limit, the used tokens and the
 * exhausted flag, while TurnToolState holds the texts, source keys and allowed URLs. The last
 * tests cover site comparison, URLs found in a conversation and the notice table.
 */
#include "infra/chat/tools/tool_evidence.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "core/rag/budget.h"
#include "infra/chat/tools/tool_notices.h"
#include "infra/rag/turn_context.h"

namespace lorvex::tools {
namespace {

// Must stay equal to the "budget_exhausted" row of the notice table, since the tests below compare
// the appended text with it byte for byte.
constexpr std::string_view kBudgetNotice = "本轮工具结果的字数预算已用尽，未能提供更多内容";

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(ToolEvidence, CutKeepsTheLongestPrefixThatFitsOnCharacterBoundaries) {
  const std::string mixed = "ab" + repeat("中", 10) + "cd";  // 1 + 10 + 1 tokens
  EXPECT_EQ(cut_to_token_budget(mixed, 12), mixed);
  // The leading "ab" takes one of the 5 tokens, which leaves room for four Chinese characters.
  EXPECT_EQ(cut_to_token_budget(mixed, 5), "ab" + repeat("中", 4));
  EXPECT_EQ(cut_to_token_budget(mixed, 0), "");
  // Nine letters round up to 3 tokens, so a budget of 2 keeps 8 letters and drops the ninth.
  EXPECT_EQ(cut_to_token_budget(repeat("a", 9), 2), repeat("a", 8));
  // Every cut of a long text ends on a character start and fits.
  const std::string long_text = repeat("字a", 500);
  for (std::uint64_t budget : {1u, 7u, 100u, 333u}) {
    const std::string_view cut = cut_to_token_budget(long_text, budget);
    EXPECT_LE(rag::estimate_tokens(cut), budget);
    // Three more bytes take in the whole next character, whether that is the three-byte 字 or the
    // one-byte a, so a cut that stopped too early would fail here. With budget 7 the cut is three
    // pairs and one 字, and the next a would be token 8.
    EXPECT_GT(rag::estimate_tokens(long_text.substr(0, cut.size() + 3)), budget);
  }
}

TEST(ToolEvidence, AppendingUnderTheBudget) {
  TurnToolState state;
  {
    // Exactly the free tokens: whole, not exhausted.
    ResultBudget b{100, 0, false};
    append_result_text(state, "t", repeat("a", 400), b);
    EXPECT_EQ(state.result_texts.back().text, repeat("a", 400));
    EXPECT_FALSE(b.exhausted);
    EXPECT_EQ(b.used, 100u);
  }
  {
    // 150 free, 400 wanted: a cut of at least 100 tokens.
    ResultBudget b{150, 0, false};
    append_result_text(state, "t", repeat("a", 1600), b);
    // 150 free tokens at four letters each give 600 letters.
    EXPECT_EQ(state.result_texts.back().text, repeat("a", 600));
    EXPECT_TRUE(b.exhausted);
  }
  {
    // 80 free: the notice, whose tokens count even beyond the budget.
    ResultBudget b{100, 20, false};
    // The 80 free tokens are below the 100 that a cut must reach, so no fragment of the text is
    // stored.
    append_result_text(state, "t", repeat("a", 1600), b);
    EXPECT_EQ(state.result_texts.back().text, kBudgetNotice);
    EXPECT_TRUE(b.exhausted);
    EXPECT_EQ(b.used, 20 + rag::estimate_tokens(kBudgetNotice));
  }
  {
    // Nothing free at all, and an empty text, which adds nothing.
    ResultBudget b{10, 50, false};
    // The state is shared by all the blocks of this test and already holds three texts, so the
    // check compares sizes instead of expecting an empty list.
    const std::size_t before = state.result_texts.size();
    append_result_text(state, "t", "", b);
    EXPECT_EQ(state.result_texts.size(), before);
    EXPECT_FALSE(b.exhausted);
    // Used is already above the limit here. The free amount has to count as 0, because an unsigned
    // 10 - 50 would wrap to a huge number and let the text through.
    append_result_text(state, "t", "x", b);
    EXPECT_EQ(state.result_texts.back().text, kBudgetNotice);
  }
}

TEST(ToolEvidence, WebResultsFitTheFreeBudget) {
  // The five-letter title costs 2 tokens and the snippet 200, so the whole result needs 202.
  WebResult r{"title", "https://a.example/", repeat("s", 800), std::nullopt, std::nullopt};
  {
    ResultBudget b{1000, 0, false};
    auto fit = fit_web_result(r, b);
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->snippet, r.snippet);
    EXPECT_FALSE(b.exhausted);
    // Fitting only measures and cuts. The tokens are added later by collect_web_sources, so
    // charging them here as well would count each result twice.
    EXPECT_EQ(b.used, 0u);  // counted when collected
  }
  {
    ResultBudget b{152, 0, false};  // 2 for the title, 150 left of 200 wanted
    auto fit = fit_web_result(r, b);
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->snippet, repeat("s", 600));
    EXPECT_TRUE(b.exhausted);
  }
  {
    // After the title 88 tokens remain, too few for a cut of at least 100, so the result is
    // dropped whole and the budget is marked exhausted.
    ResultBudget b{90, 0, false};
    EXPECT_FALSE(fit_web_result(r, b));
    EXPECT_TRUE(b.exhausted);
  }
  {
    // A title alone above the free tokens leaves room 0.
    WebResult big_title{repeat("t", 400), "https://b.example/", "", std::nullopt, std::nullopt};
    big_title.snippet = "x";
    ResultBudget b{50, 0, false};
    // The title costs 100 tokens against 50 free, so even a one-letter snippet finds no room; the
    // subtraction must stop at 0 here too.
    EXPECT_FALSE(fit_web_result(big_title, b));
  }
}

TEST(ToolEvidence, WebSourceKeysIgnoreHostCaseSlashesQueryAndFragment) {
  EXPECT_EQ(web_source_key(" https://Example.COM/a/b/?q=1#frag "), "https://example.com/a/b");
  EXPECT_EQ(web_source_key("https://example.com/a/b"), "https://example.com/a/b");
  // The user part goes, but port 8080 stays because it is not the default for http. The next case
  // shows port 80 being dropped, so both spellings of one address share a key.
  EXPECT_EQ(web_source_key("http://user:pw@example.com:8080/"), "http://example.com:8080");
  EXPECT_EQ(web_source_key("http://example.com:80/x"), "http://example.com/x");
  // Text that does not parse as a URL still gets a key: itself, without the trailing slashes.
  EXPECT_EQ(web_source_key("not a url///"), "not a url");
}

TEST(ToolEvidence, CollectingNumbersNewSourcesUnderTheCap) {
  TurnToolState state = new_tool_state(ToolStateSeed{
      {}, {}, {chat::WebSnippet{3, "seed", "https://seed.example/", "s", {}, {}}}, {}, false});
  // Numbering goes on one above the highest seeded reference, which is 3, so references from
  // earlier stay unambiguous.
  EXPECT_EQ(state.next_web_number, 4u);
  // A and B reduce to one key, and C reduces to the key of the seeded source. Only A and D are
  // new.
  std::vector<WebResult> results = {
      {"A", "https://A.example/page/", "one", std::nullopt, std::nullopt},
      {"B", "https://a.example/page?x=1#y", "dup", std::nullopt, std::nullopt},
      {"C", "https://seed.example", "seeded again", std::nullopt, std::nullopt},
      {"D", "https://d.example/", "two", "Site D", "2024-01-01"},
  };
  std::uint64_t used = 0;
  auto added = collect_web_sources(state, results, used);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].ref, 4u);
  // A skipped result uses up no number, so D follows A directly.
  EXPECT_EQ(added[1].ref, 5u);
  EXPECT_EQ(added[1].source_name, "Site D");
  // Each + 1 is the one-letter title. The two skipped results add nothing to the count.
  EXPECT_EQ(used, rag::estimate_tokens("one") + 1 + rag::estimate_tokens("two") + 1);
  // The allowed URL has a lower-case host but keeps its trailing slash, unlike the source key,
  // which ends in /page.
  EXPECT_TRUE(state.allowed_urls.contains("https://a.example/page/"));
  EXPECT_TRUE(state.allowed_urls.contains("https://d.example/"));

  // The cap: sources beyond it are dropped and their URLs never become fetchable.
  state.web_source_cap = 4;
  // The seed, A and D make three sources, so a cap of 4 lets in E and drops F.
  std::vector<WebResult> more = {
      {"E", "https://e.example/", "e", std::nullopt, std::nullopt},
      {"F", "https://f.example/", "f", std::nullopt, std::nullopt},
  };
  added = collect_web_sources(state, more, used);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].ref, 6u);
  EXPECT_FALSE(state.allowed_urls.contains("https://f.example/"));
  EXPECT_FALSE(state.web_source_keys.contains("https://f.example"));
}

TEST(ToolEvidence, CitationsFromPassages) {
  ToolPassage p;
  p.passage.document_id = "doc";
  p.passage.version_id = "ver";
  p.passage.title = "T";
  p.passage.heading_path = "H";
  p.passage.chunk_ids = {"c1", "c2"};
  p.passage.start_byte = 10;
  // 4100 characters of three bytes each, 100 more than an excerpt keeps.
  p.passage.content = repeat("文", 4100);
  p.passage.score = std::numeric_limits<float>::infinity();
  TurnCitation c = citation_from_passage(7, p, CitationKind::table_result);
  EXPECT_EQ(c.citation.ref, 7u);
  EXPECT_EQ(c.kind, CitationKind::table_result);
  EXPECT_EQ(c.citation.excerpt, repeat("文", 4000));
  // The end byte counts bytes of the cut text, not characters: 10 + 4000 * 3 = 12010.
  EXPECT_EQ(c.citation.end_byte, 10u + 4000u * 3u);
  EXPECT_EQ(c.citation.score, std::numeric_limits<float>::max());
  // An excerpt of its own replaces the text; the end byte still follows the text.
  p.excerpt = "short";
  p.passage.score = std::numeric_limits<float>::quiet_NaN();
  c = citation_from_passage(1, p, CitationKind::passage);
  EXPECT_EQ(c.citation.excerpt, "short");
  EXPECT_EQ(c.citation.end_byte, 10u + 4000u * 3u);
  // NaN ends up as the largest finite float, just as infinity did above, so the stored score is
  // finite in both cases.
  EXPECT_EQ(c.citation.score, std::numeric_limits<float>::max());
  EXPECT_EQ(c.citation.chunk_ids, (std::vector<std::string>{"c1", "c2"}));
}

TEST(ToolEvidence, SameSiteIgnoresALeadingWww) {
  EXPECT_TRUE(is_same_site("https://www.example.com/a", "http://example.com/b"));
  // Scheme and port play no part in the comparison. The next case shows that a subdomain other
  // than www makes a different site.
  EXPECT_TRUE(is_same_site("https://example.com/a", "https://example.com:8443/b"));
  EXPECT_FALSE(is_same_site("https://docs.example.com/", "https://example.com/"));
  EXPECT_FALSE(is_same_site("https://example.com/", "not a url"));
  // A mailto address has no host, so it matches no site even though its text ends in the same
  // domain.
  EXPECT_FALSE(is_same_site("mailto:x@example.com", "https://example.com/"));
}

TEST(ToolEvidence, UrlsWrittenInAConversation) {
  const auto urls = rag::extract_conversation_urls(
      "see (https://a.example/x) and https://b.example/y. also HTTP://C.example/z，next "
      "https://d.example/?q=1#frag!");
  // The closing bracket, full stop, full-width comma and exclamation mark are not part of the
  // URLs. Scheme and host become lower case, the fragment goes, the query stays, and the order is
  // that of the text.
  EXPECT_EQ(urls, (std::vector<std::string>{"https://a.example/x", "https://b.example/y",
                                            "http://c.example/z", "https://d.example/?q=1"}));
}

TEST(ToolNotices, TableLookups) {
  // The count is also written in the array type of the table, so adding a row means changing both.
  EXPECT_EQ(tool_notice_table().size(), 72u);
  EXPECT_EQ(tool_notice("ssrf_blocked"), "该网址指向非公网地址，已被拒绝");
  EXPECT_EQ(tool_notice("pdf_failed"), "PDF 报告生成失败");
  EXPECT_EQ(tool_notice_or_code("no_such_code"), "no_such_code");
  // Every code appears once, so the first-match lookup reaches every row.
  std::set<std::string_view> codes;
  // The set's insert reports false for a code it already holds, and the message then names the
  // repeated code.
  for (const ToolNotice& n : tool_notice_table())
    EXPECT_TRUE(codes.insert(n.code).second) << n.code;
}

}  // namespace
}  // namespace lorvex::tools
