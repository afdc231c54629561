// The two provider calls of the remote embedding and rerank engines against a fake
// OpenAI-compatible service on the loopback address: request shape, error statuses, malformed,
// stalled and oversized replies, and the parallel batch worker.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "infra/embedding/remote_embedding.h"
#include "infra/embedding/remote_external_engine.h"
#include "infra/embedding/rerank_remote.h"
#include "infra/testing/remote_embedding_fixture.h"
#include "testing/eventually.h"
#include "testing/http_server.h"

namespace lorvex::embedding {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::RecordedRequest;

// Runs the embedding and rerank provider calls against an in-process HttpServer whose handler is
// scripted per case, then compares the answer, or the whole EngineError, with what the script
// implies. The request tests also read the recorded request back and check its body byte for byte.
// The worker tests need no server: they fill an EmbedJobState by hand with batches, result slots,
// a ChunkSender and a cancel flag, and run embed_batch_worker on it. The state holds plain
// pointers to the sender and the flag, so both must outlive the workers.
constexpr std::size_t kCallDims = 4;

// The retry flag defaults to false, so a case for a failure that may be repeated has to say `true`
// itself.
EngineError code(std::string_view c, bool retryable = false) {
  return EngineError{std::string(c), retryable};
}

// The five seconds suit handlers that answer at once; the failure table passes 1s, so that its
// stalled cases end soon.
ExternalEmbeddingConfig embedding_config(const HttpServer& server, std::string model = "emb",
                                         std::chrono::seconds timeout = 5s) {
  return ExternalEmbeddingConfig{server.url("/v1/embeddings"), std::move(model), "sk-e", timeout,
                                 kCallDims};
}

TEST(ExternalEmbeddingRequest, BodyAndAnswer) {
  HttpServer server([](const RecordedRequest& r, HttpResponseWriter& w) {
    // Builds the vectors from the texts found in the body, so each vector can be traced back to
    // its text.
    w.reply(200, embeddings_reply(nlohmann::json::parse(r.body), "input", kCallDims));
  });
  const std::vector<std::string> texts = {"t0", "t1"};
  auto vectors = external_embedding_request(embedding_config(server, ""), texts);
  ASSERT_TRUE(vectors) << vectors.error().code;
  ASSERT_EQ(vectors->size(), 2u);
  // "t1" carries the number 1; reading it from the second vector shows that vectors line up with
  // the input texts.
  EXPECT_EQ(text_number((*vectors)[1]), 1);
  const RecordedRequest got = server.requests().at(0);
  // Compact, members in sorted order, the model present even when empty.
  EXPECT_EQ(got.body, R"({"input":["t0","t1"],"model":""})");
  EXPECT_EQ(got.header("Authorization"), "Bearer sk-e");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
}

TEST(ExternalEmbeddingRequest, FailuresAndTheirRetryFlags) {
  struct Case {
    const char* name;
    testing::HttpHandler handler;
    EngineError error;
  };
  // Among the statuses, 429 and 503 may be retried while 302, 400 and 401 may not. A 200 whose
  // body cannot be parsed gets the other code, also without retry.
  const std::vector<Case> cases = {
      {"400", HttpServer::fixed(400, R"({"error":{"message":"bad input"}})"),
       code(kRagEmbeddingRequestFailed)},
      {"401", HttpServer::fixed(401, R"({"error":"invalid key"})"),
       code(kRagEmbeddingRequestFailed)},
      {"429 with Retry-After", HttpServer::fixed(429, "", {{"Retry-After", "30"}}),
       code(kRagEmbeddingRequestFailed, true)},
      {"503", HttpServer::fixed(503, "maintenance"), code(kRagEmbeddingRequestFailed, true)},
      // A local service's redirect is an answer with status 302: not retryable.
      {"302", HttpServer::fixed(302, "", {{"Location", "http://127.0.0.1:1/"}}),
       code(kRagEmbeddingRequestFailed)},
      {"malformed", HttpServer::fixed(200, R"({"data":[{"embedding":[1,2)"),
       code(kRagEmbeddingResponseInvalid)},
      {"html", HttpServer::fixed(200, "<html>gateway</html>"), code(kRagEmbeddingResponseInvalid)},
      {"dropped", [](const RecordedRequest&, HttpResponseWriter& w) { w.close_connection(); },
       code(kRagEmbeddingRequestFailed, true)},
      {"stalled body",
       [](const RecordedRequest&, HttpResponseWriter& w) {
         // Announces 500 bytes, sends 9 and goes silent, so the client is stuck inside the body
         // when its timeout comes.
         w.send_head(200, {}, 500);
         w.write(R"({"data":[)");
         w.pause(20s);
       },
       code(kRagEmbeddingRequestFailed, true)},
      {"slow head",
       [](const RecordedRequest&, HttpResponseWriter& w) {
         // Nothing is sent before the pause, so here the client is still waiting for the status
         // line.
         w.pause(20s);
         w.reply(200, "{}");
       },
       code(kRagEmbeddingRequestFailed, true)},
      // The size refusal of an answer is not among the permanent refusals.
      {"answer above 16 MiB",
       [](const RecordedRequest&, HttpResponseWriter& w) {
         // 16777217 is 16 * 1024 * 1024 + 1, one byte above the limit. Just the length is
         // announced; no body byte follows.
         w.send_head(200, {}, 16777217);
         w.pause(20s);
       },
       code(kRagEmbeddingRequestFailed, true)},
  };
  for (const Case& c : cases) {
    HttpServer server(c.handler);
    const std::vector<std::string> texts = {"t0"};
    // One second of timeout against handler pauses of 20 seconds leaves no doubt about which side
    // gives up first.
    auto r = external_embedding_request(embedding_config(server, "emb", 1s), texts);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(EmbedBatchWorker, ResultsKeepBatchOrderWhateverFinishesFirst) {
  // Batch 0 answers only after batch 1 has been stored, so the second worker finishes first.
  std::mutex mutex;
  std::condition_variable changed;
  bool batch1_done = false;
  std::vector<std::size_t> finished;
  ChunkSender send =
      [&](std::size_t batch,
          std::span<const std::string> texts) -> std::expected<std::vector<Vector>, EngineError> {
    if (batch == 0) {
      // The wait releases the mutex, which lets the sender of batch 1 in. This lock has to end
      // with the block, because the lock_guard further down takes the same non-recursive mutex.
      std::unique_lock lock(mutex);
      // At most the wait limit: the order check below then fails.
      changed.wait_for(lock, lorvex::testing::kWaitLimit, [&] { return batch1_done; });
    }
    std::vector<Vector> out;
    for (const std::string& t : texts) out.push_back(vector_for(t, kCallDims));
    std::lock_guard lock(mutex);
    finished.push_back(batch);
    // Set under the mutex, so the waiting sender cannot miss the change between testing the flag
    // and going to sleep.
    if (batch == 1) batch1_done = true;
    changed.notify_all();
    return out;
  };
  const std::vector<std::string> texts = {"t0", "t1", "t2", "t3", "t4"};
  std::atomic<bool> cancel{false};
  EmbedJobState state;
  // Five texts in chunks of 2 give three batches: t0 t1, t2 t3, and t4 alone.
  state.batches = split_into_chunks(texts, 2);
  // One result slot per batch, made before the threads start, so the vector is not resized while
  // they share it.
  state.results.resize(state.batches.size());
  state.send = &send;
  state.cancel = &cancel;
  {
    // The jthreads join at the end of this block, so the checks below read the state without a
    // lock.
    std::jthread a([&] { embed_batch_worker(state); });
    std::jthread b([&] { embed_batch_worker(state); });
  }
  ASSERT_FALSE(state.first_error);
  // Just the first place is certain: batch 2 may finish before or after batch 0.
  EXPECT_EQ(finished.front(), 1u);
  std::vector<int> order;
  for (const auto& batch : state.results) {
    // The first component is the text's number plus one, so "t0" gives 1 and the subtraction
    // restores 0.
    for (const Vector& v : batch) order.push_back(static_cast<int>(v[0]) - 1);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(EmbedBatchWorker, CancelAndFirstErrorStopTheJob) {
  // Counts sender calls over both jobs: 0 after the cancelled one, 1 after the failing one.
  std::atomic<int> sent{0};
  ChunkSender send =
      [&](std::size_t batch,
          std::span<const std::string>) -> std::expected<std::vector<Vector>, EngineError> {
    ++sent;
    if (batch == 0) return std::unexpected(code(kRagEmbeddingRequestFailed, true));
    // Later batches fail with a different code, so their error could not pass for that of batch 0.
    return std::unexpected(code(kRagEmbeddingResponseInvalid));
  };
  const std::vector<std::string> texts = {"t0", "t1", "t2"};
  // Already set when the worker starts, so it has to look at the flag before it sends anything.
  std::atomic<bool> cancel{true};
  EmbedJobState cancelled;
  cancelled.batches = split_into_chunks(texts, 1);
  cancelled.results.resize(3);
  cancelled.send = &send;
  cancelled.cancel = &cancel;
  embed_batch_worker(cancelled);
  EXPECT_EQ(cancelled.first_error, code(kRagEmbeddingCancelled));
  EXPECT_EQ(sent, 0);

  cancel = false;
  // A new state, because the first one already holds its cancellation error.
  EmbedJobState failing;
  failing.batches = split_into_chunks(texts, 1);
  failing.results.resize(3);
  failing.send = &send;
  failing.cancel = &cancel;
  embed_batch_worker(failing);
  // Even a retryable failure ends the job: with three batches waiting, the sender is called once.
  EXPECT_EQ(failing.first_error, code(kRagEmbeddingRequestFailed, true));
  EXPECT_TRUE(failing.stop);
  EXPECT_EQ(sent, 1);
  embed_batch_worker(failing);  // a later worker sees the stop flag and takes nothing
  EXPECT_EQ(sent, 1);
}

RemoteRerankConfig rerank_config(const HttpServer& server) {
  // value() throws when the endpoint is refused, which fails the test at once instead of sending
  // with a half-made configuration.
  return validate_rerank_endpoint(server.url("/v1/rerank"), "rr", "sk-r", 1).value();
}

TEST(RemoteRerankRequest, BodyOrderEmptyInputAndReplies) {
  // The reply lists index 1 before index 0. Scores taken in reply order would be {0.2, 0.9};
  // placed by index they are {0.9, 0.2}, matching the documents.
  HttpServer server(HttpServer::fixed(
      200, R"({"results":[{"index":1,"relevance_score":0.2},{"index":0,"relevance_score":0.9}]})"));
  const std::vector<std::string> docs = {"alpha", "beta"};
  auto scores = remote_rerank_request(rerank_config(server), "q?", docs);
  ASSERT_TRUE(scores);
  EXPECT_EQ(*scores, (std::vector<float>{0.9f, 0.2f}));
  EXPECT_EQ(server.requests().at(0).body,
            R"({"documents":["alpha","beta"],"model":"rr","query":"q?"})");

  auto none = remote_rerank_request(rerank_config(server), "q?", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Still the one request from the first call: an empty document list is answered without asking
  // the service.
  EXPECT_EQ(server.request_count(), 1u);

  struct Case {
    const char* name;
    testing::HttpHandler handler;
    EngineError error;
  };
  // "null" is valid JSON without any results, so it counts as an invalid response and not as a
  // failed request.
  const std::vector<Case> cases = {
      {"null", HttpServer::fixed(200, "null"), code(kRagRerankResponseInvalid)},
      {"400", HttpServer::fixed(400, "bad"), code(kRagRerankRequestFailed)},
      {"429", HttpServer::fixed(429, "", {{"Retry-After", "1"}}),
       code(kRagRerankRequestFailed, true)},
      {"stalled body",
       [](const RecordedRequest&, HttpResponseWriter& w) {
         // Announces 200 bytes and sends 11, so the call breaks off in the middle of the body.
         w.send_head(200, {}, 200);
         w.write(R"({"results":)");
         w.pause(20s);
       },
       code(kRagRerankRequestFailed, true)},
  };
  for (const Case& c : cases) {
    // The same server gets the next handler before each call, unlike the embedding table, which
    // starts a server per case.
    server.set_handler(c.handler);
    auto r = remote_rerank_request(rerank_config(server), "q", docs);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace lorvex::embedding
