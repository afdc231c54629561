// Compiled statistics-intent rules on RE2 (linear time, UTF-8 characters). RE2's own "\d", "\s"
// and "\b" are already ASCII-only, so the ASCII-only groups of the rewritten patterns translate
// to them directly.
#include "core/table/stat_intent.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/base/utf8.h"
#include "core/table/text_util.h"

namespace lorvex::table {

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

const std::vector<std::unique_ptr<RE2>>& compiled_rules() {
  static const std::vector<std::unique_ptr<RE2>> rules = [] {
    std::vector<std::unique_ptr<RE2>> out;
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(true);
    options.set_dot_nl(false);
    for (std::string_view pattern : kStatIntentPatterns) {
      std::string rewritten = rewrite_stat_intent_pattern(pattern);
      // RE2 has no "(?-u:...)" groups; its "\d" and "\b" are ASCII-only already.
      rewritten = replace_all(std::move(rewritten), "(?-u:\\d)", "[0-9]");
      rewritten = replace_all(std::move(rewritten), "(?-u:\\b)", "\\b");
      auto re = std::make_unique<RE2>(rewritten, options);
      if (!re->ok()) {
        std::fputs("STAT_INTENT_RULES must compile\n", stderr);
        std::abort();
      }
      out.push_back(std::move(re));
    }
    return out;
  }();
  return rules;
}

}  // namespace

std::string rewrite_stat_intent_pattern(std::string_view pattern) {
  std::string text(pattern);
  text = replace_all(std::move(text), "\\s", "[\\t\\n\\f\\r ]");
  text = replace_all(std::move(text), "\\d", "(?-u:\\d)");
  text = replace_all(std::move(text), "\\b", "(?-u:\\b)");
  return text;
}

bool StatIntentRuleList::matches(std::size_t index, std::string_view text) const {
  const auto& rules = compiled_rules();
  if (index >= rules.size()) return false;
  return RE2::PartialMatch(text, *rules[index]);
}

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
  for (std::size_t i = 0; i < STAT_INTENT_RULES.size(); ++i) {
    if (STAT_INTENT_RULES.matches(i, text)) return true;
  }
  return false;
}

}  // namespace lorvex::table
