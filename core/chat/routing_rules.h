// The rules a turn applies to the answers of its routing decision once they are in: whether a
// web pre-search runs and whether the web_search tool stays offered (with the keyword fallback
// used when the decision has no web answer), whether a late search follows a knowledge miss,
// and whether the previous user question is carried into retrieval as follow-up context.
//
// All are pure functions. Confidences are those of `DecisionVerdict`: for web_needed and
// followup_needed the probability of "yes". `engine_authoritative` is none when the turn has no
// decision engine at all.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/chat/decision_vocabulary.h"

namespace lorvex::chat {

struct PreSearchChoice {
  bool pre_search = false;     // start a web search before the model is called
  bool keep_web_tool = false;  // the web_search tool stays offered to the model
  bool operator==(const PreSearchChoice&) const = default;
};

// `web_tool_available`: the turn can offer tools, so web_search could be offered.
PreSearchChoice decide_pre_search(std::string_view text, bool web_tool_available,
                                  std::optional<bool> engine_authoritative,
                                  const std::optional<DecisionVerdict>& web_verdict);

// No-web phrases win (as plain substrings, so "hi" also matches inside "which"); then web
// phrases start a search.
PreSearchChoice web_keyword_fallback(std::string_view text, bool web_tool_available);

struct LateSearchFlags {
  bool presearch_results = false;  // a pre-search brought results
  bool presearch_started = false;
  bool mode_auto = false;  // the session's web search mode is "auto"
  bool has_images = false;
  bool keep_web_tool = false;
  bool retrieval_missed = false;  // no hits, or degraded
};

// A second search after a knowledge miss: only in mode "auto" with no search yet, no images and
// no web tool; then a "yes" web verdict, or a ZAZ "no" of confidence at least 0.3.
bool late_search_wanted(const LateSearchFlags& flags,
                        const std::optional<DecisionVerdict>& web_verdict,
                        std::optional<DecisionEngineKind> engine_kind);

// Characters (Unicode scalar values) below which a message counts as a short follow-up.
inline constexpr std::size_t kShortFollowupChars = 12;

// The previous user question when it is to be searched together with the message, else none.
std::optional<std::string> followup_context(std::string_view text,
                                            const std::optional<std::string>& previous_question,
                                            const std::optional<DecisionVerdict>& followup_verdict,
                                            std::optional<bool> engine_authoritative);

// "follow_up chars={} previous={} conf={} graded={} injected={}": the confidence with two
// decimals, or "none" without a verdict.
std::string followup_trace_line(std::size_t text_chars, bool previous_present,
                                const std::optional<DecisionVerdict>& followup_verdict,
                                std::optional<bool> engine_authoritative, bool injected);

}  // namespace lorvex::chat
