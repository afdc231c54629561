// The rerank judge: the web question of a turn answered by a local cross-encoder reranker. The
// query is scored against the two anchor sentences of the model's decision calibration (one for
// queries that need live web information, one for queries that do not); the "yes" anchor's share
// of the two scores is the confidence, and the verdict is yes at the calibrated minimum.
//
// Scoring runs on a thread of its own ("lorvex-decision-rerank", cut to the 15 bytes a thread name
// may have), so a slow model cannot hold the turn beyond the judge's time limit: the judge waits
// on a one-shot channel until its deadline and then answers timed out; the thread is never
// joined, keeps its own reference to the engine, and its late result is dropped. The judge never
// answers `failed`.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/rag/calibration.h"
#include "infra/decision/decision_engine.h"
#include "infra/embedding/engine.h"

namespace lorvex::decision {

inline constexpr std::string_view kRerankJudgeThreadName = "lorvex-decision-rerank";
inline constexpr std::string_view kRerankJudgeModelId = "gte-multilingual-reranker-base";

// The decision calibration of a model id (`rag::decision_calibration` in the programs).
using DecisionCalibrationLookup =
    std::function<std::optional<rag::DecisionCalibration>(std::string_view model_id)>;

struct RerankJudgeRecord {
  embedding::SharedRerankEngine engine;  // none: the judge answers nothing
  DecisionCalibrationLookup calibration;
  std::chrono::milliseconds time_limit{2000};
};

class RerankJudge final : public DecisionEngine {
 public:
  explicit RerankJudge(RerankJudgeRecord record) : record_(std::move(record)) {}
  DecisionEngineKind kind() const override { return DecisionEngineKind::rerank; }
  // web_needed only, while an engine is there and its model has a decision calibration.
  bool supports(DecisionQuestionKind kind) const override;
  bool is_authoritative() const override { return false; }
  std::vector<QuestionOutcome> decide(std::string_view query,
                                      std::span<const DecisionQuestion> questions) const override;
  const RerankJudgeRecord& record() const { return record_; }

 private:
  RerankJudgeRecord record_;
};

}  // namespace lorvex::decision
