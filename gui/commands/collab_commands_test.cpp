// The collaboration commands end to end through the headless driver against the fake remote wiki
// on 127.0.0.1: connecting (modes, refusals, the remembered secrets and what may be revealed),
// the platform session and its request journal, disconnecting; previews and confirmed pushes of
// one document and of all of them (a stale preview refused, nothing queued without a
// confirmation); the live status, checks, sync preview, execution and refresh.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gui/testing/docs_fixture.h"
#include "gui/testing/headless_driver.h"
#include "infra/common/ids.h"
#include "infra/config/config_load.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/document_creation.h"
#include "infra/library/version_writer.h"
#include "infra/platform_client/platform_session.h"
#include "infra/testing/fake_wiki_platform_fixture.h"

namespace lorvex::gui {
namespace {

using docs_testing::count_test_rows;
using docs_testing::init_test_vault;
using docs_testing::open_test_vault;
using nlohmann::json;

// Serves as the password the fake server accepts and as the secret the client sends, so a sign-in
// succeeds when the two match.
constexpr std::string_view kDigest = "0cc175b9c0f1b6a831c399e269772661";  // md5("a")

// Gives each test its own driver, vault and fake server. Tests act through d_ and look behind the
// commands through vault_ and wiki_, which lets them compare an answer with what was really stored
// or sent.
class CollabCommands : public ::testing::Test {
 protected:
  // The vault has to be initialised before it can be opened. A failed assertion here keeps the
  // test body from running on a null vault.
  void SetUp() override {
    init_test_vault(d_);
    vault_ = open_test_vault(d_);
    ASSERT_TRUE(vault_);
  }
  // The platform session is process-wide and would outlive the fixture. Without this reset the
  // next test could start with a session left by the previous one.
  void TearDown() override { platform_client::set_platform_session(nullptr); }

  // Fields in extra replace or join the defaults one by one, so a password sign-in can change
  // authMode and keyOrToken and still reach the fake server's address.
  testing::CallResult connect(json extra = json::object()) {
    json args{
        {"serverOrigin", wiki_.endpoint()}, {"authMode", "jwt"}, {"keyOrToken", "aaa.bbb.ccc"}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return d_.call("collab_connect", args);
  }
  // Writes through the library instead of a command, so document creation is not under test here.
  // On failure it records the error and returns an empty id, and the test carries on.
  std::string document(std::string_view title, std::string_view text) {
    auto made = library::create_document(*vault_, title, "", text);
    EXPECT_TRUE(made);
    return made ? made->first : std::string();
  }
  std::int64_t count(const std::string& sql) { return count_test_rows(*vault_, sql); }

  // Members are destroyed in reverse order: the fake server first, then this handle on the vault,
  // then the driver.
  testing::HeadlessDriver d_;
  std::shared_ptr<vault::Vault> vault_;
  collaboration::test::FakeWikiPlatform wiki_;
};

TEST_F(CollabCommands, ConnectingRefusesBadInputAndStartsThePlatformSession) {
  // Four cases share the code INVALID_INPUT, so the message key is what tells which check refused.
  // The blank origin case also carries a padded mode, which shows that the origin is judged first.
  // JWT and HMAC in capitals get past the mode check, as their expected keys differ from the
  // padded mode's.
  const struct {
    const char* name;
    json args;
    std::string code;
    std::string key;
  } refusals[] = {
      {"blank origin",
       {{"serverOrigin", "  "}, {"authMode", " hmac"}, {"keyOrToken", "k"}},
       "INVALID_INPUT",
       std::string(i18n::keys::backend::error::invalid_input_82407751ae)},
      {"padded mode",
       {{"serverOrigin", "https://x"}, {"authMode", " hmac"}, {"keyOrToken", "k"}},
       "INVALID_INPUT",
       std::string(i18n::keys::backend::error::invalid_input_a86f447683)},
      {"jwt without token",
       {{"serverOrigin", "https://x"}, {"authMode", "JWT"}, {"keyOrToken", " "}},
       "INVALID_INPUT",
       std::string(i18n::keys::backend::error::invalid_input_dad418bd7c)},
      {"hmac without secret",
       {{"serverOrigin", "https://x"}, {"authMode", "HMAC"}, {"keyOrToken", "k"}},
       "INVALID_INPUT",
       std::string(i18n::keys::backend::error::invalid_input_5584416659)},
      // A plain-http server that is not this machine never receives a credential.
      {"plain http elsewhere",
       {{"serverOrigin", "http://example.com"}, {"authMode", "jwt"}, {"keyOrToken", "a.b.c"}},
       "CONNECT_FAILED",
       std::string(i18n::keys::backend::error::connect_failed_f380b840e7)},
  };
  for (const auto& r : refusals) {
    auto out = d_.call("collab_connect", r.args);
    EXPECT_TRUE(out.rejected_with(r.code)) << r.name << ": " << out.value.dump();
    EXPECT_EQ(out.value["message_key"], r.key) << r.name;
  }
  // Checked after the whole table: none of the refused attempts may have left a platform session
  // behind.
  EXPECT_EQ(platform_client::current_platform_session(), nullptr);

  auto connected = connect();
  ASSERT_TRUE(connected.ok) << connected.value.dump();
  EXPECT_EQ(connected.value["status"], "active");
  EXPECT_EQ(connected.value["auth_mode"], "jwt");
  EXPECT_EQ(connected.value["principal"]["tenant"], "t-1");
  auto session = d_.call("collab_get_session");
  ASSERT_TRUE(session.ok);
  EXPECT_EQ(session.value["id"], connected.value["id"]);
  // This pointer is kept to the end of the test, so the journal can still be reached after the
  // disconnect and after the vault is closed.
  auto client = platform_client::current_platform_session();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->account_id, connected.value["id"].get<std::string>());

  // The session's journal writes the vault's platform_requests rows: one id per logical request.
  ASSERT_NE(client->journal, nullptr);
  auto first = client->journal->find_or_create_platform_request("chat", "turn-1");
  auto again = client->journal->find_or_create_platform_request("chat", "turn-1");
  // Both results are tested before they are dereferenced below.
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);
  EXPECT_TRUE(client->journal->set_platform_request_state(
      *first, platform_client::PlatformRequestState::in_flight));
  // Reads the row with SQL, so the state change is seen in the vault itself and not just in the
  // journal's answer.
  EXPECT_EQ(count("SELECT COUNT(*) FROM platform_requests WHERE kind = 'chat' AND "
                  "state = 'in_flight'"),
            1);
  // A refresh reads the session again; a second connection replaces the first credential.
  EXPECT_TRUE(d_.call("collab_refresh").ok);
  auto second = connect();
  ASSERT_TRUE(second.ok);
  // Connecting again opens a new session with its own id, even though the arguments are the same.
  EXPECT_NE(second.value["id"], connected.value["id"]);

  // Disconnecting ends the session, its credential and the platform session.
  auto gone = d_.call("collab_disconnect");
  ASSERT_TRUE(gone.ok) << gone.value.dump();
  EXPECT_EQ(platform_client::current_platform_session(), nullptr);
  // After a disconnect, asking for the session is still a valid call that reports a status, while
  // a refresh is refused because it needs an account.
  EXPECT_EQ(d_.call("collab_get_session").value["status"], "disconnected");
  EXPECT_TRUE(d_.call("collab_refresh").rejected_with("ACCOUNT_NOT_CONNECTED"));
  // With the vault closed the journal cannot write.
  ASSERT_TRUE(d_.call("vault_close").ok);
  // The disconnect dropped the platform session, but client still owns the journal. The call must
  // fail with an error and not write to a closed vault.
  EXPECT_EQ(client->journal->find_or_create_platform_request("chat", "x").error().code,
            "PLATFORM_VAULT_CLOSED");
}

TEST_F(CollabCommands, PasswordSignInRemembersOnlyWhatWasAskedAndRevealsOnlyThat) {
  // Registers the digest as the password, so the fake server would not accept the typed text.
  wiki_.set_login("ada", std::string(kDigest));
  // Secret is what gets sent and rawSecret is what the user typed. The padding around ada must be
  // gone both in the login request and in the saved configuration.
  auto out = connect({{"authMode", "password"},
                      {"keyOrToken", " ada "},
                      {"secret", std::string(kDigest)},
                      {"rawSecret", "a"},
                      {"rememberSecret", true}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  const auto logins = wiki_.requests_to("/auth/login");
  // One login for one connect. The size is asserted first because the lines below index the list.
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(json::parse(logins[0].body)["password"], kDigest);  // the digest, never the typed text
  EXPECT_EQ(json::parse(logins[0].body)["account"], "ada");
  auto saved = d_.call("collab_get_saved_auth");
  ASSERT_TRUE(saved.ok);
  // Compares the whole object, so an unexpected extra field would fail as well. The API secret
  // stays unset because this sign-in used a password.
  EXPECT_EQ(saved.value, (json{{"rememberPassword", true},
                               {"rememberSecret", true},
                               {"passwordSet", true},
                               {"apiSecretSet", false}}));
  auto revealed = d_.call("collab_reveal_saved_auth");
  // What comes back is the typed text, not the digest that went to the server.
  EXPECT_EQ(revealed.value["password"], "a");
  EXPECT_TRUE(revealed.value["apiSecret"].is_null());
  auto config = config::load_global_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->server.username, "ada");
  EXPECT_EQ(config->server.auth_mode, "password");

  // A cleared flag with the secret still stored (another program's doing): never revealed.
  ASSERT_TRUE(d_.state().secrets->set("lorvex-server-auth", "remember_password", "0"));
  // Both commands must respect the flag: the first reports no password, the second returns null
  // for it.
  EXPECT_FALSE(d_.call("collab_get_saved_auth").value["passwordSet"]);
  EXPECT_TRUE(d_.call("collab_reveal_saved_auth").value["password"].is_null());

  // Forgetting deletes the stored password.
  ASSERT_TRUE(connect({{"authMode", "password"},
                       {"keyOrToken", "ada"},
                       {"secret", std::string(kDigest)},
                       {"rememberSecret", false}})
                  .ok);
  // Looks in the store itself, because the saved-auth answer would also say unset if the flag
  // alone had been cleared.
  EXPECT_FALSE(d_.state().secrets->get_raw("lorvex-server-auth", "password"));
  // A refused login changes nothing and is CONNECT_FAILED.
  EXPECT_TRUE(connect({{"authMode", "password"}, {"keyOrToken", "ada"}, {"secret", "wrong"}})
                  .rejected_with("CONNECT_FAILED"));
}

// The steps build on each other: the article created by the single push is the one the later batch
// must recognise as already there.
TEST_F(CollabCommands, PreviewAndConfirmedPushOfOneAndOfAll) {
  ASSERT_TRUE(connect().ok);
  // The exact text matters, since the snapshot further down has to return it unchanged.
  const auto doc = document("Tides", "# Tides\n\nSpring tides.\n");
  EXPECT_TRUE(d_.call("collab_push_preview", {{"documentId", "  "}, {"targetCategoryId", "c"}})
                  .rejected_with("INVALID_INPUT"));
  // The category is sent with padding and comes back as cat-1, so it is trimmed before it enters
  // the preview.
  auto preview =
      d_.call("collab_push_preview", {{"documentId", doc}, {"targetCategoryId", " cat-1 "}});
  ASSERT_TRUE(preview.ok) << preview.value.dump();
  EXPECT_EQ(preview.value["operation"], "create");
  EXPECT_EQ(preview.value["target_category_id"], "cat-1");

  // Unconfirmed: refused, nothing queued, nothing sent.
  auto unconfirmed =
      d_.call("collab_push_execute", {{"preview", preview.value}, {"confirm", false}});
  EXPECT_TRUE(unconfirmed.rejected_with("USER_CONFIRMATION_REQUIRED"));
  // The string "true" is not a boolean. The call is refused as a malformed argument, which carries
  // no error code, unlike the missing confirmation above.
  auto text_confirm =
      d_.call("collab_push_execute", {{"preview", preview.value}, {"confirm", "true"}});
  EXPECT_FALSE(text_confirm.ok);
  EXPECT_TRUE(text_confirm.error_code().empty());
  // Covers both refusals above: neither may leave a task in the queue.
  EXPECT_EQ(count("SELECT COUNT(*) FROM push_task"), 0);

  // A preview the page altered (another version id) is stale and refused.
  json altered = preview.value;
  // One changed figure is enough. The document and the category stay as they were, and the preview
  // is still refused.
  altered["chunks_count"] = 99;
  EXPECT_TRUE(d_.call("collab_push_execute", {{"preview", altered}, {"confirm", true}})
                  .rejected_with("TARGET_INVALID"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM push_task"), 0);

  // The untouched preview still works, so the refusals before it did not use it up.
  auto pushed = d_.call("collab_push_execute", {{"preview", preview.value}, {"confirm", true}});
  ASSERT_TRUE(pushed.ok) << pushed.value.dump();
  EXPECT_EQ(pushed.value["operation_result"], "created");
  const std::string article = pushed.value["wiki_article_id"];

  auto listed = d_.call("collab_list_local_articles", json::object());
  ASSERT_TRUE(listed.ok);
  // Lists the one document pushed so far; the size is asserted before the first element is read.
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["target_article_id"], article);
  EXPECT_EQ(d_.call("collab_list_local_articles", {{"categoryId", ""}}).value.size(), 0u);

  auto status = d_.call("collab_status_all", {{"cached", false}});
  ASSERT_TRUE(status.ok) << status.value.dump();
  ASSERT_EQ(status.value["entries"].size(), 1u);
  EXPECT_EQ(status.value["entries"][0]["live"]["wikiArticleId"], article);
  // The limit on jobs applies to a live status. With cached set, the same zero is accepted.
  EXPECT_TRUE(d_.call("collab_status_all", {{"cached", false}, {"jobs", 0}})
                  .rejected_with("INVALID_INPUT"));
  EXPECT_TRUE(d_.call("collab_status_all", {{"cached", true}, {"jobs", 0}}).ok);

  // The padded article id is accepted, and the markdown equals the text the document was created
  // with.
  auto snapshot = d_.call("collab_article_snapshot", {{"wikiArticleId", " " + article + " "}});
  ASSERT_TRUE(snapshot.ok) << snapshot.value.dump();
  EXPECT_EQ(snapshot.value["markdown"], "# Tides\n\nSpring tides.\n");
  EXPECT_TRUE(d_.call("collab_article_status", {{"wikiArticleId", "missing"}})
                  .rejected_with("STATUS_FAILED"));

  // The batch: a second document previewed with the first; confirmed, only the new one is sent.
  const auto other = document("Neap", "# Neap\n");
  // A dry run and a confirmation exclude each other, so asking for both is refused before any
  // preview is made.
  EXPECT_TRUE(d_.call("collab_push_all", {{"force", false}, {"dryRun", true}, {"confirm", true}})
                  .rejected_with("INVALID_INPUT"));
  auto all =
      d_.call("collab_push_all",
              {{"categoryId", "cat-1"}, {"force", false}, {"dryRun", true}, {"confirm", false}});
  ASSERT_TRUE(all.ok) << all.value.dump();
  EXPECT_TRUE(all.value["dry_run"]);
  json previews = json::array();
  // Entries without a preview are left out, because the batch command is given previews and
  // nothing else.
  for (const auto& e : all.value["entries"]) {
    if (!e["preview"].is_null()) previews.push_back(e["preview"]);
  }
  // The expected number is read from the vault instead of written down, so the test does not
  // depend on how many documents the fixture starts with.
  ASSERT_EQ(static_cast<std::int64_t>(previews.size()),
            count("SELECT COUNT(DISTINCT document_id) FROM document_version"));
  // The batch needs its own confirmation; having previewed everything does not count as one.
  EXPECT_TRUE(d_.call("collab_execute_push_batch", {{"previews", previews}, {"confirm", false}})
                  .rejected_with("USER_CONFIRMATION_REQUIRED"));
  auto batch = d_.call("collab_execute_push_batch", {{"previews", previews}, {"confirm", true}});
  ASSERT_TRUE(batch.ok) << batch.value.dump();
  int skipped = 0, created = 0;
  for (const auto& e : batch.value["entries"]) {
    if (e["skipped"]) ++skipped;
    // The type is tested first because looking up a key in a const json value that is not an
    // object throws.
    if (e["outcome"].is_object() && e["outcome"]["operation_result"] == "created") ++created;
  }
  EXPECT_EQ(skipped, 1);  // the pushed document is identical remotely
  // Everything but the skipped document must have been created. With two previews that means one
  // skipped and one created.
  EXPECT_EQ(created, static_cast<int>(previews.size()) - 1);
  // One article per preview, so the document pushed earlier did not get a second article.
  EXPECT_EQ(wiki_.article_count(), previews.size());
  (void)other;
}

// Follows one document from unbound, through its creation on the wiki, to a remote edit that is
// pulled back. Each step relies on the state left by the one before.
TEST_F(CollabCommands, ChecksSyncAndRefreshThroughTheCommands) {
  ASSERT_TRUE(connect().ok);
  const auto doc = document("Tides", "# Tides\n");
  EXPECT_TRUE(
      d_.call("collab_check_documents", {{"categoryId", "c"}, {"documentIds", json::array()}})
          .rejected_with("INVALID_INPUT"));
  // An id that is not in the vault refuses the whole request.
  EXPECT_TRUE(d_.call("collab_check_documents", {{"categoryId", "c"}, {"documentIds", {"nope"}}})
                  .rejected_with("DOCUMENT_NOT_FOUND"));
  auto checked =
      d_.call("collab_check_documents", {{"categoryId", "cat-1"}, {"documentIds", {doc, doc}}});
  ASSERT_TRUE(checked.ok) << checked.value.dump();
  EXPECT_EQ(checked.value.size(), 2u);
  EXPECT_EQ(checked.value[0]["decision"], "none");
  // An item is a positional list of five values, the last of which may be null. The three-value
  // item in the next call is refused.
  auto articles = d_.call("collab_check_articles",
                          {{"categoryId", "cat-1"}, {"items", {{"d", "f", "h", "t", nullptr}}}});
  ASSERT_TRUE(articles.ok) << articles.value.dump();
  EXPECT_FALSE(
      d_.call("collab_check_articles", {{"categoryId", "c"}, {"items", {{"d", "f", "h"}}}}).ok);

  // Unbound without a category: needs one; with it, the preview would create.
  auto needs = d_.call("collab_sync_preview", {{"documentId", doc}});
  ASSERT_TRUE(needs.ok) << needs.value.dump();
  EXPECT_EQ(needs.value["action"], "needs_category");
  EXPECT_FALSE(needs.value.contains("push_preview"));
  // The padded document id is trimmed, as the id in the answer shows.
  auto create =
      d_.call("collab_sync_preview", {{"documentId", " " + doc}, {"targetCategoryId", "cat-1"}});
  ASSERT_TRUE(create.ok);
  EXPECT_EQ(create.value["action"], "create");
  EXPECT_EQ(create.value["document_id"], doc);
  // A choice made on another preview is stale.
  auto stale = d_.call("collab_sync_execute", {{"execution",
                                                {{"document_id", doc},
                                                 {"resolution", "auto"},
                                                 {"expected_action", "push"},
                                                 {"target_category_id", "cat-1"}}}});
  EXPECT_TRUE(stale.rejected_with("SYNC_STALE")) << stale.value.dump();
  auto run = d_.call("collab_sync_execute", {{"execution",
                                              {{"document_id", doc},
                                               {"resolution", ""},
                                               {"expected_action", "create"},
                                               {"target_category_id", "cat-1"}}}});
  ASSERT_TRUE(run.ok) << run.value.dump();
  EXPECT_EQ(run.value["result"], "created");

  // No category is given, so it comes from the binding that the sync just made. The same document
  // that was "none" before is now "bound".
  auto all = d_.call("collab_check_all", json::object());
  ASSERT_TRUE(all.ok) << all.value.dump();
  EXPECT_EQ(all.value["checked"], 1);
  EXPECT_EQ(all.value["entries"][0]["result"]["decision"], "bound");

  // The remote side changes: the refresh reports it, and a pull writes a version.
  wiki_.edit_article(run.value["wiki_article_id"], "# Tides\n\nFrom the wiki.\n");
  auto refreshed = d_.call("collab_sync_refresh", json::object());
  ASSERT_TRUE(refreshed.ok) << refreshed.value.dump();
  ASSERT_EQ(refreshed.value.size(), 1u);
  EXPECT_EQ(refreshed.value[0]["state"], "remote_changed");
  EXPECT_FALSE(refreshed.value[0].contains("error"));
  // An empty list means no documents, while leaving the field out covers the bound ones, as the
  // call above showed.
  EXPECT_EQ(d_.call("collab_sync_refresh", {{"documentIds", json::array()}}).value, json::array());
  // Counted before the pull, so the check below measures the one version added and assumes nothing
  // about how many there were.
  const auto versions =
      count("SELECT COUNT(*) FROM document_version WHERE document_id = '" + doc + "'");
  // Remote is the chosen side and "pull" the action the preview must still offer after the edit.
  auto pull =
      d_.call("collab_sync_execute",
              {{"execution",
                {{"document_id", doc}, {"resolution", "remote"}, {"expected_action", "pull"}}}});
  ASSERT_TRUE(pull.ok) << pull.value.dump();
  EXPECT_EQ(pull.value["result"], "pulled");
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE document_id = '" + doc + "'"),
            versions + 1);
  // The resolution is case-sensitive: "Auto" is refused as input, while "auto" got as far as the
  // stale check above.
  EXPECT_TRUE(
      d_.call("collab_sync_execute",
              {{"execution",
                {{"document_id", doc}, {"resolution", "Auto"}, {"expected_action", "none"}}}})
          .rejected_with("INVALID_INPUT"));
}

// Deletes two bound documents in one call, one with a failing remote deletion, to show that each
// is settled on its own.
TEST_F(CollabCommands, DeletingABoundDocumentDeletesItsArticleFirstOrKeepsBoth) {
  ASSERT_TRUE(connect().ok);
  // Runs the preview and the confirmed push, and returns the id of the new article. A failed push
  // leaves an empty id, and the recorded expectation shows why.
  auto push = [&](const std::string& doc) {
    auto preview =
        d_.call("collab_push_preview", {{"documentId", doc}, {"targetCategoryId", "cat-1"}});
    EXPECT_TRUE(preview.ok) << preview.value.dump();
    auto out = d_.call("collab_push_execute", {{"preview", preview.value}, {"confirm", true}});
    EXPECT_TRUE(out.ok) << out.value.dump();
    return out.value.value("wiki_article_id", std::string());
  };
  const auto kept = document("Kept", "# Kept\n");
  const auto gone = document("Gone", "# Gone\n");
  const auto kept_article = push(kept);
  const auto gone_article = push(gone);

  // The remote deletion of the first fails: it stays, bound, and says it can go locally only.
  wiki_.script("/api/v1/lorvex/wiki/articles/" + kept_article, {{503, "{}"}});
  // The failing document comes first in the list, so a command that stopped at the first failure
  // would leave the second one undeleted.
  auto out =
      d_.call("docs_delete", {{"documentIds", {kept, gone}}, {"remote", true}, {"confirm", true}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(out.value["deleted"], 1);
  EXPECT_EQ(out.value["remote_deleted"], 1);
  // The size is asserted before the single failure is indexed below.
  ASSERT_EQ(out.value["failures"].size(), 1u);
  EXPECT_EQ(out.value["failures"][0]["document_id"], kept);
  EXPECT_EQ(out.value["failures"][0]["stage"], "remote");
  EXPECT_TRUE(out.value["failures"][0]["can_delete_local_only"]);
  // The message has to name the document by its title, so the user can tell which one stayed.
  EXPECT_NE(out.value["failures"][0]["message"].get<std::string>().find("Kept"), std::string::npos);
  // The two articles show the remote half of the outcome; the SQL counts below show the local
  // half, with the binding kept for one and the document row gone for the other.
  EXPECT_TRUE(wiki_.article(kept_article));
  EXPECT_FALSE(wiki_.article(gone_article));
  EXPECT_EQ(count("SELECT COUNT(*) FROM remote_wiki_binding WHERE binding_status = 'active' AND "
                  "document_id = '" +
                  kept + "'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_document WHERE id = '" + gone + "'"), 0);
  const auto deletes = wiki_.requests_to("/api/v1/lorvex/wiki/articles/");
  // The path prefix matches other requests on articles too, so the method and the article id are
  // both compared.
  EXPECT_TRUE(std::any_of(deletes.begin(), deletes.end(), [&](const auto& r) {
    return r.method == "DELETE" && r.target.ends_with(gone_article);
  }));
}

// Does not use the fixture, whose vault_ member would own the vault and keep it from expiring.
TEST(CollabServices, TheChatsArticleSourceKeepsNoProgramStateAliveAfterItEnds) {
  // Opening a vault installs the chat's remote article source, which is process-wide.
  std::weak_ptr<VaultSlot> slot;
  // Weak pointers watch the slot and the vault without keeping either alive.
  std::weak_ptr<vault::Vault> opened;
  {
    testing::HeadlessDriver d;
    init_test_vault(d);
    slot = d.state().vault_slot;
    // The returned shared pointer is gone at the end of this statement. That the vault has not
    // expired on the next line shows the driver's own state is holding it.
    opened = open_test_vault(d);
    ASSERT_FALSE(opened.expired());
  }
  // With the driver gone there must be no owner left. If the process-wide article source held the
  // slot or the vault, one of these two checks would fail.
  EXPECT_TRUE(slot.expired());
  EXPECT_TRUE(opened.expired());
}

}  // namespace
}  // namespace lorvex::gui
