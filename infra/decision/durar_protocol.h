// The durar decision protocol (services such as Articul8, catalogue endpoint ".../durar/decide"):
// one request per question, a yes/no question to the service's "boolean" endpoint and the
// tool-family question to its "choice" endpoint, each carrying a plain-language question with the
// user's query. The service answers a value and a probability; an abstention is a "no" at 0.5.
//
// Requests are sent one after the other; a question's failure never affects the next one. The
// key is looked up once, before any request (the record's account, then "decision-durar").
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/decision/decision_engine.h"
#include "infra/decision/remote_decision.h"

namespace lorvex::decision {

// The URL of one endpoint word ("boolean", "choice" or "decide") of a configured endpoint: trimmed,
// trailing "/" removed, a "/v1/systemone" suffix removed, a last segment "/decide", "/boolean"
// or "/choice" replaced by the word, anything else kept with "/" and the word appended.
std::string decision_endpoint_url(std::string_view endpoint, std::string_view word);

// {"question": ...} for a yes/no kind; with "choices" for the tool-family question.
nlohmann::json build_durar_request(std::string_view query, const DecisionQuestion& question);

// The answer of one question from a parsed 2xx body.
DecisionVerdict read_durar_answer(const nlohmann::json& body, DecisionQuestionKind kind,
                                  float min_score, float agent_min_score);

class DurarEngine final : public DecisionEngine {
 public:
  explicit DurarEngine(RemoteDecisionRecord record) : record_(std::move(record)) {}
  DecisionEngineKind kind() const override { return DecisionEngineKind::durar; }
  bool supports(DecisionQuestionKind) const override { return true; }
  bool is_authoritative() const override { return true; }
  std::vector<QuestionOutcome> decide(std::string_view query,
                                      std::span<const DecisionQuestion> questions) const override;
  const RemoteDecisionRecord& record() const { return record_; }

 private:
  RemoteDecisionRecord record_;
};

}  // namespace lorvex::decision
