// Statistics-intent patterns. Before compiling, "\s", "\d" and "\b" are rewritten to their ASCII
// forms, so full-width digits and the ideographic space do not count, and an ASCII word between
// Chinese characters still has word boundaries. RE2 matches on characters in UTF-8 mode, so
// ".{1,12}" spans 1 to 12 characters of any script.
#include "core/matching/stat_intent_rules.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace lorvex::matching {
namespace {

constexpr const char* kPatterns[8] = {
    "合计|总计|总共|一共|总和|求和|汇总|小计|累计",
    "平均|均值|均价|中位",
    "最大|最小|最早|最晚|最高|最低|最多|最少|排名|排行|前\\s*\\d+|前[一二三四五六七八九十]+|"
    "top\\s*\\d+",
    "占比|比例|百分比|比重",
    "多少(个|条|笔|行|次|人|家|项|种|单|金额|钱|销售额|销售金额|总额)|几(个|条|笔|行|次|人|家|项|"
    "种|单)|数量|计数|统计|有多少|记录数|条数|行数|个数|笔数",
    "按.{1,12}(统计|汇总|分组|分类|合计|排序|求和)|每(个|一|位|家|月|天|周|年).{0,12}(多少|合计|"
    "总|平均)",
    "同比|环比|增长|下降|差额|差值",
    "\\bsum\\b|\\btotal\\b|\\baverage\\b|\\bavg\\b|\\bmean\\b|\\bmax(imum)?\\b|\\bmin(imum)?\\b|"
    "\\bcount\\b|how many|\\btop\\b|\\brank|percent|ratio|group by|\\bper\\b",
};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

struct Rules {
  std::array<std::unique_ptr<re2::RE2>, 8> owned;
  std::array<const re2::RE2*, 8> view{};
  Rules() {
    for (std::size_t i = 0; i < 8; ++i) {
      std::string p = kPatterns[i];
      p = replace_all(p, "\\s", "[\\t\\n\\f\\r ]");
      p = replace_all(p, "\\d", "[0-9]");
      // RE2's \b is already the ASCII word boundary.
      owned[i] = std::make_unique<re2::RE2>(p);
      if (!owned[i]->ok()) {
        std::fputs("STAT_INTENT_RULES must compile\n", stderr);
        std::abort();
      }
      view[i] = owned[i].get();
    }
  }
};

}  // namespace

std::span<const re2::RE2* const> STAT_INTENT_RULES() {
  static const Rules rules;
  return rules.view;
}

}  // namespace lorvex::matching
