// The ZAZ decision protocol ("/v1/systemone" services such as TypeSafe AI and OpenCode Go), and
// the "noul" question machinery that the DevazUvu variant and the platform relay share.
//
// One request carries every question of a `decide` call: "state" (the query and, for a call
// with a follow-up question, the previous user question as the only context) and "questions",
// one "noul" question per id whose answer is the probability that its "true" criterion holds.
// The tool-family question becomes seven such questions. Answers come back as
// answers.<id>.noul numbers, clamped to 0..1; a missing or non-numeric answer fails only its own
// question with "bad_response".
#pragma once

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>
#include <vector>

#include "infra/decision/decision_engine.h"
#include "infra/decision/remote_decision.h"

namespace lorvex::decision {

struct NoulQuestionText {
  std::string_view instructions;
  std::string_view when_true;
  std::string_view when_false;
};

struct ToolFamilyQuestion {
  std::string_view id;  // "tool_intent_direct" ...
  NoulQuestionText text;
  ToolIntent intent;
};

// The texts of one protocol dialect; the seven families in their order of evaluation.
struct NoulQuestionSet {
  NoulQuestionText web_needed;
  NoulQuestionText followup_needed;
  NoulQuestionText agent_task_needed;
  NoulQuestionText solve_needed;
  std::array<ToolFamilyQuestion, 7> tool_families;
};

const NoulQuestionSet& zaz_question_set();

// {"contexts": [previous question] or [], "query": query}.
nlohmann::json build_noul_state(std::string_view query,
                                std::span<const DecisionQuestion> questions);
// One member per question id (seven for the tool-family question).
nlohmann::json build_noul_questions(std::span<const DecisionQuestion> questions,
                                    const NoulQuestionSet& texts);

// How a probability is compared with its threshold.
enum class ThresholdPrecision : std::uint8_t { single, double_precision };

// The outcomes read from a parsed answer body (any JSON value).
std::vector<QuestionOutcome> read_noul_answers(const nlohmann::json& body,
                                               std::span<const DecisionQuestion> questions,
                                               const NoulQuestionSet& texts, float min_score,
                                               float agent_min_score, ThresholdPrecision precision);

// {"model", "questions", "state"} with the ZAZ texts.
nlohmann::json build_zaz_request(std::string_view model, std::string_view query,
                                 std::span<const DecisionQuestion> questions);

// Any 2xx status is accepted; other statuses fail every question (451 with
// "DECISION_REGION_UNSUPPORTED"); a body that is not JSON fails every question "bad_response".
std::vector<QuestionOutcome> parse_zaz_response(int status, std::string_view body,
                                                std::span<const DecisionQuestion> questions,
                                                float min_score, float agent_min_score);

class ZazEngine final : public DecisionEngine {
 public:
  explicit ZazEngine(RemoteDecisionRecord record) : record_(std::move(record)) {}
  DecisionEngineKind kind() const override { return DecisionEngineKind::zaz; }
  bool supports(DecisionQuestionKind) const override { return true; }
  bool is_authoritative() const override { return true; }
  std::vector<QuestionOutcome> decide(std::string_view query,
                                      std::span<const DecisionQuestion> questions) const override;
  const RemoteDecisionRecord& record() const { return record_; }

 private:
  RemoteDecisionRecord record_;
};

}  // namespace lorvex::decision
