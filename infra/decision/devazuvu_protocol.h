// The DevazUvu decision protocol: the ZAZ request and answer shapes with the service's own
// model name ("devazuvu-decision-27b-autothink"), "think_mode": "auto", its own wording of the
// web and tool-family questions, status 200 as the only accepted status (451 included among the
// "http_error" statuses), and thresholds compared in double precision. The key is read only from
// the account "decision-devazuvu"; the record is the DevazUvu decision settings of the catalogue.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>
#include <vector>

#include "infra/catalog/decision_settings.h"
#include "infra/decision/decision_engine.h"
#include "infra/decision/zaz_protocol.h"

namespace lorvex::decision {

inline constexpr std::string_view kDevazuvuDecisionModel = "devazuvu-decision-27b-autothink";

const NoulQuestionSet& devazuvu_question_set();

nlohmann::json build_devazuvu_request(std::string_view query,
                                      std::span<const DecisionQuestion> questions);

std::vector<QuestionOutcome> parse_devazuvu_response(int status, std::string_view body,
                                                     std::span<const DecisionQuestion> questions,
                                                     float min_score, float agent_min_score);

class DevazUvuEngine final : public DecisionEngine {
 public:
  // `second_threshold` of the settings is the agent threshold.
  explicit DevazUvuEngine(catalog::DevazuvuDecisionSettings settings)
      : settings_(std::move(settings)) {}
  DecisionEngineKind kind() const override { return DecisionEngineKind::devazuvu; }
  bool supports(DecisionQuestionKind) const override { return true; }
  bool is_authoritative() const override { return true; }
  std::vector<QuestionOutcome> decide(std::string_view query,
                                      std::span<const DecisionQuestion> questions) const override;
  const catalog::DevazuvuDecisionSettings& settings() const { return settings_; }

 private:
  catalog::DevazuvuDecisionSettings settings_;
};

}  // namespace lorvex::decision
