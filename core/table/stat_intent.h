// Statistics-intent rules: a cheap textual test whether a chat question asks for statistics over
// tabular data (totals, averages, extremes and rankings, shares, counts, grouped figures, period
// comparisons), run before a chat turn spends a model call on planning table queries.
//
// The eight rules are regular expressions over the ASCII-lower-cased question, compiled once on
// first use (thread-safe) and shared read-only afterwards. "\d", "\s" and "\b" are ASCII-only:
// full-width digits and the ideographic space do not count, and an ASCII word such as "sum"
// between Chinese characters still has a word boundary on both sides. "." does not cross a line
// feed, and matching works on characters, not bytes.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::table {

// The stored pattern texts, in rule order.
inline constexpr std::array<std::string_view, 8> kStatIntentPatterns = {
    // 1. Totals
    "合计|总计|总共|一共|总和|求和|汇总|小计|累计",
    // 2. Averages and medians
    "平均|均值|均价|中位",
    // 3. Extremes, rankings and top N
    "最大|最小|最早|最晚|最高|最低|最多|最少|排名|排行|前\\s*\\d+|前[一二三四五六七八九十]+|"
    "top\\s*\\d+",
    // 4. Shares
    "占比|比例|百分比|比重",
    // 5. Counts
    "多少(个|条|笔|行|次|人|家|项|种|单|金额|钱|销售额|销售金额|总额)|"
    "几(个|条|笔|行|次|人|家|项|种|单)|数量|计数|统计|有多少|记录数|条数|行数|个数|笔数",
    // 6. Grouped figures
    "按.{1,12}(统计|汇总|分组|分类|合计|排序|求和)|每(个|一|位|家|月|天|周|年).{0,12}"
    "(多少|合计|总|平均)",
    // 7. Changes between periods
    "同比|环比|增长|下降|差额|差值",
    // 8. English keywords
    "\\bsum\\b|\\btotal\\b|\\baverage\\b|\\bavg\\b|\\bmean\\b|\\bmax(imum)?\\b|\\bmin(imum)?\\b|"
    "\\bcount\\b|how many|\\btop\\b|\\brank|percent|ratio|group by|\\bper\\b",
};

// A stored pattern with its ASCII-only classes written out: "\s" becomes "[\t\n\f\r ]", "\d"
// becomes "(?-u:\d)" and "\b" becomes "(?-u:\b)", in that order.
std::string rewrite_stat_intent_pattern(std::string_view pattern);

// The compiled rules. The first use compiles all eight; a pattern that does not compile stops the
// program with "STAT_INTENT_RULES must compile".
struct StatIntentRuleList {
  std::size_t size() const { return kStatIntentPatterns.size(); }
  // Whether rule `index` matches anywhere in `text` (callers lower-case ASCII letters first).
  bool matches(std::size_t index, std::string_view text) const;
};

inline constexpr StatIntentRuleList STAT_INTENT_RULES{};

// The text to test: the question alone, or, when the question has at most 11 characters and an
// earlier message is given and not empty, the question, a line feed and the earlier message.
std::string join_follow_up_question(std::string_view question,
                                    std::optional<std::string_view> earlier);

// True when any rule matches the joined, ASCII-lower-cased text.
bool is_statistics_question(std::string_view question, std::optional<std::string_view> earlier);

}  // namespace lorvex::table
