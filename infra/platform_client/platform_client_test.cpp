// Tests of the platform request layer against a loopback relay: credential headers (bearer and
// signed API key), the 4 MiB answer limit, the single renewal after a 401, error codes and
// outcome classes, the refused address, the session slot and the journal over a real vault.
#include "infra/platform_client/platform_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/platform_client/platform_session.h"
#include "infra/platform_client/platform_signature.h"
#include "infra/platform_client/vault_request_journal.h"
#include "infra/testing/platform_client_fixture.h"
#include "infra/testing/vault_template_fixture.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace lorvex::platform_client {
namespace {

using test::MemorySecretStorage;
using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::RecordedRequest;

// Sends real requests through a client to a loopback HTTP server and compares both what the server
// recorded and what the caller got back. The fixture shares one in-memory secret store between the
// test and its client, so a test can swap the stored credential between calls, and it swaps the
// server's answer with set_handler. Request counts add up over a test, so later expectations
// depend on the calls before them. The remaining tests need no server: they cover the mapping of
// error codes, the session slot shared by the whole process, and the request journal over a vault
// file.
class PlatformCall : public ::testing::Test {
 protected:
  // Puts the token into secrets_ as the test account's bearer credential. EXPECT_TRUE records a
  // failure without stopping, so a null client would still reach the test body.
  SharedPlatformClient client(std::string token = "tok") {
    auto c = test::make_test_platform_client(server_.url(""), secrets_, std::move(token));
    EXPECT_TRUE(c);
    return c;
  }

  std::shared_ptr<MemorySecretStorage> secrets_ = std::make_shared<MemorySecretStorage>();
  HttpServer server_{HttpServer::fixed(200, R"({"ok":true})")};
};

// The GET is given a body on purpose: the server must see neither that text nor a Content-Type,
// while the bearer header is sent with both methods.
TEST_F(PlatformCall, BearerPostCarriesAuthorizationAndContentTypeGetNeither) {
  auto c = client("tok-9");
  auto post = platform_json_send(*c, "POST", "/api/v1/lorvex/platform/chat", R"({"x":1})");
  ASSERT_TRUE(post.has_value()) << post.error().code;
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, R"({"ok":true})");
  auto get = platform_json_send(*c, "GET", "/api/v1/lorvex/platform/catalog", "ignored");
  ASSERT_TRUE(get.has_value());
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-9");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"x":1})");
  EXPECT_FALSE(requests[0].header("X-Api-Key"));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-9");
  EXPECT_FALSE(requests[1].header("Content-Type"));
  EXPECT_TRUE(requests[1].body.empty());
}

TEST_F(PlatformCall, ApiKeyRequestIsSignedWithoutItsQuery) {
  auto c = client();
  // Replaces the bearer token that client() stored. The existing client picks up the key because
  // the credential is read for each request, not kept from construction.
  secrets_->put(kAccountSecretService, test::kTestAccount,
                credential_json(PlatformCredential::hmac("key-1", "secret-1")));
  // The query must reach the server, as the target check shows, but the signature covers only the
  // path before the "?".
  const std::string path = "/api/v1/lorvex/platform/executions/r1?operation=chat";
  ASSERT_TRUE(platform_json_send(*c, "GET", path, {}).has_value());
  const RecordedRequest r = server_.requests().at(0);
  EXPECT_EQ(r.target, path);
  EXPECT_FALSE(r.header("Authorization"));
  EXPECT_EQ(r.header("X-Api-Key"), "key-1");
  // The timestamp and nonce are taken from the recorded request, so the expected signature can be
  // computed again without controlling the clock or the random source. The empty argument is the
  // GET's body.
  const std::string signature =
      sign_platform_request("GET", "/api/v1/lorvex/platform/executions/r1",
                            *r.header("X-Timestamp"), *r.header("X-Nonce"), "", "secret-1");
  EXPECT_EQ(r.header("X-Signature"), signature);
  // The four headers come in the documented order.
  std::vector<std::string> names;
  // Headers are walked in the order received. Comparing the whole list also fails on an additional
  // "X-" header, not only on a wrong order.
  for (const auto& [name, value] : r.headers) {
    if (name.starts_with("X-")) names.push_back(name);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"X-Api-Key", "X-Timestamp", "X-Nonce", "X-Signature"}));
}

// Checks both sides of the limit: exactly 4194304 bytes pass whole, one more byte is an error.
// That error carries no HTTP status although the server answered 200, and it is not retryable.
TEST_F(PlatformCall, AnswerLimitIsFourMebibytes) {
  auto c = client();
  server_.set_handler(HttpServer::fixed(200, std::string(kPlatformMaxAnswerBytes, 'a')));
  auto exact = platform_json_send(*c, "POST", "/p", "{}");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->body.size(), kPlatformMaxAnswerBytes);
  server_.set_handler(HttpServer::fixed(200, std::string(kPlatformMaxAnswerBytes + 1, 'a')));
  EXPECT_EQ(platform_json_send(*c, "POST", "/p", "{}").error(),
            (PlatformCallError{"PLATFORM_RESPONSE_TOO_LARGE", std::nullopt, false}));
}

TEST_F(PlatformCall, RenewalAfter401HappensOnce) {
  auto c = client();
  server_.set_handler(HttpServer::fixed(401, R"({"code":"auth.expired"})"));
  int renewals = 0;
  // Reports success without changing the stored credential, so the resent request gets the same
  // 401. This shows that the second 401 ends the call instead of starting another renewal.
  c->refresh_credential = [&]() -> std::expected<void, PlatformCallError> {
    ++renewals;
    return {};
  };
  auto twice = platform_json_call(*c, "POST", "/p", "{}");
  EXPECT_EQ(twice.error(), (PlatformCallError{"auth.expired", 401, false}));
  EXPECT_EQ(renewals, 1);
  // The original request and one resend. The counts below continue from here: 3 after the failed
  // renewal, 4 after the call without a renewal function.
  EXPECT_EQ(server_.request_count(), 2u);

  // When renewal fails, its own error replaces the 401 and nothing is resent, so this call adds a
  // single request.
  c->refresh_credential = [&]() -> std::expected<void, PlatformCallError> {
    return std::unexpected(PlatformCallError{"PLATFORM_LOGIN_REQUIRED", std::nullopt, false});
  };
  EXPECT_EQ(platform_json_call(*c, "POST", "/p", "{}").error().code, "PLATFORM_LOGIN_REQUIRED");
  EXPECT_EQ(server_.request_count(), 3u);

  // Without a renewal function the 401 goes straight back to the caller.
  c->refresh_credential = nullptr;
  EXPECT_EQ(platform_json_call(*c, "POST", "/p", "{}").error().http_status, 401);
  EXPECT_EQ(server_.request_count(), 4u);
}

TEST_F(PlatformCall, CredentialAndTransportFailures) {
  auto c = client();
  // A line break cannot stand in a header value, so this token is refused before anything is sent.
  secrets_->put(kAccountSecretService, test::kTestAccount,
                credential_json(PlatformCredential::jwt("bad\ntoken", std::nullopt)));
  EXPECT_EQ(platform_json_send(*c, "POST", "/p", "{}").error(),
            (PlatformCallError{"PLATFORM_CREDENTIAL_INVALID", std::nullopt, false}));
  // An unreadable entry and, below, an account without an entry both reach the caller as a
  // required login, though the credential store itself tells them apart.
  secrets_->put(kAccountSecretService, test::kTestAccount, "not json");
  EXPECT_EQ(platform_json_send(*c, "POST", "/p", "{}").error().code, "PLATFORM_LOGIN_REQUIRED");
  c->account_id = "nobody";
  EXPECT_EQ(platform_json_send(*c, "POST", "/p", "{}").error().code, "PLATFORM_LOGIN_REQUIRED");
  // None of the three credential failures may touch the network.
  EXPECT_EQ(server_.request_count(), 0u);

  std::string gone_url;
  {
    // The server lives only in this block. Its address stays well formed, but nobody listens there
    // afterwards, which gives a connection failure: no status, and retryable.
    HttpServer gone(HttpServer::fixed(200, ""));
    gone_url = gone.url("");
  }
  auto unreachable = test::make_test_platform_client(gone_url, secrets_);
  EXPECT_EQ(platform_json_send(*unreachable, "POST", "/p", "{}").error(),
            (PlatformCallError{"PLATFORM_NETWORK_FAILED", std::nullopt, true}));

  // Plain http to a remote host is refused when the client is made, before any request.
  EXPECT_EQ(make_platform_client("http://platform.example.com", "a", nullptr).error().code,
            "PLATFORM_ENDPOINT_INVALID");
}

TEST(PlatformOutcomes, ClassesAndErrorCodes) {
  struct Case {
    PlatformCallError error;
    PlatformOutcome outcome;
  };
  // The rows pin the matching rules as well as the names. "credit.anything" matches by its prefix,
  // but "credit" without the dot does not, and "Request.Already_Completed" shows that letter case
  // counts. The codes built from a bare status, such as PLATFORM_HTTP_402, have classes of their
  // own.
  const Case cases[] = {
      {{"request.in_progress", 409, false}, PlatformOutcome::in_progress},
      {{"request.already_completed", 409, false}, PlatformOutcome::already_completed},
      {{"usage_missing", 500, false}, PlatformOutcome::unknown_outcome},
      {{"upstream.unknown_outcome", 502, true}, PlatformOutcome::unknown_outcome},
      {{"result.unavailable", 404, false}, PlatformOutcome::result_expired},
      {{"credit.anything", 400, false}, PlatformOutcome::credit_exhausted},
      {{"credit", 400, false}, PlatformOutcome::other},
      {{"relay.platform_budget_unavailable", 500, true}, PlatformOutcome::credit_exhausted},
      {{"request.unsupported_operation", 400, false}, PlatformOutcome::unsupported_operation},
      {{"PLATFORM_HTTP_402", 402, false}, PlatformOutcome::credit_exhausted},
      {{"PLATFORM_HTTP_410", 410, false}, PlatformOutcome::result_expired},
      {{"Request.Already_Completed", 409, false}, PlatformOutcome::other},
      {{"PLATFORM_NETWORK_FAILED", std::nullopt, true}, PlatformOutcome::other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_platform_outcome(c.error), c.outcome) << c.error.code;
  }
  // A string "code" in the body is kept as it is. Without one, as with HTML or the number 7 below,
  // the code is built from the status. The retryable flag follows the status: true for 500, 502
  // and 429, false for 400.
  EXPECT_EQ(response_error_code(500, R"({"code":"relay.platform_budget_unavailable"})"),
            (PlatformCallError{"relay.platform_budget_unavailable", 500, true}));
  EXPECT_EQ(response_error_code(502, "<html>bad gateway</html>"),
            (PlatformCallError{"PLATFORM_HTTP_502", 502, true}));
  EXPECT_EQ(response_error_code(400, R"({"code":7})"),
            (PlatformCallError{"PLATFORM_HTTP_400", 400, false}));
  EXPECT_EQ(response_error_code(429, R"({"code":"slow"})"), (PlatformCallError{"slow", 429, true}));
}

TEST(PlatformSessionSlot, ReplacedClientStaysUsableByItsHolders) {
  // The slot outlives a single test, so it is emptied before and after; otherwise a client left by
  // one test would show up in another.
  set_platform_session(nullptr);
  EXPECT_EQ(current_platform_session(), nullptr);
  auto first = std::make_shared<PlatformClient>();
  first->base_endpoint = "https://one.example";
  set_platform_session(first);
  SharedPlatformClient held = current_platform_session();
  auto second = std::make_shared<PlatformClient>();
  second->base_endpoint = "https://two.example";
  set_platform_session(second);
  // With the slot replaced and this pointer dropped, held is the only owner left in the test, so
  // the next check proves that holders keep the old client alive.
  first.reset();
  EXPECT_EQ(held->base_endpoint, "https://one.example");
  EXPECT_EQ(current_platform_session()->base_endpoint, "https://two.example");
  set_platform_session(nullptr);
  EXPECT_EQ(current_platform_session(), nullptr);
}

TEST(VaultJournal, RowsKeepTheirIdAcrossRepeatsAndWalkTheirStates) {
  lorvex::testing::TempDir dir;
  auto vault = library::test::open_template_vault(dir.path() / "j.vault");
  ASSERT_TRUE(vault);
  VaultPlatformRequestJournal journal(vault);
  // A row is identified by kind and key together: the same pair gives the same id, while the same
  // key under "embedding" gives a different one.
  auto a = journal.find_or_create_platform_request("chat", "chat:k:1");
  auto again = journal.find_or_create_platform_request("chat", "chat:k:1");
  auto other_kind = journal.find_or_create_platform_request("embedding", "chat:k:1");
  ASSERT_TRUE(a && again && other_kind);
  EXPECT_EQ(*a, *again);
  EXPECT_NE(*a, *other_kind);
  // Reads the row directly instead of asking the journal; "?" stands for a missing row. It uses
  // vault by reference, so it must not be called after vault.reset() below.
  auto state_of = [&](const std::string& id) {
    auto db = vault->lock_db();
    return db->query_text("SELECT state FROM platform_requests WHERE id = ?1", id).value_or("?");
  };
  EXPECT_EQ(state_of(*a), "pending");
  ASSERT_TRUE(journal.set_platform_request_state(*a, PlatformRequestState::in_flight));
  EXPECT_EQ(state_of(*a), "in_flight");
  // A reset gives the pair a new id in the pending state, and later lookups return that id instead
  // of the old one.
  auto fresh = journal.reset_platform_request("chat", "chat:k:1");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *a);
  EXPECT_EQ(state_of(*fresh), "pending");
  EXPECT_EQ(*journal.find_or_create_platform_request("chat", "chat:k:1"), *fresh);

  // journal_set_state ignores the journal's failures; a closed vault fails every call.
  auto client = std::make_shared<PlatformClient>();
  client->journal = std::make_shared<VaultPlatformRequestJournal>(vault);
  journal_set_state(*client, *fresh, PlatformRequestState::succeeded);
  EXPECT_EQ(state_of(*fresh), "succeeded");
  const std::string kept = *fresh;
  // The test drops its only pointer to the vault. The error expected below shows that neither
  // journal keeps the vault open by itself.
  vault.reset();
  journal_set_state(*client, kept, PlatformRequestState::failed);
  EXPECT_EQ(journal.find_or_create_platform_request("chat", "x").error().code,
            "PLATFORM_VAULT_CLOSED");
}

}  // namespace
}  // namespace lorvex::platform_client
