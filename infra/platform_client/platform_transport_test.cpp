// Tests of the wiki side of the platform: the credential store's stored form, the signature and
// endpoint rule, the checks and headers of a wiki request, the JSON envelope and error mapping,
// login and refresh, and event streams with their idle time-out and error bodies.
#include "infra/platform_client/platform_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/testing/hostile_hosts.h"
#include "infra/i18n/language.h"
#include "infra/platform_client/platform_signature.h"
#include "infra/testing/language_guard_fixture.h"
#include "infra/testing/platform_client_fixture.h"
#include "testing/http_server.h"

namespace lorvex::platform_client {
namespace {

using namespace std::chrono_literals;
using test::MemorySecretStorage;
using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::RecordedRequest;

// ---- credential store ----

TEST(CredentialStore, StoredFormAndReadingRules) {
  auto storage = std::make_shared<MemorySecretStorage>();
  CredentialStore store(storage);
  // An account with no entry reports CredentialExpired; an entry that is there but can't be read
  // reports CredentialStoreUnavailable, as the loop below shows.
  EXPECT_EQ(store.load_credential("a").error(), RemoteErrorCode::CredentialExpired);

  // The quote inside the token checks JSON escaping. The stored text is compared as a string, so
  // the order of the keys is fixed by this test as well.
  ASSERT_TRUE(store.save_credential("a", PlatformCredential::jwt("t\"1", "r1")));
  EXPECT_EQ(storage->stored(kAccountSecretService, "a"),
            R"({"mode":"jwt","token":"t\"1","refreshToken":"r1"})");
  // An hmac entry holds its own two fields and no empty token fields.
  ASSERT_TRUE(store.save_credential("b", PlatformCredential::hmac("k", "s")));
  EXPECT_EQ(storage->stored(kAccountSecretService, "b"),
            R"({"mode":"hmac","apiKey":"k","secret":"s"})");
  auto hmac = store.load_credential("b");
  ASSERT_TRUE(hmac);
  EXPECT_EQ(hmac->mode, CredentialMode::hmac);
  EXPECT_EQ(hmac->api_key, "k");
  EXPECT_EQ(hmac->secret, "s");

  // A null refresh token loads as none and is not written back.
  storage->put(kAccountSecretService, "c", R"({"token":"t","mode":"jwt","refreshToken":null})");
  auto c = store.load_credential("c");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->refresh_token);
  // Saving what was just loaded also puts the keys in the store's own order, since the text placed
  // above began with "token".
  ASSERT_TRUE(store.save_credential("c", *c));
  EXPECT_EQ(storage->stored(kAccountSecretService, "c"), R"({"mode":"jwt","token":"t"})");

  // In turn: no JSON, a mode in the wrong case, an hmac entry without its secret, a token that
  // isn't a string, and JSON that isn't an object.
  for (const char* bad :
       {"not json", R"({"mode":"JWT","token":"t"})", R"({"mode":"hmac","apiKey":"k"})",
        R"({"mode":"jwt","token":5})", "[1]"}) {
    storage->put(kAccountSecretService, "d", bad);
    EXPECT_EQ(store.load_credential("d").error(), RemoteErrorCode::CredentialStoreUnavailable)
        << bad;
  }
  // Deleting an account that was never stored succeeds, so callers needn't check for it first.
  EXPECT_TRUE(store.delete_credential("nobody"));
  ASSERT_TRUE(store.delete_credential("a"));
  EXPECT_EQ(store.load_credential("a").error(), RemoteErrorCode::CredentialExpired);
  // "b" loaded correctly above, so the errors that follow come from the failing storage and not
  // from the entry.
  storage->fail_reads = true;
  storage->fail_writes = true;
  EXPECT_EQ(store.load_credential("b").error(), RemoteErrorCode::CredentialStoreUnavailable);
  EXPECT_EQ(store.save_credential("b", PlatformCredential::hmac("k", "s")).error(),
            RemoteErrorCode::CredentialStoreUnavailable);
  EXPECT_EQ(store.delete_credential("b").error(), RemoteErrorCode::CredentialStoreUnavailable);
}

// ---- signature and endpoint ----

TEST(PlatformSignature, StringToSignAndKnownValues) {
  // Reference values computed with Python's hmac and hashlib.
  EXPECT_EQ(sign_platform_request("post", "/api/v1/lorvex/wiki/articles", "1700000000",
                                  "11111111-2222-4333-8444-555555555555", R"({"a":1})", "secret-1"),
            "8700411bebd5d5b3363831019db01e848223b0d397f5208cce8e7a68447a7b67");
  // The body argument is left out for GET: the signed text is
  // "GET&/api/v1/lorvex/wiki/categories&1700000000&n-1&", ending with the separator.
  EXPECT_EQ(sign_platform_request("GET", "/api/v1/lorvex/wiki/categories", "1700000000", "n-1",
                                  "ignored for GET", "secret-1"),
            "1e74408b9d5dad4fcde3f67caf7880f7af0e1a2132d902a58df8f34e2fd383a2");
  // A POST without a body signs the digest of zero bytes, not the empty text.
  EXPECT_EQ(sign_platform_request("POST", "/p", "1", "n", "", "k"),
            "d88deca429a4ed201d2a8403b49dc15bc17c1eb71bb6c6b5bc6e9dd7fefc42cd");
  EXPECT_EQ(path_without_query("/api/v1/lorvex/wiki/categories?pageIndex=2&pageSize=9"),
            "/api/v1/lorvex/wiki/categories");
}

TEST(PlatformSignature, EndpointRule) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"https://wiki.example.com/", "https://wiki.example.com"},
      {"https://wiki.example.com", "https://wiki.example.com"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://127.0.0.2/", "http://127.0.0.2"},
      {"http://[::1]:9/", "http://[::1]:9"},
      {"http://wiki.example.com/", std::nullopt},
      {"http://10.0.0.1/", std::nullopt},
      {"https://wiki.example.com/api", std::nullopt},
      {"https://wiki.example.com/?q=1", std::nullopt},
      {"https://wiki.example.com/#f", std::nullopt},
      {"https://u:p@wiki.example.com/", std::nullopt},
      {"ftp://wiki.example.com/", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) {
    // The view refers to the string in `got`, which lives until the end of this loop pass, so the
    // comparison reads valid text.
    auto got = normalize_platform_endpoint(c.text);
    EXPECT_EQ(got ? std::optional<std::string_view>(*got) : std::nullopt, c.expected) << c.text;
  }
  EXPECT_TRUE(is_loopback_host("LocalHost"));
  EXPECT_TRUE(is_loopback_host("127.255.0.1"));
  EXPECT_TRUE(is_loopback_host("[::1]"));
  EXPECT_FALSE(is_loopback_host("128.0.0.1"));
  // The name must match as a whole; beginning with "localhost" isn't enough.
  EXPECT_FALSE(is_loopback_host("localhost.example"));
  // Plain http only to this machine, by the shared address rule; never with user information.
  for (const auto& c : lorvex::testing::hostile_hosts()) {
    const std::string authority(c.authority);
    EXPECT_EQ(normalize_platform_endpoint("http://" + authority + "/").has_value(),
              c.loopback && !c.user_info)
        << c.name;
    // With user information https is refused as well, whether or not the host is loopback.
    if (c.user_info) EXPECT_FALSE(normalize_platform_endpoint("https://" + authority + "/"));
  }
}

// ---- wiki requests ----

class WikiTransport : public ::testing::Test {
 protected:
  // Builds a client that really sends but keeps a copy of each request first. The copy has to be
  // taken here: `open_request` wipes the header values as soon as the send function returns, so
  // the original would show nothing. The function holds `this`, so a transport made from it must
  // not outlive the fixture.
  PlatformHttpClient http_client() {
    PlatformHttpClient c;
    c.connect_timeout = 5s;
    // `HeadersBodyAndPerPathTimeouts` expects this value for a path without a limit of its own;
    // change the two together.
    c.total_timeout = 20s;
    c.send = [this](const http::HttpRequest& r, const http::StreamCallbacks& cb) {
      {
        std::lock_guard lock(mutex_);
        sent_.push_back(r);
      }
      return http::send_streaming(r, cb);
    };
    return c;
  }
  // Both clients are recorded and both have the 20 s total limit, so the stream client here
  // differs from its unlimited use described in the header. Tests of idle behaviour pass a short
  // `idle`.
  PlatformTransport transport(std::chrono::milliseconds idle = kEventStreamIdle) {
    return PlatformTransport(http_client(), http_client(), idle);
  }
  // The "/" at the end is deliberate input: every request made with it also goes through the slash
  // removal in `normalize_platform_endpoint`.
  std::string endpoint() const { return server_.url("/"); }
  // The default path has a query, which the signature test needs. Body, idempotency key and
  // identity binding are unset, so their headers are absent unless a test fills them in.
  RemoteRequest get(std::string path = "/api/v1/lorvex/wiki/categories?pageIndex=1") {
    return RemoteRequest{"GET", std::move(path), std::nullopt, std::nullopt, std::nullopt};
  }
  // Returns a copy made under the lock, so a test can go through it without holding the mutex.
  std::vector<http::HttpRequest> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  i18n::LanguageGuard language_;
  // The standard answer is a successful envelope; tests that need another one replace the handler
  // while the server keeps running.
  HttpServer server_{HttpServer::fixed(200, R"({"code":1000,"data":{"a":1}})")};
  std::mutex mutex_;
  std::vector<http::HttpRequest> sent_;
  PlatformCredential jwt_ = PlatformCredential::jwt("tok", std::nullopt);
};

TEST_F(WikiTransport, RefusedRequestsNeverConnect) {
  auto t = transport();
  // This path lacks the final "/" of the required prefix.
  RemoteRequest outside = get("/api/v1/lorvex/wiki");
  EXPECT_EQ(t.request_json(endpoint(), jwt_, outside).error(), RemoteErrorCode::InvalidInput);
  EXPECT_EQ(t.request_json(endpoint(), jwt_, get("/api/v1/lorvex/platform/chat")).error(),
            RemoteErrorCode::InvalidInput);
  RemoteRequest big = get("/api/v1/lorvex/wiki/articles");
  big.method = "POST";
  // One byte over the limit, 50,331,649 bytes, so the test fails if the comparison becomes looser
  // by even one.
  big.body = std::string(kWikiMaxRequestBytes + 1, 'x');
  EXPECT_EQ(t.request_json(endpoint(), jwt_, big).error(), RemoteErrorCode::InvalidInput);
  RemoteRequest bad_method = get();
  bad_method.method = "GE T";
  EXPECT_EQ(t.request_json(endpoint(), jwt_, bad_method).error(), RemoteErrorCode::InvalidInput);
  // A line feed in the token, and below a carriage return in the API key, so both credential modes
  // are covered.
  auto broken_token = PlatformCredential::jwt("a\nb", std::nullopt);
  EXPECT_EQ(t.request_json(endpoint(), broken_token, get()).error(), RemoteErrorCode::InvalidInput);
  auto broken_key = PlatformCredential::hmac("k\r", "s");
  EXPECT_EQ(t.request_json(endpoint(), broken_key, get()).error(), RemoteErrorCode::InvalidInput);
  EXPECT_EQ(t.request_json("http://wiki.example.com/", jwt_, get()).error(),
            RemoteErrorCode::InvalidInput);
  // Checked on both sides: the server saw no connection and the send function was not called even
  // once, so each refusal came from the checks before sending.
  EXPECT_EQ(server_.connection_count(), 0u);
  EXPECT_TRUE(sent().empty());
}

TEST_F(WikiTransport, HeadersBodyAndPerPathTimeouts) {
  i18n::set_current_language(i18n::Language::English);
  auto t = transport();
  RemoteRequest post = get("/api/v1/lorvex/wiki/ai/clean");
  // Lower case on purpose: the method must reach the wire as written, although signing would
  // upper-case its copy.
  post.method = "post";
  post.body = R"({"text":"x"})";
  post.idempotency_key = "idem-1";
  post.identity_binding = std::string(64, 'a');
  ASSERT_TRUE(t.request_json(endpoint(), jwt_, post).has_value());
  // The trailing slash makes this a different path, so the client's 20 s applies and not the 180
  // s.
  ASSERT_TRUE(t.request_json(endpoint(), jwt_, get("/api/v1/lorvex/wiki/ai/clean/")).has_value());
  // Sent as GET without a body; the 90 s limit depends on the path alone.
  ASSERT_TRUE(t.request_json(endpoint(), jwt_, get("/api/v1/lorvex/wiki/url-import")).has_value());
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 3u);
  // Names are compared as a list, so the order of the headers is tested along with their presence.
  std::vector<std::string> names;
  for (const auto& [name, value] : requests[0].headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "X-Lang", "Accept-Language", "Content-Type",
                                             "Idempotency-Key", "X-Lorvex-Identity-Binding",
                                             "Authorization"}));
  EXPECT_EQ(requests[0].method, "post");
  EXPECT_EQ(requests[0].total_timeout, 180s);
  EXPECT_EQ(requests[1].total_timeout, 20s);
  EXPECT_EQ(requests[2].total_timeout, 90s);
  // From here on the values are those the server received, which shows that they were sent before
  // the wipe.
  const RecordedRequest first = server_.requests().at(0);
  EXPECT_EQ(first.header("X-Lang"), "en-US");
  EXPECT_EQ(first.header("Accept-Language"), "en-US");
  EXPECT_EQ(first.header("Authorization"), "Bearer tok");
  EXPECT_EQ(first.body, R"({"text":"x"})");
}

TEST_F(WikiTransport, SignedRequestOmitsTheQueryFromItsSignature) {
  // Chinese here and English in the test before, so both values of the language headers are
  // covered.
  i18n::set_current_language(i18n::Language::Chinese);
  auto t = transport();
  auto key = PlatformCredential::hmac("key-1", "secret-1");
  ASSERT_TRUE(t.request_json(endpoint(), key, get()).has_value());
  const RecordedRequest r = server_.requests().at(0);
  // The query is sent in full; the signature below is computed without it, and the two still have
  // to agree.
  EXPECT_EQ(r.target, "/api/v1/lorvex/wiki/categories?pageIndex=1");
  EXPECT_EQ(r.header("X-Lang"), "zh-CN");
  // Timestamp and nonce differ from call to call, so the expected signature is worked out from the
  // values that arrived.
  EXPECT_EQ(r.header("X-Signature"),
            sign_platform_request("GET", "/api/v1/lorvex/wiki/categories", *r.header("X-Timestamp"),
                                  *r.header("X-Nonce"), "", "secret-1"));
}

TEST_F(WikiTransport, JsonAnswersAndTheirMapping) {
  auto t = transport();
  struct Case {
    int status;
    std::string body;
    std::expected<nlohmann::json, RemoteErrorCode> expected;
  };
  // Pairs worth noting: `"data":null` is a success but a missing `data` a failure; on a 404, code
  // 16030 decides the error, while the unknown 12345 falls back to the status. Plain JSON counts
  // as a result on a 200, yet "{}" on a 409 or 500 is an error.
  const std::vector<Case> cases = {
      {200, R"({"code":1000,"data":null})", nlohmann::json(nullptr)},
      {200, R"({"code":1000,"data":{"id":7}})", nlohmann::json{{"id", 7}}},
      {200, R"({"code":1000})", std::unexpected(RemoteErrorCode::RemoteFailure)},
      {200, R"({"code":16029,"data":{}})",
       std::unexpected(RemoteErrorCode::AccountIdentityChanged)},
      {404, R"({"code":16030})", std::unexpected(RemoteErrorCode::RemoteTargetGone)},
      {404, R"({"code":12345})", std::unexpected(RemoteErrorCode::ResourceNotFoundOrForbidden)},
      {200, R"([1,2])", nlohmann::json::array({1, 2})},
      {200, "not json", std::unexpected(RemoteErrorCode::RemoteFailure)},
      {503, "<html>down</html>", std::unexpected(RemoteErrorCode::NetworkUnavailable)},
      {429, "", std::unexpected(RemoteErrorCode::NetworkUnavailable)},
      {401, R"({"code":10502})", std::unexpected(RemoteErrorCode::CredentialExpired)},
      {409, "{}", std::unexpected(RemoteErrorCode::IdempotencyConflict)},
      {500, "{}", std::unexpected(RemoteErrorCode::RemoteFailure)},
      // A code written with a fraction is no code: the envelope comes back whole.
      {200, R"({"code":1000.0,"data":1})", nlohmann::json{{"code", 1000.0}, {"data", 1}}},
  };
  // One transport serves all the cases, so an answer that left something behind in it would spoil
  // the next.
  for (const Case& c : cases) {
    server_.set_handler(HttpServer::fixed(c.status, c.body));
    EXPECT_EQ(t.request_json(endpoint(), jwt_, get()), c.expected) << c.status << " " << c.body;
  }
}

TEST_F(WikiTransport, BodyLimitIsSixtyFourMebibytes) {
  auto t = transport();
  std::string exact = R"({"code":1000,"data":")";
  // The opening text is 21 bytes and the closing two characters are the 2 subtracted, so
  // 67,108,841 bytes of filler bring the body to exactly 67,108,864.
  exact += std::string(kTransportMaxBodyBytes - exact.size() - 2, 'x');
  exact += R"("})";
  ASSERT_EQ(exact.size(), kTransportMaxBodyBytes);
  server_.set_handler(HttpServer::fixed(200, exact));
  auto ok = t.request_json(endpoint(), jwt_, get());
  ASSERT_TRUE(ok.has_value());
  // Inserted before the closing quote and brace, so the JSON stays valid and the one extra byte is
  // the sole reason for the refusal.
  exact.insert(exact.size() - 2, "x");
  server_.set_handler(HttpServer::fixed(200, exact));
  EXPECT_EQ(t.request_json(endpoint(), jwt_, get()).error(), RemoteErrorCode::RequestTooLarge);
}

TEST_F(WikiTransport, LoginAndRefresh) {
  auto t = transport();
  server_.set_handler(HttpServer::fixed(200, R"({"code":1000,"data":{"token":"jwt-1"}})"));
  // The quote in the password must arrive escaped, as the body comparison below checks.
  auto login = t.login_account(endpoint(), "me@example.com", "pa\"ss");
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->mode, CredentialMode::jwt);
  EXPECT_EQ(login->token, "jwt-1");
  // The answer had no refreshToken, which is allowed and gives a credential without one.
  EXPECT_FALSE(login->refresh_token);
  const RecordedRequest sent_login = server_.requests().at(0);
  EXPECT_EQ(sent_login.target, "/auth/login");
  EXPECT_EQ(
      sent_login.body,
      R"({"account":"me@example.com","loginFrom":"web","loginType":"password","password":"pa\"ss"})");
  // Login has no credential yet, so no Authorization header may appear.
  EXPECT_FALSE(sent_login.header("Authorization"));

  server_.set_handler(
      HttpServer::fixed(200, R"({"code":1000,"data":{"token":"jwt-2","refreshToken":"r-2"}})"));
  auto refreshed = t.refresh_account_token(endpoint(), "r-1");
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(refreshed->token, "jwt-2");
  EXPECT_EQ(refreshed->refresh_token, "r-2");
  // Index 1 because the same server already recorded the login; the list isn't reset when the
  // handler changes.
  const RecordedRequest sent_refresh = server_.requests().at(1);
  EXPECT_EQ(sent_refresh.target, "/auth/refresh");
  EXPECT_EQ(sent_refresh.header("X-Refresh-Token"), "r-1");
  EXPECT_TRUE(sent_refresh.body.empty());
  EXPECT_FALSE(sent_refresh.header("Content-Type"));
  std::vector<std::string> names;
  // `sent()` returns a temporary vector. Copying the request into a named variable keeps its
  // headers alive for the loop.
  const http::HttpRequest refresh_request = sent().at(1);
  for (const auto& [name, value] : refresh_request.headers) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Accept", "X-Refresh-Token", "X-Lang", "Accept-Language"}));

  // The first two rows are successful statuses that still fail: one has no token and the other
  // isn't JSON. The last has no code, so the 403 decides.
  for (const auto& [status, body, expected] :
       std::vector<std::tuple<int, std::string, RemoteErrorCode>>{
           {200, R"({"code":1000,"data":{}})", RemoteErrorCode::RemoteFailure},
           {200, "oops", RemoteErrorCode::RemoteFailure},
           {401, R"({"code":10496})", RemoteErrorCode::CredentialExpired},
           {403, "{}", RemoteErrorCode::PermissionDenied}}) {
    server_.set_handler(HttpServer::fixed(status, body));
    EXPECT_EQ(t.login_account(endpoint(), "a", "b").error(), expected) << body;
  }
  // The missing "/" at the end is fine for the endpoint rule; plain http to a remote host is what
  // gets refused.
  EXPECT_EQ(t.login_account("http://wiki.example.com", "a", "b").error(),
            RemoteErrorCode::InvalidInput);
}

// ---- event streams ----

TEST_F(WikiTransport, EventStreamReadsUntilTheEndAndSurvivesAnIdlePause) {
  // Ties the two sides together: the server holds back the second event until the client has seen
  // the idle time-out, so the test doesn't depend on a guessed delay.
  std::atomic<bool> resume{false};
  server_.set_handler([&](const RecordedRequest&, HttpResponseWriter& w) {
    w.send_head(200, {{"Content-Type", "text/event-stream"}}, std::nullopt, true);
    w.write("data: one\n\n");
    while (!resume.load()) {
      // A false result ends the handler, so it can't loop for ever if the client never sets
      // `resume`.
      if (!w.pause(10ms)) return;
    }
    w.write("data: two\n\n");
    w.finish();
  });
  // An idle time of 300 ms instead of the usual 45 s keeps the wait for the time-out short.
  auto t = transport(300ms);
  auto stream = t.request_event_stream(endpoint(), jwt_, get("/api/v1/lorvex/wiki/ai/editor"));
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->status, 200);
  EXPECT_EQ(server_.requests().at(0).header("Accept"), "text/event-stream");
  // Smaller than the 11 bytes of "data: one\n\n", so the reader has to keep the rest of a chunk
  // between calls.
  char buffer[4];
  std::string text;
  for (;;) {
    auto n = stream->reader.read(buffer);
    if (!n) {
      // The silent pause: "stream idle", and the reader stays usable.
      EXPECT_EQ(n.error().kind, StreamReadError::Kind::timed_out);
      EXPECT_EQ(n.error().message, "stream idle");
      // Everything sent before the pause was delivered before the time-out was reported.
      EXPECT_EQ(text, "data: one\n\n");
      resume.store(true);
      continue;
    }
    if (*n == 0) break;
    text.append(buffer, *n);
  }
  EXPECT_EQ(text, "data: one\n\ndata: two\n\n");
  // Shows that the time-out branch really ran, since nothing else sets this flag.
  EXPECT_TRUE(resume.load());
  // One more read past the end gives 0 again, not an error or another wait.
  EXPECT_EQ(stream->reader.read(buffer).value(), 0u);
}

TEST_F(WikiTransport, EventStreamErrorAnswers) {
  auto t = transport(5s);
  // The 70,000 bytes of filler push the closing brace beyond the 65,536-byte limit, so the
  // collected part can't be complete JSON however the body is split into chunks.
  std::string long_json = R"({"code":10502,"pad":")" + std::string(70000, 'p') + R"("})";
  struct Case {
    int status;
    std::string body;
    RemoteErrorCode expected;
  };
  // The long 401 row can't tell code from status, since the short one gives the same error. The
  // 404 row can: it yields the plain error of that status.
  const std::vector<Case> cases = {
      {401, R"({"code":10502})", RemoteErrorCode::CredentialExpired},
      {500, "<html>oops</html>", RemoteErrorCode::RemoteFailure},
      {502, "", RemoteErrorCode::NetworkUnavailable},
      // Cut at 65,536 bytes the JSON no longer parses, so the status decides.
      {401, long_json, RemoteErrorCode::CredentialExpired},
      {404, long_json, RemoteErrorCode::ResourceNotFoundOrForbidden},
  };
  for (const Case& c : cases) {
    server_.set_handler(HttpServer::fixed(c.status, c.body));
    EXPECT_EQ(t.request_event_stream(endpoint(), jwt_, get()).error(), c.expected) << c.status;
  }
  std::string collected;
  // Fills the text to exactly the limit, which is still accepted; the next single byte is refused
  // and, as the size shows, not appended.
  EXPECT_TRUE(collect_error_body(collected, std::string(65536, 'a')));
  EXPECT_FALSE(collect_error_body(collected, "b"));
  EXPECT_EQ(collected.size(), 65536u);
}

TEST_F(WikiTransport, ReleasingTheReaderMidStreamEndsQuietly) {
  // Sends one event and then stays silent for 30 s without finishing, so the stream is still open
  // when the client lets go of it.
  server_.set_handler([](const RecordedRequest&, HttpResponseWriter& w) {
    w.send_head(200, {}, std::nullopt, true);
    w.write("data: a\n\n");
    w.pause(30s);
  });
  auto t = transport();
  auto opened = t.request_event_stream(endpoint(), jwt_, get());
  ASSERT_TRUE(opened.has_value());
  // Held in an optional so that the reader can be destroyed at a chosen point and the time
  // measured.
  std::optional<EventStream> stream(std::move(*opened));
  char buffer[64];
  // Reading first makes sure the stream is really running before it is released.
  ASSERT_GT(stream->reader.read(buffer).value(), 0u);
  // Releasing the reader stops the stream's thread without waiting for the server's pause.
  const auto start = std::chrono::steady_clock::now();
  stream.reset();
  // Well below both the server's 30 s pause and the 45 s idle time, so a release that waited for
  // either would fail, while a slow machine still has room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace lorvex::platform_client
