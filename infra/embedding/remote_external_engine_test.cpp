/*
 * Exercises the external embedding engine from the settings check through reply parsing to whole
 * batches over HTTP. The first two tests call the shared functions directly; the others build an
 * engine against a local test server whose handler each test can replace, then compare the
 * returned vectors or error with the requests the server recorded. Texts carry a number that can
 * be read back from their vector, which is how order is proved across chunks that finish in any
 * order.
 */
#include "infra/embedding/remote_external_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "core/rag/spaces.h"
#include "infra/embedding/remote_embedding.h"
#include "infra/testing/engine_error_fixture.h"
#include "infra/testing/remote_embedding_fixture.h"
#include "testing/http_server.h"

namespace lorvex::embedding {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::RecordedRequest;

constexpr std::size_t kDims = 8;

// The defaults pass the check for a valid endpoint, so a test changes only the setting it is
// about. The closing `false` leaves platform mode off.
RemoteEmbeddingSettings settings_for(std::string endpoint, std::uint64_t dims = kDims) {
  return RemoteEmbeddingSettings{"prov-1", std::move(endpoint), "embed-small", dims, 30, false};
}

// A well-behaved embeddings service.
testing::HttpHandler service(std::size_t dims = kDims) {
  // The handler captures `dims` by value because it runs after this function has returned. Asking
  // for another length than the engine expects gives a service with wrong vectors.
  return [dims](const RecordedRequest& r, HttpResponseWriter& w) {
    auto request = nlohmann::json::parse(r.body);
    w.reply(200, embeddings_reply(request, "input", dims), {{"Content-Type", "application/json"}});
  };
}

TEST(RemoteEndpointCheck, SettingsAndSpaceIds) {
  struct Case {
    const char* name;
    RemoteEmbeddingSettings settings;
    std::optional<EngineError> error;
  };
  // Copies the valid private-host settings and applies one change, so a refusal can be traced to
  // that change.
  auto with = [](auto change) {
    RemoteEmbeddingSettings s = settings_for("http://127.0.0.1:8080/v1/embeddings");
    change(s);
    return s;
  };
  // An empty optional means the settings must pass. The pairs sit on both sides of each rule: http
  // is accepted on a private host and refused on a public one, and 4096 dimensions pass where 4097
  // fail.
  const std::vector<Case> cases = {
      {"private http", with([](auto&) {}), std::nullopt},
      {"private https", with([](auto& s) { s.endpoint = "https://192.168.1.5/v1/embeddings"; }),
       std::nullopt},
      {"private other scheme", with([](auto& s) { s.endpoint = "ftp://127.0.0.1/embeddings"; }),
       code(kRagEmbeddingEndpointInvalid)},
      {"public https",
       with([](auto& s) { s.endpoint = " https://api.example.com/v1/embeddings "; }), std::nullopt},
      {"public http", with([](auto& s) { s.endpoint = "http://api.example.com/v1/embeddings"; }),
       code(kRagEmbeddingEndpointInvalid)},
      {"public other port", with([](auto& s) { s.endpoint = "https://api.example.com:8443/v1"; }),
       code(kRagEmbeddingEndpointInvalid)},
      {"no endpoint", with([](auto& s) { s.endpoint = "  "; }), code(kRagEmbeddingEndpointInvalid)},
      {"blank model", with([](auto& s) { s.model = " \t"; }), code(kRagEmbeddingConfigInvalid)},
      {"zero dimensions", with([](auto& s) { s.dimensions = 0; }),
       code(kRagEmbeddingConfigInvalid)},
      {"4097 dimensions", with([](auto& s) { s.dimensions = 4097; }),
       code(kRagEmbeddingConfigInvalid)},
      {"4096 dimensions", with([](auto& s) { s.dimensions = 4096; }), std::nullopt},
      {"zero timeout", with([](auto& s) { s.timeout_secs = 0; }), code(kRagEmbeddingConfigInvalid)},
      {"platform", with([](auto& s) {
         // Passing with an ftp endpoint shows that platform mode never looks at the endpoint.
         s.platform = true;
         s.endpoint = "ftp://ignored";
       }),
       std::nullopt},
      {"platform blank model", with([](auto& s) {
         s.platform = true;
         s.model = "";
       }),
       code(kRagEmbeddingConfigInvalid)},
  };
  for (const Case& c : cases) {
    auto identity = validate_embedding_endpoint(c.settings);
    if (c.error) {
      ASSERT_FALSE(identity) << c.name;
      EXPECT_EQ(identity.error(), *c.error) << c.name;
    } else {
      // The message may read error() because the streamed part is evaluated only when the
      // assertion fails.
      ASSERT_TRUE(identity) << c.name << ": " << identity.error().code;
      EXPECT_EQ(identity->dimensions, c.settings.dimensions) << c.name;
      EXPECT_EQ(identity->source_kind, rag::SpaceSourceKind::external) << c.name;
    }
  }

  // The space names provider, trimmed endpoint, model as configured and dimensions.
  RemoteEmbeddingSettings s = settings_for("  http://127.0.0.1:8080/v1/embeddings\n");
  // Blanks around the model must survive while those around the endpoint are removed, so the two
  // are checked side by side.
  s.model = " Embed ";
  auto identity = validate_embedding_endpoint(s);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->model_id, " Embed ");
  EXPECT_EQ(
      identity->space_id,
      rag::external_space_id("prov-1", "http://127.0.0.1:8080/v1/embeddings", " Embed ", 8).id);
  EXPECT_TRUE(identity->space_id.starts_with("ext:prov-1|"));

  // All platform spaces of one model and length share one id.
  RemoteEmbeddingSettings p = settings_for("", 1024);
  // The provider id "any" must not show up in the result: the expected id is built from the
  // platform's fixed provider and endpoint names.
  p.platform = true;
  p.provider_id = "any";
  auto platform = validate_embedding_endpoint(p);
  ASSERT_TRUE(platform);
  EXPECT_EQ(platform->space_id,
            rag::external_space_id("platform", "corvane-platform", "embed-small", 1024).id);
}

TEST(RemoteReplies, ParsingAndOrder) {
  const std::string reversed =
      R"({"data":[{"index":2,"embedding":[3,0]},{"index":0,"embedding":[1,0]},{"index":1,"embedding":[0,2]}]})";
  auto ordered = parse_embedding_response(reversed, 3, 2);
  ASSERT_TRUE(ordered);
  // [3,0] carries index 2 and lands in the last slot as [1,0]; [0,2] carries index 1 and becomes
  // [0,1] in the middle. Array order would put [0,1] last, so the check tells the two apart.
  EXPECT_EQ((*ordered)[0], (Vector{1, 0}));
  EXPECT_EQ((*ordered)[1], (Vector{0, 1}));
  EXPECT_EQ((*ordered)[2], (Vector{1, 0}));

  // Indices that repeat, run past the count or are negative are ignored: array order.
  for (const char* body :
       {R"({"data":[{"index":1,"embedding":[0,5]},{"index":1,"embedding":[5,0]}]})",
        R"({"data":[{"index":1,"embedding":[0,5]},{"index":2,"embedding":[5,0]}]})",
        R"({"data":[{"index":-1,"embedding":[0,5]},{"index":0,"embedding":[5,0]}]})",
        R"({"data":[{"embedding":[0,5]},{"index":0,"embedding":[5,0]}]})"}) {
    auto v = parse_embedding_response(body, 2, 2);
    ASSERT_TRUE(v) << body;
    // In each body the first element is [0,5], so the fallback yields [0,1] first. In the last two
    // bodies the second element has the valid index 0, yet it stays second because one unusable
    // index voids them all.
    EXPECT_EQ((*v)[0], (Vector{0, 1})) << body;
    EXPECT_EQ((*v)[1], (Vector{1, 0})) << body;
  }

  auto unit = parse_embedding_response(R"({"data":[{"embedding":[3,4.0]}]})", 1, 2);
  ASSERT_TRUE(unit);
  // The norm of [3, 4.0] is 5, giving 0.6 and 0.8. The pair also shows that JSON integers and
  // decimals may be mixed.
  EXPECT_FLOAT_EQ((*unit)[0][0], 0.6f);
  EXPECT_FLOAT_EQ((*unit)[0][1], 0.8f);

  struct Case {
    const char* body;
    std::size_t count;
    std::size_t dims;
    std::string_view code;
  };
  // The last three cases separate the error codes: three numbers where two are due is a mismatch,
  // a zero vector has no direction to scale, and 1e39 lies beyond the 32-bit float range of about
  // 3.4e38, so its norm is not finite.
  const Case cases[] = {
      {"not json", 1, 2, kRagEmbeddingResponseInvalid},
      {R"([{"embedding":[1,0]}])", 1, 2, kRagEmbeddingResponseInvalid},
      {R"({"data":{}})", 1, 2, kRagEmbeddingResponseInvalid},
      {R"({"data":[{"embedding":[1,0]}]})", 2, 2, kRagEmbeddingResponseInvalid},
      {R"({"data":[{"vector":[1,0]}]})", 1, 2, kRagEmbeddingResponseInvalid},
      {R"({"data":[{"embedding":"1,0"}]})", 1, 2, kRagEmbeddingResponseInvalid},
      {R"({"data":[{"embedding":[1,"0"]}]})", 1, 2, kRagEmbeddingResponseInvalid},
      {R"({"data":[{"embedding":[1,true]}]})", 1, 2, kRagEmbeddingResponseInvalid},
      {R"({"data":[7]})", 1, 2, kRagEmbeddingResponseInvalid},
      {R"({"data":[{"embedding":[1,0,0]}]})", 1, 2, kRagEmbeddingDimMismatch},
      {R"({"data":[{"embedding":[0,0]}]})", 1, 2, kRagEmbeddingFailed},
      {R"({"data":[{"embedding":[1e39,1]}]})", 1, 2, kRagEmbeddingFailed},
  };
  for (const Case& c : cases) {
    auto v = parse_embedding_response(c.body, c.count, c.dims);
    ASSERT_FALSE(v) << c.body;
    EXPECT_EQ(v.error(), code(c.code)) << c.body;
  }
  std::string dim383 = R"({"data":[{"embedding":[)";
  // One number short of 384. The values are non-zero, so only the length can cause the refusal.
  for (int i = 0; i < 383; ++i) dim383 += (i ? ",0.5" : "0.5");
  dim383 += "]}]}";
  EXPECT_EQ(parse_embedding_response(dim383, 1, 384).error(), code(kRagEmbeddingDimMismatch));
}

// GoogleTest creates a fresh fixture for each test, so the server's request counts start at zero
// and the cancel flag starts cleared.
class ExternalEngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<ExternalEmbeddingEngine> engine(std::string key = "sk-1",
                                                  std::uint64_t timeout_secs = 30) {
    // Building through the public builder puts each engine through the settings check too, with
    // the local server's URL as a private host.
    RemoteEmbeddingSettings s = settings_for(server_.url("/v1/embeddings"));
    s.timeout_secs = timeout_secs;
    auto built = build_external_embedding_engine(s, std::move(key));
    EXPECT_TRUE(built);
    return *built;
  }
  HttpServer server_{service()};
  std::atomic<bool> cancel_{false};
};

TEST_F(ExternalEngineTest, BatchesOf16KeepInputOrder) {
  // The first chunk is answered last.
  server_.set_handler([](const RecordedRequest& r, HttpResponseWriter& w) {
    auto request = nlohmann::json::parse(r.body);
    // 17 texts make chunks of 16 and 1. Delaying the larger one lets the second chunk finish
    // first, so results appended in finishing order would begin with text 16.
    if (request["input"].size() == 16) w.pause(300ms);
    w.reply(200, embeddings_reply(request, "input", kDims));
  });
  auto e = engine();
  const auto texts = numbered_texts(17);
  auto vectors = e->embed_batch(texts, cancel_);
  ASSERT_TRUE(vectors) << vectors.error().code;
  ASSERT_EQ(vectors->size(), 17u);
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(text_number((*vectors)[i]), i);
    // Sums the squares without taking the root; for a unit vector that sum is 1 as well.
    float norm = 0;
    for (float x : (*vectors)[i]) norm += x * x;
    EXPECT_NEAR(norm, 1.0f, 1e-5f);
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::size_t> sizes;
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/embeddings");
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    sizes.push_back(nlohmann::json::parse(r.body)["input"].size());
  }
  // The two requests may arrive in either order, so the sizes are sorted before they are compared.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 16}));
  // Compact JSON, members in sorted order.
  for (const auto& r : requests) {
    // Only the second chunk contains t16, the seventeenth text, which makes its whole body short
    // enough to compare byte for byte.
    if (r.body.find("\"t16\"") != std::string::npos) {
      EXPECT_EQ(r.body, R"({"input":["t16"],"model":"embed-small"})");
    }
  }
}

TEST_F(ExternalEngineTest, AtMostThreeRequestsInFlight) {
  std::mutex mutex;
  int in_flight = 0;
  int most = 0;
  server_.set_handler([&](const RecordedRequest& r, HttpResponseWriter& w) {
    {
      std::lock_guard lock(mutex);
      // The increment comes first, so the arriving request counts itself towards the peak.
      most = std::max(most, ++in_flight);
    }
    // Holds each request open long enough for others to overlap with it.
    w.pause(50ms);
    {
      // The count must drop before the reply goes out. Once a worker has its reply it may send the
      // next chunk, and a late decrement could then show four in flight where there were three.
      std::lock_guard lock(mutex);
      --in_flight;
    }
    w.reply(200, embeddings_reply(nlohmann::json::parse(r.body), "input", kDims));
  });
  const auto texts = numbered_texts(100);
  auto vectors = engine()->embed_batch(texts, cancel_);
  ASSERT_TRUE(vectors);
  // 100 texts make six chunks of 16 and one of 4.
  EXPECT_EQ(server_.request_count(), 7u);
  // An upper bound only, because how many requests really overlap depends on thread timing.
  EXPECT_LE(most, 3);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(text_number((*vectors)[i]), i);
}

TEST_F(ExternalEngineTest, EmptyInputAndCancelSendNothing) {
  auto e = engine();
  auto none = e->embed_batch({}, cancel_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Set before the call, so each worker that takes one of the three chunks sees the flag before it
  // sends, and the others stop on the stored error.
  cancel_ = true;
  const auto texts = numbered_texts(40);
  auto cancelled = e->embed_batch(texts, cancel_);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), code(kRagEmbeddingCancelled));
  // Covers both calls above: the empty batch returns before any worker starts, and the cancelled
  // one never reaches the sender.
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(e->last_gpu_failure());
}

TEST_F(ExternalEngineTest, QueryIsOneRequestWithoutPrefix) {
  auto e = engine("");
  auto v = e->embed_query("t41");
  ASSERT_TRUE(v);
  EXPECT_EQ(text_number(*v), 41);
  ASSERT_EQ(server_.request_count(), 1u);
  // Comparing the whole array shows that the text arrives unchanged and alone.
  EXPECT_EQ(nlohmann::json::parse(server_.requests()[0].body)["input"],
            nlohmann::json::array({"t41"}));
  // An empty key sends no credential at all.
  EXPECT_FALSE(server_.requests()[0].header("Authorization"));
}

TEST_F(ExternalEngineTest, FailingSlowAndMalformedServices) {
  struct Case {
    const char* name;
    testing::HttpHandler handler;
    std::uint64_t timeout_secs;
    EngineError error;
  };
  // The second argument of `code` is the expected retry flag: true for 429, 503 and broken or slow
  // connections, false for 400 and 401.
  const std::vector<Case> cases = {
      {"rate limited", HttpServer::fixed(429, R"({"error":"slow down"})", {{"Retry-After", "2"}}),
       30, code(kRagEmbeddingRequestFailed, true)},
      {"unavailable", HttpServer::fixed(503, "busy"), 30, code(kRagEmbeddingRequestFailed, true)},
      {"bad request", HttpServer::fixed(400, R"({"error":"bad"})"), 30,
       code(kRagEmbeddingRequestFailed, false)},
      {"unauthorised", HttpServer::fixed(401, ""), 30, code(kRagEmbeddingRequestFailed, false)},
      {"not json", HttpServer::fixed(200, "<html>oops</html>"), 30,
       code(kRagEmbeddingResponseInvalid)},
      {"too few vectors", HttpServer::fixed(200, R"({"data":[]})"), 30,
       code(kRagEmbeddingResponseInvalid)},
      {"wrong length", service(kDims - 1), 30, code(kRagEmbeddingDimMismatch)},
      {"zero vector",
       [](const RecordedRequest& r, HttpResponseWriter& w) {
         // Answers with the right count and length, so the reply passes the shape checks and fails
         // only when the vectors are scaled.
         auto request = nlohmann::json::parse(r.body);
         nlohmann::json data = nlohmann::json::array();
         for (std::size_t i = 0; i < request["input"].size(); ++i) {
           data.push_back({{"embedding", std::vector<float>(kDims, 0.0f)}});
         }
         w.reply(200, nlohmann::json{{"data", data}}.dump());
       },
       30, code(kRagEmbeddingFailed)},
      {"cut off",
       [](const RecordedRequest&, HttpResponseWriter& w) {
         // Sends a head for 1000 bytes, writes nine and closes. The status is 200, yet the broken
         // body counts as a transport failure and may be retried.
         w.send_head(200, {}, 1000);
         w.write(R"({"data":[)");
         w.close_connection();
       },
       30, code(kRagEmbeddingRequestFailed, true)},
      {"too slow",
       [](const RecordedRequest&, HttpResponseWriter& w) {
         // Ten seconds against the engine's one-second timeout.
         w.pause(10s);
         w.reply(200, "{}");
       },
       1, code(kRagEmbeddingRequestFailed, true)},
  };
  for (const Case& c : cases) {
    server_.set_handler(c.handler);
    auto e = engine("sk-1", c.timeout_secs);
    // Three texts fit in one chunk, so a single request decides the error and no other worker can
    // store a different one first.
    const auto texts = numbered_texts(3);
    auto batch = e->embed_batch(texts, cancel_);
    ASSERT_FALSE(batch) << c.name;
    EXPECT_EQ(batch.error(), c.error) << c.name;
    // Leaves out the slow service, where the query would wait for the timeout a second time.
    // Queries are compared by code alone, batches with the retry flag as well.
    if (c.timeout_secs == 30) {
      auto query = e->embed_query("t1");
      ASSERT_FALSE(query) << c.name;
      EXPECT_EQ(query.error().code, c.error.code) << c.name;
    }
  }
}

TEST_F(ExternalEngineTest, FirstFailingChunkDecidesTheBatch) {
  server_.set_handler([](const RecordedRequest& r, HttpResponseWriter& w) {
    auto request = nlohmann::json::parse(r.body);
    // t32 opens chunk number 2, since 32 / 16 = 2. The other four chunks of the 80 texts would
    // succeed, yet the batch returns no vectors at all.
    if (request["input"][0] == "t32") {
      w.reply(500, "chunk failed");
      return;
    }
    w.reply(200, embeddings_reply(request, "input", kDims));
  });
  const auto texts = numbered_texts(80);
  auto batch = engine()->embed_batch(texts, cancel_);
  ASSERT_FALSE(batch);
  // The number of requests is not checked: it depends on how many chunks the other workers had
  // taken when the error was stored.
  EXPECT_EQ(batch.error(), code(kRagEmbeddingRequestFailed, true));
}

TEST_F(ExternalEngineTest, RefusedEndpointsNeverReachTheServer) {
  const std::string port = std::to_string(server_.port());
  // One endpoint per branch of the check: a private host with a scheme other than http or https,
  // and a public host that the URL policy refuses.
  for (const std::string& endpoint :
       {"ftp://127.0.0.1:" + port + "/v1/embeddings", "http://api.example.com:" + port + "/v1"}) {
    auto built = build_external_embedding_engine(settings_for(endpoint), "sk");
    ASSERT_FALSE(built) << endpoint;
    EXPECT_EQ(built.error(), code(kRagEmbeddingEndpointInvalid)) << endpoint;
  }
  // Even an engine built around the check meets the request layer's policy.
  ExternalEmbeddingEngine unchecked({}, "http://api.example.com:" + port + "/v1", "m", "sk",
                                    std::chrono::seconds(5), kDims);
  auto refused = unchecked.embed_query("t1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kRagEmbeddingRequestFailed);
  // Expecting `false` means the request layer's refusal of this scheme must be one of the texts
  // that `permanent_transport_error` lists.
  ExternalEmbeddingEngine wrong_scheme({}, "ftp://localhost:" + port + "/v1", "m", "sk",
                                       std::chrono::seconds(5), kDims);
  EXPECT_EQ(wrong_scheme.embed_query("t1").error(), code(kRagEmbeddingRequestFailed, false));
  // Counts connections, not requests, so even an attempt that sent no data would show. It covers
  // all four endpoints tried above.
  EXPECT_EQ(server_.connection_count(), 0u);
}

}  // namespace
}  // namespace lorvex::embedding
