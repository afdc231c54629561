// Statistics-intent test over the shared compiled rules; rules are tried in order and the first
// match decides.
#include "core/table/stat_intent.h"

#include <re2/re2.h>

#include "core/base/utf8.h"
#include "core/matching/stat_intent_rules.h"
#include "core/table/text_util.h"

namespace lorvex::table {

std::string join_follow_up_question(std::string_view question,
                                    std::optional<std::string_view> earlier) {
  if (!earlier || earlier->empty()) return std::string(question);
  if (base::utf8_char_count(question) > 11) return std::string(question);
  std::string joined(question);
  joined.push_back('\n');
  joined.append(*earlier);
  return joined;
}

bool is_statistics_question(std::string_view question, std::optional<std::string_view> earlier) {
  const std::string text = ascii_lower(join_follow_up_question(question, earlier));
  for (const re2::RE2* rule : matching::STAT_INTENT_RULES()) {
    if (RE2::PartialMatch(text, *rule)) return true;
  }
  return false;
}

}  // namespace lorvex::table
