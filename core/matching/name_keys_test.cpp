/*
 * Checks the name and question helpers with literal inputs and no shared fixture. The cases sit on
 * the borders of each rule: two-character terms, the cap of four results, eleven against twelve
 * characters, and base64url input that is almost valid. The intent cases run against the real rule
 * table, so changing a rule there can fail tests here.
 */
#include "core/matching/name_keys.h"

#include <gtest/gtest.h>

#include "core/matching/stat_intent_rules.h"

namespace lorvex::matching {
namespace {

TEST(NormalizeNameKey, FoldsBlanksWidthAndCase) {
  EXPECT_EQ(normalize_name_key("Annual Report"), normalize_name_key("AnnualReport"));
  EXPECT_EQ(normalize_name_key("ＡＢＣ　ｄｅｆ１"), "abcdef1");
  // The escaped bytes are U+3000, the ideographic space; a name of only white space has an empty
  // key.
  EXPECT_EQ(normalize_name_key(" \t\xE3\x80\x80 "), "");
  // "ß" is already lower case and stays one letter, since the key is lower-cased and not
  // case-folded to "ss".
  EXPECT_EQ(normalize_name_key("ÄÖ Straße"), "äöstraße");
  EXPECT_EQ(normalize_name_key("财务 报表"), "财务报表");
}

TEST(RankByTermHits, CountsDistinctTermsAndKeepsTieOrder) {
  // The candidates hold spans into these vectors, so the vectors must outlive them.
  std::vector<std::string> none;
  std::vector<std::string> more = {"revenue", "  利润  ", "revenue"};
  std::vector<std::string> c2 = {"profit"};
  std::vector<TermCandidate> candidates = {
      {"sales", "x", none},             // 1 hit
      {"Sales", "Region", more},        // sales, region, revenue, 利润: 3 (revenue counted once)
      {"region", "利润", c2},           // region, 利润, profit: 3
      {"cost", "zz", none},             // 0
      {"Sales Table", "profit", none},  // "sales table", profit: 2
  };
  auto r = rank_by_term_hits("SALES by region: revenue and profit 利润, sales table", candidates);
  // Candidates 1 and 2 tie at three hits and keep their list order, 4 follows with two and 0 with
  // one; 3 has no hit and is absent.
  EXPECT_EQ(r, (std::vector<std::size_t>{1, 2, 4, 0}));

  // "ab" occurs in the question but is dropped as two ASCII characters, while "利润" has two
  // characters in six bytes and counts. The empty second names are dropped as too short.
  std::vector<TermCandidate> short_terms = {{"ab", "", none}, {"利润", "", none}};
  EXPECT_EQ(rank_by_term_hits("ab 利润", short_terms), (std::vector<std::size_t>{1}));
  EXPECT_TRUE(rank_by_term_hits("anything", {}).empty());

  std::vector<TermCandidate> five;
  // Six equal candidates with one hit each: the result stops at four, in list order.
  for (int i = 0; i < 6; ++i) five.push_back({"word", "", none});
  EXPECT_EQ(rank_by_term_hits("word", five), (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(ShortQuestionContext, ElevenCharactersAreShort) {
  // Eleven characters take 33 bytes and twelve take 36, so a limit counted in bytes would fail the
  // first expectation.
  const std::string eleven = "一二三四五六七八九十一";
  const std::string twelve = eleven + "二";
  EXPECT_EQ(with_short_question_context(eleven, "ctx"), eleven + "\nctx");
  EXPECT_EQ(with_short_question_context(twelve, "ctx"), twelve);
  // The question is short enough, but an empty context and an absent one both leave it without an
  // added LF.
  EXPECT_EQ(with_short_question_context("那上个月呢？", ""), "那上个月呢？");
  EXPECT_EQ(with_short_question_context("那上个月呢？", std::nullopt), "那上个月呢？");
}

TEST(MatchesStatisticsIntent, RulesAndFollowUps) {
  struct Case {
    const char* question;
    std::optional<std::string_view> context;
    bool yes;
  };
  // The follow-up question matches only through its context. The last question has 15 characters,
  // so its context, which would match, is not read.
  const Case cases[] = {
      {"今年销售额合计是多少", std::nullopt, true},
      {"各部门平均工资", std::nullopt, true},
      {"前 10 名客户", std::nullopt, true},
      {"前１０名客户", std::nullopt, false},  // full-width digits are not \d
      {"前三名", std::nullopt, true},
      {"按地区统计订单", std::nullopt, true},
      {"每个月多少钱", std::nullopt, true},
      {"环比变化", std::nullopt, true},
      {"What is the TOTAL revenue?", std::nullopt, true},
      {"销售sum值", std::nullopt, true},
      {"summary of the meeting", std::nullopt, false},
      {"How Many orders", std::nullopt, true},
      {"那上个月呢？", "各部门销售额合计", true},
      {"那上个月呢？", std::nullopt, false},
      {"介绍一下这个产品的功能和特点吧", "合计", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matches_statistics_intent(c.question, c.context), c.yes) << c.question;
  // Pins the size of the rule table: adding or removing a rule requires updating this number.
  EXPECT_EQ(STAT_INTENT_RULES().size(), 8u);
}

TEST(DecodeUrlSafeBase64, WhiteSpaceAndStrictness) {
  auto one = decode_url_safe_base64("-_-_");
  ASSERT_TRUE(one.has_value());
  // The characters stand for 62, 63, 62, 63; their 24 bits regroup into FB FF BF.
  EXPECT_EQ(*one, (std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}));
  EXPECT_EQ(decode_url_safe_base64("aGVs\nbG8g\r\n d29y bGQ"),
            decode_url_safe_base64("aGVsbG8gd29ybGQ"));
  auto hello = decode_url_safe_base64("aGVsbG8");
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(std::string(hello->begin(), hello->end()), "hello");
  // Refused in turn: padding, the standard alphabet's "+" and "/", and a single character, whose 6
  // bits cannot fill a byte.
  EXPECT_FALSE(decode_url_safe_base64("aGVsbG8=").has_value());
  EXPECT_FALSE(decode_url_safe_base64("ab+/").has_value());
  EXPECT_FALSE(decode_url_safe_base64("a").has_value());
  // Seven characters carry 42 bits for 5 bytes. The final "9" is 61, binary 111101, so the two
  // spare bits are 01; "8" is 60 and leaves 00, which is why the text above decodes.
  EXPECT_FALSE(decode_url_safe_base64("aGVsbG9").has_value());  // non-zero leftover bits
  // Empty input is valid and gives an empty vector, not nullopt.
  EXPECT_TRUE(decode_url_safe_base64("")->empty());
}

}  // namespace
}  // namespace lorvex::matching
