/*
 * Pins the names, numbers and text forms that the routing vocabulary writes out. Names are
 * compared as literals and enum values as integers, so renaming or reordering an entry fails here.
 * Float output is checked both as exact text and by reading it back.
 */
#include "core/chat/decision_vocabulary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

namespace lorvex::chat {
namespace {

TEST(DecisionVocabulary, ToolIntentNames) {
  EXPECT_EQ(tool_intent_name(ToolIntent::knowledge), "knowledge");
  EXPECT_EQ(tool_intent_name(ToolIntent::open), "open");
  EXPECT_EQ(tool_intent_debug_name(ToolIntent::solve), "Solve");
  // Surrounding spaces and letter case are ignored, but the whole word must match, so "knowledges"
  // below gives nothing.
  EXPECT_EQ(parse_tool_intent(" Knowledge "), ToolIntent::knowledge);
  EXPECT_EQ(parse_tool_intent("DIRECT"), ToolIntent::direct);
  EXPECT_EQ(parse_tool_intent("open"), ToolIntent::open);
  EXPECT_EQ(parse_tool_intent("solve"), std::nullopt);  // never accepted from an engine
  EXPECT_EQ(parse_tool_intent("knowledges"), std::nullopt);
  EXPECT_EQ(parse_tool_intent(""), std::nullopt);
  // Numbering is stored: it must not move.
  EXPECT_EQ(static_cast<int>(ToolIntent::direct), 7);
  // These are the last members of their enums, so inserting a member before them would shift the
  // number and fail the check.
  EXPECT_EQ(static_cast<int>(DecisionQuestionKind::solve_needed), 4);
  EXPECT_EQ(static_cast<int>(DecisionEngineKind::durar), 4);
}

TEST(DecisionVocabulary, QuestionAndEngineNames) {
  EXPECT_EQ(question_id(DecisionQuestionKind::followup_needed), "followup_needed");
  EXPECT_EQ(question_trace_name(DecisionQuestionKind::web_needed), "webSearchNeeded");
  EXPECT_EQ(question_trace_name(DecisionQuestionKind::followup_needed), "followUpNeedsContext");
  EXPECT_EQ(question_trace_name(DecisionQuestionKind::agent_task_needed), "agentTaskNeeded");
  EXPECT_EQ(engine_kind_name(DecisionEngineKind::llm), "llm");
  EXPECT_EQ(engine_kind_name(DecisionEngineKind::devazuvu), "devazuvu");
}

TEST(DecisionVocabulary, VerdictDebugForms) {
  const DecisionVerdict web{true, 0.9f, ToolIntent::web};
  EXPECT_EQ(verdict_debug(web),
            "DecisionVerdict { verdict: true, confidence: 0.9, tool_intent: Some(Web) }");
  EXPECT_EQ(verdict_debug(DecisionVerdict{false, 1.0f, std::nullopt}),
            "DecisionVerdict { verdict: false, confidence: 1.0, tool_intent: None }");
  EXPECT_EQ(verdict_debug(std::optional<DecisionVerdict>{}), "None");
  // Zero keeps its ".0", and the optional overload only wraps the plain form in "Some(...)".
  EXPECT_EQ(verdict_debug(std::optional<DecisionVerdict>(DecisionVerdict{false, 0.0f, {}})),
            "Some(DecisionVerdict { verdict: false, confidence: 0.0, tool_intent: None })");
  EXPECT_EQ(float_debug_text(0.1f), "0.1");
  // fmt writes this as "1e-07", so the row covers the removal of the exponent's leading zero.
  EXPECT_EQ(float_debug_text(1e-7f), "1e-7");
  EXPECT_EQ(float_debug_text(std::numeric_limits<float>::quiet_NaN()), "NaN");
}

TEST(DecisionVocabulary, VerdictJsonReadsBackToTheSameFloat) {
  EXPECT_EQ(verdict_json_text({true, 0.9f, ToolIntent::knowledge}),
            R"({"verdict":true,"confidence":0.9,"toolIntent":"knowledge"})");
  EXPECT_EQ(verdict_json_text({false, 0.12f, {}}), R"({"verdict":false,"confidence":0.12})");
  // JSON has no infinity, so the key stays with a null value instead of being left out.
  EXPECT_EQ(verdict_json_text({false, std::numeric_limits<float>::infinity(), {}}),
            R"({"verdict":false,"confidence":null})");
  // These values have no exact binary form, so each passes through a rounded decimal; narrowing
  // the parsed double must restore the very same float, hence EXPECT_EQ without a tolerance.
  for (float f : {0.3f, 0.15f, 0.999999f, 1.0f / 3.0f, 7e-6f}) {
    const auto json = nlohmann::json::parse(verdict_json_text({true, f, {}}));
    EXPECT_EQ(static_cast<float>(json["confidence"].get<double>()), f);
  }
}

TEST(DecisionVocabulary, OutcomeConstructors) {
  const auto failed = QuestionOutcome::failed(kDecisionRateLimited);
  EXPECT_EQ(failed.kind, QuestionOutcomeKind::failed);
  // The reason is a view of a static constant, so the outcome can be copied freely without owning
  // the text.
  EXPECT_EQ(failed.reason, "rate_limited");
  EXPECT_FALSE(failed.is_answered());
  EXPECT_TRUE(QuestionOutcome::answered({true, 1.0f, {}}).is_answered());
  // Both carry a default verdict and an empty reason, so the kind alone tells them apart.
  EXPECT_NE(QuestionOutcome::timed_out(), QuestionOutcome::unavailable());
}

}  // namespace
}  // namespace lorvex::chat
