// The vocabulary of a chat turn's routing decision, shared by every decision engine, the turn's
// routing record, the route rules and the decision trace: the tool intents (routes), the five
// question kinds, one question, the answer to one question (`DecisionVerdict`), the outcome of
// one question (answered, timed out, unavailable, failed) and the kinds of engine.
//
// Numbering and names are stored and written to the trace, so they never change: `ToolIntent`
// 0 knowledge .. 8 open, `DecisionQuestionKind` 0 web_needed .. 4 solve_needed,
// `DecisionEngineKind` 0 rerank .. 4 durar. A verdict is a plain value: `confidence` is the
// probability of "yes" for the yes/no questions, so a "no" with a low value is a confident no.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::chat {

enum class ToolIntent : std::uint8_t {
  knowledge = 0,
  web = 1,
  compute = 2,
  image = 3,
  document = 4,
  edit = 5,
  solve = 6,
  direct = 7,
  open = 8,
};

// "knowledge" .. "open": the serialised name (trace JSON, protocols).
std::string_view tool_intent_name(ToolIntent intent);
// "Knowledge" .. "Open": the name in debug forms and trace lines.
std::string_view tool_intent_debug_name(ToolIntent intent);
// Trims white space and compares ASCII letters without regard to case with "knowledge", "web",
// "compute", "image", "document", "edit", "direct" and "open"; "solve" is not recognised.
std::optional<ToolIntent> parse_tool_intent(std::string_view text);

enum class DecisionQuestionKind : std::uint8_t {
  web_needed = 0,
  followup_needed = 1,
  tool_intent = 2,
  agent_task_needed = 3,
  solve_needed = 4,
};

inline constexpr int kDecisionQuestionKindCount = 5;

// "web_needed" .. "solve_needed": the question's id on the wire and its JSON key.
std::string_view question_id(DecisionQuestionKind kind);
// "webSearchNeeded", "followUpNeedsContext", "toolIntent", "agentTaskNeeded", "solveNeeded".
std::string_view question_trace_name(DecisionQuestionKind kind);

struct DecisionQuestion {
  DecisionQuestionKind kind = DecisionQuestionKind::web_needed;
  std::string context;  // only followup_needed carries one: the previous user question
  bool operator==(const DecisionQuestion&) const = default;
};

struct DecisionVerdict {
  bool verdict = false;
  float confidence = 0.0f;                // 0..1
  std::optional<ToolIntent> tool_intent;  // set only for the tool_intent question
  bool operator==(const DecisionVerdict&) const = default;
};

// "DecisionVerdict { verdict: true, confidence: 0.9, tool_intent: Some(Web) }": the confidence as
// the shortest decimal that reads back to the float.
std::string verdict_debug(const DecisionVerdict& verdict);
// "None", or "Some(" + the debug form + ")".
std::string verdict_debug(const std::optional<DecisionVerdict>& verdict);
// {"verdict":..,"confidence":..,"toolIntent":..} in this member order ("toolIntent" left out
// without an intent; a non-finite confidence written as null), as compact JSON text.
std::string verdict_json_text(const DecisionVerdict& verdict);

// The shortest decimal text that reads back to the float; whole numbers keep ".0", non-finite
// values are "NaN", "inf" and "-inf".
std::string float_debug_text(float value);

enum class QuestionOutcomeKind : std::uint8_t { answered, timed_out, unavailable, failed };

struct QuestionOutcome {
  QuestionOutcomeKind kind = QuestionOutcomeKind::unavailable;
  DecisionVerdict verdict;  // meaningful only when answered
  std::string_view reason;  // a static lower-case (or upper-case) code, only when failed

  static QuestionOutcome answered(DecisionVerdict v) {
    return {QuestionOutcomeKind::answered, v, {}};
  }
  static QuestionOutcome timed_out() { return {QuestionOutcomeKind::timed_out, {}, {}}; }
  static QuestionOutcome unavailable() { return {QuestionOutcomeKind::unavailable, {}, {}}; }
  static QuestionOutcome failed(std::string_view code) {
    return {QuestionOutcomeKind::failed, {}, code};
  }
  bool is_answered() const { return kind == QuestionOutcomeKind::answered; }
  bool operator==(const QuestionOutcome&) const = default;
};

// Failure codes of the engines (static texts, compared literally by callers).
inline constexpr std::string_view kDecisionUnauthorized = "unauthorized";
inline constexpr std::string_view kDecisionRateLimited = "rate_limited";
inline constexpr std::string_view kDecisionHttpError = "http_error";
inline constexpr std::string_view kDecisionBadResponse = "bad_response";
inline constexpr std::string_view kDecisionRequestFailed = "request_failed";
inline constexpr std::string_view kDecisionIncomplete = "incomplete";
inline constexpr std::string_view kDecisionRegionUnsupported = "DECISION_REGION_UNSUPPORTED";

// The engine that decides; its name is the trace's "source".
enum class DecisionEngineKind : std::uint8_t {
  rerank = 0,
  llm = 1,
  zaz = 2,
  devazuvu = 3,
  durar = 4,
};

// "rerank", "llm", "zaz", "devazuvu", "durar".
std::string_view engine_kind_name(DecisionEngineKind kind);

}  // namespace lorvex::chat
