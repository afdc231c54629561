// Pre-search, late-search and follow-up rules over the routing decision's answers.
#include "core/chat/routing_rules.h"

#include <fmt/format.h>

#include "core/base/utf8.h"
#include "core/chat/intent_detectors.h"
#include "core/chat/intent_words.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::chat {

PreSearchChoice decide_pre_search(std::string_view text, bool web_tool_available,
                                  std::optional<bool> engine_authoritative,
                                  const std::optional<DecisionVerdict>& web_verdict) {
  const std::string lowered = helpers::ascii_lower(helpers::trim_white_space(text));
  // Tested before any verdict, so a question about the user's own documents neither starts a
  // search nor keeps the web tool.
  if (words::contains_any(lowered, words::KNOWLEDGE_SCOPE_WORDS)) return {false, false};
  if (!engine_authoritative) return web_keyword_fallback(text, web_tool_available);
  if (is_small_talk(text)) return {false, false};
  if (!web_verdict) return web_keyword_fallback(text, web_tool_available);
  // A yes starts the search and withdraws the tool, whether or not the tool was available.
  if (web_verdict->verdict) return {true, false};
  // Confidence is the probability of yes, so a low value is a firm no. From an authoritative
  // engine 0.1 drops the tool and 0.2 keeps it; 0.15 itself drops it.
  return {false, web_tool_available && (web_verdict->confidence > 0.15f || !*engine_authoritative)};
}

PreSearchChoice web_keyword_fallback(std::string_view text, bool web_tool_available) {
  const std::string_view trimmed = helpers::trim_white_space(text);
  if (trimmed.empty()) return {false, false};
  const std::string lowered = helpers::ascii_lower(trimmed);
  // Must come before the web phrases: "which news today" contains "hi" and stops here despite
  // "news".
  if (words::contains_any(lowered, words::NO_WEB_PHRASES)) return {false, false};
  // The search does not depend on the tool being available, so {true, false} is a possible result.
  return {words::contains_any(lowered, words::WEB_PHRASES), web_tool_available};
}

bool late_search_wanted(const LateSearchFlags& flags,
                        const std::optional<DecisionVerdict>& web_verdict,
                        std::optional<DecisionEngineKind> engine_kind) {
  // One search already begun, or a tool the model can still call, is enough to rule out a second.
  if (flags.presearch_results || flags.presearch_started || flags.has_images ||
      flags.keep_web_tool) {
    return false;
  }
  if (!flags.mode_auto || !flags.retrieval_missed) return false;
  if (!web_verdict) return false;
  if (web_verdict->verdict) return true;
  // An absent engine_kind compares unequal to zaz, so the result is then false.
  return web_verdict->confidence >= 0.3f && engine_kind == DecisionEngineKind::zaz;
}

std::optional<std::string> followup_context(std::string_view text,
                                            const std::optional<std::string>& previous_question,
                                            const std::optional<DecisionVerdict>& followup_verdict,
                                            std::optional<bool> engine_authoritative) {
  if (!previous_question || helpers::trim_white_space(*previous_question).empty()) {
    return std::nullopt;
  }
  // The text is counted untrimmed: 11 characters are short, 12 are not.
  const bool short_text = base::utf8_char_count(text) < kShortFollowupChars;
  bool use = false;
  if (followup_verdict) {
    // Only the confidence is read, not the verdict's yes or no; exactly 0.2 is too low. An
    // authoritative engine lifts the length limit.
    use = followup_verdict->confidence > 0.2f &&
          (engine_authoritative.value_or(false) || short_text) && !is_small_talk(text);
  } else {
    use = short_text;
  }
  if (!use) return std::nullopt;
  return previous_question;
}

std::string followup_trace_line(std::size_t text_chars, bool previous_present,
                                const std::optional<DecisionVerdict>& followup_verdict,
                                std::optional<bool> engine_authoritative, bool injected) {
  const std::string confidence =
      followup_verdict ? fmt::format("{:.2f}", followup_verdict->confidence) : "none";
  // An absent engine prints graded=false, the same as one that is not authoritative.
  return fmt::format("follow_up chars={} previous={} conf={} graded={} injected={}", text_chars,
                     previous_present, confidence, engine_authoritative.value_or(false), injected);
}

}  // namespace lorvex::chat
