/*
 * Reduces names and questions to comparable text and tests them, keeping no state between calls.
 * normalize_name_key builds keys meant for equality, with width and full Unicode case folded,
 * whereas rank_by_term_hits and matches_statistics_intent fold ASCII case only and search inside
 * the question. The intent test first passes its question through with_short_question_context, so
 * a short follow-up can match on the words of its context.
 */
#include "core/matching/name_keys.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "core/base/utf8.h"
#include "core/helpers/base64.h"
#include "core/helpers/unicode_text.h"
#include "core/matching/stat_intent_rules.h"

namespace lorvex::matching {

std::string normalize_name_key(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Invalid input becomes U+FFFD, so names differing only in invalid bytes can share a key.
    char32_t c = base::utf8_next(text, pos).value_or(0xFFFD);
    if (helpers::is_white_space(c)) continue;
    // U+FF21 minus 0xFEE0 is 0x41, "A". Folding precedes lower-casing, so full-width capitals end
    // up as plain "a" to "z".
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
    base::append_utf8(folded, c);
  }
  return helpers::unicode_lower(folded);
}

std::vector<std::size_t> rank_by_term_hits(std::string_view question,
                                           std::span<const TermCandidate> candidates) {
  std::string q = helpers::ascii_lower(question);
  std::vector<std::pair<std::size_t, std::size_t>> scored;  // (hits, position)
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // The set is filled with trimmed, lower-cased terms, so "Sales" and "sales" count once per
    // candidate.
    std::set<std::string> terms;
    auto add = [&](std::string_view raw) {
      std::string_view t = helpers::trim_white_space(raw);
      std::size_t chars = base::utf8_char_count(t);
      if (chars < 2) return;
      if (chars == 2 && t.size() == 2) return;  // two ASCII characters: too short to mean much
      terms.insert(helpers::ascii_lower(t));
    };
    add(candidates[i].first);
    add(candidates[i].second);
    for (const auto& o : candidates[i].others) add(o);
    std::size_t hits = 0;
    // This is a substring search: "port" also hits inside "report".
    for (const auto& t : terms) hits += q.find(t) != std::string::npos;
    if (hits > 0) scored.emplace_back(hits, i);
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < scored.size() && k < 4; ++k) out.push_back(scored[k].second);
  return out;
}

std::string with_short_question_context(std::string_view question,
                                        std::optional<std::string_view> context) {
  std::string out(question);
  // The length is counted in characters, not bytes, so eleven Chinese characters (33 bytes) still
  // count as short.
  if (context && !context->empty() && base::utf8_char_count(question) <= 11) {
    out += '\n';
    out += *context;
  }
  return out;
}

bool matches_statistics_intent(std::string_view question, std::optional<std::string_view> context) {
  // Lower-casing follows the join, so the rules see the context in lower case too.
  std::string text = helpers::ascii_lower(with_short_question_context(question, context));
  for (const re2::RE2* rule : STAT_INTENT_RULES())
    if (re2::RE2::PartialMatch(text, *rule)) return true;
  return false;
}

std::optional<std::vector<std::uint8_t>> decode_url_safe_base64(std::string_view text) {
  std::string compact = helpers::remove_white_space(text);
  return helpers::base64_decode(compact, helpers::Base64Alphabet::UrlSafe, false);
}

}  // namespace lorvex::matching
