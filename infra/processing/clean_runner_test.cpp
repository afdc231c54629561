// AI cleaning against a fake OpenAI-compatible server on 127.0.0.1: a clean pass and a gate
// rejection, the stored confirmation and its resume rules, the lease (held across the request,
// never taken twice, expired after a runner died, limited to three), the failure texts, the
// version number after a prune, and the batch report.
#include "infra/processing/clean_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base/blake3.h"
#include "core/base/hex.h"
#include "infra/common/ids.h"
#include "infra/library/document_creation.h"
#include "infra/library/document_reads.h"
#include "infra/library/version_writer.h"
#include "infra/maintenance/version_prune.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/library_fixture.h"
#include "infra/vault/write_transaction.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace lorvex::processing {
namespace {

using nlohmann::json;

// The date, the invoice number and the amount are the facts that the gate can look for in an
// answer.
constexpr std::string_view kSource =
    "# Invoice 2024-05-17\n\nThe harbour authority invoice number INV-4471 lists a total of "
    "1234.56 euros for the lighthouse repairs carried out in May.\n";
// The same text as the source, so a pass does not depend on how much change the gate tolerates.
constexpr std::string_view kCleaned =
    "# Invoice 2024-05-17\n\nThe harbour authority invoice number INV-4471 lists a total of "
    "1234.56 euros for the lighthouse repairs carried out in May.\n";
// Drops every number of the source: the gate refuses it.
constexpr std::string_view kMangled =
    "# Invoice\n\nThe harbour authority invoice lists a total for the lighthouse repairs carried "
    "out in the spring of that year, as agreed.\n";

// A chat-completions server: every POST answers the next scripted reply (status, body); a hook
// runs inside the handler while the runner waits for the answer.
struct FakeChat {
  // Held by script() and by the handler while they touch the replies, the position and the
  // recorded bodies.
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> replies;
  std::size_t next = 0;
  // One entry for each request received, in order of arrival. A body that is not JSON is kept as a
  // discarded value, so the count stays right.
  std::vector<json> bodies;
  std::function<void()> during_call;

  // Builds {"choices":[{"message":{"content":"..."}}]}. The explicit json::array keeps the choices
  // a list; a bare brace list of key and value pairs would become an object.
  static std::string answer(std::string_view content) {
    return json{{"choices", json::array({{{"message", {{"content", content}}}}})}}.dump();
  }
  // Starts again at the first reply but leaves the recorded bodies alone, so a test that counts
  // requests after a second script clears them itself.
  void script(std::vector<std::pair<int, std::string>> r) {
    std::lock_guard lock(mutex);
    replies = std::move(r);
    next = 0;
  }
  testing::HttpHandler handler() {
    return [this](const testing::RecordedRequest& r, testing::HttpResponseWriter& w) {
      // Sent when the script has run out, so an unexpected request shows up as a failed run.
      std::pair<int, std::string> reply{500, ""};
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex);
        bodies.push_back(json::parse(r.body, nullptr, false));
        if (next < replies.size()) reply = replies[next++];
        // The hook is copied because a hook may reset during_call while it runs, which would
        // otherwise destroy the function being executed.
        hook = during_call;
      }
      // Runs after the lock is released: a hook may start another run, and if that one reached
      // this server its handler would need the same mutex.
      if (hook) hook();
      w.reply(reply.first, reply.second, {{"Content-Type", "application/json"}});
    };
  }
};

// Gives each test its own vault, fake server and set of inputs that the server accepts, so a test
// changes only what it is about.
class Cleaning : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = library::test::open_test_vault(dir_.path() / "v.vault");
    ASSERT_TRUE(vault_);
    // The server listens on loopback, so runs take the local branch of the runner and skip the
    // provider URL policy.
    inputs_.endpoint = server_.url("/v1/chat/completions");
    inputs_.api_key = "sk-clean";
    inputs_.model = "cleaner-1";
    // The model and endpoint repeat those of the inputs, as the runner demands. The subject starts
    // with "batch", so this one confirmation fits every document a test creates.
    inputs_.confirmation = {"Local cleaner",
                            "cleaner-1",
                            inputs_.endpoint,
                            "local_host",
                            "batch_selection",
                            "conf-1",
                            "2026-12-17T09:00:00+00:00",
                            {}};
  }

  // A document with a parsed version of the text (and these assets); returns (doc, version).
  std::pair<std::string, std::string> document(
      std::string_view text = kSource, std::vector<library::VersionAssetInput> assets = {}) {
    // Creating the document already stores a first version with the placeholder text. The parsed
    // version is added as its child, so a new document has two versions and the returned id is
    // that of the second.
    auto created = library::create_document(*vault_, "Invoice", "", "placeholder");
    EXPECT_TRUE(created.has_value());
    const std::string version = common::new_uuid_v4();
    auto added = library::add_document_version(*vault_, version, created->first, "parsed",
                                               created->second, text, "{}", assets);
    EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().message());
    return {created->first, version};
  }

  // Reads one column of the document's newest task as text; an SQL NULL comes back as the word
  // NULL. The column name is joined into the statement because a bound parameter cannot stand for
  // a column.
  std::string task_text(const std::string& doc, const std::string& column) {
    return library::test::query_text(*vault_,
                                     "SELECT COALESCE(CAST(" + column +
                                         " AS TEXT), 'NULL') FROM processing_task WHERE "
                                         "document_id = ?1 ORDER BY created_at DESC LIMIT 1",
                                     doc);
  }
  std::int64_t count(const std::string& sql) { return library::test::count_rows(*vault_, sql); }

  config::ScopedAppHome home_;
  testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  // Declared before the server, whose handler keeps a pointer to it. Members are destroyed in
  // reverse order, so the server goes first and no handler outlives the script.
  FakeChat chat_;
  testing::HttpServer server_{chat_.handler()};
  CleanRunInputs inputs_;
};

// Follows one accepted answer through everything it leaves behind: the request sent, the new
// version and its parent, and the finished task.
TEST_F(Cleaning, CleanPassStoresAnAiCleanedVersionAndFinishesTheTask) {
  auto [doc, input] = document();
  chat_.script({{200, FakeChat::answer(kCleaned)}});
  auto run = run_clean_task(*vault_, doc, input, inputs_);
  ASSERT_TRUE(run) << clean_error_debug(run.error());
  EXPECT_TRUE(run->report.passed);
  EXPECT_EQ(run->report.eligibility, "clean");

  // The request: the cleaner prompt as system message, the Markdown as the user's text.
  ASSERT_EQ(chat_.bodies.size(), 1u);
  const json& body = chat_.bodies[0];
  // The model of the inputs and a non-streaming answer, since the runner reads the completion as
  // one JSON body.
  EXPECT_EQ(body["model"], "cleaner-1");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_FALSE(body["messages"][0]["content"].get<std::string>().empty());
  EXPECT_EQ(body["messages"][1]["content"][0]["text"], kSource);

  auto versions = library::list_document_versions(*vault_, doc);
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->back().id, run->version_id);
  EXPECT_EQ(versions->back().kind, "ai_cleaned");
  // Numbers have no gaps here because nothing was pruned, so the highest number equals the count:
  // placeholder, parsed, cleaned.
  EXPECT_EQ(versions->back().version_no, versions->size());
  EXPECT_EQ(*library::read_version_markdown(*vault_, run->version_id), kCleaned);
  const json quality = json::parse(library::test::query_text(
      *vault_, "SELECT quality FROM document_version WHERE id = ?1", run->version_id));
  EXPECT_EQ(quality["policyVersion"], "quality-v1");
  EXPECT_EQ(quality["errors"], json::array());
  // The cleaned version hangs under the version that was sent, not under the document's first one.
  EXPECT_EQ(
      library::test::query_text(
          *vault_, "SELECT parent_version_id FROM document_version WHERE id = ?1", run->version_id),
      input);

  // A finished task names its result and holds neither an error nor a lease; its single lease
  // counts as one attempt.
  EXPECT_EQ(task_text(doc, "status"), "succeeded");
  EXPECT_EQ(task_text(doc, "result_version_id"), run->version_id);
  EXPECT_EQ(task_text(doc, "error_code"), "NULL");
  EXPECT_EQ(task_text(doc, "local_lease_until"), "NULL");
  EXPECT_EQ(task_text(doc, "attempts"), "1");
  // The stored confirmation and its digest.
  const std::string stored = task_text(doc, "confirmation");
  EXPECT_EQ(stored, stored_cleaning_confirmation_json(inputs_.confirmation));
  // The digest is taken over the stored text byte for byte, so any change in the key order or
  // spacing of the stored form would change it.
  EXPECT_EQ(task_text(doc, "confirmation_hash"), base::to_hex(base::blake3(stored)));
}

// The answer is a well-formed 200, so only the gate can refuse it. The rejection must carry its
// report, because callers take the verdict from there.
TEST_F(Cleaning, GateRejectionStoresNothingAndFailsTheTask) {
  auto [doc, input] = document();
  chat_.script({{200, FakeChat::answer(kMangled)}});
  auto run = run_clean_task(*vault_, doc, input, inputs_);
  ASSERT_FALSE(run);
  ASSERT_EQ(run.error().kind, CleanError::Kind::QualityGateFailed);
  ASSERT_TRUE(run.error().report);
  EXPECT_FALSE(run.error().report->errors.empty());
  // The rejected text is not kept as a version of any kind marked as cleaned.
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE kind = 'ai_cleaned'"), 0);
  EXPECT_EQ(task_text(doc, "status"), "failed");
  EXPECT_EQ(task_text(doc, "error_code"), "QUALITY_GATE_FAILED");
  EXPECT_TRUE(clean_error_debug(run.error()).starts_with("QualityGateFailed(QualityGateResult {"));
}

// Acts as a second runner from inside the server's handler, the moment when the first runner is
// waiting for its answer.
TEST_F(Cleaning, TheLeaseCoversTheWholeRequestAndIsNeverTakenTwice) {
  auto [doc, input] = document();
  // Two good replies are scripted although one is expected: a second run that got through would
  // succeed and show up in the counts at the end.
  chat_.script({{200, FakeChat::answer(kCleaned)}, {200, FakeChat::answer(kCleaned)}});
  std::optional<std::int64_t> lease_left;
  std::optional<VaultError> second_lease;
  std::optional<CleanError> second_run;
  chat_.during_call = [&] {
    // Seconds left on the only task's lease. It was extended to 300 + 75 = 375 seconds just before
    // the request, so at least 300 must remain.
    lease_left = library::test::count_rows(
        *vault_, "SELECT local_lease_until - unixepoch() FROM processing_task");
    // The condition is true for every row; it only gives the helper's bound value a place. One
    // task exists, so its id is the result.
    const std::string task =
        library::test::query_text(*vault_, "SELECT id FROM processing_task WHERE ?1 = ?1", "x");
    if (auto l = lease_clean_task(*vault_, task); !l) second_lease = l.error();
    // A second runner of the same document, while the first waits on the provider.
    chat_.during_call = nullptr;
    // Uses the same confirmation, so it resumes the same task and is refused at the lease, before
    // any request.
    if (auto r = run_clean_task(*vault_, doc, input, inputs_); !r) second_run = r.error();
  };
  auto run = run_clean_task(*vault_, doc, input, inputs_);
  ASSERT_TRUE(run) << clean_error_debug(run.error());
  // Also proves that the hook ran at all; without it the checks below would have nothing to look
  // at.
  ASSERT_TRUE(lease_left);
  EXPECT_GE(*lease_left, kCleanRequestSeconds);
  ASSERT_TRUE(second_lease);
  EXPECT_TRUE(second_lease->is_operation("CLEAN_LEASE_OR_RETRY_LIMIT"));
  ASSERT_TRUE(second_run);
  ASSERT_EQ(second_run->kind, CleanError::Kind::Vault);
  EXPECT_TRUE(second_run->vault->is_operation("CLEAN_LEASE_OR_RETRY_LIMIT"));
  // One request and one stored version: the refused runner neither sent nor committed anything.
  EXPECT_EQ(chat_.bodies.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE kind = 'ai_cleaned'"), 1);
}

// Plays a dead runner by taking a lease by hand, then moves the lease's end in the database
// instead of waiting for it.
TEST_F(Cleaning, ARunnerThatDiedIsResumedOnceItsLeaseRanOutAndAtMostThreeTimes) {
  auto [doc, input] = document();
  // The first runner took the lease and died before it was answered.
  auto task = create_or_resume_clean_task(*vault_, doc, input, inputs_.confirmation);
  ASSERT_TRUE(task);
  ASSERT_TRUE(lease_clean_task(*vault_, *task));
  // The run finds the unfinished task and resumes it, but the lease taken above still stands.
  auto held = run_clean_task(*vault_, doc, input, inputs_);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().vault->is_operation("CLEAN_LEASE_OR_RETRY_LIMIT"));
  // 74 seconds into a 75-second lease it is still held; once the lease ends it can be taken.
  {
    // The database lock lives only in this block, so it is released before the next lease attempt
    // needs the vault.
    auto db = vault_->lock_db();
    ASSERT_TRUE(db->execute("UPDATE processing_task SET local_lease_until = unixepoch() + 1"));
  }
  EXPECT_FALSE(lease_clean_task(*vault_, *task));
  {
    auto db = vault_->lock_db();
    // An end equal to the current second already counts as run out, which pins the border of the
    // comparison.
    ASSERT_TRUE(db->execute("UPDATE processing_task SET local_lease_until = unixepoch()"));
  }
  chat_.script({{200, FakeChat::answer(kCleaned)}});
  auto resumed = run_clean_task(*vault_, doc, input, inputs_);
  ASSERT_TRUE(resumed) << clean_error_debug(resumed.error());
  // The resumed run used the existing row instead of creating a second task.
  EXPECT_EQ(count("SELECT COUNT(*) FROM processing_task"), 1);
  EXPECT_EQ(task_text(doc, "id"), *task);
  // One attempt for the lease taken by hand and one for the resumed run; the refused tries in
  // between are not counted.
  EXPECT_EQ(task_text(doc, "attempts"), "2");

  // A task whose three leases were used cannot run again.
  auto [doc2, input2] = document();
  auto t2 = create_or_resume_clean_task(*vault_, doc2, input2, inputs_.confirmation);
  ASSERT_TRUE(t2);
  // Each round takes a lease and then clears it, as if the runner had died and its time had
  // passed. The lock is dropped at the end of the round, before the next lease.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(lease_clean_task(*vault_, *t2)) << i;
    auto db = vault_->lock_db();
    ASSERT_TRUE(db->execute("UPDATE processing_task SET local_lease_until = NULL"));
  }
  // No lease is held at this point, so only the number of attempts can refuse it.
  auto fourth = lease_clean_task(*vault_, *t2);
  ASSERT_FALSE(fourth);
  EXPECT_TRUE(fourth.error().is_operation("CLEAN_LEASE_OR_RETRY_LIMIT"));
}

// Covers which differences allow an unfinished task to be resumed, what happens to a failed one,
// and the stored form of a confirmation.
TEST_F(Cleaning, ConfirmationsResumeOnlyTheSameRequestAndReplaceAFailedTask) {
  auto [doc, input] = document();
  auto first = create_or_resume_clean_task(*vault_, doc, input, inputs_.confirmation);
  ASSERT_TRUE(first);
  const std::string stored = task_text(doc, "confirmation");

  // The same input, provider, model and endpoint resume, whatever else differs.
  CleaningConfirmation other = inputs_.confirmation;
  other.confirmation_id = "conf-2";
  other.data_boundary = "external_https_openai_compatible";
  other.selected_assets = {"a"};
  // Resuming returns the old task and keeps the confirmation it was created with; the new id,
  // boundary and selection are not written.
  auto again = create_or_resume_clean_task(*vault_, doc, input, other);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(task_text(doc, "confirmation"), stored);

  struct Case {
    const char* what;
    CleaningConfirmation c;
  };
  // All three are copied before any is changed, so each case differs from the stored confirmation
  // in a single field.
  CleaningConfirmation model = inputs_.confirmation, provider = model, endpoint = model;
  model.model_version = "other-model";
  provider.provider = "Other";
  endpoint.endpoint = "http://127.0.0.1:1/v1";
  for (const auto& [what, c] :
       {Case{"model", model}, Case{"provider", provider}, Case{"endpoint", endpoint}}) {
    auto refused = create_or_resume_clean_task(*vault_, doc, input, c);
    ASSERT_FALSE(refused) << what;
    EXPECT_TRUE(refused.error().is_operation("CLEAN_RESUME_MISMATCH")) << what;
  }
  // Another document's version is refused, and nothing is cancelled by it.
  auto [doc2, input2] = document();
  // Ends the first task, because only a task that has ended can be replaced.
  ASSERT_TRUE(finish_processing_task(*vault_, *first, "failed", std::nullopt, std::nullopt));
  // The version belongs to the other document. The status check below shows that the refusal came
  // before the failed task would have been cancelled.
  auto foreign = create_or_resume_clean_task(*vault_, doc, input2, model);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().is_operation("CLEAN_INPUT_MISMATCH"));
  EXPECT_EQ(task_text(doc, "status"), "failed");
  // A failed task is never resumed: a new confirmation cancels it and creates a new task.
  auto replaced = create_or_resume_clean_task(*vault_, doc, input, model);
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, *first);
  // Asked by id, since task_text reads the newest task, which is now the replacement.
  EXPECT_EQ(library::test::query_text(*vault_, "SELECT status FROM processing_task WHERE id = ?1",
                                      *first),
            "cancelled");
  // The replacement starts with its own count: creating a task uses no attempt, only a lease does.
  EXPECT_EQ(task_text(doc, "attempts"), "0");

  // Stored form: compact, keys in order, selected assets in order.
  CleaningConfirmation small{"p", "m", "e", "b", "s", "c", "t", {"a"}};
  EXPECT_EQ(
      stored_cleaning_confirmation_json(small),
      R"({"provider":"p","model_version":"m","endpoint":"e","data_boundary":"b","subject":"s","confirmation_id":"c","confirmed_at":"t","selected_assets":["a"]})");
  // Reading the stored form gives back an equal confirmation, including the selected assets.
  EXPECT_EQ(read_cleaning_confirmation(stored_cleaning_confirmation_json(small)), small);
  // A repeated key is refused instead of letting one of the two values win.
  EXPECT_FALSE(read_cleaning_confirmation(R"({"provider":"p","provider":"q"})"));
  // An absent selection reads as an empty one, and an unknown key is ignored.
  auto without_assets = read_cleaning_confirmation(
      R"({"provider":"p","model_version":"m","endpoint":"e","data_boundary":"b","subject":"s","confirmation_id":"c","confirmed_at":"t","x":1})");
  ASSERT_TRUE(without_assets);
  EXPECT_TRUE(without_assets->selected_assets.empty());
}

TEST_F(Cleaning, RefusalsAndFailuresBeforeAndAfterTheRequest) {
  auto [doc, input] = document();
  // Confirmations that do not match the request are refused before any task exists.
  struct Refusal {
    const char* what;
    void (*change)(CleaningConfirmation&);
  };
  // "bat" is only the beginning of "batch" and not the document's id, so it fails both forms of
  // the subject. Each other entry breaks one further condition of the match.
  const Refusal refusals[] = {
      {"subject bat", [](CleaningConfirmation& c) { c.subject = "bat"; }},
      {"empty id", [](CleaningConfirmation& c) { c.confirmation_id.clear(); }},
      {"empty time", [](CleaningConfirmation& c) { c.confirmed_at.clear(); }},
      {"other model", [](CleaningConfirmation& c) { c.model_version = "x"; }},
  };
  for (const auto& r : refusals) {
    CleanRunInputs in = inputs_;
    r.change(in.confirmation);
    auto run = run_clean_task(*vault_, doc, input, in);
    ASSERT_FALSE(run) << r.what;
    EXPECT_EQ(run.error().kind, CleanError::Kind::InvalidDocument) << r.what;
    EXPECT_EQ(run.error().text, "confirmation does not match actual request");
  }
  // No refusal above left a task behind, as the confirmation is checked first.
  EXPECT_EQ(count("SELECT COUNT(*) FROM processing_task"), 0);

  // A selection naming an asset twice fails the task before anything is sent.
  CleanRunInputs twice = inputs_;
  // The other valid subject: the document's own id instead of a batch.
  twice.confirmation.subject = doc;
  // The version has no assets, so none is found for the one id selected and the counts differ.
  twice.confirmation.selected_assets = {"missing-asset"};
  auto bad = run_clean_task(*vault_, doc, input, twice);
  ASSERT_FALSE(bad);
  EXPECT_EQ(clean_error_debug(bad.error()), "Protocol(InvalidAsset)");
  EXPECT_EQ(task_text(doc, "error_code"), "ASSET_SELECTION_INVALID");
  EXPECT_TRUE(chat_.bodies.empty());

  // An error answer: "HTTP <status>: " and the provider's message, at most 4 KiB of a body.
  struct Answer {
    int status;
    std::string body;
    std::string expected_prefix;
  };
  // Longer than the limit and not JSON, so the raw body is used and cut to 4096 bytes.
  const std::string huge(20000, 'x');
  // One case for each source of the text: the provider's message, the kind's name for an empty
  // body, the whole body when valid JSON has no error message, and a raw body that must be cut.
  const Answer answers[] = {
      {401, R"({"error":{"message":"model not found"}})", "HTTP 401: model not found"},
      {502, "", "HTTP 502: InvalidResponse"},
      {200, FakeChat::answer("   "), "HTTP 200: {\"choices\""},
      {500, huge, "HTTP 500: xxx"},
  };
  for (const auto& a : answers) {
    // A new document for each answer, so task_text reads the task of this case.
    auto [d, v] = document();
    chat_.script({{a.status, a.body}});
    auto run = run_clean_task(*vault_, d, v, inputs_);
    ASSERT_FALSE(run) << a.status;
    EXPECT_EQ(run.error().kind, CleanError::Kind::InvalidDocument);
    EXPECT_TRUE(run.error().text.starts_with(a.expected_prefix)) << run.error().text;
    // The limit applies to the message alone; the prefix "HTTP 500: " adds 10 bytes, which the 16
    // leave room for.
    EXPECT_LE(run.error().text.size(), kProviderErrorTextLimit + 16);
    const std::string code = task_text(d, "error_code");
    EXPECT_EQ(code, run.error().text);
    EXPECT_EQ(task_text(d, "status"), "failed");
  }
  // A public endpoint outside the policy is blocked, and the document marked failed.
  CleanRunInputs blocked = inputs_;
  // Both copies change together; otherwise the confirmation check would refuse the run before the
  // URL policy is asked.
  blocked.endpoint = blocked.confirmation.endpoint = "http://example.com/v1/chat/completions";
  auto [d3, v3] = document();
  auto refused = run_clean_task(*vault_, d3, v3, blocked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CleanError::Kind::EndpointBlocked);
  EXPECT_EQ(library::test::query_text(
                *vault_, "SELECT content_status FROM local_document WHERE id = ?1", d3),
            "failed");
}

// Guards against numbering a new version by counting the rows that are left.
TEST_F(Cleaning, VersionNumbersStayUniqueAfterAPrune) {
  // Versions 1 (created), 2 (an edit) and 3 (parsed); the prune removes version 2, so the
  // document holds two versions while its highest number is 3.
  auto created = library::create_document(*vault_, "Invoice", "", "placeholder");
  ASSERT_TRUE(created);
  const auto& [doc, first] = *created;
  const std::string edit = common::new_uuid_v4();
  ASSERT_TRUE(library::add_document_version(*vault_, edit, doc, "human_reviewed", first,
                                            "# Draft\n\nedit\n", "{}", {}));
  const std::string parsed = common::new_uuid_v4();
  ASSERT_TRUE(
      library::add_document_version(*vault_, parsed, doc, "parsed", edit, kSource, "{}", {}));
  auto pruned = maintenance::apply_version_prune(*vault_, std::vector<std::string>{edit});
  ASSERT_TRUE(pruned) << pruned.error().message();
  // Confirms that the gap really exists; without it, counting and taking the highest number would
  // give the same result.
  ASSERT_EQ(pruned->versions_removed, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE document_id = '" + doc + "'"), 2);

  chat_.script({{200, FakeChat::answer(kCleaned)}});
  auto run = run_clean_task(*vault_, doc, parsed, inputs_);
  ASSERT_TRUE(run) << clean_error_debug(run.error());
  // One more than the highest number, 3. Counting the two remaining versions would give 3 again,
  // which the parsed version already has.
  EXPECT_EQ(library::test::query_text(
                *vault_, "SELECT CAST(version_no AS TEXT) FROM document_version WHERE id = ?1",
                run->version_id),
            "4");
}

// Mixes the four situations a batch can meet: already cleaned, new, without versions, and with a
// task left unfinished on an older version.
TEST_F(Cleaning, TheBatchReportsEveryRequestedDocumentOnce) {
  auto [cleaned_doc, cleaned_input] = document();
  chat_.script({{200, FakeChat::answer(kCleaned)}});
  ASSERT_TRUE(run_clean_task(*vault_, cleaned_doc, cleaned_input, inputs_));
  auto [fresh, fresh_input] = document();
  // A document with an unfinished task on an older version is cleaned from that version.
  auto [older, older_input] = document();
  ASSERT_TRUE(create_or_resume_clean_task(*vault_, older, older_input, inputs_.confirmation));
  // The newer version has a different text, so the request body shows which of the two was sent.
  ASSERT_TRUE(library::add_document_version(*vault_, common::new_uuid_v4(), older, "parsed",
                                            older_input, "# Newer\n\nother text\n", "{}", {}));
  // Inserted directly, because create_document would also store a first version.
  auto empty = vault::write_transaction(
      *vault_, [](sqlite::Connection& c) -> std::expected<std::string, VaultError> {
        auto r = c.execute(
            "INSERT INTO local_document (id, title, content_status, created_at, updated_at) VALUES "
            "('doc-empty', 'Empty', 'discovered', '2026-01-01T00:00:00.000Z', "
            "'2026-01-01T00:00:00.000Z')");
        if (!r) return std::unexpected(vault::db_error(r.error()));
        return std::string("doc-empty");
      });
  ASSERT_TRUE(empty) << empty.error().message();

  // Two replies are enough: the cleaned document is skipped and the empty one has nothing to send.
  chat_.script({{200, FakeChat::answer(kCleaned)}, {200, FakeChat::answer(kCleaned)}});
  // Drops the request of the first run, so the indexes below count only the batch's own requests.
  chat_.bodies.clear();
  const std::vector<std::string> ids = {cleaned_doc, fresh, "doc-empty", older};
  CleanBatchReport report = run_clean_batch(*vault_, ids, inputs_, true);
  ASSERT_EQ(report.entries.size(), 4u);
  EXPECT_EQ(report.total, 4u);
  // The skipped document and the two that were cleaned; the one without versions is the single
  // failure.
  EXPECT_EQ(report.succeeded, 3u);
  EXPECT_EQ(report.failed, 1u);
  EXPECT_EQ(report.entries[0].status, "draft");  // skipped: the document's content status
  EXPECT_TRUE(report.entries[0].completed && report.entries[0].quality_passed);
  EXPECT_FALSE(report.entries[0].version_id);
  EXPECT_EQ(report.entries[1].status, "clean");
  EXPECT_TRUE(report.entries[1].version_id);
  EXPECT_EQ(report.entries[2].status, "failed");
  EXPECT_EQ(report.entries[2].error, "document has no versions to clean");
  EXPECT_EQ(report.entries[3].status, "clean");
  ASSERT_EQ(chat_.bodies.size(), 2u);
  // Requests follow the order of the ids, so the second is the document with the unfinished task,
  // and it carries the older text.
  EXPECT_EQ(chat_.bodies[1]["messages"][1]["content"][0]["text"], kSource);

  // The same id twice: two entries.
  CleanBatchReport twice =
      run_clean_batch(*vault_, std::vector<std::string>{fresh, fresh}, inputs_, true);
  // The document was cleaned by the batch before, so both entries are skips and need no scripted
  // reply. The total counts requested ids, not different documents.
  EXPECT_EQ(twice.total, 2u);
  EXPECT_EQ(twice.entries.size(), 2u);
}

}  // namespace
}  // namespace lorvex::processing
