// The rerank judge with scripted rerank engines (scores, errors, stalls, wrong counts) and with
// the real local cross-encoder on a tiny ONNX model the test builds.
#include "infra/decision/rerank_judge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "infra/embedding/model_loading.h"
#include "infra/embedding/rerank_onnx.h"
#include "infra/testing/decision_fixture.h"
#include "infra/testing/local_embedding_model_fixture.h"
#include "infra/testing/rerank_fixture.h"
#include "testing/eventually.h"

namespace lorvex::decision {
namespace {

using test::ask;
using K = DecisionQuestionKind;

// Scores from a script; may hold every call until released.
class ScriptedRerank final : public embedding::RerankEngine {
 public:
  // The judge looks up its calibration by this id. The default is the one id that `builtin_like`
  // accepts, so a test makes the model uncalibrated by assigning another value.
  std::string model_id_ = "gte-multilingual-reranker-base";
  // Each call returns a copy. The empty default never matches the two passages sent per web
  // question, so a test that expects an answer must set this first.
  std::expected<std::vector<float>, embedding::EngineError> result = std::vector<float>{};
  // Tests set this before `decide` starts the worker thread, and starting a thread orders that
  // write before the worker's read. Once a worker is running, the change goes through `release`,
  // which takes the mutex.
  bool hold = false;
  // Atomic because the test thread polls it without taking `mutex_`.
  std::atomic<int> finished{0};
  mutable std::vector<std::string> passages_seen;

  // The flag changes under the mutex, so a worker cannot test the predicate, miss the change and
  // then sleep through the notification.
  void release() {
    std::lock_guard lock(mutex_);
    hold = false;
    cv_.notify_all();
  }
  std::string model_id() const override { return model_id_; }
  // The judge calls only `score_only`; this exists to satisfy the interface.
  std::expected<embedding::RerankScores, embedding::EngineError> score_pairs(
      std::string_view, std::span<const std::string>) override {
    return std::unexpected(embedding::EngineError{"UNUSED", false});
  }
  std::expected<std::vector<float>, embedding::EngineError> score_only(
      std::string_view, std::span<const std::string> passages) override {
    std::unique_lock lock(mutex_);
    // The strings are copied because the span points into documents owned by the worker's closure,
    // which are gone once that thread ends.
    passages_seen.assign(passages.begin(), passages.end());
    // Held until the test releases it (at most the wait limit).
    cv_.wait_for(lock, lorvex::testing::kWaitLimit, [&] { return !hold; });
    auto out = result;
    // Counted before the return, so a count of 1 means that the scoring got past the hold, not
    // that the judge's channel has received the result.
    ++finished;
    return out;
  }
  bool uses_gpu() const override { return false; }
  std::optional<std::string> last_gpu_failure() const override { return std::nullopt; }
  void set_request_id(std::string_view) override {}

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Stands in for the lookup that the judge calls with the engine's model id. The first text is the
// yes anchor, the second the no anchor, and 0.5 is the minimum confidence for a yes.
std::optional<rag::DecisionCalibration> builtin_like(std::string_view model_id) {
  if (model_id != kRerankJudgeModelId) return std::nullopt;
  return rag::DecisionCalibration{"需要实时信息", "本地知识即可", 2, 0.5f};
}

// Every call builds a new judge around the same engine. The temporary judge may be destroyed while
// a worker still runs, because the worker holds its own reference to the engine.
RerankJudge judge_with(std::shared_ptr<ScriptedRerank> engine,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return RerankJudge(RerankJudgeRecord{std::move(engine), builtin_like, limit});
}

TEST(RerankJudge, SupportsOnlyACalibratedWebQuestion) {
  auto engine = std::make_shared<ScriptedRerank>();
  EXPECT_TRUE(judge_with(engine).supports(K::web_needed));
  EXPECT_FALSE(judge_with(engine).supports(K::tool_intent));
  EXPECT_FALSE(judge_with(nullptr).supports(K::web_needed));
  auto uncalibrated = std::make_shared<ScriptedRerank>();
  uncalibrated->model_id_ = "bge-reranker-base";
  const RerankJudge judge = judge_with(uncalibrated);
  EXPECT_FALSE(judge.supports(K::web_needed));
  const std::vector<DecisionQuestion> web = {ask(K::web_needed)};
  // `decide` repeats the calibration check itself instead of relying on the caller to ask
  // `supports` first, and it returns before any thread is started.
  EXPECT_EQ(judge.decide("q", web), (std::vector{QuestionOutcome::unavailable()}));
  EXPECT_EQ(judge.kind(), DecisionEngineKind::rerank);
  EXPECT_FALSE(judge.is_authoritative());
}

TEST(RerankJudge, ShareOfTheYesAnchor) {
  auto engine = std::make_shared<ScriptedRerank>();
  const std::vector<DecisionQuestion> qs = {ask(K::web_needed), ask(K::tool_intent)};
  // 0.9 / (0.9 + 0.1 + 0.000001) is about 0.899999, which is why the confidence is compared with a
  // tolerance.
  engine->result = std::vector<float>{0.9f, 0.1f};
  auto out = judge_with(engine).decide("今天的汇率", qs);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_TRUE(out[0].is_answered());
  EXPECT_TRUE(out[0].verdict.verdict);
  EXPECT_NEAR(out[0].verdict.confidence, 0.9f, 1e-5f);
  EXPECT_EQ(out[0].verdict.tool_intent, std::nullopt);
  EXPECT_EQ(out[1], QuestionOutcome::unavailable());
  // Only the web question contributes passages. Their order matters: the judge reads the even
  // score as yes and the odd one as no.
  EXPECT_EQ(engine->passages_seen, (std::vector<std::string>{"需要实时信息", "本地知识即可"}));

  engine->result = std::vector<float>{0.3f, 0.7f};
  out = judge_with(engine).decide("q", qs);
  EXPECT_FALSE(out[0].verdict.verdict);
  EXPECT_NEAR(out[0].verdict.confidence, 0.3f, 1e-5f);
  // With both scores at zero the small addend in the divisor gives 0 / 0.000001 = 0; without it
  // the division would be 0 / 0, and the confidence not a number.
  engine->result = std::vector<float>{0.0f, 0.0f};
  out = judge_with(engine).decide("q", qs);
  EXPECT_EQ(out[0], QuestionOutcome::answered({false, 0.0f, std::nullopt}));
}

TEST(RerankJudge, ErrorsAndWrongCountsAreUnavailable) {
  auto engine = std::make_shared<ScriptedRerank>();
  const std::vector<DecisionQuestion> web = {ask(K::web_needed)};
  // Three scores for two passages cannot be paired with the anchors, so the judge discards them
  // all.
  engine->result = std::vector<float>{0.5f, 0.2f, 0.1f};
  EXPECT_EQ(judge_with(engine).decide("q", web), (std::vector{QuestionOutcome::unavailable()}));
  engine->result = std::unexpected(embedding::EngineError{"RAG_EMBEDDING_FAILED", true});
  EXPECT_EQ(judge_with(engine).decide("q", web), (std::vector{QuestionOutcome::unavailable()}));
}

TEST(RerankJudge, ASlowModelTimesOutAndItsLateResultIsDropped) {
  auto engine = std::make_shared<ScriptedRerank>();
  engine->result = std::vector<float>{0.9f, 0.1f};
  engine->hold = true;
  const std::vector<DecisionQuestion> web = {ask(K::web_needed)};
  // The engine is held for the whole call, so the 100 ms deadline passes with no message in the
  // channel.
  const auto out = judge_with(engine, std::chrono::milliseconds(100)).decide("q", web);
  EXPECT_EQ(out, (std::vector{QuestionOutcome::timed_out()}));
  engine->release();
  // The worker ends on its own; its answer goes nowhere.
  lorvex::testing::eventually([&] { return engine->finished.load() != 0; },
                              std::chrono::seconds(5));
  EXPECT_EQ(engine->finished.load(), 1);
}

class RerankJudgeOnnx : public ::testing::Test {
 protected:
  // The model is built once for the suite. A failed build is only remembered here, and `SetUp`
  // then skips each test.
  static void SetUpTestSuite() {
    dir_ = new lorvex::testing::TempDir();
    built_ = embedding::test::run_model_script(dir_->path(), embedding::test::kRerankModelScript);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A skip raised in `SetUp` keeps the test body from running, so the body may assume that the
  // model files and the runtime are there.
  void SetUp() override {
    if (!built_) GTEST_SKIP() << "python3-onnx is not available to build the test models";
    if (auto why = embedding::test::onnx_runtime_missing(); !why.empty()) GTEST_SKIP() << why;
  }
  static inline lorvex::testing::TempDir* dir_ = nullptr;
  static inline bool built_ = false;
};

TEST_F(RerankJudgeOnnx, JudgesWithTheLocalCrossEncoder) {
  auto model = embedding::load_rerank_model(dir_->path() / "rr-good", 1, false, 0,
                                            onnx::WeightVariant::fp32);
  ASSERT_TRUE(model.has_value()) << model.error().code;
  std::shared_ptr<embedding::RerankEngine> engine =
      embedding::make_onnx_rerank_engine(std::move(*model));
  const rag::DecisionCalibration anchors{"hello world", "the quick brown fox", 2, 0.5f};
  // The lookup captures `anchors` by reference. That holds because the judge calls it on the
  // calling thread, while the worker gets copies of the two texts.
  RerankJudge judge(
      RerankJudgeRecord{engine,
                        [&](std::string_view id) -> std::optional<rag::DecisionCalibration> {
                          if (id == "rr-good") return anchors;
                          return std::nullopt;
                        },
                        std::chrono::seconds(60)});
  ASSERT_TRUE(judge.supports(K::web_needed));
  // Two web questions send four passages, yes and no twice over; scores 0 and 1 belong to the
  // first question, 2 and 3 to the second.
  const std::vector<DecisionQuestion> qs = {ask(K::web_needed), ask(K::web_needed)};
  const auto out = judge.decide("hello", qs);
  const std::vector<std::string> documents = {anchors.yes, anchors.no};
  // Scoring the same two anchors directly gives the expected share without going through the
  // judge's thread and channel.
  const auto scores = engine->score_only("hello", documents);
  ASSERT_TRUE(scores.has_value());
  const float expected = (*scores)[0] / ((*scores)[0] + (*scores)[1] + 0.000001f);
  ASSERT_EQ(out.size(), 2u);
  for (const QuestionOutcome& o : out) {
    ASSERT_TRUE(o.is_answered());
    EXPECT_NEAR(o.verdict.confidence, expected, 1e-5f);
    EXPECT_EQ(o.verdict.verdict, o.verdict.confidence >= 0.5f);
  }
}

}  // namespace
}  // namespace lorvex::decision
