// A reranker that only reports a GPU failure (or none), for tests that need an engine in the
// runtime's rerank slot. This machine has no GPU, so the GPU path is driven through this seam;
// scoring is never asked of it (it answers RAG_EMBEDDING_UNAVAILABLE).
#pragma once

#include <optional>
#include <string>

#include "infra/embedding/engine.h"

namespace lorvex::gui::testing {

class GpuReportingReranker final : public embedding::RerankEngine {
 public:
  explicit GpuReportingReranker(std::optional<std::string> failure)
      : failure_(std::move(failure)) {}
  std::string model_id() const override { return "rr-test"; }
  std::expected<embedding::RerankScores, embedding::EngineError> score_pairs(
      std::string_view, std::span<const std::string>) override {
    return std::unexpected(embedding::EngineError{"RAG_EMBEDDING_UNAVAILABLE", false});
  }
  std::expected<std::vector<float>, embedding::EngineError> score_only(
      std::string_view, std::span<const std::string>) override {
    return std::unexpected(embedding::EngineError{"RAG_EMBEDDING_UNAVAILABLE", false});
  }
  bool uses_gpu() const override { return false; }
  std::optional<std::string> last_gpu_failure() const override { return failure_; }
  void set_request_id(std::string_view) override {}

 private:
  std::optional<std::string> failure_;
};

}  // namespace lorvex::gui::testing
