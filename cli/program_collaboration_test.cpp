// `lorvex account` and `lorvex wiki`, and `docs rm --remote`, through the real program against a
// fake of the platform's wiki on 127.0.0.1: connecting with a bearer token typed at the hidden
// prompt, the session views, the knowledge spaces, pushes of one and of all documents, article
// statuses, checks, and the removal of bound documents whose remote deletion fails or succeeds.
#include <gtest/gtest.h>

#include "cli/testing/program_fixture.h"
#include "infra/testing/fake_wiki_platform_fixture.h"

namespace lorvex::cli {
namespace {

using collaboration::test::FakeWikiPlatform;
using test::run_lorvex;

// Drives the account, wiki and docs rm commands against a fake wiki platform and checks four
// things: exit codes, printed text, rows in the vault and the articles the fake holds. Each test
// starts from a new vault with the documents alpha and beta, connects an account, and then runs
// commands whose effects build on one another, so the order of the steps within a test matters. A
// scripted reply makes the fake answer a request with a failure or a chosen body; seen looks for a
// part of the output.
bool seen(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Holds a temporary home, a vault with two documents and the fake platform for each test. The
// members are made anew for every test, so sessions, bindings and articles do not carry over from
// one to the next.
class CollaborationCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    test::quiet_update_check(dir_);
    opts_ = test::in_home(dir_);
    // Points the session bus at a socket that is not there, so a run cannot reach a service on the
    // bus of whoever runs the tests.
    opts_.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
    // Keeps colour codes out of the output, which is matched as plain text below.
    opts_.env["NO_COLOR"] = "1";
    ids_ = test::vault_with_documents(
        dir_, {{"alpha.md", "# Alpha\n\nThe first note about harbour fees.\n"},
               {"beta.md", "# Beta\n\nThe second note about pilot boats.\n"}});
    ASSERT_EQ(ids_.size(), 2u);
  }
  test::RunResult run(std::vector<std::string> words, std::string typed = "") {
    // The vault path goes in after the first two words: {"wiki", "push", id, "c1"} runs as wiki
    // push v/kb.vault id c1. With fewer than two words, at() throws.
    std::vector<std::string> full{words.at(0), words.at(1), "v/kb.vault"};
    full.insert(full.end(), words.begin() + 2, words.end());
    // A copy, so the text typed for one run is not offered to the next.
    auto o = opts_;
    o.stdin_text = std::move(typed);
    return run_lorvex(full, o);
  }
  test::RunResult connect() {
    return run({"account", "connect", wiki_.endpoint(), "jwt"}, "aaa.bbb.ccc\n");
  }
  // Reads the vault file directly, so a check can rest on what was stored and not only on what was
  // printed.
  std::string one(const std::string& sql) { return test::query_one(dir_ / "v/kb.vault", sql); }

  lorvex::testing::TempDir dir_;
  test::RunOptions opts_;
  std::map<std::string, std::string> ids_;
  FakeWikiPlatform wiki_;
};

TEST_F(CollaborationCommands, AccountConnectStatusRefreshDisconnect) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string typed;
    int exit_code;
    std::string printed;
    // Whether the token prompt shows up. Wrong arguments have to be refused before it, even though
    // a token line is waiting on standard input.
    bool prompted;
  };
  // None of these cases leaves an account connected, so the refresh and disconnect cases can count
  // on there being none.
  const Case before[] = {
      {"never connected",
       {"account", "status"},
       "",
       0,
       "status: not_connected\nnext_step: account connect\n",
       false},
      {"plain http elsewhere",
       {"account", "connect", "http://wiki.example.com", "jwt"},
       "t\n",
       2,
       "INVALID_INPUT\n",
       false},
      {"mode in capitals",
       {"account", "connect", wiki_.endpoint(), "JWT"},
       "t\n",
       2,
       "INVALID_INPUT\n",
       false},
      {"no token typed",
       {"account", "connect", wiki_.endpoint(), "jwt"},
       "",
       3,
       "CREDENTIAL_STORE_UNAVAILABLE\n",
       true},
      {"status takes nothing", {"account", "status", "x"}, "", 2, "INVALID_INPUT\n", false},
      {"refresh without account", {"account", "refresh"}, "", 5, "ACCOUNT_NOT_CONNECTED\n", false},
      {"disconnect without account",
       {"account", "disconnect"},
       "",
       0,
       "status: disconnected\ncredentials_and_permission_cache: cleared\n"
       "local_sources_and_versions: retained\n",
       false},
  };
  for (const Case& c : before) {
    SCOPED_TRACE(c.name);
    auto r = run(c.words, c.typed);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    // Both streams are joined because results and error codes need not be printed on the same one;
    // the prompt below is looked for on standard output alone.
    EXPECT_TRUE(seen(r.out + r.err, c.printed)) << r.out << r.err;
    EXPECT_EQ(seen(r.out, "Bearer Token"), c.prompted) << r.out;
  }

  // An API key and its secret: two hidden prompts; a secret that cannot be read ends it.
  auto keyed = run({"account", "connect", wiki_.endpoint(), "hmac"}, "ak-1\nsecret-1\n");
  EXPECT_EQ(keyed.exit_code, 0) << keyed.out << keyed.err;
  EXPECT_TRUE(seen(keyed.out, "status: active\nauth_mode: hmac\n")) << keyed.out;
  EXPECT_FALSE(seen(keyed.out, "secret-1"));
  // Input ends after the key, so the prompt for the secret reads nothing. The exit code is 3, the
  // same as for a bearer token that was not typed.
  auto half = run({"account", "connect", wiki_.endpoint(), "hmac"}, "ak-1\n");
  EXPECT_EQ(half.exit_code, 3) << half.out << half.err;

  auto connected = connect();
  ASSERT_EQ(connected.exit_code, 0) << connected.out << connected.err;
  // One unbroken piece of text is looked for, so the order of the lines is checked along with
  // their values.
  EXPECT_TRUE(seen(connected.out, "status: active\nauth_mode: jwt\nendpoint: " + wiki_.endpoint() +
                                      "\nsys_user_id: u-1\nsub_user_id: none\ntenant_id: t-1\n"
                                      "permission_expires_at: 2099-01-01T00:00:00Z\n"))
      << connected.out;
  EXPECT_FALSE(seen(connected.out, "aaa.bbb.ccc"));
  const std::string config = lorvex::testing::read_file(dir_ / "home/config.toml");
  EXPECT_TRUE(seen(config, wiki_.endpoint())) << config;
  EXPECT_TRUE(seen(config, "jwt")) << config;
  // The credential went to the secret store, not the vault.
  EXPECT_FALSE(seen(lorvex::testing::read_file(dir_ / "v/kb.vault"), "aaa.bbb.ccc"));

  auto status = run({"account", "status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_TRUE(seen(status.out, "status: active\nendpoint: " + wiki_.endpoint() +
                                   "\nauth_mode: jwt\ntenant_id: t-1\ntenant_name: Acme\n"
                                   "sys_user_id: u-1\nuser_name: Ada\nsub_user_id: none\n"
                                   "blocker: none\n"))
      << status.out;
  auto refreshed = run({"account", "refresh"});
  EXPECT_EQ(refreshed.exit_code, 0) << refreshed.err;
  EXPECT_TRUE(seen(refreshed.out, "active")) << refreshed.out;
  EXPECT_TRUE(seen(refreshed.out, "t-1"));

  // A second connect leaves the earlier sessions disconnected.
  ASSERT_EQ(connect().exit_code, 0);
  // The three rows are the hmac session, the first jwt session and the one just made; the hmac
  // attempt without a secret left no row. The inner ORDER BY puts "active" ahead of
  // "disconnected", which fixes the joined text.
  EXPECT_EQ(one("SELECT group_concat(status, ',') FROM (SELECT status FROM account_session "
                "ORDER BY status)"),
            "active,disconnected,disconnected");

  auto gone = run({"account", "disconnect"});
  EXPECT_EQ(gone.exit_code, 0);
  auto after = run({"account", "status"});
  EXPECT_TRUE(seen(after.out, "status: disconnected\n")) << after.out;
  EXPECT_TRUE(seen(after.out, "blocker: ACCOUNT_DISCONNECTED\n"));
  EXPECT_FALSE(seen(after.out, "tenant_name:"));
  // Disconnecting clears the account only: both documents from SetUp are still in the vault.
  EXPECT_EQ(one("SELECT COUNT(*) FROM local_document"), "2");

  // An expired session: shown as such, its credential removed; a second run still succeeds.
  ASSERT_EQ(connect().exit_code, 0);
  // Expiry is brought about by writing a past date into the active row, since the fake's sessions
  // run until 2099.
  auto conn = test::open_db(dir_ / "v/kb.vault");
  ASSERT_TRUE(conn.execute("UPDATE account_session SET expires_at = '2000-01-01T00:00:00Z' "
                           "WHERE status = 'active'")
                  .has_value());
  for (int i = 0; i < 2; ++i) {
    auto expired = run({"account", "status"});
    // Status reports an expired session as a normal answer with exit code 0, whereas the refresh
    // after the loop has to fail.
    EXPECT_EQ(expired.exit_code, 0) << expired.err;
    EXPECT_TRUE(seen(expired.out, "status: expired\n")) << expired.out;
    EXPECT_TRUE(seen(expired.out, "blocker: CREDENTIAL_EXPIRED\n"));
  }
  auto refresh_expired = run({"account", "refresh"});
  EXPECT_NE(refresh_expired.exit_code, 0);
}

TEST_F(CollaborationCommands, SpacesPushArticlesStatusAndCheck) {
  // The rows differ in shape. A parentId comes as the number 0, as a string or as the string "0";
  // c4 names a parent that is not in the list; the last row has an id of 7 in place of a
  // categoryId, and no name.
  wiki_.set_categories(R"({"code":1000,"data":{"rows":[
      {"categoryId":"c1","parentId":0,"name":"Harbour","write":true},
      {"categoryId":"c2","parentId":"c1","name":"Fees","write":false},
      {"categoryId":"c3","parentId":"c1","name":"Boats","write":true},
      {"categoryId":"c4","parentId":"zz","name":"Orphan"},
      {"id":7,"parentId":"0"}],"page":{"total":5,"totalPages":1}}})");
  ASSERT_EQ(connect().exit_code, 0);
  auto spaces = run({"wiki", "spaces"});
  EXPECT_EQ(spaces.exit_code, 0) << spaces.err;
  // Gives the offset of a part in the output, so comparing two offsets compares their order on
  // screen: Harbour, then its children Fees and Boats, the last one with the closing branch.
  const auto at = [&](std::string_view part) { return spaces.out.find(part); };
  EXPECT_LT(at("📁 Harbour"), at("├─ 📄 Fees"));
  EXPECT_LT(at("├─ 📄 Fees"), at("└─ 📄 Boats"));
  EXPECT_LT(at("└─ 📄 Boats"), at("📁 Orphan")) << spaces.out;
  // The row without a name is still listed, by its id 7.
  EXPECT_NE(at("│ 7 "), std::string::npos) << spaces.out;
  EXPECT_EQ(run({"wiki", "spaces", "x"}).exit_code, 2);
  wiki_.set_categories(R"({"code":1000,"data":{"rows":[]}})");
  auto none = run({"wiki", "spaces", "2"});
  // A list without any spaces is a valid answer, not an error.
  EXPECT_EQ(none.exit_code, 0);

  const std::string alpha = ids_["alpha"];
  // The preview alone sends nothing.
  auto preview = run({"wiki", "push", alpha, "c1"});
  // Without --confirm, a push that has something to send stops after the preview with exit code 2.
  EXPECT_EQ(preview.exit_code, 2) << preview.out << preview.err;
  EXPECT_EQ(wiki_.article_count(), 0u);
  // --dry-run wins over --confirm: nothing is sent, and the exit code is 0 where the bare preview
  // gave 2.
  auto dry = run({"wiki", "push", alpha, "c1", "--dry-run", "--confirm"});
  EXPECT_EQ(dry.exit_code, 0);
  EXPECT_EQ(wiki_.article_count(), 0u);
  auto pushed = run({"wiki", "push", alpha, "c1", "--confirm", "--article"});
  EXPECT_EQ(pushed.exit_code, 0) << pushed.out << pushed.err;
  ASSERT_EQ(wiki_.article_count(), 1u);
  // The fake's first article gets the id art-1, which the rest of this test relies on.
  EXPECT_TRUE(seen(pushed.out, "art-1")) << pushed.out;

  // The push task: listed, shown and run again under its own id.
  const std::string task = one("SELECT id FROM push_task");
  auto listed = run({"jobs", "list"});
  EXPECT_TRUE(seen(listed.out, "Wiki push")) << listed.out;
  auto shown = run({"jobs", "show", task});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_TRUE(seen(shown.out, task + " push execution=")) << shown.out;
  EXPECT_TRUE(seen(shown.out, "next_step=jobs resume " + task));
  // Resuming a task that is already saved succeeds and reports it as saved; the article count
  // below stays at 1, so no second article is made.
  auto again = run({"jobs", "resume", task});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_TRUE(seen(again.out, "task_id=" + task + " save_status=saved")) << again.out;
  EXPECT_EQ(wiki_.article_count(), 1u);

  // The platform edited the bound article: the preview shows its text beside the local one.
  wiki_.script("/api/v1/lorvex/wiki/articles/check",
               {{200, R"({"code":1000,"data":{"rows":[{"documentId":")" + alpha +
                          R"(","decision":"bound","matches":[],"remoteMissing":false,)"
                          R"("diff":{"remoteMarkdown":"# Alpha\n\nChanged on the platform.\n",)"
                          R"("editVersion":3}}]}})"}});
  auto diff = run({"wiki", "push", alpha, "c1"});
  EXPECT_EQ(diff.exit_code, 2) << diff.out << diff.err;
  EXPECT_TRUE(seen(diff.out, "Changed on the platform.")) << diff.out;
  // The preview has to show both sides, the platform's changed text and the vault's own.
  EXPECT_TRUE(seen(diff.out, "The first note about harbour fees.")) << diff.out;

  auto articles = run({"wiki", "articles", "c1"});
  EXPECT_EQ(articles.exit_code, 0);
  EXPECT_TRUE(seen(articles.out, "art-1"));
  EXPECT_TRUE(seen(articles.out, "│ alpha ")) << articles.out;
  // A space without articles gives exit code 0.
  EXPECT_EQ(run({"wiki", "articles", "c9"}).exit_code, 0);

  auto status = run({"wiki", "status", "art-1"});
  EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
  EXPECT_TRUE(seen(status.out, alpha)) << status.out;
  // This is a copy; a change to it reaches the fake only through put_article.
  auto article = *wiki_.article("art-1");
  article.index_status = "failed";
  wiki_.put_article(article);
  // A failed index has an exit code of its own, 8, although the query itself went through.
  EXPECT_EQ(run({"wiki", "status", "art-1"}).exit_code, 8);
  EXPECT_EQ(run({"wiki", "status", "a", "b"}).exit_code, 2);
  EXPECT_EQ(run({"wiki", "status", "--jobs"}).exit_code, 2);
  // "+4" is accepted as a number. The 8 comes from art-1, whose index is still marked as failed.
  auto all = run({"wiki", "status", "-c", "+4", "--all"});
  EXPECT_EQ(all.exit_code, 8) << all.out << all.err;
  EXPECT_TRUE(seen(all.out, "art-1"));
  auto cached = run({"wiki", "status", "--all", "--cached"});
  EXPECT_TRUE(seen(cached.out, "art-1")) << cached.out;
  // Only the start of the time can be matched, as the rest changes from run to run.
  EXPECT_TRUE(seen(cached.out, "Cached at: 20")) << cached.out;
  // The live query of an article that fails falls back to the cache; the network class wins
  // over the ready index it then shows.
  article.index_status = "ready";
  wiki_.put_article(article);
  EXPECT_EQ(run({"wiki", "status", "--all"}).exit_code, 0);  // the cache now says ready
  wiki_.script("/api/v1/lorvex/wiki/articles/art-1/status", {{503, R"({"message":"down"})"}});
  // The index alone would give 0, as the run before showed, so the 5 can only come from the failed
  // query. A job count of 0 is accepted.
  auto fallback = run({"wiki", "status", "--all", "--jobs=0"});
  EXPECT_EQ(fallback.exit_code, 5) << fallback.out << fallback.err;
  EXPECT_TRUE(seen(fallback.out, "The live query failed; showing the local cache")) << fallback.out;

  // The check of all documents: alpha is bound and in step, beta has no space.
  auto check = run({"wiki", "check", "--all"});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_TRUE(seen(check.out, alpha)) << check.out;
  // The one document checked is alpha, counted as one to update. Beta has no binding and no space
  // was given, so it is the one skipped as unbound.
  EXPECT_TRUE(seen(check.out,
                   "Checked 1: 0 in sync, 1 to update, 0 to create, 0 in conflict, 0 "
                   "unverifiable; skipped 0 not ready and 1 unbound"))
      << check.out;
  // With an explicit space both are checked; a failing check makes them unverified.
  wiki_.script("/api/v1/lorvex/wiki/articles/check", {{503, R"({"message":"down"})"}});
  auto unverified = run({"wiki", "check", "c1", "--all", "-c", "2"});
  EXPECT_EQ(unverified.exit_code, 5) << unverified.out << unverified.err;
  EXPECT_TRUE(seen(unverified.out,
                   "Checked 2: 0 in sync, 0 to update, 0 to create, 0 in "
                   "conflict, 2 unverifiable"))
      << unverified.out;
  EXPECT_EQ(run({"wiki", "check", "--refresh", "--all"}).exit_code, 2);
  // The scripted 503 was used up by the run before, so this check gets a normal answer.
  auto single = run({"wiki", "check", "c1", ids_["beta"]});
  EXPECT_EQ(single.exit_code, 0) << single.out << single.err;

  // An identical article in c9: the push would change nothing, unless forced into an update.
  wiki_.put_article({"art-9", "c9", "beta", "# Beta\n\nThe second note about pilot boats.\n", 1,
                     "saved", "ready", false});
  struct Forced {
    std::vector<std::string> words;
    const char* operation;
  };
  // Neither run confirms, so art-9 stays as it is. The same document and space give "no changes"
  // without -f and an update with it, because the text is identical.
  for (const Forced& f : {Forced{{"wiki", "push", ids_["beta"], "c9"}, "⚪ No changes needed"},
                          Forced{{"wiki", "push", ids_["beta"], "c9", "-f", "--dry-run"},
                                 "🟡 Overwrite and update"}}) {
    auto r = run(f.words);
    EXPECT_TRUE(seen(r.out, f.operation)) << r.out << r.err;
  }

  // Everything into c3: beta is created, alpha (bound to c1) goes to c3 as well.
  const std::size_t articles_before = wiki_.article_count();
  auto awaiting = run({"wiki", "push", "--all", "--category", "c3"});
  EXPECT_EQ(awaiting.exit_code, 2) << awaiting.out;
  EXPECT_EQ(wiki_.article_count(), articles_before);
  auto batch = run({"wiki", "push", "--all", "--category=c3", "--confirm", "--jobs", "0"});
  EXPECT_EQ(batch.exit_code, 0) << batch.out << batch.err;
  // The fake held art-1 and art-9 before, so it now holds four. Alpha's binding to c1 does not
  // stop it from getting a second article in c3.
  EXPECT_EQ(wiki_.article_count(), articles_before + 2);
  EXPECT_EQ(run({"wiki", "push", "--all", "--jobs="}).exit_code, 2);
  // A document id together with --all is refused, and the error names the stray id.
  auto stray = run({"wiki", "push", "--all", alpha});
  EXPECT_EQ(stray.exit_code, 2);
  EXPECT_TRUE(seen(stray.err, alpha));
}

// Follows one bound document through a removal that fails on the platform and then through the
// same command succeeding. The local row may go only once the article is gone, since a document
// dropped too early would leave an article that nothing in the vault points to.
TEST_F(CollaborationCommands, RemovalKeepsADocumentWhoseArticleCannotBeDeleted) {
  ASSERT_EQ(connect().exit_code, 0);
  const std::string alpha = ids_["alpha"];
  ASSERT_EQ(run({"wiki", "push", alpha, "c1", "--confirm"}).exit_code, 0);
  ASSERT_EQ(wiki_.article_count(), 1u);
  // One scripted failure is enough for one removal; the next request for this article is answered
  // by the fake itself.
  wiki_.script("/api/v1/lorvex/wiki/articles/art-1", {{503, R"({"message":"down"})"}});
  auto failed = run({"docs", "rm", alpha, "--remote", "--yes"});
  EXPECT_NE(failed.exit_code, 0) << failed.out << failed.err;
  EXPECT_TRUE(seen(failed.err, "art-1")) << failed.err;
  EXPECT_EQ(one("SELECT COUNT(*) FROM local_document WHERE id = '" + alpha + "'"), "1");
  // The binding has to stay active as well, because the second attempt needs it to find the
  // article to delete.
  EXPECT_EQ(one("SELECT COUNT(*) FROM remote_wiki_binding WHERE document_id = '" + alpha +
                "' AND binding_status = 'active'"),
            "1");
  EXPECT_EQ(wiki_.article_count(), 1u);

  auto removed = run({"docs", "rm", alpha, "--remote", "--yes"});
  EXPECT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_EQ(wiki_.article_count(), 0u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM local_document WHERE id = '" + alpha + "'"), "0");
  // A document without a binding is removed locally, silently.
  auto plain = run({"docs", "rm", ids_["beta"], "--remote", "--yes"});
  EXPECT_EQ(plain.exit_code, 0);
  // With no article to delete, --remote adds neither an error nor a warning.
  EXPECT_TRUE(plain.err.empty()) << plain.err;
}

}  // namespace
}  // namespace lorvex::cli
