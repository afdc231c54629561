// Names and text forms of the routing-decision vocabulary. Everything is a fixed table.
#include "core/chat/decision_vocabulary.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"

namespace lorvex::chat {
namespace {

// Indexed by the enum's numeric value, so the order must follow ToolIntent; the same holds for
// each table below and its own enum.
constexpr std::array<std::string_view, 9> kToolIntentNames = {
    "knowledge", "web", "compute", "image", "document", "edit", "solve", "direct", "open"};
constexpr std::array<std::string_view, 9> kToolIntentDebugNames = {
    "Knowledge", "Web", "Compute", "Image", "Document", "Edit", "Solve", "Direct", "Open"};
constexpr std::array<std::string_view, 5> kQuestionIds = {
    "web_needed", "followup_needed", "tool_intent", "agent_task_needed", "solve_needed"};
constexpr std::array<std::string_view, 5> kQuestionTraceNames = {
    "webSearchNeeded", "followUpNeedsContext", "toolIntent", "agentTaskNeeded", "solveNeeded"};
constexpr std::array<std::string_view, 5> kEngineKindNames = {"rerank", "llm", "zaz", "devazuvu",
                                                              "durar"};

// fmt writes exponents as "e-07"; the debug form writes "e-7".
std::string compact_exponent(std::string text) {
  // Traced for "1e-07": the mantissa is "1", the sign is noted and removed, "07" loses its zero,
  // and the result is "1e-7". A plus sign is dropped, and the zero stripping leaves at least one
  // digit.
  const auto e = text.find('e');
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

}  // namespace

std::string_view tool_intent_name(ToolIntent intent) {
  const auto i = static_cast<std::size_t>(intent);
  // A number outside the enum, for example one cast from stored data, reads as "open" instead of
  // indexing past the table.
  return i < kToolIntentNames.size() ? kToolIntentNames[i] : std::string_view("open");
}

std::string_view tool_intent_debug_name(ToolIntent intent) {
  const auto i = static_cast<std::size_t>(intent);
  return i < kToolIntentDebugNames.size() ? kToolIntentDebugNames[i] : std::string_view("Open");
}

std::optional<ToolIntent> parse_tool_intent(std::string_view text) {
  const std::string_view word = helpers::trim_white_space(text);
  for (std::size_t i = 0; i < kToolIntentNames.size(); ++i) {
    // Skipped by value, so the loop index still equals the enum number for the names after it.
    if (static_cast<ToolIntent>(i) == ToolIntent::solve) continue;
    if (helpers::ascii_iequals(word, kToolIntentNames[i])) return static_cast<ToolIntent>(i);
  }
  return std::nullopt;
}

std::string_view question_id(DecisionQuestionKind kind) {
  // The modulo keeps an out-of-range kind inside the table: 5 would wrap to "web_needed".
  return kQuestionIds[static_cast<std::size_t>(kind) % kQuestionIds.size()];
}

std::string_view question_trace_name(DecisionQuestionKind kind) {
  return kQuestionTraceNames[static_cast<std::size_t>(kind) % kQuestionTraceNames.size()];
}

std::string float_debug_text(float value) {
  // Non-finite values leave first; otherwise the ".0" rule below would turn "inf" into "inf.0".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text = compact_exponent(fmt::format("{}", value));
  // A whole number such as 1 becomes "1.0", while "1e-7" already shows by its exponent that it is
  // a float.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string verdict_debug(const DecisionVerdict& verdict) {
  std::string intent = "None";
  if (verdict.tool_intent) {
    intent = "Some(" + std::string(tool_intent_debug_name(*verdict.tool_intent)) + ")";
  }
  return fmt::format("DecisionVerdict {{ verdict: {}, confidence: {}, tool_intent: {} }}",
                     verdict.verdict ? "true" : "false", float_debug_text(verdict.confidence),
                     intent);
}

std::string verdict_debug(const std::optional<DecisionVerdict>& verdict) {
  if (!verdict) return "None";
  // Dereferencing selects the plain-verdict overload, so this does not call itself.
  return "Some(" + verdict_debug(*verdict) + ")";
}

std::string verdict_json_text(const DecisionVerdict& verdict) {
  // ordered_json keeps insertion order; the plain json type would sort the keys and put
  // "confidence" first.
  nlohmann::ordered_json out;
  out["verdict"] = verdict.verdict;
  // For 0.9f the direct widening would print as 0.8999999761581421, while the route through text
  // gives 0.9.
  if (std::isfinite(verdict.confidence)) {
    // Through the float's shortest decimal, so the number reads back to the same float without
    // the noise digits of its double widening.
    out["confidence"] = std::strtod(fmt::format("{}", verdict.confidence).c_str(), nullptr);
  } else {
    out["confidence"] = nullptr;
  }
  if (verdict.tool_intent) out["toolIntent"] = tool_intent_name(*verdict.tool_intent);
  return out.dump();
}

std::string_view engine_kind_name(DecisionEngineKind kind) {
  return kEngineKindNames[static_cast<std::size_t>(kind) % kEngineKindNames.size()];
}

}  // namespace lorvex::chat
