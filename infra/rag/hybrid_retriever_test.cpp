// Retrieval end to end on a corpus the test writes: a real vault and sidecar indexed by the
// runner, a tiny ONNX embedding model over the corpus vocabulary, keyword-only, vector-only and
// fused searches under calibrated thresholds, reranking through a reranker over HTTP, the
// evidence of a turn within its token budget, and exact table results for a statistics question.
#include "infra/rag/hybrid_retriever.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "core/rag/budget.h"
#include "core/rag/calibration.h"
#include "core/table/stat_intent.h"
#include "infra/embedding/onnx_engine.h"
#include "infra/embedding/rerank_remote.h"
#include "infra/engine/resource_plan.h"
#include "infra/onnx/local_model.h"
#include "infra/rag/knowledge_context.h"
#include "infra/rag/knowledge_scope.h"
#include "infra/rag/table_planning.h"
#include "infra/testing/local_embedding_model_fixture.h"
#include "infra/testing/rag_fixture.h"
#include "infra/testing/retrieval_fixture.h"
#include "testing/http_server.h"

namespace lorvex::rag {
namespace {

namespace fs = std::filesystem;

// Indexes a small bilingual corpus with a tiny ONNX embedding model and checks what retrieval
// returns for questions with known answers. The model is built once for the suite, while the
// vault, its retrieval state and the engine are made afresh for each test. SetUp has to index
// until no work is left and then install thresholds, because searches read both. Tests go through
// search() or memory_index_search, and the later ones pass the passages on to budgeting, evidence
// assembly or table planning. Thresholds are shared beyond the fixture object, so TearDown puts an
// empty set back.
class CorpusRetrieval : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by a static pointer because the model directory has to outlive the fixture object of a
    // single test; TearDownTestSuite deletes it.
    models_ = new lorvex::testing::TempDir();
    std::vector<std::string> texts;
    for (const auto& d : test::bilingual_corpus()) {
      texts.push_back(d.title);
      texts.push_back(d.markdown);
    }
    // Titles go into the vocabulary along with the bodies, so a question may use words from
    // either. Each pair makes two words synonyms, which is what lets "automobile upkeep" reach the
    // car document. A false result makes every test skip in SetUp.
    built_ = test::build_corpus_model(models_->path(), test::corpus_vocabulary(texts),
                                      {{"car", "automobile"}, {"maintenance", "upkeep"}});
  }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }

  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, but TearDown still runs, with vault_
    // null.
    if (!built_) GTEST_SKIP() << "python3-onnx is not available to build the corpus model";
    const char* lib = std::getenv("ORT_DYLIB_PATH");
    if (lib == nullptr || !fs::is_regular_file(lib)) GTEST_SKIP() << "no ONNX Runtime library";
    home_ = std::make_unique<test::ScopedHome>(dir_.path() / "home");
    vault_ = test::new_vault(dir_.path() / "corpus.vault");
    ASSERT_NE(vault_, nullptr);
    // The tests later look into this same object for the caches and the in-flight counter.
    state_ = retrieval_state_for(vault_);

    engine::EmbeddingResourcePlan plan;
    // The directory name matters: the calibration entry is matched by the prefix "corpus-embed@".
    auto model = onnx::load_onnx_model(models_->path() / "corpus-embed", onnx::WeightVariant::fp32,
                                       "", plan);
    ASSERT_TRUE(model.has_value()) << model.error().code;
    engine_ = std::make_shared<embedding::OnnxEmbeddingEngine>(std::move(*model));

    // Each category uses its name as its id too, so a test can pass "it" straight to the category
    // filter. The rows go in before the documents that refer to them.
    for (const char* cat : {"garage", "it", "finance", "hr"}) {
      test::exec_sql(*vault_, std::string("INSERT INTO document_category(id,name,name_digest,"
                                          "created_at,updated_at) VALUES ('") +
                                  cat + "','" + cat + "','" + cat + "','t','t')");
    }
    for (const auto& d : test::bilingual_corpus()) {
      // An empty category is passed as nullopt, so the document belongs to no category instead of
      // pointing at one with an empty id.
      const std::string id = test::add_document(
          *vault_, d.title, "parsed",
          d.category.empty() ? std::nullopt : std::optional<std::string>(d.category));
      // Both maps are keyed by title, so titles in the corpus have to be unique or a later
      // document would replace an earlier one.
      versions_[d.title] = test::add_version(*vault_, id, d.markdown);
      documents_[d.title] = id;
    }
    RunnerConfig config;
    config.vault = vault_;
    config.state = state_;
    const auto identity = engine_->identity();
    // The space is copied from the engine's own identity, so the runner stores vectors under the
    // same space that searches with this engine ask for.
    config.space_resolver = std::make_shared<test::FixedSpace>(IndexState{
        identity.space_id, identity.source_kind, identity.model_id, identity.dimensions});
    config.engine_provider = std::make_shared<test::FixedEngine>(engine_);
    // Indexing and embedding may need more than one pass, so the loop goes on until a pass does
    // neither. The limit of ten keeps a runner that never settles from hanging the suite.
    for (int pass = 0; pass < 10; ++pass) {
      auto r = run_index_pass(config);
      ASSERT_TRUE(r.has_value()) << r.error().code;
      if (r->documents_indexed == 0 && r->chunks_embedded == 0) break;
    }
    // A chunk without a vector is invisible to the vector side, so it is caught here and not later
    // as a puzzling ranking failure.
    ASSERT_EQ(test::count(*vault_, "SELECT COUNT(*) FROM rag.rag_chunk_embedding"),
              test::count(*vault_, "SELECT COUNT(*) FROM rag.rag_chunk"));
    install_calibration(0.2f, 1.0f);
  }
  void TearDown() override {
    // The vault is null when SetUp skipped before creating it.
    if (vault_) forget_retrieval_state(*vault_);
    (void)parse_calibration_section_text(R"({"spaces":[]})");
  }

  // Thresholds for this model's space; a reranker entry for "rr-test".
  void install_calibration(float min_cosine, float min_bm25) {
    // Only the two absolute floors are parameters; the relative limits 0.85 and 0.5 stay the same
    // in every test.
    const std::string section =
        nlohmann::json{{"spaces",
                        {{{"prefix", "corpus-embed@"},
                          {"minCosine", min_cosine},
                          {"relRatio", 0.85},
                          {"minBm25", min_bm25},
                          {"relBm25", 0.5}}}},
                       {"rerankers", {{{"modelId", "rr-test"}, {"minScore", 0.3}}}}}
            .dump();
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but
    // carries on.
    ASSERT_TRUE(parse_calibration_section_text(section).has_value());
  }

  // Without vectors the engine is passed as null, which gives a keyword-only search. An error is
  // recorded with EXPECT, since ASSERT can't be used in a function that returns a value, and the
  // caller gets an empty result.
  RetrievalResult search(const std::string& query, bool with_vectors,
                         std::vector<std::string> categories = {},
                         embedding::SharedRerankEngine reranker = nullptr) {
    RetrievalRequest request;
    request.query = query;
    request.categories = std::move(categories);
    auto r =
        memory_index_search(*vault_, with_vectors ? engine_ : nullptr, reranker, *state_, request);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : RetrievalResult{};
  }

  static inline lorvex::testing::TempDir* models_ = nullptr;
  static inline bool built_ = false;
  // Declared before home_ and vault_, so it is destroyed after them and the directory is still
  // there when the vault is released.
  lorvex::testing::TempDir dir_;
  std::unique_ptr<test::ScopedHome> home_;
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<RetrievalState> state_;
  embedding::SharedEmbeddingEngine engine_;
  // Ids by title, filled in SetUp, so tests can check which version and document a citation points
  // to.
  std::map<std::string, std::string> versions_;
  std::map<std::string, std::string> documents_;
};

// Records each answer once with nothing else running, then compares against it twice: with guards
// holding the in-flight count up, and from eight threads at once.
TEST_F(CorpusRetrieval, SearchesOnTheirCallingThreadsFindWhatASearchAloneFinds) {
  // A search alone splits its steps over the pool; with half the cores' worth of searches in
  // flight each keeps to its own thread. The passages, their order and their scores must not
  // depend on which road a search took, nor on searches running beside it.
  const std::vector<std::string> queries = {"how often must employees reset the password",
                                            "年假需要提前多久申请", "car maintenance schedule",
                                            "drip irrigation for tomatoes", "差旅报销需要什么"};
  auto summary = [](const RetrievalResult& r) {
    std::vector<std::tuple<std::string, std::string, std::uint32_t>> out;
    for (const ContextPassage& p : r.passages) {
      // Scores are compared by their bits, so even a difference in the last place, such as one
      // from adding in another order, counts as a mismatch.
      out.emplace_back(p.document_id, p.content, std::bit_cast<std::uint32_t>(p.score));
    }
    return out;
  };
  std::vector<decltype(summary(RetrievalResult{}))> alone;
  for (const std::string& q : queries) {
    alone.push_back(summary(search(q, true)));
    // An empty baseline would equal any other empty result and prove nothing.
    ASSERT_FALSE(alone.back().empty()) << q;
  }
  {
    // Searches counted as in flight beside these: every search takes the calling-thread road.
    std::vector<std::unique_ptr<ActivityGuard>> beside;
    // hardware_concurrency may return 0, so at least two guards are made. They are released at the
    // end of the block, before the threads start.
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
      beside.push_back(std::make_unique<ActivityGuard>(state_->search_in_flight));
    }
    for (std::size_t i = 0; i < queries.size(); ++i) {
      EXPECT_EQ(summary(search(queries[i], true)), alone[i]) << queries[i];
    }
  }
  // Many at once, from as many threads, whichever road each one takes.
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        // Threads start at different questions and overlap: thread 0 asks 0, 1, 2, thread 4 asks
        // 4, 0, 1 and thread 7 asks 2, 3, 4. The same question can therefore run on several
        // threads at once.
        const std::size_t i = static_cast<std::size_t>(t + round) % queries.size();
        RetrievalRequest request;
        request.query = queries[i];
        auto r = memory_index_search(*vault_, engine_, nullptr, *state_, request);
        // The threads only read the queries and baselines; the one thing they write in common is
        // this atomic counter.
        if (!r || summary(*r) != alone[i]) mismatches.fetch_add(1);
      }
    });
  }
  // All 24 comparisons have to be finished before the counter is read.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(CorpusRetrieval, KeywordsAloneFindTheirPassage) {
  struct Case {
    const char* query;
    const char* title;
  };
  // Chinese and English questions both have to work without an engine, so the keyword side must
  // match text that has no spaces between words.
  for (const Case& c :
       std::vector<Case>{{"how often must employees reset the password", "Password policy"},
                         {"年假需要提前多久申请", "年假制度"},
                         {"差旅报销需要什么", "报销流程"},
                         {"drip irrigation for tomatoes", "Garden irrigation"}}) {
    const RetrievalResult r = search(c.query, false);
    ASSERT_FALSE(r.passages.empty()) << c.query;
    EXPECT_EQ(r.passages.front().title, c.title) << c.query;
    EXPECT_TRUE(r.degraded) << "no engine: keyword results only";
    EXPECT_FALSE(r.top_cosine.has_value());
    EXPECT_TRUE(r.top_bm25.has_value());
    EXPECT_FALSE(r.reranked);
  }
}

TEST_F(CorpusRetrieval, VectorsAloneFindASynonymQuestion) {
  // No document holds either word, so only the embedding (synonym rows) can connect them.
  const RetrievalResult r = search("automobile upkeep", true);
  // No keyword score at all shows that the hit below comes from the vector side alone.
  EXPECT_FALSE(r.top_bm25.has_value());
  ASSERT_TRUE(r.top_cosine.has_value());
  ASSERT_FALSE(r.passages.empty());
  EXPECT_EQ(r.passages.front().title, "Car maintenance");
  // An empty keyword side does not count as degraded, unlike the missing engine in the
  // keyword-only test.
  EXPECT_FALSE(r.degraded);
  // Without the engine the same question finds nothing.
  EXPECT_TRUE(search("automobile upkeep", false).no_hit);
}

TEST_F(CorpusRetrieval, FusionUnderCalibratedThresholds) {
  const RetrievalResult fused = search("database server backup", true);
  ASSERT_FALSE(fused.passages.empty());
  EXPECT_EQ(fused.passages.front().title, "Server backup");
  EXPECT_TRUE(fused.top_cosine.has_value());
  EXPECT_TRUE(fused.top_bm25.has_value());
  EXPECT_LE(fused.passages.size(), kMaxPassages);

  // Thresholds no candidate reaches leave nothing; the same search under the defaults of
  // another space prefix would have kept it.
  install_calibration(0.999f, 1000.0f);
  // The index has not been touched since the first search, so new thresholds take effect at search
  // time without indexing again.
  const RetrievalResult strict = search("database server backup", true);
  EXPECT_TRUE(strict.no_hit);
  EXPECT_TRUE(strict.top_cosine.has_value()) << "top scores are taken before the thresholds";

  // Categories narrow the scope: the Chinese backup note is in "it", the English one too, the
  // meeting notes are in none.
  install_calibration(0.2f, 1.0f);
  const RetrievalResult it_only = search("数据库服务器备份", true, {"it"});
  ASSERT_FALSE(it_only.passages.empty());
  // The three titles are the ones this check accepts for "it"; another document put in that
  // category may have to be added here.
  for (const auto& p : it_only.passages) {
    EXPECT_TRUE(p.title == "数据库运维" || p.title == "Server backup" ||
                p.title == "Password policy")
        << p.title;
  }
  const RetrievalResult hr_only = search("数据库服务器备份", true, {"hr"});
  // The result may be empty; what matters is that a document of another category does not leak in.
  for (const auto& p : hr_only.passages) EXPECT_NE(p.title, "数据库运维");
}

TEST_F(CorpusRetrieval, RerankerOrdersAndFiltersThePool) {
  // The reranker favours passages that mention "coffee" and scores the rest low.
  lorvex::testing::HttpServer server(
      [](const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
        auto doc = nlohmann::json::parse(r.body);
        nlohmann::json results = nlohmann::json::array();
        for (std::size_t i = 0; i < doc["documents"].size(); ++i) {
          const auto text = doc["documents"][i].get<std::string>();
          // The scores lie on either side of the 0.3 minimum calibrated for "rr-test": 0.9 passes
          // and 0.1 is dropped. The index ties each score to its place in the request.
          results.push_back(
              {{"index", i},
               {"relevance_score", text.find("coffee") != std::string::npos ? 0.9 : 0.1}});
        }
        w.reply(200, nlohmann::json{{"results", results}}.dump());
      });
  // The model id has to equal the one in the calibration section for that minimum to apply.
  auto config = embedding::validate_rerank_endpoint(server.url("/rerank"), "rr-test", "", 5);
  ASSERT_TRUE(config.has_value());
  auto reranker = std::make_shared<embedding::RemoteRerankEngine>(*config);
  const RetrievalResult r = search("hot water for coffee beans", true, {}, reranker);
  EXPECT_TRUE(r.reranked);
  // The whole pool goes out in a single request, not one per passage.
  ASSERT_EQ(server.request_count(), 1u);
  ASSERT_FALSE(r.passages.empty());
  for (const auto& p : r.passages) EXPECT_EQ(p.title, "Coffee brewing");
  // The final score is the one the reranker gave, in place of the fused score.
  EXPECT_NEAR(r.passages.front().score, 0.9f, 1e-6);

  // A failing reranker keeps the strict set in fused order and reports no reranking.
  server.set_handler(lorvex::testing::HttpServer::fixed(503, "down"));
  // Engine and address are unchanged and only the handler now answers 503, so the search itself
  // has to survive the failure.
  const RetrievalResult failed = search("hot water for coffee beans", true, {}, reranker);
  EXPECT_FALSE(failed.reranked);
  ASSERT_FALSE(failed.passages.empty());
  EXPECT_EQ(failed.passages.front().title, "Coffee brewing");
}

TEST_F(CorpusRetrieval, RepeatedQuestionsReuseTheQueryVectorAndScope) {
  (void)search("server backup", true);
  const auto cached = state_->query_cache.entries.size();
  // The retrieval state is new for each test, so the one entry comes from the search above.
  EXPECT_EQ(cached, 1u);
  (void)search("server backup", true);
  // Still one entry: the same text was found in the cache and did not add a second.
  EXPECT_EQ(state_->query_cache.entries.size(), 1u);
  ASSERT_TRUE(state_->scope_masks.entry.has_value());
  // The counter has to be back at zero, or later searches would be treated as running beside
  // others.
  EXPECT_EQ(state_->search_in_flight.load(), 0u);
  EXPECT_GT(state_->chunk_row_cache.entries.size(), 0u);
}

TEST_F(CorpusRetrieval, KnowledgeContextOfATurnFitsItsBudget) {
  // As the chat turn calls it: search, cut to the budget, assemble the evidence.
  const std::uint64_t budget = 120;
  const RetrievalResult r = search("inventory widget quantity in the warehouse", true);
  ASSERT_FALSE(r.passages.empty());
  auto budgeted = fit_to_token_budget(r.passages, budget);
  std::uint64_t content_tokens = 0;
  for (const auto& p : budgeted) content_tokens += estimate_tokens(p.content);
  EXPECT_LE(content_tokens, budget);
  // The budget applies again here because a table item shows its rows instead of the passage text
  // fitted above.
  const EvidenceContext evidence =
      build_evidence_context(budgeted, budget, *vault_, load_version_text);
  ASSERT_FALSE(evidence.items.empty());
  std::uint64_t shown = 0;
  bool table_rows_seen = false;
  for (std::size_t i = 0; i < evidence.items.size(); ++i) {
    // Rows are keyed by the item's index. Where an entry exists its text is counted in place of
    // the item's content, not on top of it.
    auto rows = evidence.table_rows.find(i);
    if (rows != evidence.table_rows.end()) {
      table_rows_seen = true;
      shown += estimate_tokens(rows->second);
      EXPECT_NE(rows->second.find("[行 1] Item=Widget；Quantity=12；Warehouse=North\n"),
                std::string::npos)
          << rows->second;
    } else {
      shown += estimate_tokens(evidence.items[i].content);
    }
  }
  EXPECT_TRUE(table_rows_seen);
  EXPECT_LE(shown, budget);

  // The turn then names the cited documents the message mentions.
  std::vector<MentionCandidate> cited;
  for (const auto& item : evidence.items)
    cited.push_back({item.document_id, item.version_id, item.title});
  // The message writes "INVENTORY" while the title is "Inventory", so matching has to ignore case.
  // Cited documents that the message does not mention get no handle.
  const auto handles =
      resolve_knowledge_scope(*vault_, {}, std::nullopt, cited, "Update the INVENTORY list");
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0].handle, "D1");
  EXPECT_EQ(handles[0].document_id, documents_["Inventory"]);
  EXPECT_EQ(handles[0].version_id, versions_["Inventory"]);
}

TEST_F(CorpusRetrieval, StatisticsQuestionGetsExactTableRows) {
  const std::string question = "各区域的销售金额合计是多少？";
  ASSERT_TRUE(table::is_statistics_question(question, std::nullopt));
  const RetrievalResult r = search(question, true);
  auto candidates = select_table_candidates(*vault_, r.passages, {}, question);
  ASSERT_TRUE(candidates.has_value()) << candidates.error().detail;
  ASSERT_FALSE(candidates->empty());
  // The canned plan below names its table "T1", so it only works if the sales table carries that
  // label.
  EXPECT_EQ(candidates->front().label, "T1");
  EXPECT_EQ(candidates->front().name, "销售统计");

  std::string prompt_seen;
  ModelCall round =
      [&](const ModelCallRequest& req) -> std::expected<ModelCallReply, ModelCallError> {
    prompt_seen = req.messages.at(0).content;
    // The reply puts a closing think tag and some prose before the JSON, so the planner has to
    // find the object inside the text. The raw string needs its own delimiter because "sum(金额)"
    // followed by a quote would end a plain one.
    return ModelCallReply{
        R"~(</think> 计划如下 {"queries":[{"table":"T1","groupBy":["区域"],"aggregates":[{"fn":"sum","column":"金额"}],"orderBy":[{"key":"sum(金额)","desc":true}],"limit":3}]})~",
        false, 42};
  };
  std::uint64_t usage = 0;
  auto plan = plan_table_queries(round, usage, question, *candidates);
  ASSERT_TRUE(plan.has_value());
  // The 42 reported by the model call reaches the caller's counter, which started at zero.
  EXPECT_EQ(usage, 42u);
  ASSERT_EQ(plan->kind, TablePlan::Kind::queries);
  EXPECT_NE(prompt_seen.find("T1 表：销售统计（季度区域销售）"), std::string::npos) << prompt_seen;
  auto results = run_table_queries(*vault_, *plan, *candidates);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 1u);
  const std::string& text = (*results)[0].text;
  // 华东 120 + 30 = 150, 华北 80 + 45 = 125, 华南 50: computed over every stored row.
  const auto east = text.find("华东");
  const auto north = text.find("华北");
  const auto south = text.find("华南");
  ASSERT_NE(east, std::string::npos) << text;
  EXPECT_NE(text.find("150"), std::string::npos) << text;
  EXPECT_NE(text.find("125"), std::string::npos) << text;
  // The plan sorts by the sum in descending order, so 150, 125 and 50 must appear in that order.
  // Its limit of 3 leaves all three regions in.
  EXPECT_LT(east, north);
  EXPECT_LT(north, south);
  const ContextPassage& cite = (*results)[0].passage;
  EXPECT_EQ(cite.document_id, documents_["销售统计"]);
  EXPECT_TRUE(cite.content.starts_with("| 区域 | 金额 | 月份 |")) << cite.content;
  // A computed result carries an infinite score, which cannot be mistaken for a cosine or BM25
  // value.
  EXPECT_TRUE(std::isinf(cite.score));
}

}  // namespace
}  // namespace lorvex::rag
