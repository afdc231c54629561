// The interface behind which every routing-decision engine answers a turn's questions: the
// remote services (ZAZ, DevazUvu, durar, the platform relay), the local keyword engine, the
// rerank judge and the LLM judge over the user's own chat provider.
//
// Engines are immutable after construction and shared by reference count; `decide` never fails
// as a whole: it returns exactly one outcome per question, in question order, whatever happens
// (a failed request gives every question the same outcome). It blocks its caller; remote engines
// are bounded by their time limits. Callers ask `supports` first and pass only supported kinds.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/chat/decision_vocabulary.h"

namespace lorvex::decision {

using chat::DecisionEngineKind;
using chat::DecisionQuestion;
using chat::DecisionQuestionKind;
using chat::DecisionVerdict;
using chat::QuestionOutcome;
using chat::QuestionOutcomeKind;
using chat::ToolIntent;

class DecisionEngine {
 public:
  virtual ~DecisionEngine() = default;
  // Written to the trace as the deciding engine.
  virtual DecisionEngineKind kind() const = 0;
  virtual bool supports(DecisionQuestionKind kind) const = 0;
  // True for the dedicated decision services and the local decision model: their confident
  // "no" may switch the web tool off, and they are asked the follow-up question of long texts.
  virtual bool is_authoritative() const = 0;
  virtual std::vector<QuestionOutcome> decide(
      std::string_view query, std::span<const DecisionQuestion> questions) const = 0;
};

using SharedDecisionEngine = std::shared_ptr<const DecisionEngine>;

// Builds a fresh engine for one turn; none when the engine cannot be had (the turn then decides
// by its own rules).
using DecisionEngineFactory = std::function<SharedDecisionEngine()>;

// One outcome, repeated for every question.
inline std::vector<QuestionOutcome> same_outcome(std::size_t count,
                                                 const QuestionOutcome& outcome) {
  return std::vector<QuestionOutcome>(count, outcome);
}

}  // namespace lorvex::decision
