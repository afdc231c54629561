// The OCR run against a fake vision provider on 127.0.0.1: pages merged and stored as a version,
// the task's lease extended while a page is read, failures finishing the task, a retried run
// resuming the same task, the lease budget, the asset limits and the batch report.
#include "infra/ocr/document_ocr.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/helpers/base64.h"
#include "infra/common/ids.h"
#include "infra/http/provider_request.h"
#include "infra/library/document_creation.h"
#include "infra/library/document_reads.h"
#include "infra/library/source_import.h"
#include "infra/library/store_parsed.h"
#include "infra/library/version_assets.h"
#include "infra/library/version_writer.h"
#include "infra/sqlite/transaction.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/library_fixture.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace lorvex::ocr {
namespace {

using nlohmann::json;

// Default picture for asset() and for the scanned source further down. The fake provider never
// decodes the image, so a few bytes are enough to fill a page.
const std::vector<std::uint8_t> kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 1, 2};

// A vision provider: each POST answers with the text of the next scripted reply (status, text).
struct FakeVision {
  // The handler holds this lock while it uses the script, the recorded bodies and the hook. The
  // tests touch those fields without it, so they may do so only while no request is in flight.
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> replies;
  // Not reset between runs: a second run in the same test goes on where the first stopped, so its
  // replies have to be appended to the script.
  std::size_t next = 0;
  // One entry per HTTP request, so repeated attempts of one page count separately.
  std::vector<json> bodies;
  std::function<void()> during_call;  // runs inside the handler, while the run waits

  // The returned handler captures this object by pointer, so the object must stay in place for as
  // long as a server can call it.
  testing::HttpHandler handler() {
    return [this](const testing::RecordedRequest& r, testing::HttpResponseWriter& w) {
      // The answer once the script has run out: an unplanned request gets a provider error instead
      // of a made-up page text.
      std::pair<int, std::string> reply{500, ""};
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex);
        // Exceptions are switched off here, so a malformed body is recorded as a discarded value
        // and does not throw inside the server's handler.
        bodies.push_back(json::parse(r.body, nullptr, false));
        if (next < replies.size()) reply = replies[next++];
        // Copied under the lock and called after its release, so a hook may wait for other locks,
        // such as the vault's, without keeping the script locked.
        hook = during_call;
      }
      if (hook) hook();
      if (reply.first != 200) {
        w.reply(reply.first, R"({"error":{"message":"model overloaded"}})");
        return;
      }
      w.reply(200,
              json{{"choices", json::array({{{"message", {{"content", reply.second}}}}})}}.dump());
    };
  }
};

// The page call as the model-call layer makes it, reduced: an OpenAI-compatible request with the
// image as a data URL, at most three attempts.
PageRecognizer recognizer_for() {
  // Transport errors and any status but 200 use up an attempt and are tried again. A 200 answer
  // without "choices" ends the page at once as a protocol failure, because repeating it is
  // reserved for calls that failed outright.
  return [](const PageRequest& p) -> PageOutcome {
    const std::string data_url =
        "data:" + std::string(p.mime) + ";base64," +
        helpers::base64_encode(p.bytes, helpers::Base64Alphabet::Standard, true);
    // The prompt comes first and the image second in "content"; the lease test relies on this when
    // it reads the data URL at index 1.
    const json body{
        {"model", p.model},
        {"messages",
         json::array({{{"role", "user"},
                       {"content", json::array({{{"type", "text"}, {"text", p.prompt}},
                                                {{"type", "image_url"},
                                                 {"image_url", {{"url", data_url}}}}})}}})}};
    // Keeps the reason of the latest failed attempt. After three replies with status 500 it is
    // "HTTP 500", which the run puts at the end of its own "Page 2 OCR failed after retries: ..."
    // message.
    std::string last = "no answer";
    // The attempts follow each other without a pause, and a page that keeps failing consumes three
    // scripted replies.
    for (int attempt = 0; attempt < 3; ++attempt) {
      http::ProviderHttpRequest r;
      r.url = std::string(p.endpoint);
      r.credential = std::string(p.api_key);
      r.body = body.dump();
      auto response = http::provider_request(r);
      if (!response) {
        last = response.error();
        continue;
      }
      if (response->status != 200) {
        last = "HTTP " + std::to_string(response->status);
        continue;
      }
      // Text that is not JSON becomes a discarded value, which is not an object, so it takes the
      // protocol path below just like an object without "choices".
      const json answer = json::parse(response->body, nullptr, false);
      if (!answer.is_object() || !answer.contains("choices")) {
        return PageOutcome{PageOutcomeKind::protocol, "", OcrProtocolKind::InvalidResponse};
      }
      // The text goes back untrimmed; whether its outer whitespace survives is decided by the run,
      // and the tests check both cases.
      return PageOutcome{PageOutcomeKind::text,
                         answer["choices"][0]["message"]["content"].get<std::string>(),
                         OcrProtocolKind::InvalidResponse};
    }
    return PageOutcome{PageOutcomeKind::failed, last, OcrProtocolKind::InvalidResponse};
  };
}

// Gives each test its own vault, provider and confirmation. A test scripts the replies, creates a
// document, calls run() and then reads the outcome from the vault's tables.
class DocumentOcr : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = library::test::open_test_vault(dir_.path() / "v.vault");
    ASSERT_TRUE(vault_);
    ctx_.vault = vault_;
    ctx_.recognize = recognizer_for();
    // The address comes from the running server, so the endpoint and the confirmation that repeats
    // it can only be filled in here.
    endpoint_ = server_.url("/v1/chat/completions");
    // The model and endpoint must be exactly those run() passes on; a difference as small as a
    // trailing slash is refused.
    confirmation_ = OcrConfirmation{"Local vision",        "vision-1", endpoint_,
                                    "local_host",          "document", "conf-1",
                                    "2026-12-17T09:00:00Z"};
  }

  // A document whose latest version carries these image assets.
  std::string document_with(std::vector<library::VersionAssetInput> assets) {
    // Creation already makes a first version, without images. The assets go on a second version
    // based on it, which is then the document's newest.
    auto created = library::create_document(*vault_, "Scan", "", "placeholder");
    // EXPECT is used because the ASSERT macros need a function that returns void.
    EXPECT_TRUE(created.has_value());
    const auto& [doc, first] = *created;
    auto added = library::add_document_version(*vault_, common::new_uuid_v4(), doc, "parsed", first,
                                               "<!-- pending OCR -->", "{}", assets);
    EXPECT_TRUE(added.has_value());
    return doc;
  }
  static library::VersionAssetInput asset(std::string name, std::string mime,
                                          std::vector<std::uint8_t> bytes = kPng) {
    return library::VersionAssetInput{std::move(name), std::move(mime), "{}", std::move(bytes)};
  }

  // A column name cannot be bound as a parameter, so it is pasted into the SQL: pass only fixed
  // names. Numbers come back as text and SQL NULL as the word NULL, so every check is a string
  // comparison. The query expects one task per document, which holds because a retry resumes the
  // existing task.
  std::string task_column(const std::string& doc, const std::string& column) {
    return library::test::query_text(*vault_,
                                     "SELECT COALESCE(CAST(" + column +
                                         " AS TEXT), 'NULL') FROM processing_task "
                                         "WHERE document_id = ?1",
                                     doc);
  }
  std::string content_status(const std::string& doc) {
    return library::test::query_text(
        *vault_, "SELECT content_status FROM local_document WHERE id = ?1", doc);
  }

  // Reads the fixture's confirmation at the time of the call, so a test can change a field between
  // two runs.
  std::expected<OcrDocumentResult, ProcessingError> run(const std::string& doc) {
    return run_document_ocr(ctx_, doc, endpoint_, "sk-vision", "vision-1", confirmation_);
  }

  // Members are destroyed in reverse order, so the fixture's references to the vault are gone
  // before its directory object is.
  testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  FakeVision vision_;
  // Must stay below vision_: the handler points into that object, which therefore has to be built
  // before the server and destroyed after it.
  testing::HttpServer server_{vision_.handler()};
  OcrRunContext ctx_;
  std::string endpoint_;
  OcrConfirmation confirmation_;
};

TEST_F(DocumentOcr, PagesAreMergedStoredAndTheLeaseCoversASlowPage) {
  const std::string doc =
      document_with({asset("p1.png", "image/png"), asset("anim.gif", "image/gif"),
                     asset("tiff.tif", "IMAGE/TIFF"), asset("p2.jpg", "Image/JPG")});
  // The outer whitespace is deliberate: the merged Markdown below must not contain it.
  vision_.replies = {{200, "  first page  "}, {200, "\nsecond page\n"}};
  std::int64_t lease_seen = 0;
  // The hook locks the database while the run waits for its answer. If the run kept that lock
  // during a page call, neither side could continue, so this also checks that it is released.
  vision_.during_call = [&] {
    // While the page is read, the lease reaches past three full attempts of the call.
    auto db = vault_->lock_db();
    // There is no filter because this vault holds a single task. Each page overwrites the value,
    // so the check below sees the lease of the last page.
    lease_seen = *db->query_int64("SELECT local_lease_until FROM processing_task");
  };
  const std::int64_t before = common::unix_seconds_now();
  auto result = run(doc);
  ASSERT_TRUE(result.has_value()) << processing_error_debug(result.error());
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->pages_processed, 2u);
  // Three attempts of 300 seconds plus the margin of 120 make 1020 seconds, counted from a moment
  // before the run began; hence "at least".
  EXPECT_GE(lease_seen, before + kOcrPageLeaseSeconds);
  // Only the two accepted images were sent, the second as image/jpeg.
  ASSERT_EQ(vision_.bodies.size(), 2u);
  const std::string url = vision_.bodies[1]["messages"][0]["content"][1]["image_url"]["url"];
  EXPECT_TRUE(url.starts_with("data:image/jpeg;base64,"));
  // Pages are numbered by accepted images, so the fourth asset is page 2. Each text is trimmed and
  // given a heading, with a rule between the pages.
  EXPECT_EQ(*library::read_version_markdown(*vault_, *result->version_id),
            "## Page 1\n\nfirst page\n\n\n---\n\n## Page 2\n\nsecond page\n");
  EXPECT_EQ(task_column(doc, "status"), "succeeded");
  EXPECT_EQ(task_column(doc, "result_version_id"), *result->version_id);
  EXPECT_EQ(task_column(doc, "attempts"), "1");
  EXPECT_EQ(content_status(doc), "draft");
  // The new version keeps the input's assets.
  EXPECT_EQ(library::list_version_assets(*vault_, *result->version_id)->size(), 4u);
}

TEST_F(DocumentOcr, OnePageIsStoredExactlyAsReturned) {
  const std::string doc = document_with({asset("p1.png", "image/png")});
  vision_.replies = {{200, "  only page  "}};
  auto result = run(doc);
  ASSERT_TRUE(result.has_value());
  // With a single page there is no heading and no trimming, unlike the merged case above.
  EXPECT_EQ(*library::read_version_markdown(*vault_, *result->version_id), "  only page  ");
}

TEST_F(DocumentOcr, FailedPageFinishesTheTaskAndARetryResumesIt) {
  const std::string doc = document_with(
      {asset("p1.png", "image/png"), asset("p2.png", "image/png"), asset("p3.png", "image/png")});
  // Page 1 takes the first reply and page 2 fails on all three of its attempts, which makes the
  // four requests counted below.
  vision_.replies = {{200, "one"}, {500, ""}, {500, ""}, {500, ""}};
  auto failed = run(doc);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ProcessingError::Kind::Network);
  EXPECT_EQ(failed.error().text, "Page 2 OCR failed after retries: HTTP 500");
  EXPECT_EQ(vision_.bodies.size(), 4u);  // page 3 was never sent
  EXPECT_EQ(task_column(doc, "status"), "failed");
  EXPECT_EQ(task_column(doc, "error_code"), "Page 2 OCR failed after retries: HTTP 500");
  // Finishing the task clears its lease, so the retry need not wait for the lease to run out.
  EXPECT_EQ(task_column(doc, "local_lease_until"), "NULL");
  EXPECT_EQ(content_status(doc), "failed");
  const std::string task = task_column(doc, "id");

  // The same confirmation again resumes the failed task (one more attempt) and succeeds.
  vision_.replies.insert(vision_.replies.end(), {{200, "one"}, {200, "two"}, {200, "three"}});
  // A new confirmation id does not prevent resuming, whereas a different model does while a task
  // is active. The script position is now 4, exactly where the appended replies begin.
  confirmation_.confirmation_id = "conf-2";
  auto again = run(doc);
  ASSERT_TRUE(again.has_value()) << processing_error_debug(again.error());
  EXPECT_EQ(task_column(doc, "id"), task);
  EXPECT_EQ(task_column(doc, "attempts"), "2");
  EXPECT_EQ(task_column(doc, "status"), "succeeded");
}

TEST_F(DocumentOcr, LeasesAreExclusiveAndLimited) {
  const std::string doc = document_with({asset("p1.png", "image/png")});
  auto versions = library::list_document_versions(*vault_, doc);
  auto task = create_or_resume_ocr_task(*vault_, doc, versions->back().id, confirmation_);
  ASSERT_TRUE(task.has_value());
  ASSERT_TRUE(lease_local_ocr_task(*vault_, *task).has_value());
  // The first lease is still running, so the second request is refused although only one attempt
  // has been used.
  auto second = lease_local_ocr_task(*vault_, *task);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is_operation("OCR_LEASE_OR_RETRY_LIMIT"));
  // Another model while the task is active is refused, naming the task.
  OcrConfirmation other = confirmation_;
  other.model_version = "vision-2";
  auto mismatch = create_or_resume_ocr_task(*vault_, doc, versions->back().id, other);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(mismatch.error().is_operation("OCR_RESUME_MISMATCH"));
  EXPECT_NE(mismatch.error().message().find(*task), std::string::npos);
  // Five leases in a task's life.
  {
    auto db = vault_->lock_db();
    // A running lease and a used-up budget give the same error code. Clearing the lease leaves the
    // five attempts as the only possible reason for the refusal.
    ASSERT_TRUE(db->execute("UPDATE processing_task SET attempts = 5, local_lease_until = NULL"));
  }
  auto exhausted = run(doc);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().kind, ProcessingError::Kind::Vault);
  EXPECT_TRUE(exhausted.error().vault->is_operation("OCR_LEASE_OR_RETRY_LIMIT"));
  EXPECT_TRUE(vision_.bodies.empty());
}

// A completion keeps the original of an image source (the picture is the document's only
// original), while the original of a parsed non-image source is released.
TEST_F(DocumentOcr, CompletionKeepsImageOriginals) {
  config::ScopedAppHome home;
  // With this setting originals are not kept in general, so a retained one at the end must come
  // from the exception for images. It has to be written before the source is stored.
  home.write("config.toml", "[vault]\nkeep_originals = false\n");
  auto store_source = [&](const char* path, std::string_view bytes, bool pending) {
    library::RegisteredSource r;
    {
      // The blob lock is taken before the database lock. The block ends the transaction and then
      // releases both, before the parsed document is stored through the vault.
      std::shared_lock blob_guard(vault_->blob_lock());
      auto db = vault_->lock_db();
      auto tx = sqlite::Transaction::begin(db.conn(), sqlite::TransactionMode::Immediate);
      auto reg = library::register_source(*vault_, db.conn(), path, library::test::bytes_of(bytes),
                                          "1.0", true);
      EXPECT_TRUE(reg.has_value());
      EXPECT_TRUE(tx->commit().has_value());
      r = *reg;
    }
    parser::ParsedDocument parsed;
    parsed.title = "page";
    parsed.markdown = pending ? "x" : "# Notes\n\ntext";
    parsed.pending_ocr = pending;
    // The picture is attached as an asset, which gives the OCR run its one page to send.
    if (pending) parsed.assets.push_back({"page.png", "image/png", kPng, helpers::JsonBox()});
    EXPECT_TRUE(library::store_parsed_document(*vault_, r.source_id, r.document_id, parsed, true));
    return r;
  };
  auto image = store_source("/scan/page.png", "\x89PNG scanned page", true);
  vision_.replies = {{200, "Recognised page"}};
  auto done = run(image.document_id);
  ASSERT_TRUE(done.has_value()) << processing_error_debug(done.error());
  EXPECT_EQ(content_status(image.document_id), "draft");
  EXPECT_EQ(library::test::query_text(
                *vault_, "SELECT CAST(original_retained AS TEXT) FROM source WHERE id = ?1",
                image.source_id),
            "1");
  // Reads the original back as well, since the flag alone would not show that its bytes still
  // exist.
  auto bytes = read_source_original(*vault_, image.source_id);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_FALSE(bytes->empty());
}

// A runner that died holding the lease: nobody takes the task until the lease has run out, then
// the next run resumes the same task with one more attempt.
TEST_F(DocumentOcr, ARunnerThatDiedIsResumedAfterItsLease) {
  const std::string doc = document_with({asset("p1.png", "image/png")});
  auto versions = library::list_document_versions(*vault_, doc);
  auto task = create_or_resume_ocr_task(*vault_, doc, versions->back().id, confirmation_);
  ASSERT_TRUE(task.has_value());
  // Taking the lease and then doing nothing imitates the dead runner: the task stays active and is
  // never finished.
  ASSERT_TRUE(lease_local_ocr_task(*vault_, *task).has_value());
  auto held = run(doc);
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(held.error().vault->is_operation("OCR_LEASE_OR_RETRY_LIMIT"));
  {
    auto db = vault_->lock_db();
    // The lease is set to end at the current second, so the next run also shows that a lease is
    // over once its time is reached, not only after it.
    ASSERT_TRUE(db->execute("UPDATE processing_task SET local_lease_until = unixepoch()"));
  }
  vision_.replies = {{200, "text"}};
  auto resumed = run(doc);
  ASSERT_TRUE(resumed.has_value()) << processing_error_debug(resumed.error());
  EXPECT_EQ(task_column(doc, "id"), *task);
  // One attempt for the abandoned lease and one for the resumed run; the refused run in between
  // added none.
  EXPECT_EQ(task_column(doc, "attempts"), "2");
  EXPECT_EQ(task_column(doc, "status"), "succeeded");
}

TEST_F(DocumentOcr, RefusalsBeforeAnythingIsSent) {
  const std::string doc = document_with({asset("p1.png", "image/png")});
  OcrConfirmation slash = confirmation_;
  // The endpoints are compared as exact text, so this slash alone makes the confirmation differ
  // from the request.
  slash.endpoint += "/";
  auto bad = run_document_ocr(ctx_, doc, endpoint_, "k", "vision-1", slash);
  EXPECT_EQ(bad.error().text, "confirmation does not match actual request");
  OcrConfirmation unnamed = confirmation_;
  unnamed.confirmation_id.clear();
  EXPECT_EQ(run_document_ocr(ctx_, doc, endpoint_, "k", "vision-1", unnamed).error().kind,
            ProcessingError::Kind::InvalidDocument);
  EXPECT_EQ(run(doc + "-missing").error().text,
            "document '" + doc + "-missing' has no existing version");
  // The three refusals so far happen before a task is created, so they leave no row behind.
  EXPECT_EQ(library::test::count_rows(*vault_, "SELECT COUNT(*) FROM processing_task"), 0);

  // A public endpoint must pass the provider URL policy.
  OcrConfirmation plain = confirmation_;
  // The request below uses this same address, so the confirmation matches and the URL policy is
  // what stops the run. Unlike the refusals above, this one marks the document as failed.
  plain.endpoint = "http://example.com/v1";
  auto blocked = run_document_ocr(ctx_, doc, plain.endpoint, "k", "vision-1", plain);
  EXPECT_EQ(blocked.error().kind, ProcessingError::Kind::EndpointBlocked);
  EXPECT_EQ(content_status(doc), "failed");

  // 101 accepted images are one too many; the limit is reported before any page is sent.
  std::vector<library::VersionAssetInput> many;
  // At ten bytes each, the 101 images come to 1010 bytes, so only the page limit is exceeded,
  // although the message names both limits.
  for (int i = 0; i < 101; ++i)
    many.push_back(asset("p" + std::to_string(i) + ".png", "image/png"));
  const std::string big = document_with(many);
  auto limited = run(big);
  EXPECT_EQ(limited.error().text,
            "OCR image assets exceed the limit of 100 pages / 67108864 bytes");
  EXPECT_EQ(task_column(big, "error_code"), limited.error().text);
  EXPECT_TRUE(vision_.bodies.empty());
}

TEST_F(DocumentOcr, ProtocolFailureAndTheBatchReport) {
  const std::string a = document_with({asset("p1.png", "image/png"), asset("p2.png", "image/png")});
  const std::string none = document_with({});  // no images and no original under its id
  const std::string c = document_with({asset("p1.png", "image/png")});
  const std::string skipped = document_with({asset("p1.png", "image/png")});
  {
    auto db = vault_->lock_db();
    // Applies to all four documents; the next statement then takes one out of the pending state,
    // so that the batch has something to skip.
    ASSERT_TRUE(db->execute("UPDATE local_document SET content_status = 'pending_ocr'"));
    ASSERT_TRUE(db->execute("UPDATE local_document SET content_status = 'discovered' WHERE id = ?1",
                            skipped));
  }
  // Two replies for the first document and one for the third. The document without images and the
  // skipped one send nothing.
  vision_.replies = {{200, "a1"}, {200, "a2"}, {200, "c1"}};
  const std::vector<std::string> ids = {a, none, c, skipped};
  OcrBatchResult batch =
      run_batch_ocr(ctx_, ids, endpoint_, "sk-vision", "vision-1", confirmation_, true);
  EXPECT_EQ(batch.total, 4u);
  // The skipped document counts as a success next to the two that were read; its result has no
  // version and no pages.
  EXPECT_EQ(batch.succeeded, 3u);
  EXPECT_EQ(batch.failed, 1u);
  ASSERT_EQ(batch.results.size(), 4u);
  EXPECT_EQ(batch.results[1].error,
            R"(NoAssets("no transcribeable image assets found in document"))");
  EXPECT_EQ(batch.results[2].pages_processed, 1u);
  EXPECT_TRUE(batch.results[3].success);
  EXPECT_FALSE(batch.results[3].version_id.has_value());
  EXPECT_EQ(batch.results[3].pages_processed, 0u);

  // A reply the recognizer cannot read is a protocol failure of that page.
  const std::string d = document_with({asset("p1.png", "image/png")});
  // An empty object is valid JSON with status 200 but has no "choices", so the recognizer reports
  // a protocol failure on the first attempt.
  server_.set_handler(testing::HttpServer::fixed(200, "{}"));
  auto protocol = run(d);
  EXPECT_EQ(processing_error_debug(protocol.error()), "Protocol(InvalidResponse)");
  // The task stores its own wording of the failure, which differs from the debug text of the
  // returned error.
  EXPECT_EQ(task_column(d, "error_code"), "protocol_error: InvalidResponse");
}

}  // namespace
}  // namespace lorvex::ocr
