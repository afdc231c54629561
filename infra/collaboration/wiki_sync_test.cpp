// The wiki side of collaboration against the fake remote wiki on 127.0.0.1: connecting an
// account (credential checks, the session document, the previous credential removed), the
// duplicate check, the resolution table of push targets, previews and confirmed pushes (one task
// per reviewed push, stale previews refused, assets and chunks re-checked), the sync status of
// bound documents, a pull writing a new version, the refresh of many bindings, and the wave
// runner of the bulk commands.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "infra/collaboration/account_connection.h"
#include "infra/collaboration/category_runner.h"
#include "infra/collaboration/document_sync.h"
#include "infra/collaboration/wiki_bindings.h"
#include "infra/common/ids.h"
#include "infra/library/document_creation.h"
#include "infra/library/document_reads.h"
#include "infra/library/version_writer.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/fake_wiki_platform_fixture.h"
#include "infra/testing/library_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::collaboration {
namespace {

using nlohmann::json;
using platform_client::PlatformCredential;

// Uses the fake platform's own hash function, so a local hash made here equals the one the fake
// works out for the same Markdown.
std::string FakeHash(std::string_view md) { return test::FakeWikiPlatform::content_hash(md); }

// Members are destroyed in reverse order: the context goes first, then the fake server and the
// vault, and the temporary directory with the vault file after them. Keep the declaration order
// when adding members. The context starts with the session "sess-1" already connected, which
// several tests rely on.
class WikiSync : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = library::test::open_test_vault(dir_.path() / "v.vault");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a null
    // vault.
    ASSERT_TRUE(vault_);
    ctx_ = wiki_.connect(vault_);
  }
  // ASSERT macros need a void function, so this helper reports a failure with EXPECT and returns
  // an empty id.
  std::string new_document(std::string_view title, std::string_view text) {
    auto made = library::create_document(*vault_, title, "", text);
    EXPECT_TRUE(made.has_value());
    return made ? made->first : std::string();
  }
  // A fatal failure in here returns from the helper alone; the calling test goes on.
  void add_version(const std::string& doc, std::string_view text) {
    ASSERT_TRUE(library::add_document_version(*vault_, common::new_uuid_v4(), doc, "parsed",
                                              std::nullopt, text, "{}", {}));
  }
  std::int64_t count(const std::string& sql) { return library::test::count_rows(*vault_, sql); }
  std::string text(const std::string& sql, const std::string& arg) {
    return library::test::query_text(*vault_, sql, arg);
  }
  // A created document pushed into "cat-1"; its article id.
  std::string pushed(const std::string& doc) {
    // Goes through the same two steps as a user: a preview, then its confirmed submission. With no
    // binding, title match or requested operation the preview has to be a create, and any failure
    // gives an empty article id.
    auto preview = preview_push(ctx_, doc, "cat-1", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(preview.has_value());
    if (!preview) return {};
    EXPECT_EQ(preview->operation, "create");
    auto outcome = submit_push(ctx_, *preview, true);
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : push_error_debug_text(outcome.error()));
    return outcome && outcome->wiki_article_id ? *outcome->wiki_article_id : std::string();
  }

  config::ScopedAppHome home_;
  testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  test::FakeWikiPlatform wiki_;
  RemoteContext ctx_;
};

TEST_F(WikiSync, ConnectionChecksTheCredentialAndReplacesThePreviousOne) {
  // Each refused credential breaks one rule: a token with two parts instead of three, white space
  // inside a part, and a secret made of blanks.
  const struct {
    const char* name;
    PlatformCredential credential;
    bool ok;
  } cases[] = {
      {"bearer token", PlatformCredential::jwt("aaa.bbb.ccc", std::nullopt), true},
      {"two parts", PlatformCredential::jwt("aaa.bbb", std::nullopt), false},
      {"white space", PlatformCredential::jwt("aaa.b b.ccc", std::nullopt), false},
      {"key pair", PlatformCredential::hmac("key", "secret"), true},
      {"blank secret", PlatformCredential::hmac("key", "  "), false},
  };
  for (const auto& c : cases) {
    // The fake keeps its request log across the cases, so the count is taken before each one. An
    // unchanged count proves that a malformed credential was refused locally and not sent.
    const auto before = wiki_.requests_to("/api/v1/lorvex/wiki/session").size();
    auto s = connect_account_session(ctx_.transport, "sess-x", wiki_.endpoint(), c.credential);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(s.error(), RemoteErrorCode::InvalidInput) << c.name;
      EXPECT_EQ(wiki_.requests_to("/api/v1/lorvex/wiki/session").size(), before) << c.name;
    } else {
      EXPECT_EQ(s->tenant_id, "t-1");
      EXPECT_EQ(s->sys_user_id, "u-1");
      EXPECT_EQ(s->status, "active");
      EXPECT_EQ(s->expires_at, "2099-01-01T00:00:00Z");
    }
  }
  // The session document must carry a well-formed identity binding.
  wiki_.set_session_document({{"identityBinding", "ABC"}, {"tenant", "t"}, {"sysUser", "u"}});
  // The token is well formed here, so the failure can come from the session document alone. That
  // gives an integrity failure, where a bad credential gave invalid input.
  auto bad = connect_account_session(ctx_.transport, "s", wiki_.endpoint(),
                                     PlatformCredential::jwt("a.b.c", std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), RemoteErrorCode::IntegrityFailure);
  // Drops the replaced document, or the connection below would fail for the same reason as this
  // one.
  wiki_.set_session_document(nullptr);

  // Storing a second connection keeps only its credential.
  auto second = connect_account_session(ctx_.transport, "sess-2", wiki_.endpoint(),
                                        PlatformCredential::jwt("a.b.c", "r"));
  ASSERT_TRUE(second);
  // Storing has effects on two sides: the credential store loses the entry of "sess-1", and the
  // vault keeps that session's row but marks it disconnected.
  ASSERT_TRUE(store_connected_session(ctx_, *second, PlatformCredential::jwt("a.b.c", "r")));
  EXPECT_FALSE(ctx_.credentials->load_credential("sess-1"));
  EXPECT_TRUE(ctx_.credentials->load_credential("sess-2"));
  EXPECT_EQ(text("SELECT status FROM account_session WHERE id = ?1", "sess-1"), "disconnected");
  const auto json_form = account_session_json(*second);
  EXPECT_EQ(json_form["principal"]["tenant"], "t-1");
  // The missing sub-user is written as null, so the key stays in the JSON form.
  EXPECT_TRUE(json_form["principal"]["sub_user"].is_null());

  // A refresh under another principal ends the session and its credential.
  wiki_.set_session_document({{"identityBinding", std::string(test::kTestBinding)},
                              {"tenant", "t-9"},
                              {"sysUser", "u-1"}});
  auto refreshed = refresh_account_session(ctx_);
  // The replaced document keeps a well-formed identity binding and the user "u-1"; the tenant
  // moves from "t-1" to "t-9". That is why the error is a changed identity and not an integrity
  // failure.
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), RemoteErrorCode::AccountIdentityChanged);
  EXPECT_FALSE(ctx_.credentials->load_credential("sess-2"));
}

TEST_F(WikiSync, PasswordSignInTurnsTheDigestIntoABearerToken) {
  wiki_.set_login("ada", "0c9669ec677a29edba9daea8a68227df");
  // The digest is handed over ready made. The body check at the end shows that it travels
  // unchanged, without being hashed again by the client.
  auto token = ctx_.transport.login(wiki_.endpoint(), "ada", "0c9669ec677a29edba9daea8a68227df");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token, "aaa.bbb.ccc");
  EXPECT_EQ(token->refresh_token, "refresh-1");
  EXPECT_FALSE(ctx_.transport.login(wiki_.endpoint(), "ada", "wrong"));
  const auto logins = wiki_.requests_to("/auth/login");
  // The refused sign-in counts as well: it was sent and turned down by the server, unlike the
  // malformed credentials of the connection test.
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(json::parse(logins[0].body)["password"], "0c9669ec677a29edba9daea8a68227df");
}

TEST_F(WikiSync, DuplicateCheckSendsTheItemsAndReadsTheRows) {
  // The last value is the edit version, which comes back as 3 in the remote part of the bound row.
  wiki_.put_article({"art-7", "cat-1", "Tides", "# Tides\n", 3});
  // One item for each decision: d1 has the hash of the stored article, d2 has a different hash but
  // names art-7 as its bound article, and d3 matches by neither hash nor title.
  const std::vector<ArticleCheckItem> items = {
      {"d1", "fp", FakeHash("# Tides\n"), "Tides", std::nullopt},
      {"d2", "fp", "0000", "Other", std::string("art-7")},
      {"d3", "fp", "1111", "New", std::nullopt}};
  auto rows = check_remote_articles(ctx_, "cat-1", std::string("Harbour"), items);
  ASSERT_TRUE(rows) << static_cast<int>(rows.error());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].decision, "identical");
  EXPECT_EQ((*rows)[1].decision, "bound");
  ASSERT_TRUE((*rows)[1].remote);
  EXPECT_EQ((*rows)[1].remote->edit_version, 3);
  EXPECT_EQ((*rows)[2].decision, "none");
  const auto sent = wiki_.requests_to("/api/v1/lorvex/wiki/articles/check");
  // The three items go out in one request, and the account's identity binding travels with it.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].binding, test::kTestBinding);
  const json body = json::parse(sent[0].body);
  EXPECT_EQ(body["categoryName"], "Harbour");
  // An item without a bound article leaves the key out instead of sending null.
  EXPECT_FALSE(body["items"][0].contains("boundArticleId"));
  EXPECT_EQ(body["items"][1]["boundArticleId"], "art-7");
  // The written row leaves out what it does not have.
  const json written = check_result_row_json((*rows)[2]);
  EXPECT_FALSE(written.contains("remote"));
  EXPECT_FALSE(written.contains("diff"));
  EXPECT_FALSE(written.contains("recommendedAction"));

  // Rows that cannot be read are an integrity failure.
  wiki_.script("/api/v1/lorvex/wiki/articles/check",
               {{200, R"({"code":1000,"data":{"rows":[{"documentId":1}]}})"}});
  // The scripted reply has HTTP status 200, but its documentId is a number where text is expected.
  // The whole check fails; the bad row is not skipped.
  auto broken = check_remote_articles(ctx_, "cat-1", std::nullopt, items);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), RemoteErrorCode::IntegrityFailure);
}

// Each value is distinct, so an expected value in the table tells where it came from: "local" is
// the hash of the current content, "stored" the hash of the last sync, and "bound" the article of
// the binding.
PushCandidate candidate() {
  PushCandidate c;
  c.document_id = "d";
  c.title = "Tides";
  c.version_id = "v";
  c.version_fingerprint = "fp";
  c.wiki_content_hash = "local";
  c.stored_wiki_content_hash = "stored";
  c.target_category_id = "cat";
  c.bound_article_id = "bound";
  return c;
}

TEST(PushTargetResolution, TheDecisionTable) {
  // The hash equals the candidate's stored one, and the title differs from "Tides" by outer spaces
  // alone. The table expects a skip for it, so those spaces do not count as a change.
  RemoteArticleMeta same{"a1", "cat", " Tides ", "stored", 4, "published", true, "t"};
  // The content hash is still "stored" and the title alone differs, which is enough to turn the
  // bound case from a skip into an update.
  RemoteArticleMeta changed{"a1", "cat", "Tidal", "stored", 4, "published", true, "t"};
  RemoteArticleSummary one{"m1", "cat", "", "", "", "", ""};
  // Each row gives the check's decision, the remote article, the title matches, the user's chosen
  // article and requested operation, then what must come out. For example, "bound" with an
  // unchanged remote gives a skip on "bound" with the hash "stored", while the changed title gives
  // an update with "local". "Skip" with a capital S is refused as an unknown operation.
  const struct {
    const char* name;
    std::string decision;
    std::optional<RemoteArticleMeta> remote;
    std::vector<RemoteArticleSummary> matches;
    std::optional<std::string> chosen;
    std::optional<std::string> op;
    std::optional<std::string> want_op;  // none: refused
    std::optional<std::string> want_target;
    std::string want_hash;
  } cases[] = {
      {"none creates",
       "none",
       std::nullopt,
       {one},
       std::nullopt,
       std::nullopt,
       "create",
       std::nullopt,
       "local"},
      {"identical skips on the bound article",
       "identical",
       same,
       {one},
       std::nullopt,
       std::nullopt,
       "skip",
       "bound",
       "stored"},
      {"bound unchanged skips",
       "bound",
       same,
       {},
       std::nullopt,
       std::nullopt,
       "skip",
       "bound",
       "stored"},
      {"bound with a changed title updates",
       "bound",
       changed,
       {},
       std::nullopt,
       std::nullopt,
       "update",
       "bound",
       "local"},
      {"conflict without a choice is refused",
       "remote_conflict",
       std::nullopt,
       {},
       std::nullopt,
       std::string("update"),
       std::nullopt,
       std::nullopt,
       ""},
      {"conflict with a choice verifies",
       "remote_conflict",
       std::nullopt,
       {},
       std::string("a9"),
       std::nullopt,
       "verify",
       "a9",
       "local"},
      {"a requested create has no target",
       "bound",
       same,
       {},
       std::string("a9"),
       std::string("create"),
       "create",
       std::nullopt,
       "local"},
      {"unknown operation is refused",
       "none",
       std::nullopt,
       {},
       std::nullopt,
       std::string("Skip"),
       std::nullopt,
       std::nullopt,
       ""},
      {"none with a requested update takes the single match",
       "none",
       std::nullopt,
       {one},
       std::nullopt,
       std::string("update"),
       "update",
       "m1",
       "local"},
  };
  for (const auto& c : cases) {
    ArticleCheckResultRow row;
    row.document_id = "d";
    row.decision = c.decision;
    row.remote = c.remote;
    row.matches = c.matches;
    auto p = resolve_push_target(candidate(), row, c.chosen, c.op);
    // Compares success with the expected success, so a refusal where a result was wanted stops the
    // test. The continue below is then reached by the rows meant to be refused.
    ASSERT_EQ(p.has_value(), c.want_op.has_value()) << c.name;
    if (!p) continue;
    EXPECT_EQ(p->operation, *c.want_op) << c.name;
    EXPECT_EQ(p->target_article_id, c.want_target) << c.name;
    EXPECT_EQ(p->wiki_content_hash, c.want_hash) << c.name;
    EXPECT_EQ(p->data_boundary, "corvane_server") << c.name;
  }
  // The expected edit version falls back to an integer editVersion of the diff.
  ArticleCheckResultRow row;
  row.document_id = "d";
  row.decision = "none";
  // No remote article is set on this row, so the diff is the one source of an edit version. The
  // JSON type counts: 7 is taken, while 7.0, the text "7" and an array give no version, and the
  // push target is still resolved.
  for (const auto& [diff, want] : std::vector<std::pair<json, std::optional<std::int64_t>>>{
           {json{{"editVersion", 7}}, 7},
           {json{{"editVersion", 7.0}}, std::nullopt},
           {json{{"editVersion", "7"}}, std::nullopt},
           {json::array({7}), std::nullopt}}) {
    row.diff = diff;
    auto p = resolve_push_target(candidate(), row, std::nullopt, std::nullopt);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->expected_edit_version, want) << diff.dump();
  }
  // Two previews never share a nonce.
  auto a = resolve_push_target(candidate(), row, std::nullopt, std::nullopt);
  auto b = resolve_push_target(candidate(), row, std::nullopt, std::nullopt);
  // Both calls get equal input, so the nonce cannot be derived from the content. The confirmed
  // push test below shows it going out as the confirmationId.
  EXPECT_NE(a->confirmation_nonce, b->confirmation_nonce);
  EXPECT_EQ(a->confirmation_nonce.size(), 36u);
}

// A preview leaves as JSON and comes back before it is submitted, so the reader has to restore
// what the writer wrote and refuse a record with a field it cannot use.
TEST(PushPreviewRecord, ReadsBackWhatItWritesAndRefusesBadRecords) {
  ArticleCheckResultRow row;
  row.document_id = "d";
  row.decision = "none";
  row.diff = json{{"editVersion", 2}, {"nested", {1, 2}}};
  auto c = candidate();
  // One empty location and one object, so that the round trip covers both forms of a list entry.
  c.source_locations = {std::nullopt, json{{"page", 1}}};
  c.assets = {json{{"assetId", "a"}, {"contentHash", "h"}}};
  c.authority = PushPreviewAuthority{"s", "https://x", {"t", "u", std::nullopt}};
  auto p = resolve_push_target(c, row, std::nullopt, std::nullopt);
  ASSERT_TRUE(p);
  const json written = push_preview_json(*p);
  // The two absent values are written differently: a missing category name drops its key, while a
  // missing target article is an explicit null.
  EXPECT_FALSE(written.contains("target_category_name"));
  EXPECT_TRUE(written["target_article_id"].is_null());
  auto back = read_push_preview(written);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(same_preview_content(*back, *p));
  EXPECT_EQ(back->confirmation_nonce, p->confirmation_nonce);

  // Each entry spoils one field, and the error text has to name that field. A count of 3.0 is
  // refused for its type although its value is whole. The edit version 9223372036854775808 is one
  // above the largest signed 64-bit integer, so storing it without a range check would change its
  // value.
  const struct {
    const char* name;
    std::function<void(json&)> change;
    std::string message;
  } refusals[] = {
      {"missing nonce", [](json& j) { j.erase("confirmation_nonce"); }, "confirmation_nonce"},
      {"negative count", [](json& j) { j["chunks_count"] = -1; }, "chunks_count"},
      {"fractional count", [](json& j) { j["chunks_count"] = 3.0; }, "chunks_count"},
      {"null title", [](json& j) { j["title"] = nullptr; }, "title"},
      {"huge edit version", [](json& j) { j["expected_edit_version"] = 9223372036854775808ull; },
       "expected_edit_version"},
  };
  for (const auto& r : refusals) {
    // Starts from a fresh copy of the good record, so the changes of earlier entries do not add
    // up.
    json j = written;
    r.change(j);
    auto read = read_push_preview(j);
    ASSERT_FALSE(read) << r.name;
    EXPECT_NE(read.error().find(r.message), std::string::npos) << r.name << ": " << read.error();
  }
  // Unknown keys are accepted at the top level and inside the authority, whatever their type, so a
  // record with extra fields can still be read.
  json extra = written;
  extra["authority"]["identity_binding"] = 5;
  extra["unknown"] = {1};
  EXPECT_TRUE(read_push_preview(extra));
}

TEST_F(WikiSync, AConfirmedPushIsOneTaskAndBindsTheDocument) {
  // The text has CRLF line ends on purpose; the article that reaches the platform is expected with
  // LF alone.
  const auto doc = new_document("Tides", "# Tides\r\n\r\nSpring tides.\r\n");
  auto preview = preview_push(ctx_, doc, "cat-1", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(preview) << push_error_debug_text(preview.error());
  EXPECT_EQ(preview->operation, "create");
  EXPECT_GT(preview->chunks_count, 0u);
  ASSERT_TRUE(preview->authority);
  EXPECT_EQ(preview->authority->account_session_id, "sess-1");
  // The same version previewed again reuses its chunks: same manifest, no rewrite.
  auto again = preview_push(ctx_, doc, "cat-1", std::nullopt, std::nullopt, std::nullopt);
  // The nonce is new for each preview, while the manifest hash stays equal because the version and
  // its chunks have not changed.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->chunk_manifest_hash, preview->chunk_manifest_hash);
  EXPECT_NE(again->confirmation_nonce, preview->confirmation_nonce);

  // The last argument is the user's confirmation. Without it the push is refused before a task row
  // exists, so nothing is left for a later run to pick up.
  auto refused = submit_push(ctx_, *preview, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PushError::Kind::ConfirmationRequired);
  EXPECT_EQ(count("SELECT COUNT(*) FROM push_task"), 0);

  // The first preview is submitted although a newer one was made after it. Both describe the same
  // content, so the second does not make the first stale.
  auto outcome = submit_fresh_push(ctx_, *preview, true);
  ASSERT_TRUE(outcome) << push_error_debug_text(outcome.error());
  EXPECT_EQ(outcome->operation_result, "created");
  ASSERT_TRUE(outcome->wiki_article_id);
  const auto article = wiki_.article(*outcome->wiki_article_id);
  ASSERT_TRUE(article);
  EXPECT_EQ(article->markdown, "# Tides\n\nSpring tides.\n");
  const auto pushes = wiki_.requests_to("/api/v1/lorvex/wiki/articles/push");
  ASSERT_EQ(pushes.size(), 1u);
  // The key in the outcome is the one that was sent, which ties the recorded task to the request
  // the server saw.
  EXPECT_EQ(pushes[0].idempotency_key, outcome->idempotency_key);
  const json request = json::parse(pushes[0].body);
  // The nonce goes along as the confirmation, so the server's record points to the preview the
  // user agreed to.
  EXPECT_EQ(request["confirmation"]["confirmationId"], preview->confirmation_nonce);
  EXPECT_EQ(request["chunkManifestHash"], preview->chunk_manifest_hash);

  // Submitting the same reviewed push again works on the recorded task: no second request.
  auto twice = submit_fresh_push(ctx_, *preview, true);
  // The same preview leads back to the same task id. The task has already succeeded, so its result
  // is returned without another push to the platform.
  ASSERT_TRUE(twice) << push_error_debug_text(twice.error());
  EXPECT_EQ(twice->task_id, outcome->task_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM push_task"), 1);
  EXPECT_EQ(wiki_.requests_to("/api/v1/lorvex/wiki/articles/push").size(), 1u);
  EXPECT_EQ(text("SELECT execution_status FROM push_task WHERE id = ?1", outcome->task_id),
            "succeeded");
  auto binding = get_active_wiki_binding(*vault_, doc);
  // Two checks are needed: the outer result may hold a database error, and the optional inside it
  // is empty when the document has no active binding.
  ASSERT_TRUE(binding && *binding);
  EXPECT_EQ((*binding)->target_article_id, *outcome->wiki_article_id);
  EXPECT_EQ((*binding)->synced_title, "Tides");
}

TEST_F(WikiSync, AStalePreviewIsRefusedAndQueuesNothing) {
  const auto doc = new_document("Tides", "# Tides\n");
  auto preview = preview_push(ctx_, doc, "cat-1", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(preview);
  // The new version changes the content under the preview, so what the user reviewed is no longer
  // what would be sent.
  add_version(doc, "# Tides\n\nEdited after the preview.\n");
  auto stale = submit_fresh_push(ctx_, *preview, true);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, PushError::Kind::TargetInvalid);
  EXPECT_NE(stale.error().detail.find("stale"), std::string::npos);
  // The refusal comes before the task is written and before the push request, so neither the table
  // nor the server shows a trace of it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM push_task"), 0);
  EXPECT_TRUE(wiki_.requests_to("/api/v1/lorvex/wiki/articles/push").empty());

  // A preview made under another account is refused, and so is an unreviewed update.
  auto fresh = preview_push(ctx_, doc, "cat-1", std::nullopt, std::nullopt, std::nullopt);
  // A new preview takes in the added version, so the refusals below come from the one field each
  // of them changes.
  ASSERT_TRUE(fresh);
  auto other = *fresh;
  // The session id stays the same and the tenant alone differs. The principal is compared as well,
  // not just the session.
  other.authority->principal.tenant = "t-2";
  auto wrong_account = submit_push(ctx_, other, true);
  ASSERT_FALSE(wrong_account);
  EXPECT_EQ(wrong_account.error().detail,
            "account session or authority changed; preview and confirm again");
  auto update = *fresh;
  // The preview was made as a create for a document that has not been pushed. Renaming its
  // operation to an update does not supply the remote version an update has to have been reviewed
  // against.
  update.operation = "update";
  auto unreviewed = submit_push(ctx_, update, true);
  ASSERT_FALSE(unreviewed);
  EXPECT_EQ(unreviewed.error().detail, "update requires a reviewed remote version");
  auto verify = *fresh;
  verify.operation = "verify";
  // A verify outcome asks the user to look at the remote article first; it is no operation that
  // can be submitted.
  EXPECT_EQ(submit_push(ctx_, verify, true).error().kind, PushError::Kind::TargetInvalid);
  EXPECT_EQ(count("SELECT COUNT(*) FROM push_task"), 0);
}

TEST_F(WikiSync, APushFailureIsRecordedOnTheTask) {
  const auto doc = new_document("Tides", "# Tides\n");
  auto preview = preview_push(ctx_, doc, "cat-1", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(preview);
  // One scripted reply stands for one request. The next push gets the fake's normal answer, which
  // lets the second run succeed.
  wiki_.script("/api/v1/lorvex/wiki/articles/push", {{503, "{}"}});
  auto failed = submit_push(ctx_, *preview, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PushError::Kind::Collaboration);
  EXPECT_EQ(failed.error().code, RemoteErrorCode::NetworkUnavailable);
  EXPECT_EQ(push_error_debug_text(failed.error()), "Collaboration(NetworkUnavailable)");
  // The failed call returns an error without a task id, so the id is read from the row that was
  // stored before sending.
  const auto task = text("SELECT id FROM push_task WHERE document_id = ?1", doc);
  // Reads three columns as one text. The "-" stands for a NULL lease: the failed run gave it up,
  // so another run can take the task. The status asks for verification because a failed reply does
  // not prove that the server stored nothing.
  EXPECT_EQ(text("SELECT execution_status||'/'||error_code||'/'||COALESCE(local_lease_until,'-') "
                 "FROM push_task WHERE id = ?1",
                 task),
            "verification_pending/NETWORK_UNAVAILABLE/-");
  // Run again (as the task centre does): the stored request goes out with the same key.
  auto resumed = execute_push_task(ctx_, task);
  ASSERT_TRUE(resumed) << push_error_debug_text(resumed.error());
  const auto pushes = wiki_.requests_to("/api/v1/lorvex/wiki/articles/push");
  ASSERT_EQ(pushes.size(), 2u);
  // The key and the body are both compared: the repeat has to be the stored request byte for byte,
  // so the server can recognise it as the same push and not create a second article.
  EXPECT_EQ(pushes[0].idempotency_key, pushes[1].idempotency_key);
  EXPECT_EQ(pushes[0].body, pushes[1].body);
}

TEST_F(WikiSync, SyncStatusFollowsBothSidesAndAPullWritesAVersion) {
  const auto doc = new_document("Tides", "# Tides\n");
  const auto article = pushed(doc);
  ASSERT_FALSE(article.empty());

  auto status = compute_sync_status(ctx_, doc, std::nullopt, std::nullopt);
  ASSERT_TRUE(status) << sync_error_debug_text(status.error());
  EXPECT_EQ(status->state, "synced");
  EXPECT_EQ(status->action, "none");
  ASSERT_TRUE(status->binding);
  // With both sides equal there is nothing to push, so the JSON form leaves the key out.
  EXPECT_EQ(sync_status_json(*status).contains("push_preview"), false);

  // A remote edit: pull.
  wiki_.edit_article(article, "# Tides\r\n\r\nRemote addition.\r\n", "Tides (remote)");
  // The remote edit changed the text and the title and raised the edit version from 1 to 2, while
  // the local version is still the pushed one. One changed side gives a clear direction, a pull.
  status = compute_sync_status(ctx_, doc, std::nullopt, std::nullopt);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "remote_changed");
  EXPECT_EQ(status->action, "pull");
  ASSERT_TRUE(status->remote);
  EXPECT_EQ(status->remote->edit_version, 2);

  const auto versions_before = count("SELECT COUNT(*) FROM document_version");
  {
    // Clears the flag under its mutex so that the check after the pull proves that the pull set
    // it. The inner block ends the lock before any sync call runs.
    std::lock_guard lock(vault_->rag_wakeup->mutex);
    vault_->rag_wakeup->work_pending = false;
  }
  // The caller expects a push, but the state worked out afresh calls for a pull. The mismatch is
  // refused as stale and the other direction is not taken silently.
  SyncExecution stale{doc, "auto", "push", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  auto refused = execute_sync(ctx_, stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SyncError::Kind::Stale);
  // The direction is right this time, but the caller saw edit version 1 and the article is now at
  // 2, so it would pull something the user has not seen.
  SyncExecution old_edit{doc, "remote", "pull", std::nullopt, std::nullopt, std::nullopt, 1};
  auto outdated = execute_sync(ctx_, old_edit);
  ASSERT_FALSE(outdated);
  EXPECT_EQ(outdated.error().kind, SyncError::Kind::Stale);
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_version"), versions_before);

  // Passes back the hash and the edit version read from the status. The pull goes on because the
  // article still has both.
  SyncExecution pull{doc,
                     "",
                     "pull",
                     std::nullopt,
                     std::nullopt,
                     status->remote->wiki_content_hash,
                     status->remote->edit_version};
  auto pulled = execute_sync(ctx_, pull);
  ASSERT_TRUE(pulled) << sync_error_debug_text(pulled.error());
  EXPECT_EQ(pulled->result, "pulled");
  ASSERT_TRUE(pulled->version_id);
  // Exactly one version is added, counted against the number taken before the two refusals.
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_version"), versions_before + 1);
  auto md = library::read_version_markdown(*vault_, *pulled->version_id);
  ASSERT_TRUE(md);
  // The remote text had CRLF line ends; the stored version has LF alone, like the text of a push.
  EXPECT_EQ(*md, "# Tides\n\nRemote addition.\n");
  // A pull also takes over the remote title and sets the document back to draft.
  EXPECT_EQ(text("SELECT title||'/'||content_status FROM local_document WHERE id = ?1", doc),
            "Tides (remote)/draft");
  // The origin names the article and its edit version, here the article id followed by @2, so the
  // version can be traced to the remote state it came from.
  EXPECT_EQ(text("SELECT json_extract(source_location,'$.origin') FROM document_version WHERE "
                 "id = ?1",
                 *pulled->version_id),
            "wiki://" + article + "@2");
  {
    std::lock_guard lock(vault_->rag_wakeup->mutex);
    EXPECT_TRUE(vault_->rag_wakeup->work_pending);
  }
  // The binding follows the pulled version, so both sides agree again.
  status = compute_sync_status(ctx_, doc, std::nullopt, std::nullopt);
  // Without the move of the binding to the pulled version, the next status would report a
  // difference again.
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "synced");

  // A local edit: push an update, with the preview the status prepared.
  add_version(doc, "# Tides\n\nLocal addition.\n");
  status = compute_sync_status(ctx_, doc, std::nullopt, std::nullopt);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->action, "push");
  ASSERT_TRUE(status->push_preview);
  // The document is bound, so the prepared preview is an update of that article and not a create.
  EXPECT_EQ(status->push_preview->operation, "update");
  SyncExecution push{doc, "auto", "push", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // No preview is passed in: the sync works out the status again and pushes with what it finds.
  auto updated = execute_sync(ctx_, push);
  ASSERT_TRUE(updated) << sync_error_debug_text(updated.error());
  EXPECT_EQ(updated->result, "updated");
  EXPECT_EQ(wiki_.article(article)->markdown, "# Tides\n\nLocal addition.\n");

  // Unbind, then the document needs a category again.
  SyncExecution unbind{doc,          "unbind",     "none",      std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt};
  auto unbound = execute_sync(ctx_, unbind);
  ASSERT_TRUE(unbound) << sync_error_debug_text(unbound.error());
  EXPECT_EQ(unbound->result, "unbound");
  status = compute_sync_status(ctx_, doc, std::nullopt, std::nullopt);
  ASSERT_TRUE(status);
  // The binding was where the category came from. Without it, and with no category given in the
  // call, the status cannot name a target.
  EXPECT_EQ(status->state, "needs_category");
  EXPECT_FALSE(sync_status_json(*status).contains("binding"));
}

TEST_F(WikiSync, APullWhoseBodyDoesNotMatchItsHashWritesNothing) {
  const auto doc = new_document("Tides", "# Tides\n");
  const auto article = pushed(doc);
  // The remote edit makes a pull the due action, and the status is read before the snapshot reply
  // is replaced, so it describes the real article.
  wiki_.edit_article(article, "# Changed\n");
  auto status = compute_sync_status(ctx_, doc, std::nullopt, std::nullopt);
  ASSERT_TRUE(status);
  const auto versions_before = count("SELECT COUNT(*) FROM document_version");
  // The reply looks complete and carries the right article and the current edit version 2. Its
  // contentHash is not the hash of its Markdown, which leaves the hash comparison as the check
  // that has to refuse it.
  wiki_.script("/api/v1/lorvex/wiki/articles/" + article + "/snapshot",
               {{200, json{{"code", 1000},
                           {"data",
                            {{"wikiArticleId", article},
                             {"categoryId", "cat-1"},
                             {"title", "T"},
                             {"markdown", "tampered"},
                             {"contentHash", "00"},
                             {"editVersion", 2},
                             {"status", "published"},
                             {"allowRag", true},
                             {"updatedAt", "t"}}}}
                          .dump()}});
  // Calls the pull step directly with the status from above, so the refusal is that of the pull
  // itself and not of the stale checks in execute_sync.
  auto pulled = pull_remote_article(
      ctx_, doc, *status,
      SyncExecution{doc, "remote", "pull", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(pulled);
  // This has to be a fatal check, because the next line reads the vault error, which this kind
  // carries.
  ASSERT_EQ(pulled.error().kind, SyncError::Kind::Vault);
  EXPECT_TRUE(pulled.error().vault->is_operation("SYNC_HASH_MISMATCH"));
  // The hash is checked before the new version is stored, so the document keeps the versions it
  // had.
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_version"), versions_before);
}

TEST_F(WikiSync, RefreshChecksTheSessionsBindingsAndMarksAFailedCategory) {
  const auto a = new_document("A", "# A\n");
  const auto b = new_document("B", "# B\n");
  const auto article_a = pushed(a);
  pushed(b);
  wiki_.edit_article(article_a, "# A remote\n");
  // Without a list of documents the refresh covers all bindings of the session, here two. One has
  // a remote edit and the other does not, so the two states show that each document is judged by
  // itself.
  auto rows = refresh_sync_states(ctx_, std::nullopt);
  ASSERT_TRUE(rows) << sync_error_debug_text(rows.error());
  ASSERT_EQ(rows->size(), 2u);
  // Sorted by document id, so the checks do not depend on the order in which the rows come back.
  std::map<std::string, std::string> states;
  for (const auto& r : *rows) {
    states[r.document_id] = r.state;
    EXPECT_TRUE(r.checked_at);
    EXPECT_FALSE(r.error);
  }
  EXPECT_EQ(states[a], "remote_changed");
  EXPECT_EQ(states[b], "synced");

  // An empty list means no documents, while the missing list above means every bound one. Mixing
  // them up would turn an empty selection into a full refresh.
  auto none = refresh_sync_states(ctx_, std::vector<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  wiki_.script("/api/v1/lorvex/wiki/articles/check", {{503, "{}"}});
  auto failed = refresh_sync_states(ctx_, std::vector<std::string>{b});
  // The call as a whole succeeds although the check request failed. The failure stands in the row
  // of each document of that category, so other categories could still report their states.
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ((*failed)[0].error, "NETWORK_UNAVAILABLE");
  EXPECT_EQ(sync_state_entry_json((*failed)[0])["error"], "NETWORK_UNAVAILABLE");
}

TEST(CategoryRunner, WavesKeepGroupOrderAndStopAtTheFirstFailure) {
  // The counters are atomic because the groups of a wave run on several threads at once.
  struct Probe {
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> started{0};
  };
  // Each row gives the number of groups, the requested jobs and the highest number allowed to run
  // together. The runner caps the jobs at 8: 12 groups with 100 jobs run as a wave of 8 and a wave
  // of 4. With 5 groups and 2 jobs the waves are 2, 2 and 1.
  for (const auto& [groups, jobs, peak] : std::vector<std::tuple<int, std::size_t, int>>{
           {3, 8, 3}, {9, 8, 8}, {5, 2, 2}, {12, 100, 8}, {4, 1, 1}}) {
    Probe probe;
    std::vector<int> input(groups);
    for (int i = 0; i < groups; ++i) input[i] = i;
    std::function<std::expected<std::vector<int>, std::string>(const int&)> work =
        [&](const int& g) -> std::expected<std::vector<int>, std::string> {
      const int now = ++probe.running;
      int seen = probe.peak.load();
      // Raises the peak to now unless another thread has stored a higher one. A failed exchange
      // loads the current peak into seen: with now at 3 and another thread having just stored 4,
      // the loop ends and the 4 stays.
      while (now > seen && !probe.peak.compare_exchange_weak(seen, now)) {
      }
      ++probe.started;
      // Later groups of a wave finish first: the answer still comes in group order.
      for (int spin = 0; spin < (groups - g) * 1000; ++spin) std::this_thread::yield();
      --probe.running;
      // Each group returns two items, so the joined list shows its order: group 2 gives 20 and 21,
      // which belong at positions 4 and 5.
      return std::vector<int>{g * 10, g * 10 + 1};
    };
    auto out = run_category_groups<int, int, std::string>(input, jobs, work, "panic");
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), static_cast<std::size_t>(groups * 2));
    for (int i = 0; i < groups; ++i) EXPECT_EQ((*out)[i * 2], i * 10);
    // An upper bound and not an exact number, since the scheduler may let some groups finish
    // before others start.
    EXPECT_LE(probe.peak.load(), peak) << groups << "/" << jobs;
  }
  // In a wave of four whose second and third fail, the second's error wins; the fourth still
  // runs, and no later wave starts.
  std::atomic<int> ran{0};
  // With 4 jobs these six groups make a wave of 0 to 3 and a wave of 4 and 5, which must not
  // start.
  std::vector<int> input{0, 1, 2, 3, 4, 5};
  std::function<std::expected<std::vector<int>, std::string>(const int&)> work =
      [&](const int& g) -> std::expected<std::vector<int>, std::string> {
    ++ran;
    if (g == 1 || g == 2) return std::unexpected("group " + std::to_string(g));
    // An exception must not leave the worker thread, as that would end the process. The runner
    // catches it and uses the error value passed as its last argument.
    if (g == 3) throw std::runtime_error("boom");
    return std::vector<int>{g};
  };
  auto failed = run_category_groups<int, int, std::string>(input, 4, work, "panic");
  ASSERT_FALSE(failed);
  // The error is chosen by group order and not by which thread failed first, so the result is the
  // same on every run.
  EXPECT_EQ(failed.error(), "group 1");
  // Four runs are the whole first wave: groups after the failing one were already started and are
  // waited for, and groups 4 and 5 did not run.
  EXPECT_EQ(ran.load(), 4);
  // In the wave above the exception of group 3 was hidden behind the error of group 1. Alone in
  // its wave, it shows what an exception turns into.
  std::vector<int> panicking{3};
  auto panicked = run_category_groups<int, int, std::string>(panicking, 4, work, "panic");
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error(), "panic");
}

}  // namespace
}  // namespace lorvex::collaboration
