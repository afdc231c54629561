/*
 * Runs the platform engine against a local HTTP server that records each request, with an
 * in-memory journal, in-memory secrets and a temporary application home. The fixture installs a
 * session before each test and removes it afterwards, because the engine looks the session up at
 * call time instead of holding one. Tests swap the server's handler to provoke an answer, then
 * compare the returned vectors or error with the recorded requests, the journal calls and the log
 * text. Request counts add up over a whole test, so later checks include earlier calls.
 */
#include "infra/embedding/remote_platform_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/base/blake3.h"
#include "core/base/hex.h"
#include "infra/embedding/remote_embedding.h"
#include "infra/embedding/remote_platform_session.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/engine_error_fixture.h"
#include "infra/testing/remote_embedding_fixture.h"
#include "testing/http_server.h"

namespace lorvex::embedding {
namespace {

using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::RecordedRequest;

constexpr std::size_t kPlatformDims = 4;

// Answers from the request's own "inputs" array, so the vectors can be traced back to the texts
// that were sent.
testing::HttpHandler relay() {
  return [](const RecordedRequest& r, HttpResponseWriter& w) {
    w.reply(200, embeddings_reply(nlohmann::json::parse(r.body), "inputs", kPlatformDims));
  };
}

std::string already_completed() { return R"({"code":"request.already_completed"})"; }

class PlatformEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { connect(journal_); }
  // The session is global to the process, so leaving it installed would let the next test see a
  // client for a server that is gone.
  void TearDown() override { set_platform_session(nullptr); }

  // Replaces the installed session, using the value token_ has at the time of the call. With the
  // default empty refresh the session has no way to renew its credential.
  void connect(std::shared_ptr<PlatformRequestJournal> journal,
               std::function<std::expected<void, PlatformCallError>()> refresh = {}) {
    auto session =
        platform_client::test::make_test_platform_client(server_.url(""), secrets_, token_);
    ASSERT_TRUE(session);
    session->refresh_credential = std::move(refresh);
    session->journal = std::move(journal);
    set_platform_session(session);
  }
  // Replaces the account's stored token (what a credential renewal does).
  void store_token(std::string token) {
    token_ = token;
    platform_client::test::store_test_token(*secrets_, std::move(token));
  }
  // Each engine starts with no scope and no query id. It must be returned as a temporary: its
  // mutexes make it impossible to move, so returning a named local would not compile.
  PlatformEmbeddingEngine engine() {
    EmbeddingIdentity identity{
        rag::external_space_id("platform", "corvane-platform", "bge-m3", kPlatformDims).id,
        "bge-m3", kPlatformDims, rag::SpaceSourceKind::external};
    return PlatformEmbeddingEngine(identity, "cat-embed-1", kPlatformDims);
  }
  // A log that was never created reads as empty, so a test can check that nothing was logged.
  std::string log_text() const {
    return std::filesystem::exists(home_.file("logs/lorvex.log")) ? home_.read("logs/lorvex.log")
                                                                  : std::string();
  }

  config::ScopedAppHome home_;
  HttpServer server_{relay()};
  std::shared_ptr<MemoryJournal> journal_ = std::make_shared<MemoryJournal>();
  std::shared_ptr<platform_client::test::MemorySecretStorage> secrets_ =
      std::make_shared<platform_client::test::MemorySecretStorage>();
  std::string token_ = "tok-1";
  std::atomic<bool> cancel_{false};
};

// Builds the hashed bytes by hand, so a change to the key layout shows up here even if the
// function stays consistent with itself.
TEST(PlatformBatchKey, DigestOfScopeNumberAndTexts) {
  const std::vector<std::string> texts = {"alpha", "béta"};
  std::string bytes = "doc-7";
  // The length 8 is needed because a string built from the literal alone would stop at the first
  // zero byte. Chunk 5 is the byte 05 followed by seven zeros.
  bytes += std::string("\x05\0\0\0\0\0\0\0", 8);
  bytes += std::string(1, '\0') + "alpha" + std::string(1, '\0') + "béta";
  const base::Blake3Digest digest = base::blake3(bytes);
  EXPECT_EQ(platform_batch_key("doc-7", 5, texts), "index:" + base::to_hex(digest));
  EXPECT_NE(platform_batch_key("doc-7", 6, texts), platform_batch_key("doc-7", 5, texts));
  // Six characters for "index:" and 64 for a 32-byte digest in hex.
  EXPECT_EQ(platform_batch_key("doc-7", 5, texts).size(), 6u + 64u);
}

TEST_F(PlatformEngineTest, BatchCarriesJournalAttemptIdsAndKeepsOrder) {
  auto e = engine();
  e.set_batch_scope("doc-42");
  // One text more than a chunk of 16 holds, so the batch splits into 16 and 1 and needs two
  // requests.
  const auto texts = numbered_texts(17);
  auto vectors = e.embed_batch(texts, cancel_);
  ASSERT_TRUE(vectors) << vectors.error().code;
  for (int i = 0; i < 17; ++i) EXPECT_EQ(text_number((*vectors)[i]), i);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string key0 = platform_batch_key("doc-42", 0, std::span(texts).subspan(0, 16));
  const std::string key1 = platform_batch_key("doc-42", 1, std::span(texts).subspan(16, 1));
  // Collected as a set, so the check does not depend on which chunk was given req-1.
  std::set<std::string> attempt_ids;
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/api/v1/lorvex/platform/embeddings");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["catalogId"], "cat-embed-1");
    attempt_ids.insert(body["attemptId"].get<std::string>());
  }
  EXPECT_EQ(attempt_ids, (std::set<std::string>{"req-1", "req-2"}));
  // The keys are searched for among the calls, again without assuming an order between the two
  // chunks.
  for (const std::string& key : {key0, key1}) {
    EXPECT_NE(std::find(journal_->calls.begin(), journal_->calls.end(), "find embedding " + key),
              journal_->calls.end());
  }
  EXPECT_EQ(journal_->states["req-1"], "succeeded");
  EXPECT_EQ(journal_->states["req-2"], "succeeded");
  EXPECT_EQ(log_text(), "");

  // The same batch again finds the same requests: the attempt ids repeat.
  ASSERT_TRUE(e.embed_batch(texts, cancel_));
  std::set<std::string> again;
  // Requests 0 and 1 belong to the first batch, so the repeated one is at 2 and 3.
  for (std::size_t i = 2; i < 4; ++i) {
    again.insert(nlohmann::json::parse(server_.requests()[i].body)["attemptId"].get<std::string>());
  }
  EXPECT_EQ(again, attempt_ids);
}

TEST_F(PlatformEngineTest, KeyFallsBackToTheSpaceIdWithoutScope) {
  auto e = engine();
  const auto texts = numbered_texts(2);
  ASSERT_TRUE(e.embed_batch(texts, cancel_));
  // The find is the first journal call of a chunk, ahead of its state changes, so front() holds
  // the key.
  EXPECT_EQ(journal_->calls.front(),
            "find embedding " + platform_batch_key(e.identity().space_id, 0, texts));
}

TEST_F(PlatformEngineTest, AlreadyCompletedIsSentOnceMoreUnderANewId) {
  int answered = 0;
  std::mutex mutex;
  server_.set_handler([&](const RecordedRequest& r, HttpResponseWriter& w) {
    std::lock_guard lock(mutex);
    // Only the first request gets the 409; the counter is then past zero and the resend is
    // answered normally.
    if (answered++ == 0) {
      w.reply(409, already_completed());
      return;
    }
    w.reply(200, embeddings_reply(nlohmann::json::parse(r.body), "inputs", kPlatformDims));
  });
  auto e = engine();
  e.set_batch_scope("doc-1");
  const auto texts = numbered_texts(3);
  auto vectors = e.embed_batch(texts, cancel_);
  ASSERT_TRUE(vectors) << vectors.error().code;
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["attemptId"], "req-1");
  EXPECT_EQ(nlohmann::json::parse(requests[1].body)["attemptId"], "req-2");
  EXPECT_EQ(journal_->states["req-1"], "failed");
  EXPECT_EQ(journal_->states["req-2"], "succeeded");
  const std::string key = platform_batch_key("doc-1", 0, texts);
  // Fixes the full order for a resent chunk: req-1 is closed as failed before the reset, and only
  // then does req-2 go in flight.
  EXPECT_EQ(journal_->calls,
            (std::vector<std::string>{"find embedding " + key, "state req-1 in_flight",
                                      "state req-1 failed", "reset embedding " + key,
                                      "state req-2 in_flight", "state req-2 succeeded"}));
  // regex_match has to cover the whole log, so this also proves that the successful second attempt
  // wrote no line.
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] platform embedding batch 0 failed: code=request\.already_completed http=409\n)");
  EXPECT_TRUE(std::regex_match(log_text(), line)) << log_text();
}

TEST_F(PlatformEngineTest, SecondAlreadyCompletedFailsWithTwoLogLines) {
  // Every request gets the 409, so the resend meets it too and the worker gives up after two
  // requests.
  server_.set_handler(HttpServer::fixed(409, already_completed()));
  auto e = engine();
  const auto texts = numbered_texts(2);
  auto result = e.embed_batch(texts, cancel_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), code(kRagEmbeddingRequestFailed, false));
  EXPECT_EQ(server_.request_count(), 2u);
  const std::string log = log_text();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  const std::string needle =
      "platform embedding batch 0 failed: code=request.already_completed http=409\n";
  const auto first = log.find(needle);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching on from the end of the first match shows that both attempts wrote the same line, not
  // just that the log has two lines.
  EXPECT_NE(log.find(needle, first + needle.size()), std::string::npos) << log;
}

TEST_F(PlatformEngineTest, OtherFailuresAreNotRepeated) {
  struct Case {
    int status;
    std::string body;
    EngineError error;
    std::string logged;
  };
  // The first three share an error code but differ in whether a retry may help: yes for 503 and
  // 429, no for 402. The last has a good status and a body that does not parse, so its line shows
  // http=none.
  const std::vector<Case> cases = {
      {503, "<html>busy</html>", code(kRagEmbeddingRequestFailed, true),
       "code=RAG_EMBEDDING_REQUEST_FAILED http=503"},
      {402, R"({"code":"credit.exhausted"})", code(kRagEmbeddingRequestFailed, false),
       "code=RAG_EMBEDDING_REQUEST_FAILED http=402"},
      {429, R"({"code":"rate.limited"})", code(kRagEmbeddingRequestFailed, true),
       "code=RAG_EMBEDDING_REQUEST_FAILED http=429"},
      {200, R"({"data":"nope"})", code(kRagEmbeddingResponseInvalid),
       "code=RAG_EMBEDDING_RESPONSE_INVALID http=none"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so a line left by an earlier case cannot satisfy the search below.
    std::filesystem::remove(home_.file("logs/lorvex.log"));
    const std::size_t before = server_.request_count();
    server_.set_handler(HttpServer::fixed(c.status, c.body));
    auto e = engine();
    const auto texts = numbered_texts(1);
    auto result = e.embed_batch(texts, cancel_);
    ASSERT_FALSE(result) << c.status;
    EXPECT_EQ(result.error(), c.error) << c.status;
    // Exactly one more request than before means the worker did not resend.
    EXPECT_EQ(server_.request_count(), before + 1) << c.status;
    EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
  }
}

TEST_F(PlatformEngineTest, ExpiredCredentialIsRenewedOnce) {
  int refreshed = 0;
  connect(journal_, [&]() -> std::expected<void, PlatformCallError> {
    ++refreshed;
    // The renewal has to store the new token as well as report success, because the handler
    // accepts only tok-2.
    store_token("tok-2");
    return {};
  });
  server_.set_handler([](const RecordedRequest& r, HttpResponseWriter& w) {
    if (r.header("Authorization") != "Bearer tok-2") {
      w.reply(401, R"({"code":"auth.expired"})");
      return;
    }
    w.reply(200, embeddings_reply(nlohmann::json::parse(r.body), "inputs", kPlatformDims));
  });
  auto e = engine();
  ASSERT_TRUE(e.embed_query("t5"));
  EXPECT_EQ(refreshed, 1);
  // One request refused with tok-1 and one accepted with tok-2. The engine calls the session once
  // for a query, so the resend happens below it.
  EXPECT_EQ(server_.request_count(), 2u);

  // Without a renewal a 401 is returned as it came.
  token_ = "tok-1";
  connect(journal_);
  auto refused = e.embed_query("t5");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), code(kRagEmbeddingRequestFailed, false));
  // Two requests from the first part and a single one now, so the refusal was not followed by a
  // resend.
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(PlatformEngineTest, QueryUsesTheStoredRequestIdWithoutJournal) {
  auto e = engine();
  e.set_query_request_id("11111111-2222-4333-8444-555555555555");
  auto v = e.embed_query("t9");
  ASSERT_TRUE(v);
  EXPECT_EQ(text_number(*v), 9);
  EXPECT_EQ(nlohmann::json::parse(server_.requests()[0].body)["attemptId"],
            "11111111-2222-4333-8444-555555555555");
  // The fixture's session does have a journal, so the empty call list shows that a query does not
  // use it.
  EXPECT_TRUE(journal_->calls.empty());

  server_.set_handler(HttpServer::fixed(409, already_completed()));
  auto done = e.embed_query("t9");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), code(kRagEmbeddingRequestFailed, false));
  // One request for each of the two queries: unlike a batch chunk, a query is not resent after an
  // already completed answer.
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(PlatformEngineTest, WithoutJournalOrSession) {
  connect(nullptr);
  auto e = engine();
  ASSERT_TRUE(e.embed_batch(numbered_texts(2), cancel_));
  const std::string id = nlohmann::json::parse(server_.requests()[0].body)["attemptId"];
  // The 4 opening the third group and the 8, 9, a or b opening the fourth are the version and
  // variant marks of a random UUID.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;

  auto failing = std::make_shared<MemoryJournal>();
  // Makes the journal lookup fail, so the chunk must end before a request is made.
  failing->fail = true;
  connect(failing);
  EXPECT_EQ(e.embed_batch(numbered_texts(2), cancel_).error(),
            code(kRagEmbeddingRequestFailed, false));

  set_platform_session(nullptr);
  EXPECT_EQ(e.embed_batch(numbered_texts(2), cancel_).error(), code(kRagEmbeddingLoginRequired));
  EXPECT_EQ(e.embed_query("t1").error(), code(kRagEmbeddingLoginRequired));
  // With the session gone this still succeeds, because an empty batch has no chunk that would ask
  // for one.
  auto empty = e.embed_batch({}, cancel_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Only the batch sent without a journal reached the server; the later calls failed or finished
  // before sending.
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_FALSE(e.last_gpu_failure());
}

TEST_F(PlatformEngineTest, RefusedPlatformAddressNeverReachesTheServer) {
  // A client built by hand with an address the endpoint rule refuses (http off the loopback).
  auto session = std::make_shared<PlatformClient>();
  session->base_endpoint = "http://platform.example.com:" + std::to_string(server_.port());
  session->account_id = std::string(platform_client::test::kTestAccount);
  session->credentials = std::make_shared<platform_client::CredentialStore>(secrets_);
  set_platform_session(session);
  auto e = engine();
  EXPECT_EQ(e.embed_query("t1").error(), code(kRagEmbeddingRequestFailed, false));
  // Counts connections and not requests, so even a socket opened without sending anything would
  // fail the test.
  EXPECT_EQ(server_.connection_count(), 0u);
}

}  // namespace
}  // namespace lorvex::embedding
