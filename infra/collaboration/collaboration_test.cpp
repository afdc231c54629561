// The collaboration side of processing against a fake remote wiki on 127.0.0.1: the account
// session store (expiry, displacement, recorded failures pausing tasks), the remote-call gate,
// classification through the platform, the quote and category readers, the frozen records, and
// platform OCR tasks submitted, polled, applied once and indexed, resumed after a runner died.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/text/normalize.h"
#include "infra/collaboration/remote_ocr.h"
#include "infra/collaboration/remote_wiki.h"
#include "infra/common/ids.h"
#include "infra/library/document_reads.h"
#include "infra/library/source_import.h"
#include "infra/library/store_parsed.h"
#include "infra/library/version_writer.h"
#include "infra/sqlite/transaction.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/fake_wiki_platform_fixture.h"
#include "infra/testing/library_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::collaboration {
namespace {

using nlohmann::json;

// The fixture gives each test a fresh app home, an empty vault in a temporary directory and a fake
// wiki. Members are destroyed in reverse order of declaration, so the fixture drops its vault
// reference before the directory holding the vault file goes away, and the app home goes last.
// Keep that order when adding members.
class Collaboration : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so tests may use vault_ without
    // checking it again.
    vault_ = library::test::open_test_vault(dir_.path() / "v.vault");
    ASSERT_TRUE(vault_);
  }
  // ASSERT_TRUE returns only from this helper, not from the test that called it: a failed
  // statement is reported with its SQL, yet the test runs on. The database lock is given up on
  // return, so the next helper or vault call can take it.
  void exec(const std::string& sql) {
    auto db = vault_->lock_db();
    ASSERT_TRUE(db->exec(sql)) << sql;
  }
  std::string text(const std::string& sql, const std::string& arg) {
    return library::test::query_text(*vault_, sql, arg);
  }

  // A scanned page waiting for OCR: its source (kept), its document and placeholder version.
  std::pair<std::string, std::string> scanned_page(std::string_view bytes) {
    // The shared blob lock is taken before the database lock, the same order pull_remote_article
    // uses. Taking the two in different orders in different places could deadlock.
    std::shared_lock blob_guard(vault_->blob_lock());
    library::RegisteredSource r;
    {
      // The inner block ends the transaction and returns the database handle before
      // store_parsed_document is called on the same vault.
      auto db = vault_->lock_db();
      auto tx = sqlite::Transaction::begin(db.conn(), sqlite::TransactionMode::Immediate);
      auto reg = library::register_source(*vault_, db.conn(), "/scan/page.png",
                                          library::test::bytes_of(bytes), "1.0", true);
      EXPECT_TRUE(reg.has_value());
      EXPECT_TRUE(tx->commit().has_value());
      r = *reg;
    }
    blob_guard.unlock();
    // The parsed page carries only placeholder text and one image asset. It becomes version 1 of
    // the document, which is why the OCR result further down is expected as version 2.
    parser::ParsedDocument scan;
    scan.title = "page";
    scan.markdown = "x";
    scan.pending_ocr = true;
    scan.assets.push_back({"page.png", "image/png", {9, 9}, helpers::JsonBox(json{{"page", 1}})});
    EXPECT_TRUE(library::store_parsed_document(*vault_, r.source_id, r.document_id, scan, false));
    return {r.source_id, r.document_id};
  }

  config::ScopedAppHome home_;
  testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  test::FakeWikiPlatform wiki_;
};

TEST_F(Collaboration, SessionsExpireAreDisplacedAndPauseTheirTasks) {
  // The answer has two layers: the outer one says whether reading worked, the inner one whether
  // there is a session. An empty vault reads without error and holds none.
  auto none = load_collaboration_session(*vault_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  RemoteContext ctx = wiki_.connect(vault_);
  auto loaded = load_collaboration_session(*vault_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->status, "active");
  EXPECT_EQ(identity_binding_of(**loaded), std::string(test::kTestBinding));

  // A task of the session, and a second session displacing the first: the task pauses.
  exec(
      "INSERT INTO local_document (id,title,content_status,created_at,updated_at) VALUES "
      "('d','D','pending_ocr','t','t')");
  // The task starts with a lease (99) so that the pause can be seen to clear it as well as change
  // the status.
  exec(
      "INSERT INTO processing_task (id,document_id,task_type,provider_type,provider_name,"
      "data_boundary,confirmation_id,confirmation_hash,confirmation_at,status,"
      "account_session_id,created_at,updated_at,local_lease_until) VALUES ('pt','d','ocr',"
      "'corvane','corvane_ocr','corvane_server','c','h','t','running','sess-1','t','t',99)");
  wiki_.connect(vault_, "sess-2");
  EXPECT_EQ(text("SELECT status FROM account_session WHERE id = ?1", "sess-1"), "disconnected");
  EXPECT_EQ(text("SELECT error_code FROM processing_task WHERE id = ?1", "pt"),
            "ACCOUNT_DISCONNECTED");
  // Status and lease are read as one string, with '-' standing for NULL. A pause that forgot the
  // lease would read "paused99" instead of "paused-".
  EXPECT_EQ(
      text("SELECT status||COALESCE(local_lease_until,'-') FROM processing_task WHERE id = ?1",
           "pt"),
      "paused-");

  // PERMISSION_DENIED keeps the session and reduces its snapshot to the binding.
  ASSERT_TRUE(apply_account_session_error(*vault_, "sess-2", "PERMISSION_DENIED", false));
  EXPECT_EQ(text("SELECT status||permission_snapshot FROM account_session WHERE id = ?1", "sess-2"),
            "active{\"identityBinding\":\"" + std::string(test::kTestBinding) + "\"}");

  // An expiry in the past (or unreadable) ends the session on load.
  for (const char* expiry : {"2020-01-01T00:00:00Z", "not a time"}) {
    // Each round puts the session back to active and clears the error code, so the second expiry
    // cannot pass on what the first one left behind.
    exec("UPDATE account_session SET status='active', error_code=NULL, expires_at='" +
         std::string(expiry) + "' WHERE id='sess-2'");
    auto expired = load_collaboration_session(*vault_);
    // An expired session is still returned, with its new status and error code; it does not turn
    // into "no session". Its snapshot becomes the JSON text null, not an empty string.
    ASSERT_TRUE(expired && *expired) << expiry;
    EXPECT_EQ((*expired)->status, "expired");
    EXPECT_EQ((*expired)->error_code, "CREDENTIAL_EXPIRED");
    EXPECT_EQ((*expired)->permission_snapshot, "null");
  }
  exec(
      "UPDATE account_session SET status='active', expires_at='2999-01-01T00:00:00Z' WHERE "
      "id='sess-2'");
  EXPECT_EQ((*load_collaboration_session(*vault_))->status, "active");
  // A row that lacks its endpoint is damage, not absence: loading fails with IntegrityFailure
  // instead of answering that no account is connected.
  exec("UPDATE account_session SET endpoint=NULL WHERE id='sess-2'");
  auto damaged = load_collaboration_session(*vault_);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), RemoteErrorCode::IntegrityFailure);
}

TEST_F(Collaboration, TheGateChecksSessionBindingAndCredential) {
  // This context has a working credential store but the vault has no session row, so the refusal
  // must come from the session check.
  RemoteContext bare{vault_,
                     std::make_shared<platform_client::CredentialStore>(
                         std::make_shared<platform_client::test::MemorySecretStorage>()),
                     {}};
  auto unconnected = remote_call(bare, "GET", "/x", "");
  ASSERT_FALSE(unconnected);
  EXPECT_EQ(unconnected.error(), RemoteErrorCode::AccountNotConnected);

  // An upper-case binding is refused before anything is sent.
  RemoteContext ctx = wiki_.connect(
      vault_, "sess-1", "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef");
  // The binding has the right length of 64 hex digits and only its six letters A to F are upper
  // case, so it is the case alone that fails. The empty request log then proves that the call
  // stopped before the network.
  auto refused = remote_call(ctx, "GET", std::string(kCategoriesPath), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RemoteErrorCode::IntegrityFailure);
  EXPECT_TRUE(wiki_.requests().empty());

  // A session whose credential is gone ends, and the call fails as expired.
  ctx = wiki_.connect(vault_);
  // The secret is filed under the session id. Deleting it leaves the session row active, so the
  // gate finds the loss only when it looks for the credential, and must then write the expiry to
  // the row itself.
  ASSERT_TRUE(wiki_.storage().delete_secret(platform_client::kAccountSecretService, "sess-1"));
  auto expired = remote_call(ctx, "GET", std::string(kCategoriesPath), "");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), RemoteErrorCode::CredentialExpired);
  EXPECT_EQ(text("SELECT status FROM account_session WHERE id = ?1", "sess-1"), "expired");
}

TEST_F(Collaboration, ClassificationThroughThePlatform) {
  RemoteContext ctx = wiki_.connect(vault_);
  exec(
      "INSERT INTO local_document (id,title,content_status,created_at,updated_at) VALUES "
      "('a','Tides','draft','t','t')");
  auto add = [&](const char* doc, const char* md) {
    return library::add_document_version(*vault_, common::new_uuid_v4(), doc, "parsed",
                                         std::nullopt, md, "{}", {});
  };
  ASSERT_TRUE(add("a", "# Tides\n\nSpring and neap tides of the bay.\n"));
  // The second record has an id but no name. It is left out of the candidates and does not fail
  // the whole page.
  wiki_.set_categories(R"({"page":1,"records":[{"name":"Harbour"},{"id":3}]})");
  const auto names = remote_category_names(ctx);
  EXPECT_EQ(names, std::vector<std::string>{"Harbour"});
  // The scripted answer refers to the document by the id the request gave it, "a"; that ref is how
  // a label finds its way back to a document.
  wiki_.script_classify({{200, R"({"results":[{"ref":"a","label":"Harbour","isNew":false}]})"}});
  PlatformClassifier platform(ctx);
  const std::vector<std::string> ids{"a"};
  auto result = processing::classify_documents(*vault_, platform, ids, false, names);
  ASSERT_EQ(result.items.size(), 1u);
  EXPECT_EQ(result.items[0].status, "classified");
  EXPECT_EQ(result.items[0].label, "Harbour");
  // The remote category was a candidate: not a new label, but now a local category.
  EXPECT_FALSE(result.items[0].is_new);
  // Classifying with a remote name creates the local category row, once, though the item itself is
  // not reported as new.
  EXPECT_EQ(library::test::count_rows(*vault_,
                                      "SELECT COUNT(*) FROM document_category WHERE "
                                      "name = 'Harbour'"),
            1);
  // The category page was fetched earlier, so the last request in the log is the classification.
  auto sent = wiki_.requests().back();
  EXPECT_EQ(sent.binding, test::kTestBinding);
  const json body = json::parse(sent.body);
  EXPECT_EQ(body["documents"][0]["ref"], "a");
  // The snippet is body text only: the heading "# Tides" and the line breaks around the paragraph
  // are gone.
  EXPECT_EQ(body["documents"][0]["snippet"], "Spring and neap tides of the bay.");
  EXPECT_EQ(body["candidates"], json::array({"Harbour"}));
  EXPECT_EQ(body["allowNew"], true);

  // Without a connected account the run aborts at its first batch.
  exec("UPDATE account_session SET status='disconnected'");
  // The abort is reported twice: the run carries the error code, and the document is still listed,
  // with the reason "aborted", so that a caller can account for each id it passed.
  auto aborted = processing::classify_documents(*vault_, platform, ids, true, {});
  EXPECT_EQ(aborted.aborted, "ACCOUNT_NOT_CONNECTED");
  ASSERT_EQ(aborted.items.size(), 1u);
  EXPECT_EQ(aborted.items[0].reason, "aborted");

  // Strict answers: a duplicate key or a missing label is a remote failure.
  EXPECT_FALSE(read_classify_response(R"({"results":[{"ref":"a","ref":"b","label":"x"}]})"));
  EXPECT_FALSE(read_classify_response(R"({"results":[{"ref":"a"}]})"));
  // The answer is also accepted in array form, with the result list as first element. The inner
  // object is read by the same names as before.
  auto array_form = read_classify_response(R"([[{"ref":"a","label":"x"}],"m"])");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->size(), 1u);
}

TEST_F(Collaboration, QuoteAnswersAreReadStrictly) {
  // Unknown members are ignored. The remaining 3 credits are fewer than the estimated 5, and the
  // quote still reads: the reader checks the form and leaves the comparison to its caller.
  auto q = read_classify_quote(
      R"({"available":true,"billingEnabled":true,"estimatedCredits":5,"remainingCredits":3,"maxDocuments":50,"extra":1})");
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->billing_enabled);
  EXPECT_EQ(q->remaining_credits, 3u);
  EXPECT_FALSE(read_classify_quote(
      R"({"available":true,"billingEnabled":true,"estimatedCredits":5})"));  // no maxDocuments
  EXPECT_FALSE(read_classify_quote(
      R"({"available":true,"billingEnabled":true,"estimatedCredits":-1,"maxDocuments":1})"));
  // In array form the members are found by position, so a null must hold the place of the absent
  // remaining credits; it reads as no value, not as 0.
  auto arr = read_classify_quote(R"([false,"PLAN",false,0,null,10])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->reason_code, "PLAN");
  EXPECT_FALSE(arr->remaining_credits);
}

TEST_F(Collaboration, FrozenRecordsRoundTripAndReadLeniently) {
  BoundaryConfirmation c{"Corvane", "corvane_server", "source", {"original file"}, {}, "c1", "t"};
  // The text is compared as a whole, so the order of the members is part of the format, and an
  // empty list is written out as [].
  EXPECT_EQ(
      boundary_confirmation_json(c),
      R"({"provider":"Corvane","dataBoundary":"corvane_server","subject":"source","sentContent":["original file"],"omittedContent":[],"confirmationId":"c1","confirmedAt":"t"})");
  EXPECT_EQ(read_boundary_confirmation(boundary_confirmation_json(c)), c);
  // Because empty lists are written, a missing omittedContent means a broken record. The message
  // has to name the field.
  auto missing = read_boundary_confirmation(
      R"({"provider":"p","dataBoundary":"d","subject":"s","sentContent":[],"confirmationId":"c","confirmedAt":"t"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("omittedContent"), std::string::npos);

  auto chunk = read_index_chunk(R"({"content":"a","ordinal":0})");
  ASSERT_TRUE(chunk);
  // The input had its members in another order and no location. Writing puts ordinal first and
  // spells the missing location as null.
  EXPECT_EQ(index_chunk_json(*chunk), R"({"ordinal":0,"content":"a","sourceLocation":null})");
  EXPECT_EQ(read_index_chunk(R"([0,"a",null])"), chunk);
  // An ordinal must be a whole number from 0 up: -1 and 1.5 are both refused, not rounded or
  // clamped.
  EXPECT_FALSE(read_index_chunk(R"({"ordinal":-1,"content":"a"})"));
  EXPECT_FALSE(read_index_chunk(R"({"ordinal":1.5,"content":"a"})"));
  auto principal = read_principal(R"({"tenant":"t","sys_user":"u"})");
  ASSERT_TRUE(principal);
  // An absent sub_user reads as none and is written as null, so reading and writing again settles
  // on one form.
  EXPECT_EQ(principal_json(*principal), R"({"tenant":"t","sys_user":"u","sub_user":null})");
  auto identity = read_frozen_identity(
      R"({"endpoint":"e","principal":{"tenant":"t","sys_user":"u"},"identity_binding":"b","note":1})");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->endpoint, "e");
}

TEST_F(Collaboration, PlatformOcrIsSubmittedPolledAppliedOnceAndIndexed) {
  RemoteContext ctx = wiki_.connect(vault_);
  // These bytes register the source, and the job's sourceHash below is computed from them, so the
  // two describe the same page.
  const std::string bytes = "\x89PNG page bytes";
  auto [source, doc] = scanned_page(bytes);
  const BoundaryConfirmation confirmation{
      "Corvane", "corvane_server",           "source", {"original"}, {},
      "conf-1",  "2026-12-19T09:00:00+00:00"};
  auto task = create_ocr_task(*vault_, "task-1", doc, "sess-1", confirmation);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, "queued");
  EXPECT_EQ(task->source_id, source);
  // One open task per source.
  auto again = create_ocr_task(*vault_, "task-2", source, "sess-1", confirmation);
  // The second attempt names the scan by its source id where the first used the document id. Both
  // lead to the same source, so the open task is found and task-2 is not created.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), RemoteErrorCode::IdempotencyConflict);

  // Submission: the frozen request is sent, the job id recorded.
  auto submitted = run_remote_ocr_job(ctx, "task-1", false);
  ASSERT_TRUE(submitted);
  // The job id 7 comes from the fake's answer. The later poll must ask for this number, which
  // shows that it was stored.
  EXPECT_EQ(submitted->remote_job_id, 7u);
  EXPECT_EQ(submitted->status, "queued");
  EXPECT_EQ(submitted->attempts, 1u);
  const json request = json::parse(wiki_.requests().back().body);
  EXPECT_EQ(request["sourceId"], source);
  EXPECT_EQ(request["confirmation"]["confirmationId"], "conf-1");
  EXPECT_FALSE(request["contentBase64"].get<std::string>().empty());

  // A runner that died holding the lease: the next step waits until the lease has run out.
  ASSERT_TRUE(lease_ocr_task(*vault_, "task-1"));
  // The lease is taken directly and never given back, as a dead runner would leave it. Another
  // step gets Processing, an answer that asks for waiting and leaves the task usable.
  auto held = run_remote_ocr_job(ctx, "task-1", false);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), RemoteErrorCode::Processing);
  // Setting the lease to the current second is enough: a lease whose end equals now already counts
  // as run out, so the test need not sleep.
  exec("UPDATE processing_task SET local_lease_until = unixepoch() WHERE id = 'task-1'");

  // The poll reports success: one new version, the document a draft, the runner woken.
  const std::string markdown = "Page one text\r\nsecond line\n";
  // Page ranges count the bytes of the markdown as sent. With its CR LF this text has 27 bytes, so
  // the page runs from 0 to 27, although the stored version has only 26 after the line ends are
  // normalised.
  wiki_.set_job(
      {{"jobId", 7},
       {"type", "ocr"},
       {"status", "succeeded"},
       {"result",
        {{"sourceId", source},
         {"sourceHash", text::blake3_hex(std::string_view(bytes))},
         {"markdown", markdown},
         {"provider", "corvane"},
         {"modelVersion", "ocr-2"},
         {"pages", json::array({{{"startByte", 0}, {"endByte", markdown.size()}, {"page", 1}}})},
         {"warnings", json::array()}}}});
  // The flag is cleared first so that finding it set afterwards can only be the work of the poll.
  vault_->rag_wakeup->work_pending = false;
  auto polled = run_remote_ocr_job(ctx, "task-1", false);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, "succeeded");
  ASSERT_TRUE(polled->result_version_id);
  EXPECT_EQ(polled->attempts, 1u);  // polling an accepted job is no new attempt
  EXPECT_EQ(wiki_.requests().back().target, "/api/v1/lorvex/wiki/jobs/7");
  EXPECT_EQ(*library::read_version_markdown(*vault_, *polled->result_version_id),
            "Page one text\nsecond line\n");
  EXPECT_EQ(text("SELECT content_status FROM local_document WHERE id = ?1", doc), "draft");
  // Four columns are read as one string: version number 2, kind parsed, boundary corvane_server,
  // provider corvane. The number is 2 because the placeholder is version 1.
  EXPECT_EQ(text("SELECT CAST(version_no AS TEXT)||kind||data_boundary||provider_name FROM "
                 "document_version WHERE id = ?1",
                 *polled->result_version_id),
            "2parsedcorvane_servercorvane");
  EXPECT_TRUE(vault_->rag_wakeup->work_pending);
  // An image source keeps its original.
  EXPECT_EQ(text("SELECT CAST(original_retained AS TEXT) FROM source WHERE id = ?1", source), "1");

  // Applying the same success again writes nothing.
  auto twice = apply_ocr_result(*vault_, "task-1", "{}");
  // The job text here is an empty object, which describes no job. It is accepted because the task
  // has already succeeded, and the count below still finds only the placeholder and the one OCR
  // version.
  ASSERT_TRUE(twice);
  EXPECT_EQ(library::test::count_rows(*vault_,
                                      "SELECT COUNT(*) FROM document_version WHERE "
                                      "document_id = '" +
                                          doc + "'"),
            2);
  // A settled task is returned as it is.
  auto settled = run_remote_ocr_job(ctx, "task-1", false);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->status, "succeeded");
}

TEST_F(Collaboration, JobDescriptionsAreCheckedBeforeAnythingIsWritten) {
  wiki_.connect(vault_);
  const std::string bytes = "\x89PNG other page";
  auto [source, doc] = scanned_page(bytes);
  ASSERT_TRUE(
      create_ocr_task(*vault_, "t", doc, "sess-1", {"C", "corvane_server", "s", {}, {}, "c", "t"}));
  const std::string md = "ab\xC3\xA9";  // 4 bytes, a two-byte character at the end
  // The job is complete and valid by default; each case below changes one argument. The id is a
  // json value so that a case can pass text where a number belongs.
  auto job = [&](json pages, std::string status = "succeeded", json id = 9) {
    return json{{"jobId", id},
                {"type", "ocr"},
                {"status", status},
                {"result",
                 {{"sourceId", source},
                  {"sourceHash", text::blake3_hex(std::string_view(bytes))},
                  {"markdown", md},
                  {"provider", "p"},
                  {"modelVersion", "m"},
                  {"pages", pages},
                  {"warnings", json::array()}}}}
        .dump();
  };
  auto page = [](int s, int e, int n) {
    return json{{"startByte", s}, {"endByte", e}, {"page", n}};
  };
  struct Case {
    const char* what;
    std::string job;
  };
  // The text is a, b and one character in bytes 2 and 3, so a page ending at 3 cuts that character
  // in half. In the last case the ranges 0 to 2 and 2 to 4 are fine and only the jump from page 1
  // to 3 is wrong.
  const Case refused[] = {
      {"job id zero", job(json::array({page(0, 4, 1)}), "succeeded", 0)},
      {"job id text", job(json::array({page(0, 4, 1)}), "succeeded", "9")},
      {"status case", job(json::array({page(0, 4, 1)}), "Succeeded")},
      {"inside a character", job(json::array({page(0, 3, 1)}))},
      {"first page not at 0", job(json::array({page(1, 4, 1)}))},
      {"overlap", job(json::array({page(0, 3, 1), page(2, 4, 2)}))},
      {"page numbers", job(json::array({page(0, 2, 1), page(2, 4, 3)}))},
  };
  for (const auto& c : refused) {
    auto r = apply_ocr_result(*vault_, "t", c.job);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), RemoteErrorCode::IntegrityFailure) << c.what;
  }
  // The refusals all ran against the same task, so it must still be queued; otherwise one of them
  // had written something and the cases after it would prove less.
  EXPECT_EQ(text("SELECT status FROM processing_task WHERE id = ?1", "t"), "queued");
  // A running job only records the job and its status.
  auto running = apply_ocr_result(
      *vault_, "t",
      json{{"jobId", 9}, {"type", "ocr"}, {"status", "running"}, {"errorCode", "bad-code"}}.dump());
  ASSERT_TRUE(running);
  EXPECT_EQ(running->status, "running");
  EXPECT_EQ(running->remote_job_id, 9u);
  // The errorCode sent with the running job does not reach the task.
  EXPECT_FALSE(running->error_code);
  // Gaps between pages are allowed.
  auto ok = apply_ocr_result(*vault_, "t", job(json::array({page(0, 1, 1), page(2, 4, 2)})));
  // Byte 1 belongs to neither page. The job id is again 9, the one the running report recorded.
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->result_version_id);
}

}  // namespace
}  // namespace lorvex::collaboration
