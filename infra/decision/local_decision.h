// The local decision engine: the routing questions answered on the user's machine by fixed
// keyword rules, offered as the local DevazUvu decision model. It is active only while that
// model's file lies in the app home ("models/DevazUvu-Decision-v1.1-0.8B-Instant/
// DevazUvu-Decision-v1.1-0.8B-Instant-Q4_K_M.gguf", a regular file of more than 100,000,000
// bytes); the file itself is never read. Presence is tested anew on every call, so placing or
// removing the file takes effect with the next turn.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "infra/decision/decision_engine.h"

namespace lorvex::decision {

inline constexpr std::string_view kLocalDecisionModelFolder = "DevazUvu-Decision-v1.1-0.8B-Instant";
inline constexpr std::string_view kLocalDecisionModelFile =
    "DevazUvu-Decision-v1.1-0.8B-Instant-Q4_K_M.gguf";
inline constexpr std::uintmax_t kLocalDecisionModelMinBytes = 100000000;

// Where the model file belongs; none without an app home.
std::optional<std::filesystem::path> local_decision_model_file();

// The model file exists as a regular file larger than 100,000,000 bytes.
bool decision_model_path();

// The keyword rules, for a present model file.
std::vector<QuestionOutcome> local_rules_decide(std::string_view query,
                                                std::span<const DecisionQuestion> questions,
                                                float min_score);

class LocalDecisionEngine final : public DecisionEngine {
 public:
  explicit LocalDecisionEngine(float min_score) : min_score_(min_score) {}
  DecisionEngineKind kind() const override { return DecisionEngineKind::devazuvu; }
  // False for agent_task_needed; otherwise whether the model file is present.
  bool supports(DecisionQuestionKind kind) const override;
  bool is_authoritative() const override { return true; }
  std::vector<QuestionOutcome> decide(std::string_view query,
                                      std::span<const DecisionQuestion> questions) const override;
  float min_score() const { return min_score_; }

 private:
  float min_score_;
};

}  // namespace lorvex::decision
