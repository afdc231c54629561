/*
 * Runs the gate, the fact extraction and the length count on small literal texts and compares the
 * exact strings of the report, so a change of wording, number format or order of findings shows up
 * here. Gate cases often pass one text as both source and candidate, which keeps facts, names and
 * noise equal and leaves the check under test to decide. Where the texts differ, their lengths are
 * chosen so that the length boundary adds a finding only where the test expects one. The expected
 * numbers follow from counting characters without blanks. The cases share no state and can run in
 * any order.
 */
#include "core/quality/quality_gate.h"

#include <gtest/gtest.h>

#include <string>

#include "core/quality/fact_spans.h"

namespace lorvex::quality {
namespace {

// Each word adds four effective characters and a blank that does not count. The text has no
// digits, tags, names or noise keywords, so length is what such a source tests.
std::string prose(std::size_t words) {
  std::string s;
  for (std::size_t i = 0; i < words; ++i) s += "word ";
  return s;
}

TEST(QualityGate, IdenticalProseIsClean) {
  const std::string text = "Hello world. This is prose.";
  auto r = quality_gate(text, text);
  EXPECT_TRUE(r.passed);
  EXPECT_EQ(r.eligibility, "clean");
  EXPECT_EQ(r.policy_version, "quality-v1");
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(r.errors.empty());
  // The words count 5 + 6 + 4 + 2 + 6 = 23 with their full stops; 23 / 4 rounds down to 5 and 4 *
  // 23 is 92.
  EXPECT_EQ(r.checks.length_boundary.details, "candidate length 23 in range [5, 92]");
  EXPECT_EQ(r.checks.effective_content.details, "effective length: 23 chars");
  EXPECT_EQ(r.checks.markdown_structure.details, "markdown syntax is properly closed");
  EXPECT_EQ(r.checks.fact_spans.details, "all exact numbers/dates/identifiers retained");
  EXPECT_EQ(r.checks.header_footer_noise.details, "no unconfirmed header/footer/watermark noise");
  EXPECT_EQ(r.checks.source_location_gap.details, "source locations mapped without complete gap");
  EXPECT_EQ(r.checks.table_code_density.details, "table/code ratio: 0.00%");
}

TEST(QualityGate, StructureVerdicts) {
  struct Case {
    const char* candidate;
    const char* failure;  // nullptr: structure passes
  };
  // The passing cases pin the exceptions: void and self-closed elements need no partner, names
  // compare without case, and tags or `$$` inside a fence are ignored. The fence cases cover a
  // closing run that is shorter, longer or of the other character.
  const Case cases[] = {
      {"<div>\n<p>\n</div>", "unbalanced HTML element"},
      {"<div>text", "unclosed HTML element"},
      {"a</span>", "unbalanced HTML element"},
      {"line<br>and <img src=\"x.png\"> and <hr/>", nullptr},
      {"<span/> and <custom attr=1 />", nullptr},
      {"<DIV>x</div>", nullptr},
      {"```\n<div>\n```\ntext", nullptr},
      {"````\ncode\n```", "unclosed code fence"},
      {"```\ncode\n````\nafter", nullptr},
      {"~~~\ncode\n```", "unclosed code fence"},
      {"$$\nx = 1", "unclosed math block ($$)"},
      {"$$ x = 1 $$", nullptr},
      {"```\n$$\n```\ntext", nullptr},
      {"| a | b |\n|---|---|\n| 1 |", nullptr},  // the parser pads short rows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    auto r = quality_gate(c.candidate, c.candidate);
    if (!c.failure) {
      EXPECT_TRUE(r.checks.markdown_structure.passed) << r.checks.markdown_structure.details;
      continue;
    }
    EXPECT_FALSE(r.checks.markdown_structure.passed);
    EXPECT_EQ(r.checks.markdown_structure.details, c.failure);
    ASSERT_FALSE(r.errors.empty());
    // The structure error has to be first, not alone: a candidate of tags only, as in the first
    // case, also raises the empty content error in a later step.
    EXPECT_EQ(r.errors.front(), std::string("structure error: ") + c.failure);
    EXPECT_EQ(r.eligibility, "needs_review");
    EXPECT_FALSE(r.passed);
  }
}

TEST(QualityGate, EmptyCandidateAgainstLongAndShortSources) {
  // 200 is the smallest length that no longer counts as short, so the empty candidate gets an
  // error instead of a warning. The bounds are 200 / 4 = 50 and 4 * 200 = 800.
  const std::string long_source = prose(50);  // 200 effective characters
  auto r = quality_gate(long_source, "");
  EXPECT_FALSE(r.checks.effective_content.passed);
  EXPECT_EQ(r.checks.effective_content.details, "empty content");
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0], "candidate has no effective non-whitespace content");
  EXPECT_EQ(r.errors[1], "length 0 out of bounds [50, 800]");
  EXPECT_EQ(r.checks.length_boundary.details, "length out of bounds [50, 800]");
  EXPECT_TRUE(r.warnings.empty());

  // The source has 5 + 6 + 4 = 15 effective characters, which gives [3, 60]. Being short, it turns
  // the length finding into a warning, and only the empty content remains an error.
  auto s = quality_gate("short source text", "   \n");
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0], "candidate has no effective non-whitespace content");
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_EQ(s.warnings[0], "LENGTH_OUT_OF_RANGE:0:3:60:15:0.0");
  EXPECT_EQ(s.checks.length_boundary.details,
            "out of range [3, 60], short source or high table/code density allows review");
  EXPECT_EQ(s.eligibility, "needs_review");

  // With an empty source both bounds are raised to 1, so a single character is just in range and
  // the report is clean.
  auto e = quality_gate("", "x");
  EXPECT_EQ(e.checks.length_boundary.details, "candidate length 1 in range [1, 1]");
  EXPECT_TRUE(e.passed);
}

TEST(QualityGate, MissingFactsKeepDuplicatesInSourceOrder) {
  // The candidate has 9 effective characters against 18, inside [4, 72], so the missing fact is
  // the only error.
  auto r = quality_gate("成立于2024年。扩张于2024年。", "成立于2024年。");
  EXPECT_FALSE(r.checks.fact_spans.passed);
  EXPECT_EQ(r.checks.fact_spans.details, "missing fact spans: 2024年");
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], "missing fact spans: 2024年");
  EXPECT_EQ(r.eligibility, "needs_review");
}

TEST(QualityGate, NoiseRemovalNeedsConfirmation) {
  // The upper-case line is found because the line is lowered before the search. The candidate
  // keeps 26 of 39 effective characters, inside [9, 156], so no length warning joins the one
  // expected.
  auto r = quality_gate("Body text here.\nCOPYRIGHT ACME\nMore body text.",
                        "Body text here.\nMore body text.");
  EXPECT_TRUE(r.errors.empty());
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0], "UNCONFIRMED_NOISE_REMOVAL");
  EXPECT_FALSE(r.checks.header_footer_noise.passed);
  EXPECT_EQ(r.checks.header_footer_noise.details, "noise deletion requires explicit confirmation");
  EXPECT_EQ(r.eligibility, "needs_review");
  EXPECT_FALSE(r.passed);

  // A keyword alone is no finding; the warning needs a line that the candidate no longer holds.
  auto kept = quality_gate("页眉：内部资料\n正文内容", "页眉：内部资料\n正文内容");
  EXPECT_TRUE(kept.checks.header_footer_noise.passed);
  EXPECT_TRUE(kept.passed);
}

TEST(QualityGate, ProperNounsComparedWithoutBlanks) {
  const std::string source = "北京星辰科技有限公司发布了新产品。";
  // The candidate drops 北京 and puts blanks inside the name. Both are accepted, as the key is built
  // from the last four characters of the body and searched for in the text without white space.
  auto kept = quality_gate(source, "星辰 科技 有限公司 发布了新产品。");
  EXPECT_TRUE(kept.checks.fact_spans.passed);
  EXPECT_EQ(std::count(kept.warnings.begin(), kept.warnings.end(), "PROPER_NOUN_NOT_RETAINED"), 0);

  auto lost = quality_gate(source, "某公司发布了新产品。");
  EXPECT_FALSE(lost.checks.fact_spans.passed);
  // No number is missing, so the fact check had passed and its details are replaced by the names.
  // They show the full match, including the part that the key leaves out.
  EXPECT_EQ(lost.checks.fact_spans.details, "proper nouns not retained: 北京星辰科技有限公司");
  ASSERT_EQ(lost.warnings.size(), 1u);
  EXPECT_EQ(lost.warnings[0], "PROPER_NOUN_NOT_RETAINED");
  EXPECT_TRUE(lost.errors.empty());
  EXPECT_EQ(lost.eligibility, "needs_review");
}

TEST(QualityGate, TableAndCodeDensity) {
  const std::string table = "| a | b |\n|---|---|\n| 1 | 2 |";
  auto t = quality_gate(table, table);
  // The delimiter row starts and ends with a pipe as well, so every line counts and the sum equals
  // the total.
  EXPECT_EQ(t.checks.table_code_density.details, "table/code ratio: 100.00%");
  const std::string code = "```\nint x = 1;\n```";
  auto c = quality_gate(code, code);
  // "intx=1;" is 7 of the 13 effective characters ("```" twice counts in the total only).
  EXPECT_EQ(c.checks.table_code_density.details, "table/code ratio: 53.85%");
}

TEST(QualityGate, LongSourceOutOfRangeIsAnError) {
  const std::string source = prose(100);  // 400 effective characters
  // The candidate has 8 effective characters against a lower bound of 400 / 4 = 100. The source is
  // not short and the ratio is 0, so neither exception applies and the finding is an error.
  auto r = quality_gate(source, "word word");
  EXPECT_FALSE(r.checks.length_boundary.passed);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], "length 8 out of bounds [100, 1600]");
}

TEST(QualityGate, JsonFormKeepsKeyOrder) {
  auto r = quality_gate("a", "a");
  std::string json = quality_gate_result_to_json(r);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(
      json.rfind("{\"policyVersion\":\"quality-v1\",\"passed\":true,\"eligibility\":\"clean\","
                 "\"checks\":{\"markdownStructure\":{\"passed\":true,\"details\":",
                 0),
      0u);
  std::size_t last = 0;
  // Searching for the quoted key and requiring a growing position checks the order without fixing
  // the text of the details in between.
  for (const char* key : {"effectiveContent", "sourceLocationGap", "factSpans", "headerFooterNoise",
                          "tableCodeDensity", "lengthBoundary", "warnings", "errors"}) {
    std::size_t at = json.find(std::string("\"") + key + "\"");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_TRUE(json.ends_with("\"warnings\":[],\"errors\":[]}"));
}

TEST(FactSpans, TokensAndOffsets) {
  struct Case {
    const char* markdown;
    std::vector<std::string> tokens;
  };
  // The cases mark the limits of a fact: 3% has one digit and no currency sign, and `**20**24`
  // reaches the scan as two events and gives two facts. Digits in code and math count, and so does
  // text between inline tags, while a comment block gives none.
  const Case cases[] = {
      {"price 5 only", {}},
      {"price $ 5 only", {"$ 5"}},
      {"cost ￥１２００元 today", {"￥１２００元"}},
      {"on 2024-05-01 at 10:30am", {"2024-05-01", "10:30am"}},
      {"growth 12.5% and 3%", {"12.5%"}},
      {"see 《红楼梦》 now", {"《红楼梦》"}},
      {"# Title 2024\n\n`code 42` and $x = 99$", {"2024", "42", "99"}},
      {"**20**24", {"20", "24"}},
      {"<!-- 1234 -->\n\nhtml comments are skipped", {}},
      {"<b>1234</b> text inside tags counts", {"1234"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markdown);
    EXPECT_EQ(fact_tokens(c.markdown), c.tokens);
  }
  const std::string md = "a **2024年** b";
  auto spans = extract_fact_spans(md);
  ASSERT_EQ(spans.size(), 1u);
  // Cutting the original text with the span proves that the offsets count from the start of the
  // Markdown, not from the start of the event.
  EXPECT_EQ(md.substr(spans[0].start, spans[0].end - spans[0].start), "2024年");
}

TEST(EffectiveLength, CountsParsedTextOnly) {
  struct Case {
    const char* markdown;
    std::size_t length;
  };
  // `&nbsp;` counts 0 and `&amp;` counts 1, so that case gives 4 with x, y and z. The literal
  // before "b" is split because a hex escape takes in all hex digits that follow, and b is one.
  const Case cases[] = {
      {"", 0},
      {"# Head\n\n- item one\n- two", 14},
      {"| a | b |\n|---|---|\n| c | d |", 4},
      {"<div><!-- hidden --><span>ab</span></div>", 2},
      {"a\xC2\xA0\xE2\x80\x8B"
       "b",
       2},
      {"x&nbsp;y &amp; z", 4},
      {"$$ e = mc^2 $$", 6},
      {"```\n  code  \n```", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(effective_length(c.markdown), c.length) << c.markdown;
  // The tab, the ideographic space U+3000 and the soft hyphen U+00AD do not count, which leaves a,
  // b and 中.
  EXPECT_EQ(count_effective_chars(" a\tb\xE3\x80\x80中\xC2\xAD"), 3u);
}

}  // namespace
}  // namespace lorvex::quality
