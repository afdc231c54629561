// `mcp_rag_generate_key` end to end: an open vault bound to an account session of a fake platform
// on 127.0.0.1, the account credential in the application state's store, the signed request with
// the identity binding, the refresh on expiry and the key stored for its profile.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "gui/testing/docs_fixture.h"
#include "gui/testing/headless_driver.h"
#include "infra/common/secret_reader.h"
#include "infra/config/knowledge_profile.h"
#include "infra/library/collaboration_session.h"
#include "infra/platform_client/platform_credential.h"
#include "infra/testing/library_rows_fixture.h"
#include "testing/http_server.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;
using testing::HeadlessDriver;
namespace ts = ::lorvex::testing;

// The tests run the key command against a fake platform and then look at the requests it received,
// the secrets stored and the state of the account session. `KeyHome` builds what the command needs
// in order: the platform, a configuration naming its origin, an open vault, a session bound to it
// and a credential saved under the session id. Replies of the key path are queued as statuses
// before a call, which is how refusals and expiry are played out. The value here is an identity
// binding of 64 lower-case letters that the platform client accepts.
const std::string kBinding(64, 'a');

struct FakeKeyPlatform {
  std::mutex mutex;
  std::vector<int> key_statuses;  // the statuses the key path answers, in order (then 200)
  // Any refresh succeeds with this pair, so `tok-2` in a later request or in the store proves that
  // a refresh took place.
  std::string refresh_reply = R"({"code":1000,"data":{"token":"tok-2","refreshToken":"ref-2"}})";
  ts::HttpServer server{[this](const ts::RecordedRequest& r, ts::HttpResponseWriter& w) {
    if (r.target == "/auth/refresh") {
      w.reply(200, refresh_reply, {{"Content-Type", "application/json"}});
      return;
    }
    if (r.target != "/api/v1/lorvex/wiki/mcp/key") {
      w.reply(404, "{}", {{"Content-Type", "application/json"}});
      return;
    }
    int status = 200;
    {
      std::lock_guard lock(mutex);
      // Each request uses up one status. With `{401}` the first request is refused and its repeat
      // gets 200, while `{401, 401}` refuses both.
      if (!key_statuses.empty()) {
        status = key_statuses.front();
        key_statuses.erase(key_statuses.begin());
      }
    }
    // The body is an empty object, so the status is all the command has to choose its error by.
    if (status != 200) {
      w.reply(status, "{}", {{"Content-Type", "application/json"}});
      return;
    }
    // The blanks around the key are there to show that it is neither trimmed when stored nor when
    // returned.
    w.reply(200, R"({"code":1000,"data":{"rawKey":" mk-123 ","keyPrefix":"mk-1"}})",
            {{"Content-Type", "application/json"}});
  }};
  // Leaves out refresh calls, so a count of two means the key request itself was repeated.
  std::vector<ts::RecordedRequest> key_requests() const {
    std::vector<ts::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.target == "/api/v1/lorvex/wiki/mcp/key") out.push_back(r);
    return out;
  }
};

// The platform is declared first because the constructor needs its address for the configuration,
// and so it is also the last to be destroyed. The vault comes after the driver and is released
// before it.
struct KeyHome {
  FakeKeyPlatform platform;
  HeadlessDriver d;
  std::shared_ptr<vault::Vault> vault;
  std::string session;
  // An empty `session_origin` binds the session to the fake platform. Another value makes the
  // session's server differ from the configured one.
  explicit KeyHome(std::string binding = kBinding, std::string session_origin = "") {
    const std::string origin = platform.server.url("");
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the vault is set up.
    std::ofstream(d.home() / "config.toml") << "[server]\norigin = \"" << origin << "\"\n";
    docs_testing::init_test_vault(d);
    vault = docs_testing::open_test_vault(d);
    session = library::test::add_account_session(*vault);
    // There is no WHERE clause; it is enough because the new vault is given just this one session.
    library::test::exec_sql(*vault,
                            "UPDATE account_session SET endpoint = ?1, permission_snapshot = ?2",
                            session_origin.empty() ? origin : session_origin,
                            json{{"identityBinding", binding}}.dump());
    // Links the session to the vault's account, which the command reads along with the session.
    library::test::exec_sql(
        *vault, "INSERT INTO collaboration_account(id, account_session_id) VALUES (1, ?1)",
        session);
    // The refresh token makes this credential renewable; without one, a 401 could not lead to a
    // second request.
    auto credential = platform_client::PlatformCredential::jwt("tok-1", std::string("ref-1"));
    EXPECT_TRUE(credentials().save_credential(session, credential));
  }
  // The credential store the account connection writes: one entry per session id.
  platform_client::CredentialStore credentials() {
    // A new store over the same secrets on each call, so the tests read what the command wrote.
    return platform_client::CredentialStore(d.state().secrets);
  }
  // A failed read and an absent key both give no value.
  std::optional<std::string> key_of(std::string_view profile) {
    auto read = d.state().secrets->read_secret(common::kProviderSecretService,
                                               config::mcp_rag_account(profile));
    return read ? *read : std::nullopt;
  }
};

TEST(McpKeyCommands, AKeyIsIssuedAndStoredForTheKnowledgeProfile) {
  KeyHome h;
  // A blank name has to act like a missing one, so the request body below carries the default
  // name.
  auto issued = h.d.call("mcp_rag_generate_key", {{"name", "   "}});
  ASSERT_TRUE(issued.ok) << issued.value.dump();
  EXPECT_EQ(issued.value, json({{"rawKey", " mk-123 "}, {"keyPrefix", "mk-1"}}));
  EXPECT_EQ(h.key_of("default"), " mk-123 ") << "stored exactly as received";
  const auto requests = h.platform.key_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(json::parse(requests[0].body), json({{"name", "Default User Knowledge"}}));
  EXPECT_EQ(requests[0].header("X-Lorvex-Identity-Binding").value_or(""), kBinding);
  EXPECT_EQ(requests[0].header("Authorization").value_or(""), "Bearer tok-1");
  // The dataset profile's name stores the key for it.
  ASSERT_TRUE(h.d.call("mcp_rag_generate_key", {{"name", "Default User DataSet"}}).ok);
  // The name in the request picks the profile, so this key goes to a different entry from the
  // first.
  EXPECT_EQ(h.key_of("default-dataset"), " mk-123 ");
}

TEST(McpKeyCommands, AnExpiredCredentialIsRefreshedOnceThenTheRequestRepeated) {
  KeyHome h;
  // `tok-1` gets the 401, the refresh brings `tok-2`, and the repeated request finds the queue
  // empty and gets 200.
  h.platform.key_statuses = {401};
  auto issued = h.d.call("mcp_rag_generate_key");
  ASSERT_TRUE(issued.ok) << issued.value.dump();
  const auto requests = h.platform.key_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Authorization").value_or(""), "Bearer tok-2");
  // The renewed credential replaces the session's stored one.
  auto renewed = h.credentials().load_credential(h.session);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->token, "tok-2");
  // Expired again after the refresh: AUTH_EXPIRED, the session marked and its credential gone.
  h.platform.key_statuses = {401, 401};
  // The session now starts with `tok-2`. It is refused, renewed once and refused again, after
  // which no further refresh is tried.
  EXPECT_TRUE(h.d.call("mcp_rag_generate_key").rejected_with("AUTH_EXPIRED"));
  auto status = library::load_collaboration_account_status(*h.vault);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->status, "expired");
  auto gone = h.credentials().load_credential(h.session);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), chat::RemoteErrorCode::CredentialExpired);
  // This call ends at the stored `expired` status, before any request, and still gives the same
  // code as the call that ended the session.
  EXPECT_TRUE(h.d.call("mcp_rag_generate_key").rejected_with("AUTH_EXPIRED"));
}

TEST(McpKeyCommands, FailuresMapToTheirCodesAndSendNothingWhenRefusedLocally) {
  {
    KeyHome h;
    struct Case {
      int status;
      const char* code;
    };
    for (const Case& c :
         {Case{403, "GENERATE_KEY_FORBIDDEN"}, Case{404, "GENERATE_KEY_UNSUPPORTED"},
          Case{500, "GENERATE_KEY_FAILED"}}) {
      // One status per round is enough, since these refusals don't lead to a repeated request that
      // would need a second.
      h.platform.key_statuses = {c.status};
      EXPECT_TRUE(h.d.call("mcp_rag_generate_key").rejected_with(c.code)) << c.status;
    }
    // None of the three refusals may leave a key behind.
    EXPECT_FALSE(h.key_of("default"));
  }
  {
    // The same length in upper case is refused while the request is being prepared. It has no
    // error of its own, so it falls to the general failure code, and the platform sees no key
    // request.
    KeyHome upper(std::string(64, 'A'));
    EXPECT_TRUE(upper.d.call("mcp_rag_generate_key").rejected_with("GENERATE_KEY_FAILED"));
    EXPECT_TRUE(upper.platform.key_requests().empty());
  }
  {
    // The configuration still names the fake platform, so only the session's endpoint differs. The
    // command must stop before the account's credential is sent anywhere.
    KeyHome other(kBinding, "https://other.example");
    EXPECT_TRUE(other.d.call("mcp_rag_generate_key").rejected_with("SERVER_MISMATCH"));
    EXPECT_TRUE(other.platform.key_requests().empty());
  }
  // A plain driver without `KeyHome` has no vault open, which is found before the configuration or
  // the account is looked at.
  HeadlessDriver no_vault;
  EXPECT_TRUE(no_vault.call("mcp_rag_generate_key").rejected_with("VAULT_NOT_OPEN"));
}

}  // namespace
}  // namespace lorvex::gui
