// Statistics-intent test: which rule decides for which question (ASCII-only classes, characters
// not bytes), and the joining of short follow-up questions.
#include "core/table/stat_intent.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/matching/stat_intent_rules.h"
#include "core/table/text_util.h"

namespace lorvex::table {
namespace {

// 1-based number of the first rule matching the lower-cased text, 0 when none does.
int first_rule(std::string_view question) {
  std::string text = ascii_lower(question);
  auto rules = matching::STAT_INTENT_RULES();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (RE2::PartialMatch(text, *rules[i])) return static_cast<int>(i) + 1;
  }
  return 0;
}

TEST(StatIntent, FirstMatchingRule) {
  const std::pair<std::string_view, int> cases[] = {
      {"各区域销售额合计是多少", 1},
      {"平均单价", 2},
      {"TOP 5 客户", 3},
      {"top5", 3},
      {"前十名产品", 3},
      {"前 3 名", 3},
      {"前\u3000３名", 0},  // ideographic space and full-width digit are not ASCII
      {"前５名", 0},
      {"华东的占比", 4},
      {"有多少条记录", 5},
      {"几个客户", 5},
      {"按部门分组", 6},
      {"按一二三四五六七八九十一二分组", 6},    // 12 characters between
      {"按一二三四五六七八九十一二三分组", 0},  // 13 characters between
      {"每月多少", 6},
      {"多少", 0},
      {"环比变化", 7},
      {"how many orders", 8},
      {"What is the AVG price", 8},
      {"averaged", 0},
      {"per month", 8},
      {"duration", 8},  // "ratio" has no word boundaries
      {"operation", 8},
      {"ranking", 8},
      {"这份合同的签署方是谁", 0},
      {"求sum值", 8},  // word boundaries next to Chinese characters
      {"summary", 0},
      {"maximum", 8},
      {"group by", 8},
      {"groupby", 0},
  };
  for (auto [question, rule] : cases) EXPECT_EQ(first_rule(question), rule) << question;
}

TEST(StatIntent, FollowUpQuestions) {
  // 11 characters: joined with the earlier message; 12: alone.
  const std::string eleven = "那上个月呢那上个月呢？";
  const std::string twelve = "那上个月呢那上个月呢呢？";
  EXPECT_EQ(join_follow_up_question(eleven, "按区域合计"), eleven + "\n按区域合计");
  EXPECT_EQ(join_follow_up_question(twelve, "按区域合计"), twelve);
  EXPECT_EQ(join_follow_up_question("那上个月呢？", ""), "那上个月呢？");
  EXPECT_EQ(join_follow_up_question("那上个月呢？", std::nullopt), "那上个月呢？");

  EXPECT_TRUE(is_statistics_question("那上个月呢？", "各区域销售额合计是多少"));
  EXPECT_FALSE(is_statistics_question("那上个月呢？", std::nullopt));
  EXPECT_FALSE(is_statistics_question(twelve, "各区域销售额合计是多少"));
  // A grouped phrase split across the joining line feed does not match.
  EXPECT_FALSE(is_statistics_question("按部门", "分组"));
  EXPECT_TRUE(is_statistics_question("HOW MANY?", std::nullopt));
}

}  // namespace
}  // namespace lorvex::table
