// The turn's local knowledge search on a real index: a vault with a small corpus indexed by the
// runner and a tiny ONNX embedding model over the corpus vocabulary. A short follow-up without a
// subject finds its document only when the previous question is carried along.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/chat/routing_rules.h"
#include "core/rag/calibration.h"
#include "infra/chat/routing/knowledge_search.h"
#include "infra/embedding/onnx_engine.h"
#include "infra/engine/resource_plan.h"
#include "infra/onnx/local_model.h"
#include "infra/rag/runner.h"
#include "infra/testing/chat_routing_fixture.h"
#include "infra/testing/local_embedding_model_fixture.h"
#include "infra/testing/rag_fixture.h"
#include "infra/testing/retrieval_fixture.h"

namespace lorvex::chat_routing {
namespace {

namespace fs = std::filesystem;

// Tests follow-up retrieval on an index built from a small bilingual corpus. The embedding model
// is built once for the suite, while each test gets its own vault, retrieval state, engine and
// sink. SetUp works in order: load the model, add the documents, run the indexer until it is idle,
// then set the calibration thresholds. The search helper then derives the follow-up context and
// queries that index, so tests differ only in the message and the previous question.
class TurnKnowledgeCorpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    models_ = new lorvex::testing::TempDir();
    std::vector<std::string> texts;
    for (const auto& d : rag::test::bilingual_corpus()) {
      texts.push_back(d.title);
      texts.push_back(d.markdown);
    }
    // Puts the words of the test's query into the model's vocabulary whether or not the corpus
    // contains them.
    texts.push_back("how often");
    built_ =
        rag::test::build_corpus_model(models_->path(), rag::test::corpus_vocabulary(texts), {});
  }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }

  void SetUp() override {
    // A missing model or runtime library skips the test instead of failing it, as both depend on
    // the machine.
    if (!built_) GTEST_SKIP() << "python3-onnx is not available to build the corpus model";
    const char* lib = std::getenv("ORT_DYLIB_PATH");
    if (lib == nullptr || !fs::is_regular_file(lib)) GTEST_SKIP() << "no ONNX Runtime library";
    home_ = std::make_unique<rag::test::ScopedHome>(dir_.path() / "home");
    vault_ = rag::test::new_vault(dir_.path() / "corpus.vault");
    ASSERT_NE(vault_, nullptr);
    state_ = rag::retrieval_state_for(vault_);
    engine::EmbeddingResourcePlan plan;
    auto model = onnx::load_onnx_model(models_->path() / "corpus-embed", onnx::WeightVariant::fp32,
                                       "", plan);
    ASSERT_TRUE(model.has_value()) << model.error().code;
    engine_ = std::make_shared<embedding::OnnxEmbeddingEngine>(std::move(*model));
    for (const auto& d : rag::test::bilingual_corpus()) {
      const std::string id = rag::test::add_document(*vault_, d.title, "parsed", std::nullopt);
      (void)rag::test::add_version(*vault_, id, d.markdown);
    }
    rag::RunnerConfig config;
    config.vault = vault_;
    config.state = state_;
    // The index space is described by the loaded engine's own identity, and the same engine later
    // embeds the queries, so both sides agree on space and dimensions.
    const auto identity = engine_->identity();
    config.space_resolver = std::make_shared<rag::test::FixedSpace>(rag::IndexState{
        identity.space_id, identity.source_kind, identity.model_id, identity.dimensions});
    config.engine_provider = std::make_shared<rag::test::FixedEngine>(engine_);
    // Stops at the first pass that neither indexes a document nor embeds a chunk, and after 10
    // passes at the latest. A pass that returns an error fails the setup.
    for (int pass = 0; pass < 10; ++pass) {
      auto r = rag::run_index_pass(config);
      ASSERT_TRUE(r.has_value()) << r.error().code;
      if (r->documents_indexed == 0 && r->chunks_embedded == 0) break;
    }
    // Gives thresholds for spaces with the prefix corpus-embed@, matching the directory name the
    // model was loaded from.
    const std::string section = nlohmann::json{
        {"spaces",
         {{{"prefix", "corpus-embed@"},
           {"minCosine", 0.2},
           {"relRatio", 0.85},
           {"minBm25", 1.0},
           {"relBm25", 0.5}}}}}.dump();
    ASSERT_TRUE(rag::parse_calibration_section_text(section).has_value());
  }
  // Also runs after a skipped SetUp, when the vault is still null. The calibration outlives the
  // fixture object, so an empty list of spaces is parsed to keep this one's thresholds from
  // reaching other tests.
  void TearDown() override {
    if (vault_) rag::forget_retrieval_state(*vault_);
    (void)rag::parse_calibration_section_text(R"({"spaces":[]})");
  }

  // Passes no verdicts, so the length of the message and the previous question decide whether a
  // context is carried. A failed search is recorded as a test failure and yields a default
  // outcome, an empty miss, because a fatal assertion cannot be used in a function that returns a
  // value.
  KnowledgeSearchOutcome search(const std::string& text, const std::string& previous) {
    rag::RetrievalRequest request;
    request.query = text;
    request.context = chat::followup_context(text, previous, std::nullopt, std::nullopt);
    auto outcome = search_turn_knowledge(*vault_, engine_, nullptr, *state_, request, sink_);
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
    return outcome ? *outcome : KnowledgeSearchOutcome{};
  }

  static inline lorvex::testing::TempDir* models_ = nullptr;
  static inline bool built_ = false;
  // Declared before the vault so that it is destroyed after it: the vault pointer is released
  // before the directory goes away.
  lorvex::testing::TempDir dir_;
  std::unique_ptr<rag::test::ScopedHome> home_;
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<rag::RetrievalState> state_;
  embedding::SharedEmbeddingEngine engine_;
  test::RecordingSink sink_;
};

// "how often?" has 10 characters, below the limit of 12, so the previous question joins the query
// and leads to its document. "how often is that?" has 18 and is searched without it.
TEST_F(TurnKnowledgeCorpus, AFollowUpCarriesThePreviousQuestionIntoRetrieval) {
  const auto carried = search("how often?", "password policy reset");
  ASSERT_FALSE(carried.missed);
  ASSERT_FALSE(carried.hits.empty());
  EXPECT_EQ(carried.hits.front().title, "Password policy");
  ASSERT_FALSE(sink_.retrievals.empty());
  EXPECT_FALSE(sink_.retrievals.back().no_hit);
  EXPECT_EQ(sink_.retrievals.back().references.front().title, "Password policy");

  // Without the previous question the same words find nothing of it.
  const auto bare = search("how often?", "   ");
  // Only this title is ruled out; other hits, or none at all, are acceptable.
  for (const auto& hit : bare.hits) EXPECT_NE(hit.title, "Password policy");
  // A message of 12 characters or more without a verdict stands alone.
  const auto alone = search("how often is that?", "password policy reset");
  for (const auto& hit : alone.hits) EXPECT_NE(hit.title, "Password policy");
}

}  // namespace
}  // namespace lorvex::chat_routing
