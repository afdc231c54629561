// The retrieval status: why keyword-indexed passages lack vectors, and the readiness answer of
// the configured embedding model that the hub keeps between questions.
#include "gui/rag_status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

TEST(EmbeddingsMissingReason, FollowsCountsSourceModelAndErrors) {
  struct Case {
    const char* what;
    std::uint64_t total;
    std::uint64_t indexed;
    const char* source;
    const char* model_id;
    const char* model_state;
    const char* index_error;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {"nothing chunked", 0, 0, "local", "m", "absent", "", ""},
      {"every chunk embedded", 5, 5, "local", "m", "ready", "", ""},
      {"no model configured", 5, 0, "local", "", "absent", "", kVectorsNoModel},
      {"model not installed", 5, 2, "local", "m", "absent", "", kVectorsNoModel},
      {"model downloading", 5, 0, "local", "m", "downloading", "", kVectorsModelDownloading},
      {"model verifying", 5, 0, "local", "m", "verifying", "", kVectorsModelDownloading},
      {"model files broken", 5, 0, "local", "m", "error", "", kVectorsEngineNotLoaded},
      {"engine failed its load", 5, 0, "local", "m", "ready", "self-check",
       kVectorsEngineNotLoaded},
      {"ready model, runner busy", 5, 1, "local", "m", "ready", "", kVectorsIndexing},
      {"provider embedding", 5, 1, "external", "", "absent", "", kVectorsIndexing},
      {"provider failing", 5, 1, "external", "", "absent", "timeout", kVectorsEngineNotLoaded},
  };
  for (const Case& c : cases) {
    const json status = {{"totalChunks", c.total},      {"indexedChunks", c.indexed},
                         {"source", c.source},          {"modelId", c.model_id},
                         {"modelState", c.model_state}, {"indexError", c.index_error}};
    EXPECT_EQ(embeddings_missing_reason(status), c.reason) << c.what;
  }
  // A record without the fields reads as nothing indexed.
  EXPECT_EQ(embeddings_missing_reason(json::object()), "");
}

class ModelReadinessCheck : public ::testing::Test {
 protected:
  lorvex::testing::TempDir home;
  lorvex::testing::ScopedEnv home_env{"LORVEX_HOME", home.path().string()};
  RuntimeServices rt;
};

TEST_F(ModelReadinessCheck, KeepsItsAnswerUntilForcedOrReset) {
  // A fresh app home has no model installed.
  const ModelReadiness first = check_rag_model_ready(rt, true, false);
  EXPECT_EQ(first.kind, ModelReadiness::Kind::absent);
  EXPECT_FALSE(first.subject.empty());
  {
    std::lock_guard lock(rt.readiness_mutex);
    ASSERT_TRUE(rt.readiness.has_value());
    EXPECT_EQ(*rt.readiness, first);
    // Stand in for an answer given earlier for the same model, so the kept one is seen.
    rt.readiness->kind = ModelReadiness::Kind::ready;
  }
  EXPECT_EQ(check_rag_model_ready(rt, true, false).kind, ModelReadiness::Kind::ready);
  // Forced, the files are checked again.
  EXPECT_EQ(check_rag_model_ready(rt, true, true), first);
  {
    std::lock_guard lock(rt.readiness_mutex);
    rt.readiness->kind = ModelReadiness::Kind::ready;
  }
  reset_rag_model_readiness(rt);
  EXPECT_EQ(check_rag_model_ready(rt, true, false), first);
  // An answer about another model is not reused.
  {
    std::lock_guard lock(rt.readiness_mutex);
    rt.readiness = ModelReadiness{ModelReadiness::Kind::ready, {}, "other-model|int8"};
  }
  EXPECT_EQ(check_rag_model_ready(rt, true, false), first);
}

TEST_F(ModelReadinessCheck, AnUnreadableConfigurationIsNotReady) {
  std::ofstream(home.path() / "config.toml") << "this is [not toml";
  const ModelReadiness answer = check_rag_model_ready(rt, true, true);
  EXPECT_EQ(answer.kind, ModelReadiness::Kind::error);
  EXPECT_EQ(answer.code, "RAG_MODEL_NOT_READY");
}

}  // namespace
}  // namespace lorvex::gui
