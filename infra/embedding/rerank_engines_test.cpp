// Tests of the three rerank back ends: the local cross-encoder on tiny ONNX models built by the
// test, and the remote and platform rerankers against HTTP servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "infra/embedding/model_loading.h"
#include "infra/embedding/remote_platform_session.h"
#include "infra/embedding/rerank_onnx.h"
#include "infra/embedding/rerank_platform.h"
#include "infra/embedding/rerank_remote.h"
#include "infra/onnx/onnx_session.h"
#include "infra/testing/engine_error_fixture.h"
#include "infra/testing/local_embedding_model_fixture.h"
#include "infra/testing/remote_embedding_fixture.h"
#include "infra/testing/rerank_fixture.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace lorvex::embedding {
namespace {

namespace fs = std::filesystem;
using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::RecordedRequest;

// ---- local cross-encoder ----

class LocalRerank : public ::testing::Test {
 protected:
  // Building the models runs an external script, so it happens once for the suite and the tests
  // share the directory.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    built_ = test::run_model_script(dir_->path(), test::kRerankModelScript);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A skip raised in SetUp keeps the test body from running, so the tests below can take the
  // models and the runtime for granted.
  void SetUp() override {
    if (!built_) GTEST_SKIP() << "python3-onnx is not available to build the test models";
    if (auto why = test::onnx_runtime_missing(); !why.empty()) GTEST_SKIP() << why;
  }
  static fs::path model(std::string_view id) { return dir_->path() / id; }
  // Errors from loading pass through unchanged, which lets a test look at the code of a model that
  // cannot be opened.
  static std::expected<std::shared_ptr<OnnxRerankEngine>, EngineError> open(std::string_view id) {
    auto m = load_rerank_model(model(id), 1, false, 0, onnx::WeightVariant::fp32);
    if (!m) return std::unexpected(m.error());
    return make_onnx_rerank_engine(std::move(*m));
  }
  // For tests that need a working model. gtest's ASSERT macros need a void function, so this
  // records a failure with EXPECT and returns null, and the caller asserts on the pointer.
  static std::shared_ptr<OnnxRerankEngine> load(std::string_view id) {
    auto e = open(id);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().code);
    return e ? *e : nullptr;
  }
  static inline testing::TempDir* dir_ = nullptr;
  static inline bool built_ = false;
};

TEST_F(LocalRerank, EmptyPassageListRunsNothing) {
  auto engine = load("rr-nan");  // would fail if the model ran
  ASSERT_TRUE(engine);
  // score_pairs returns at its empty check before it tokenizes or runs anything, so the result is
  // the default one: no scores and zero tokens.
  auto r = engine->score_pairs("question", {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->scores.empty());
  EXPECT_EQ(r->token_count, 0u);
  EXPECT_EQ(engine->model_id(), "rr-nan");
  EXPECT_FALSE(engine->uses_gpu());
  EXPECT_EQ(engine->last_gpu_failure(), std::nullopt);
}

// Guards the write-back step: whatever order the batches run in, score i must belong to passage i.
// Scoring each passage alone gives the reference values.
TEST_F(LocalRerank, BatchedScoresMatchSingleScoresInInputOrder) {
  for (const char* id : {"rr-good", "rr-int8"}) {
    SCOPED_TRACE(id);
    auto engine = load(id);
    ASSERT_TRUE(engine);
    // Nine passages of different lengths: two batches (8 and 1), reordered by length for the
    // fp32 model and kept in input order for the int8 one.
    const std::vector<std::string> passages = {"hello world lorvex knowledge base search",
                                               "vector",
                                               "answer question document",
                                               "chunk index local model tiny test",
                                               "中文检索",
                                               "hello",
                                               "knowledge search answer",
                                               "test tests",
                                               "lorvex world hello base"};
    // The Chinese passage counts as 4 characters in the length ordering, not as its 12 UTF-8
    // bytes. Passages 6 and 8 both have 23 characters, so the ordering also meets a tie.
    auto all = engine->score_pairs("lorvex search", passages);
    ASSERT_TRUE(all.has_value()) << all.error().code;
    ASSERT_EQ(all->scores.size(), passages.size());
    std::uint64_t tokens = 0;
    for (std::size_t i = 0; i < passages.size(); ++i) {
      const std::string one[] = {passages[i]};
      auto single = engine->score_pairs("lorvex search", one);
      ASSERT_TRUE(single.has_value());
      // Padding and batch size can change the rounding inside the model, so a small tolerance
      // replaces equality here.
      EXPECT_NEAR(all->scores[i], single->scores[0], 1e-5) << i;
      // For a moderate finite logit the sigmoid lies strictly between 0 and 1. A raw logit
      // returned by mistake could fall outside that range.
      EXPECT_GT(single->scores[0], 0.0f);
      EXPECT_LT(single->scores[0], 1.0f);
      tokens += single->token_count;
    }
    // Padding never counts: the batch processed exactly the tokens of the single runs.
    EXPECT_EQ(all->token_count, tokens);
    auto only = engine->score_only("lorvex search", passages);
    ASSERT_TRUE(only.has_value());
    // Exact equality holds because score_only goes through score_pairs and so runs the same
    // batches in the same order.
    EXPECT_EQ(*only, all->scores);
  }
}

// run_rerank_batch rejects a logit count that differs from the batch size and any value that is
// not finite. Both cases end in the same retryable error, and no second attempt follows because
// the engine is on the CPU.
TEST_F(LocalRerank, MalformedOutputsFailRetryably) {
  for (const char* id : {"rr-two", "rr-nan"}) {
    SCOPED_TRACE(id);
    auto engine = load(id);
    ASSERT_TRUE(engine);
    const std::vector<std::string> passages = {"hello", "world"};
    auto r = engine->score_pairs("q", passages);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), code("RAG_EMBEDDING_FAILED", true));
  }
}

// The sigmoid of 0 is 1 / (1 + 1) = 0.5, which a float holds exactly, so the test compares without
// a tolerance. The last check calls sigmoid_scores directly, apart from any model.
TEST_F(LocalRerank, ZeroLogitScoresOneHalf) {
  auto engine = load("rr-zero");
  ASSERT_TRUE(engine);
  const std::vector<std::string> passages = {"hello world"};
  auto r = engine->score_pairs("hello", passages);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->scores, std::vector<float>{0.5f});
  EXPECT_EQ(sigmoid_scores(std::vector<float>{0.0f}), std::vector<float>{0.5f});
}

// Follows one call through the whole fallback: the first batch fails, fall_back_to_cpu opens the
// session at weights_path, the same batch runs again and its scores are returned as a success.
TEST_F(LocalRerank, GpuRunFailureMovesTheEngineToTheCpuOnce) {
  auto good = load("rr-good");
  ASSERT_TRUE(good);
  // The "GPU" session is a model that cannot take the pair inputs, so its first run fails.
  auto failing = onnx::create_onnx_session(model("no-mask") / "no-mask.onnx", 1, false, 0);
  ASSERT_TRUE(failing.has_value());
  // An ordinary CPU engine on the same weights supplies the scores that the engine must give after
  // its switch.
  auto reference = open("rr-good");
  ASSERT_TRUE(reference.has_value());

  auto manifest = onnx::read_model_manifest(model("rr-good"));
  auto tok = onnx::load_tokenizer(model("rr-good"), 32);
  ASSERT_TRUE(manifest && tok);
  // The parts are put together by hand so that the session and weights_path can disagree: the
  // session fails, while weights_path names the good model that the fallback will load.
  RerankModelParts parts;
  parts.manifest = *manifest;
  parts.tokenizer = *tok;
  parts.weights_path = model("rr-good") / "rr-good.onnx";
  // Matches the ordering of the fp32 reference engine, so both feed the model the same pairs in
  // the same order and the scores can be compared exactly.
  parts.length_ordering = true;
  parts.on_gpu = true;
  OnnxRerankEngine engine(parts, std::move(*failing));
  // The flag is taken from the parts at construction and nothing has run yet, so the engine still
  // reports the GPU.
  EXPECT_TRUE(engine.uses_gpu());

  const std::vector<std::string> passages = {"hello world", "vector search"};
  auto r = engine.score_pairs("hello", passages);
  ASSERT_TRUE(r.has_value()) << r.error().code;
  auto expected = (*reference)->score_pairs("hello", passages);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(r->scores, expected->scores);
  EXPECT_FALSE(engine.uses_gpu());
  // fall_back_to_cpu records this code after the switch has succeeded. The caller got normal
  // scores, so this record is how the failure can be noticed.
  EXPECT_EQ(engine.last_gpu_failure(), std::optional<std::string>("RAG_GPU_RUNTIME_FAILED"));
  // Later calls stay on the CPU and keep working.
  EXPECT_TRUE(engine.score_pairs("hello", passages).has_value());
  EXPECT_FALSE(engine.uses_gpu());
}

TEST_F(LocalRerank, MissingWeightsAndCpuFailuresReportTheirCodes) {
  // The model directory does not exist, so loading fails before an engine is made.
  auto missing = open("does-not-exist");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "RAG_MODEL_INTEGRITY_FAILURE");

  // A CPU engine whose session fails returns the batch error, not a fallback.
  auto failing = onnx::create_onnx_session(model("no-mask") / "no-mask.onnx", 1, false, 0);
  ASSERT_TRUE(failing.has_value());
  auto tok = onnx::load_tokenizer(model("rr-good"), 32);
  ASSERT_TRUE(tok.has_value());
  RerankModelParts parts;
  parts.tokenizer = *tok;
  parts.weights_path = model("rr-good") / "rr-good.onnx";
  // weights_path names a model that works, so a wrongly taken fallback would make this call
  // succeed. The error below therefore shows that a CPU engine does not reload.
  OnnxRerankEngine engine(parts, std::move(*failing));
  const std::vector<std::string> passages = {"hello"};
  auto r = engine.score_pairs("q", passages);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), code("RAG_EMBEDDING_FAILED", true));
  // The record is written only in fall_back_to_cpu, so an empty one confirms that the switch did
  // not run.
  EXPECT_EQ(engine.last_gpu_failure(), std::nullopt);
}

// ---- replies ----

TEST(RerankReply, PositionsScoresAndFallbacks) {
  // The expected vector always has as many entries as there are passages, however many elements
  // the reply holds.
  struct Case {
    const char* name;
    const char* body;
    std::size_t passages;
    std::vector<float> scores;
  };
  // Indexes count only when they form a usable set; otherwise the reply is read in array order. In
  // "by index" the first element has index 2, so its 0.9 lands last. In the repeated case both
  // elements claim index 1, so 0.3 and 0.6 keep their array positions.
  const std::vector<Case> cases = {
      {"by index",
       R"({"results":[{"index":2,"relevance_score":0.9},{"index":0,"relevance_score":0.1},{"index":1,"relevance_score":0.5}]})",
       3,
       {0.1f, 0.5f, 0.9f}},
      {"data and score", R"({"data":[{"score":0.25},{"score":0.75}]})", 2, {0.25f, 0.75f}},
      {"no index: array order; missing elements score 0",
       R"({"results":[{"relevance_score":0.4}]})",
       3,
       {0.4f, 0.0f, 0.0f}},
      {"repeated index falls back to array order",
       R"({"results":[{"index":1,"relevance_score":0.3},{"index":1,"relevance_score":0.6}]})",
       2,
       {0.3f, 0.6f}},
      {"index beyond the element count falls back",
       R"({"results":[{"index":5,"relevance_score":0.3}]})",
       2,
       {0.3f, 0.0f}},
      {"negative index falls back",
       R"({"results":[{"index":-1,"relevance_score":0.3}]})",
       1,
       {0.3f}},
      {"extra elements past the passages are ignored",
       R"({"results":[{"relevance_score":0.1},{"relevance_score":0.2},{"relevance_score":0.3}]})",
       2,
       {0.1f, 0.2f}},
      {"absent score is 0", R"({"results":[{"index":0}]})", 1, {0.0f}},
  };
  for (const Case& c : cases) {
    auto r = parse_rerank_response(c.body, c.passages);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, c.scores) << c.name;
  }
  // In turn: text that is not JSON, an array at the top, results that are not an array, neither
  // known key, and an empty body. Missing scores are tolerated above, but a missing list is an
  // error.
  for (const char* bad : {"not json", "[]", R"({"results":{}})", R"({"other":[]})", ""}) {
    auto r = parse_rerank_response(bad, 1);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), code(kRagRerankResponseInvalid)) << bad;
  }
}

TEST(RerankEndpoint, SchemePolicyAndModelChecks) {
  // An empty error means that the endpoint must be accepted.
  struct Case {
    const char* endpoint;
    const char* model;
    std::optional<std::string_view> error;
  };
  const std::vector<Case> cases = {
      {"  http://127.0.0.1:9000/rerank  ", "bge", std::nullopt},
      {"http://localhost:9000/v1/rerank", "bge", std::nullopt},
      {"https://api.example.com/v1/rerank", "bge", std::nullopt},
      {"ftp://127.0.0.1/rerank", "bge", kRagRerankEndpointInvalid},
      {"http://api.example.com/v1/rerank", "bge", kRagRerankEndpointInvalid},
      {"not a url", "bge", kRagRerankEndpointInvalid},
      {"http://127.0.0.1:9000/rerank", "  ", kRagRerankConfigInvalid},
  };
  for (const Case& c : cases) {
    auto r = validate_rerank_endpoint(c.endpoint, c.model, "key", 10);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.endpoint;
      EXPECT_EQ(r.error(), code(*c.error)) << c.endpoint;
    } else {
      ASSERT_TRUE(r.has_value()) << c.endpoint;
      // The first row has two spaces on either side of its URL, so these two checks show that the
      // stored endpoint was trimmed.
      EXPECT_EQ(r->endpoint.front(), 'h');
      EXPECT_NE(r->endpoint.back(), ' ');
      EXPECT_EQ(r->model, c.model);
      EXPECT_EQ(r->timeout, std::chrono::seconds(10));
    }
  }
}

// ---- remote reranker over HTTP ----

RemoteRerankEngine remote_engine(const HttpServer& server, std::string key = "secret",
                                 std::uint64_t timeout = 5) {
  // The engine is configured through the same validation that the endpoint test covers, which
  // accepts plain http because the server is on loopback. The timeout is in seconds.
  auto config = validate_rerank_endpoint(server.url("/v1/rerank"), "bge-reranker", key, timeout);
  EXPECT_TRUE(config.has_value());
  return RemoteRerankEngine(*config);
}

TEST(RemoteRerank, SendsTheRequestAndReadsScoresByIndex) {
  HttpServer server([](const RecordedRequest& r, HttpResponseWriter& w) {
    auto doc = nlohmann::json::parse(r.body);
    nlohmann::json results = nlohmann::json::array();
    const auto& docs = doc.at("documents");
    // The condition tests i and then lowers it, so the body sees 2, 1, 0 for three documents.
    // Sending the results backwards means that a parser which ignored the index would return the
    // scores reversed.
    for (std::size_t i = docs.size(); i-- > 0;) {
      // Document i scores 0.1 * (i + 1), giving 0.1, 0.2 and 0.3. The double product for the last
      // is slightly above 0.3 but rounds to 0.3f.
      results.push_back({{"index", i}, {"relevance_score", 0.1 * static_cast<double>(i + 1)}});
    }
    w.reply(200, nlohmann::json{{"results", results}}.dump());
  });
  auto engine = remote_engine(server);
  const std::vector<std::string> passages = {"a", "b", "c"};
  auto r = engine.score_pairs("which?", passages);
  ASSERT_TRUE(r.has_value()) << r.error().code;
  EXPECT_EQ(r->scores, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  // This engine reports zero tokens even after a successful call.
  EXPECT_EQ(r->token_count, 0u);
  ASSERT_EQ(server.request_count(), 1u);
  const auto req = server.requests().front();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/rerank");
  EXPECT_EQ(req.header("authorization"), std::optional<std::string>("Bearer secret"));
  const auto body = nlohmann::json::parse(req.body);
  // The whole body is compared, so an extra field fails the test just as a missing one does.
  EXPECT_EQ(body,
            (nlohmann::json{
                {"model", "bge-reranker"}, {"query", "which?"}, {"documents", {"a", "b", "c"}}}));
  EXPECT_EQ(engine.model_id(), "bge-reranker");

  // No passages: no request at all.
  auto none = engine.score_pairs("which?", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->scores.empty());
  // The count is still 1 from the first call, which shows that the empty call did not reach the
  // server.
  EXPECT_EQ(server.request_count(), 1u);
}

// An empty key is a valid configuration: the header is left out altogether and not sent with an
// empty bearer value.
TEST(RemoteRerank, WithoutKeySendsNoAuthorization) {
  HttpServer server(HttpServer::fixed(200, R"({"results":[{"index":0,"relevance_score":1}]})"));
  auto engine = remote_engine(server, "");
  const std::vector<std::string> passages = {"a"};
  ASSERT_TRUE(engine.score_pairs("q", passages).has_value());
  EXPECT_EQ(server.requests().front().header("authorization"), std::nullopt);
}

TEST(RemoteRerank, FailingRateLimitedMalformedAndSlowReplies) {
  // Every row must fail, and the rows differ in the code and in whether a retry is worthwhile.
  struct Case {
    const char* name;
    testing::HttpHandler handler;
    EngineError error;
  };
  // 429, 5xx, a dropped connection and a timeout are retryable. 404, 401 and 302 are not, since
  // the same request would meet the same answer. A 200 with an unusable body has its own code,
  // which separates a bad reply from a failed request.
  const std::vector<Case> cases = {
      {"429 with Retry-After", HttpServer::fixed(429, "slow down", {{"Retry-After", "3"}}),
       code(kRagRerankRequestFailed, true)},
      {"503", HttpServer::fixed(503, "down"), code(kRagRerankRequestFailed, true)},
      {"500", HttpServer::fixed(500, "{}"), code(kRagRerankRequestFailed, true)},
      {"404", HttpServer::fixed(404, "missing"), code(kRagRerankRequestFailed, false)},
      {"401", HttpServer::fixed(401, "who"), code(kRagRerankRequestFailed, false)},
      {"302", HttpServer::fixed(302, "", {{"Location", "http://127.0.0.1:1/"}}),
       code(kRagRerankRequestFailed, false)},
      {"malformed body", HttpServer::fixed(200, "{\"results\": [oops"),
       code(kRagRerankResponseInvalid)},
      {"no array", HttpServer::fixed(200, R"({"results":"x"})"), code(kRagRerankResponseInvalid)},
      {"connection dropped mid-body",
       [](const RecordedRequest&, HttpResponseWriter& w) {
         // The client sees status 200 and then loses the connection after the opening of the JSON.
         // This must count as a failed request, not as a malformed reply.
         w.send_head(200, {}, 100);
         w.write("{\"results\":[");
         w.close_connection();
       },
       code(kRagRerankRequestFailed, true)},
      {"slower than the timeout",
       [](const RecordedRequest&, HttpResponseWriter& w) {
         // The engine below is built with a timeout of 1 second, so a pause of 3 seconds exceeds
         // it by a wide margin.
         w.pause(std::chrono::milliseconds(3000));
         w.reply(200, R"({"results":[]})");
       },
       code(kRagRerankRequestFailed, true)},
  };
  for (const Case& c : cases) {
    // Each row gets its own server and engine, so a connection broken in one row cannot affect the
    // next.
    HttpServer server(c.handler);
    auto engine = remote_engine(server, "k", 1);
    const std::vector<std::string> passages = {"a", "b"};
    auto r = engine.score_pairs("q", passages);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // score_only asks the same server again, so a handler has to fail on a second call too.
    auto only = engine.score_only("q", passages);
    EXPECT_FALSE(only.has_value()) << c.name;
  }
}

// ---- platform reranker ----

class PlatformRerank : public ::testing::Test {
 protected:
  // The engine takes its session from the process-wide slot and not from its constructor, so a
  // session pointing at the test server is installed before each test.
  void SetUp() override {
    auto session = platform_client::test::make_test_platform_client(server_.url(""), secrets_);
    ASSERT_TRUE(session);
    session->timeout = std::chrono::seconds(5);
    set_platform_session(session);
  }
  // The slot outlives the fixture. Without this reset a later test could pick up a session whose
  // server is gone.
  void TearDown() override { set_platform_session(nullptr); }

  std::shared_ptr<platform_client::test::MemorySecretStorage> secrets_ =
      std::make_shared<platform_client::test::MemorySecretStorage>();

  // Looking the handler up on each request lets a test change the reply while the server keeps
  // running. The lock is held while the handler runs, so replies are produced one at a time.
  HttpServer server_{[this](const RecordedRequest& r, HttpResponseWriter& w) {
    std::lock_guard lock(mutex_);
    if (handler_) handler_(r, w);
  }};
  std::mutex mutex_;
  // These results carry no index and are read in array order. A test that sends one passage can
  // use the same reply, because elements past the passages are ignored.
  testing::HttpHandler handler_ =
      HttpServer::fixed(200, R"({"results":[{"relevance_score":0.8},{"relevance_score":0.2}]})");
};

TEST_F(PlatformRerank, PostsWithTheStoredAttemptIdAndReadsScores) {
  PlatformRerankEngine engine("cat-rr-1", "bge-reranker-v2");
  // A stored id is meant to survive repeats, so the two rounds below must send the same attemptId.
  engine.set_request_id("11111111-2222-4333-8444-555555555555");
  const std::vector<std::string> passages = {"first", "second"};
  for (int round = 0; round < 2; ++round) {
    auto r = engine.score_pairs("问题", passages);
    ASSERT_TRUE(r.has_value()) << r.error().code;
    EXPECT_EQ(r->scores, (std::vector<float>{0.8f, 0.2f}));
    EXPECT_EQ(r->token_count, 0u);
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& req : requests) {
    EXPECT_EQ(req.target, "/api/v1/lorvex/platform/rerank");
    EXPECT_EQ(req.header("authorization"), std::optional<std::string>("Bearer tok"));
    const auto body = nlohmann::json::parse(req.body);
    // topN equals the number of passages, 2 here, which asks for a score for each of them and not
    // for a shortened list.
    EXPECT_EQ(body, (nlohmann::json{{"attemptId", "11111111-2222-4333-8444-555555555555"},
                                    {"catalogId", "cat-rr-1"},
                                    {"query", "问题"},
                                    {"documents", {"first", "second"}},
                                    {"topN", 2}}));
  }
  EXPECT_EQ(engine.model_id(), "bge-reranker-v2");
  EXPECT_FALSE(engine.uses_gpu());
}

// With no stored id, two otherwise identical calls must count as separate attempts.
TEST_F(PlatformRerank, WithoutStoredIdEachCallDrawsAFreshUuid) {
  PlatformRerankEngine engine("cat", "m");
  const std::vector<std::string> passages = {"p"};
  ASSERT_TRUE(engine.score_pairs("q", passages).has_value());
  ASSERT_TRUE(engine.score_pairs("q", passages).has_value());
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto a = nlohmann::json::parse(requests[0].body).at("attemptId").get<std::string>();
  const auto b = nlohmann::json::parse(requests[1].body).at("attemptId").get<std::string>();
  EXPECT_EQ(a.size(), 36u);
  // A UUID in text form has 36 characters, 32 hex digits and 4 hyphens. Position 14 comes after 8
  // digits, a hyphen, 4 digits and another hyphen, so it holds the version digit, 4 for a random
  // UUID.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(a, b);
}

// One engine serves all the rows while the server's reply changes, so an earlier failure must
// leave nothing behind in it.
TEST_F(PlatformRerank, ErrorsCarryTheirCodesAndRetryability) {
  PlatformRerankEngine engine("cat", "m");
  const std::vector<std::string> passages = {"p"};
  struct Case {
    const char* name;
    testing::HttpHandler handler;
    EngineError error;
  };
  // The codes in the reply bodies do not reach the caller. What remains of them is the general
  // request failure and its retry flag.
  const std::vector<Case> cases = {
      {"429", HttpServer::fixed(429, R"({"code":"rate.limited"})", {{"Retry-After", "1"}}),
       code(kRagRerankRequestFailed, true)},
      {"502", HttpServer::fixed(502, "bad gateway"), code(kRagRerankRequestFailed, true)},
      {"400", HttpServer::fixed(400, R"({"code":"request.invalid"})"),
       code(kRagRerankRequestFailed, false)},
      {"malformed", HttpServer::fixed(200, "<html>"), code(kRagRerankResponseInvalid)},
  };
  for (const Case& c : cases) {
    {
      // The inner block releases the lock before score_pairs runs. If it were still held, the
      // server's handler would wait for the same mutex and the request could not be answered.
      std::lock_guard lock(mutex_);
      handler_ = c.handler;
    }
    auto r = engine.score_pairs("q", passages);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // With the slot empty the engine has no account to call with, and reports a login error in place
  // of a request failure.
  set_platform_session(nullptr);
  auto r = engine.score_pairs("q", passages);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), code(kRagRerankLoginRequired));
  // No passages: success without a session or a request.
  EXPECT_TRUE(engine.score_pairs("q", {}).has_value());
}

TEST_F(PlatformRerank, CatalogueCheck) {
  // The entries differ in kind and name: one usable reranker with spaces around its name, one
  // reranker with a blank name, and two embedding entries, one of which has a reranker-like id.
  std::vector<AccountCatalogItem> items = {
      catalog_entry("cat-embed", "embedding", "bge-m3", 1024),
      catalog_entry("cat-rr-blank", "rerank", "   ", 0),
      catalog_entry("cat-rr", "rerank", "  bge-reranker  ", 0),
      catalog_entry("cat-rr-as-embed", "embedding", "x", 0),
  };
  // The fetcher captures these by reference, so changing them between checks changes its next
  // answer.
  std::optional<PlatformCallError> fail;
  // Starts as true so that the later check for false also proves that the fetcher was called.
  bool forced = true;
  PlatformCatalogFetcher fetch =
      [&](const PlatformClient&,
          bool force) -> std::expected<std::vector<AccountCatalogItem>, PlatformCallError> {
    forced = force;
    if (fail) return std::unexpected(*fail);
    return items;
  };
  auto ok = check_platform_rerank_model("cat-rr", fetch);
  ASSERT_TRUE(ok.has_value()) << ok.error().code;
  // The catalogue name is "  bge-reranker  ", so the engine's model id has been trimmed, while the
  // catalogue id is kept as given.
  EXPECT_EQ((*ok)->model_id(), "bge-reranker");
  EXPECT_EQ((*ok)->catalog_id(), "cat-rr");
  // The check asks for the catalogue without forcing a refresh.
  EXPECT_FALSE(forced);

  struct Case {
    const char* id;
    EngineError error;
  };
  // A blank name is a configuration error, while a wrong kind and an unknown id both mean that the
  // model is unavailable. "cat-rr-as-embed" shows that the kind decides, not the wording of the
  // id.
  for (const Case& c : std::vector<Case>{{"cat-rr-blank", code(kRagRerankConfigInvalid)},
                                         {"cat-rr-as-embed", code(kRagRerankModelUnavailable)},
                                         {"cat-embed", code(kRagRerankModelUnavailable)},
                                         {"unknown", code(kRagRerankModelUnavailable)}}) {
    auto r = check_platform_rerank_model(c.id, fetch);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error(), c.error) << c.id;
  }
  // A failed fetch takes the reranker's own request code but keeps the retry flag of the platform
  // error.
  fail = PlatformCallError{"PLATFORM_NETWORK_FAILED", std::nullopt, true};
  auto r = check_platform_rerank_model("cat-rr", fetch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), code(kRagRerankRequestFailed, true));
  // The fetch works again but returns nothing, which is an unavailable model and not a failed
  // request.
  items.clear();
  fail.reset();
  EXPECT_EQ(check_platform_rerank_model("cat-rr", fetch).error(), code(kRagRerankModelUnavailable));
  // The catalogue is still empty, so a lookup would report an unavailable model. Getting the login
  // error shows that the session is checked first.
  set_platform_session(nullptr);
  EXPECT_EQ(check_platform_rerank_model("cat-rr", fetch).error(), code(kRagRerankLoginRequired));
}

}  // namespace
}  // namespace lorvex::embedding
