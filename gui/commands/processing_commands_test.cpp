// The classification, OCR and cleaning commands end to end through the headless driver, against
// a fake OpenAI-compatible provider and a fake remote wiki on 127.0.0.1: what a confirmation
// binds and how it is spent, the quote's outcomes, the estimates, the confirmed scope of "all",
// the confirm-before-outbound refusals, a cleaning pass and a gate rejection, a local OCR run,
// and the import's classification through the same entry.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "gui/testing/docs_fixture.h"
#include "gui/testing/headless_driver.h"
#include "infra/common/ids.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/category_store.h"
#include "infra/library/document_creation.h"
#include "infra/library/version_writer.h"
#include "infra/platform_client/platform_credential.h"
#include "infra/processing/clean_tasks.h"
#include "infra/providers/provider_store.h"
#include "infra/testing/fake_wiki_platform_fixture.h"
#include "testing/http_server.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;
using docs_testing::init_test_vault;
using docs_testing::message_key_of;
using docs_testing::open_test_vault;

// The cleaning test also replays this text as the model's answer, so an accepted answer keeps the
// date, INV-4471, 06:40 and 3.2. The answer it expects to be rejected leaves all four out.
constexpr std::string_view kText =
    "# Harbour log 2024-05-17\n\nThe keeper logged ship INV-4471 passing at 06:40 and noted the "
    "tide at 3.2 metres in the harbour log.\n";
// The same bytes are stored for the PNG, GIF and PDF assets, so any difference in how the
// estimates treat them comes from the declared MIME type and not from the content.
const std::vector<std::uint8_t> kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 1, 2};

// A chat-completions provider: classification requests get the next label list, every other
// request the next scripted content.
struct FakeProvider {
  // Held for the whole request, so recording a body and taking its answer happen as one step even
  // if requests overlap.
  std::mutex mutex;
  // Answers go out strictly from the front, one per request, whatever the request asks. When the
  // queue is empty the reply is still a 200, with empty content.
  std::vector<std::string> contents;
  // Bodies are kept in arrival order, so back() is the latest request.
  std::vector<json> bodies;
  // The lambda captures this, so the FakeProvider must stay in place and outlive any server that
  // holds the handler.
  lorvex::testing::HttpHandler handler() {
    return [this](const lorvex::testing::RecordedRequest& r,
                  lorvex::testing::HttpResponseWriter& w) {
      std::lock_guard lock(mutex);
      // With exceptions turned off, a malformed body is recorded as a discarded JSON value instead
      // of throwing out of the handler.
      bodies.push_back(json::parse(r.body, nullptr, false));
      std::string content = contents.empty() ? "" : contents.front();
      if (!contents.empty()) contents.erase(contents.begin());
      // The scripted text ends up at choices[0].message.content. A classification answer is
      // therefore JSON serialised into a string inside this outer JSON.
      w.reply(200, json{{"choices", json::array({{{"message", {{"content", content}}}}})}}.dump());
    };
  }
};

// Each test gets its own driver, vault and provider server. The helpers prepare data straight
// through the vault, while the behaviour under test goes through d_.call, so a setup step does not
// depend on the commands being tested.
class ProcessingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    init_test_vault(d_);
    vault_ = open_test_vault(d_);
    // GoogleTest skips the test body after a fatal failure in SetUp, so the helpers can
    // dereference vault_ without checking it again.
    ASSERT_TRUE(vault_);
  }
  // Saves a provider configuration under a fresh id and returns that id, which a caller needs to
  // store a secret for it. Saving another active provider changes the target: in the confirmation
  // test the remote one takes over from the local one.
  std::string provider(std::string name, std::string type, std::optional<std::string> endpoint,
                       bool active = true) {
    providers::ProviderConfigInput in;
    in.id = common::new_uuid_v4();
    in.name = std::move(name);
    in.provider_type = std::move(type);
    in.endpoint = std::move(endpoint);
    in.model_name = "model-1";
    in.is_active = active;
    in.supports_vision = true;
    // EXPECT is used because ASSERT macros return without a value and so do not compile in a
    // function that returns a string.
    EXPECT_TRUE(providers::save_provider_config(*vault_, in));
    return in.id;
  }
  // The endpoint is the fixture's own server on the loopback address, which is why the commands
  // report the boundary as local_host.
  void local_provider() {
    provider("Local", "openai_compatible", server_.url("/v1/chat/completions"));
  }
  // A document with one parsed version of `text`, optionally with assets.
  std::pair<std::string, std::string> document(
      std::string_view text = kText, std::vector<library::VersionAssetInput> assets = {}) {
    // The document starts with throwaway content. The text a test cares about is added below as a
    // separate version, so that it can be of kind "parsed" and carry assets.
    auto created = library::create_document(*vault_, "Harbour", "", "placeholder");
    EXPECT_TRUE(created);
    const std::string version = common::new_uuid_v4();
    EXPECT_TRUE(library::add_document_version(*vault_, version, created->first, "parsed",
                                              created->second, text, "{}", assets));
    // The first element is the document id and the second is the id of the parsed version, not of
    // the placeholder one.
    return {created->first, version};
  }
  std::string status_of(const std::string& doc) {
    auto db = vault_->lock_db();
    return *db->query_text("SELECT content_status FROM local_document WHERE id = ?1", doc);
  }
  // ASSERT_TRUE leaves only this helper when it fails. The calling test is marked as failed but
  // carries on.
  void set_status(const std::string& doc, const char* status) {
    auto db = vault_->lock_db();
    ASSERT_TRUE(
        db->execute("UPDATE local_document SET content_status = ?2 WHERE id = ?1", doc, status));
  }

  testing::HeadlessDriver d_;
  std::shared_ptr<vault::Vault> vault_;
  FakeProvider fake_;
  // Declared after fake_ because its initialiser calls fake_.handler(). Members are destroyed in
  // reverse, so the server also goes before the object its handler points to.
  lorvex::testing::HttpServer server_{fake_.handler()};
};

// The steps build on each other: no provider, then a local one, then a remote one that takes over.
// The document filed in the local step is what lets the later remote runs finish without sending
// anything.
TEST_F(ProcessingCommands, ConfirmationsBindTheTargetAndAreSpentOnce) {
  // No provider and no account: nowhere to classify.
  EXPECT_TRUE(d_.call("docs_classify_confirmation").rejected_with("REMOTE_ACCOUNT_UNAVAILABLE"));

  // A provider on this machine needs no confirmation, and classification runs at once.
  local_provider();
  auto local = d_.call("docs_classify_confirmation");
  ASSERT_TRUE(local.ok) << local.value.dump();
  // The id is null rather than empty, and the classify call below passes no confirmationId at all.
  EXPECT_TRUE(local.value["confirmationId"].is_null());
  EXPECT_EQ(local.value["dataBoundary"], "local_host");
  EXPECT_EQ(local.value["sentContent"].size(), 3u);
  auto [doc, version] = document();
  // The ref is the document id, which is how a label in the answer finds its document.
  fake_.contents = {json{{"results", json::array({{{"ref", doc}, {"label", "Harbour"}}})}}.dump()};
  auto run = d_.call("docs_classify", {{"documentIds", {doc}}, {"overwrite", false}});
  ASSERT_TRUE(run.ok) << run.value.dump();
  EXPECT_EQ(run.value["classified"], 1);
  EXPECT_EQ(run.value["items"][0]["label"], "Harbour");
  EXPECT_TRUE(run.value["aborted"].is_null());

  // A provider off the machine: an id is issued; renaming the provider makes it stale, naming
  // it back makes it valid once.
  const std::string remote =
      provider("Remote", "openai_compatible", "https://api.example.com/v1/chat/completions");
  // The secret is stored under the id returned by provider(), not under the provider's name, so
  // the renaming below does not detach it.
  ASSERT_TRUE(d_.state().secrets->write_secret("com.corvane.lorvex.provider", remote, "sk-remote"));
  auto issued = d_.call("docs_classify_confirmation");
  ASSERT_TRUE(issued.ok);
  EXPECT_EQ(issued.value["dataBoundary"], "external_https_openai_compatible");
  const std::string id = issued.value["confirmationId"];
  // The local run has already given this document a label, and overwrite is false, so there is
  // nothing left to classify.
  const json already_filed = {{"documentIds", {doc}}, {"overwrite", false}};
  json with_id = already_filed;
  // The padding checks that surrounding spaces are ignored when the id is compared.
  with_id["confirmationId"] = "  " + id + " ";
  // The refusal comes although the document would be skipped, so the confirmation is checked
  // before the work is looked at.
  EXPECT_TRUE(d_.call("docs_classify", already_filed).rejected_with("CONFIRMATION_REQUIRED"));
  {
    auto db = vault_->lock_db();
    // Writing to the table directly changes only the name; the provider's id and endpoint stay as
    // they were. The enclosing block ends the database handle before the next command runs.
    ASSERT_TRUE(db->exec("UPDATE provider_config SET name = 'Renamed' WHERE name = 'Remote'"));
  }
  // A mismatch does not use up the id: the same one is accepted once the name is restored.
  EXPECT_TRUE(d_.call("docs_classify", with_id).rejected_with("CONFIRMATION_REQUIRED"));
  {
    auto db = vault_->lock_db();
    ASSERT_TRUE(db->exec("UPDATE provider_config SET name = 'Remote' WHERE name = 'Renamed'"));
  }
  // The document is already filed: the run sends nothing and spends the confirmation.
  auto spent = d_.call("docs_classify", with_id);
  ASSERT_TRUE(spent.ok) << spent.value.dump();
  EXPECT_EQ(spent.value["items"][0]["reason"], "already_classified");
  // The id is spent by the accepted run itself, even though that run skipped its only document.
  EXPECT_TRUE(d_.call("docs_classify", with_id).rejected_with("CONFIRMATION_REQUIRED"));
  // A second issue for the same statement supersedes the first.
  const std::string a = d_.call("docs_classify_confirmation").value["confirmationId"];
  const std::string b = d_.call("docs_classify_confirmation").value["confirmationId"];
  EXPECT_NE(a, b);
  json stale = already_filed;
  stale["confirmationId"] = a;
  EXPECT_TRUE(d_.call("docs_classify", stale).rejected_with("CONFIRMATION_REQUIRED"));
  // No confirmation is given here either, yet the error is INVALID_INPUT, so the empty id list is
  // caught first.
  EXPECT_TRUE(d_.call("docs_classify", {{"documentIds", json::array()}, {"overwrite", false}})
                  .rejected_with("INVALID_INPUT"));
}

TEST_F(ProcessingCommands, QuoteOutcomesAndThePlatformTarget) {
  EXPECT_TRUE(d_.call("docs_classify_quote", {{"count", 0}}).rejected_with("INVALID_INPUT"));
  auto none = d_.call("docs_classify_quote", {{"count", 3}});
  ASSERT_TRUE(none.ok);
  // With no target the quote still succeeds and gives the cause in reason_code, whereas the
  // confirmation command rejects the call in the same state.
  EXPECT_EQ(none.value["reason_code"], "PROVIDER_NOT_CONFIGURED");
  EXPECT_EQ(none.value["data_boundary"], "none");

  // The platform account answers the quote and classifies (its categories are candidates).
  collaboration::test::FakeWikiPlatform wiki;
  wiki.connect(vault_);
  ASSERT_TRUE(d_.state().secrets->write_secret(
      platform_client::kAccountSecretService, "sess-1",
      platform_client::credential_json(
          platform_client::PlatformCredential::jwt("tok", std::nullopt))));
  // The estimate of 5 exceeds the remaining 3, which is what makes insufficient_credits true
  // below.
  wiki.set_quote(
      200,
      R"({"available":true,"billingEnabled":true,"estimatedCredits":5,"remainingCredits":3,"maxDocuments":50})");
  auto quote = d_.call("docs_classify_quote", {{"count", 2}});
  ASSERT_TRUE(quote.ok) << quote.value.dump();
  EXPECT_TRUE(quote.value["insufficient_credits"]);
  EXPECT_EQ(quote.value["provider_type"], "remote_corvane");
  // The requested count of 2 goes out as documents=2. No categories have been set on the fake yet,
  // hence candidates=0.
  EXPECT_NE(wiki.requests().back().target.find("documents=2&candidates=0"), std::string::npos);
  // This is also a 200 with valid JSON, but it lacks remainingCredits and maxDocuments. It must
  // surface as REMOTE_FAILURE and not as a free quote.
  wiki.set_quote(200, R"({"available":true,"billingEnabled":false,"estimatedCredits":0})");
  EXPECT_TRUE(d_.call("docs_classify_quote", {{"count", 1}}).rejected_with("REMOTE_FAILURE"));

  auto issued = d_.call("docs_classify_confirmation");
  ASSERT_TRUE(issued.ok);
  EXPECT_EQ(issued.value["provider"], "Corvane Server");
  EXPECT_EQ(issued.value["dataBoundary"], "remote_service");
  auto [doc, version] = document();
  wiki.set_categories(R"([{"name":"Harbour"}])");
  // The label comes back in lower case on purpose: the result must carry the category's own
  // spelling, so "harbour" is reported as "Harbour".
  wiki.script_classify(
      {{200, json{{"results", json::array({{{"ref", doc}, {"label", "harbour"}}})}}.dump()}});
  auto run = d_.call("docs_classify", {{"documentIds", {doc}},
                                       {"overwrite", true},
                                       {"confirmationId", issued.value["confirmationId"]}});
  ASSERT_TRUE(run.ok) << run.value.dump();
  EXPECT_EQ(run.value["items"][0]["label"], "Harbour");

  // A local chat provider with a local type is unavailable for the quote.
  provider("Device", "local", std::nullopt);
  auto device = d_.call("docs_classify_quote", {{"count", 1}});
  ASSERT_TRUE(device.ok);
  EXPECT_EQ(device.value["reason_code"], "MODEL_UNAVAILABLE");
}

TEST_F(ProcessingCommands, CleaningEstimateRunsAndScope) {
  local_provider();
  // Each asset has a different MIME type, which the test relies on twice: to find the ids and to
  // key the reasons.
  auto [doc, version] = document(kText, {{"chart.png", "image/png", "{\"page\":1}", kPng},
                                         {"anim.gif", "image/gif", "{\"page\":2}", kPng},
                                         {"sheet.pdf", "application/pdf", "{\"page\":3}", kPng}});
  auto listed = library::list_asset_names(*vault_, version);
  ASSERT_TRUE(listed && listed->size() == 3u);
  std::string png, gif;
  for (const auto& a : *listed) {
    if (a.mime == "image/png") png = a.id;
    if (a.mime == "image/gif") gif = a.id;
  }
  auto estimate =
      d_.call("model_clean_preflight",
              {{"documentIds", {doc}}, {"all", false}, {"force", false}, {"assetIds", {png, gif}}});
  ASSERT_TRUE(estimate.ok) << estimate.value.dump();
  EXPECT_EQ(estimate.value["data_boundary"], "local_host");
  EXPECT_EQ(estimate.value["available_asset_count"], 3);
  // Two assets were requested but only the PNG counts. The GIF is dropped with a reason instead of
  // failing the estimate, while the unknown id further down rejects the whole call.
  EXPECT_EQ(estimate.value["selected_asset_count"], 1);
  EXPECT_EQ(estimate.value["asset_pages"], 1);
  EXPECT_TRUE(estimate.value["remote"].is_null());
  std::map<std::string, std::string> reasons;
  for (const auto& p : estimate.value["assets"]) reasons[p["mime"]] = p["reason"];
  EXPECT_EQ(reasons["image/png"], "explicitly_selected");
  EXPECT_EQ(reasons["image/gif"], "unsupported_format_omitted");
  EXPECT_EQ(reasons["application/pdf"], "not_selected");
  EXPECT_EQ(
      message_key_of(d_.call(
          "model_clean_preflight",
          {{"documentIds", {doc}}, {"all", false}, {"force", false}, {"assetIds", {"no-such"}}})),
      i18n::keys::backend::error::invalid_input_fa96830ab9);

  // Refusals before anything is sent.
  EXPECT_TRUE(d_.call("model_clean_all", {{"resume", false},
                                          {"confirm", false},
                                          {"force", false},
                                          {"confirmedDocumentIds", json::array()}})
                  .rejected_with("USER_CONFIRMATION_REQUIRED"));
  // The list is still empty but confirm is now true, so the error moves on to the scope: one
  // document is eligible and none was named. In the previous call the missing confirmation was
  // reported first.
  EXPECT_TRUE(d_.call("model_clean_all", {{"resume", false},
                                          {"confirm", true},
                                          {"force", false},
                                          {"confirmedDocumentIds", json::array()}})
                  .rejected_with("CONFIRMATION_SCOPE_CHANGED"));
  EXPECT_TRUE(d_.call("model_batch_clean",
                      {{"documentIds", json::array()}, {"resume", false}, {"confirm", true}})
                  .rejected_with("INVALID_INPUT"));

  // One document: cleaned (its image referenced in the answer), then a rejected answer.
  fake_.contents = {std::string(kText) + "\n![chart](chart.png) anim.gif sheet.pdf\n"};
  // The padded document id must be accepted, as the confirmation id was.
  auto cleaned = d_.call("model_clean_doc",
                         {{"documentId", " " + doc + " "}, {"confirm", true}, {"assetIds", {png}}});
  ASSERT_TRUE(cleaned.ok) << cleaned.value.dump();
  EXPECT_TRUE(cleaned.value["success"]);
  EXPECT_FALSE(cleaned.value["version_id"].is_null());
  // This reference points into a vector that grows with each request, so it must be read before
  // the next command runs.
  const json& sent = fake_.bodies.back();
  EXPECT_EQ(sent["messages"][1]["content"].size(), 2u);  // the text and the one image
  fake_.contents = {"# Harbour log\n\nThe keeper logged a ship passing and the tide level.\n"};
  // The document already has a cleaned version, but naming it directly still runs a new pass,
  // unlike the "all" selection below.
  auto rejected = d_.call("model_clean_doc", {{"documentId", doc}, {"confirm", true}});
  ASSERT_TRUE(rejected.rejected_with("QUALITY_GATE_FAILED")) << rejected.value.dump();

  // "All" takes the documents without a cleaned version; the confirmed ids must name them.
  auto [other, other_version] = document();
  auto plan = d_.call("model_clean_preflight",
                      {{"documentIds", json::array()}, {"all", true}, {"force", false}});
  ASSERT_TRUE(plan.ok);
  EXPECT_EQ(plan.value["document_ids"], json::array({other}));
  // The skipped one is the first document: its accepted version still counts after the later
  // rejected attempt.
  EXPECT_EQ(plan.value["skipped_documents"], 1);
  fake_.contents = {std::string(kText)};
  auto all = d_.call("model_clean_all", {{"resume", true},
                                         {"confirm", true},
                                         {"force", false},
                                         {"confirmedDocumentIds", plan.value["document_ids"]}});
  ASSERT_TRUE(all.ok) << all.value.dump();
  EXPECT_EQ(all.value["total"], 1);
  EXPECT_EQ(all.value["succeeded"], 1);
  EXPECT_EQ(all.value["results"][0]["eligibility"], "clean");

  // The task centre lists the cleaning tasks; an open one can be cancelled there.
  auto [third, third_version] = document();
  // Creating the task directly, without a run, leaves it open so that there is something to
  // cancel.
  auto open = processing::create_or_resume_clean_task(
      *vault_, third, third_version, {"Local", "model-1", "e", "local_host", third, "c", "t", {}});
  ASSERT_TRUE(open);
  auto tasks = d_.call("tasks_list");
  ASSERT_TRUE(tasks.ok) << tasks.value.dump();
  int clean_rows = 0;
  for (const auto& row : tasks.value) {
    if (row["task_type"] == "clean") ++clean_rows;
  }
  // Two rows come from the first document (accepted and rejected), one from the "all" run and one
  // from the open task: 2 + 1 + 1 = 4. The refused calls and the estimates must add none.
  EXPECT_EQ(clean_rows, 4);
  auto cancelled = d_.call("tasks_cancel", {{"taskType", "clean"}, {"taskId", *open}});
  ASSERT_TRUE(cancelled.ok) << cancelled.value.dump();
  EXPECT_EQ(cancelled.value["status"], "cancelled");
  EXPECT_FALSE(cancelled.value["cancellable"]);
}

TEST_F(ProcessingCommands, OcrEstimateScopeConfirmationAndALocalRun) {
  EXPECT_TRUE(d_.call("model_ocr_preflight",
                      {{"documentIds", json::array()}, {"all", true}, {"force", false}})
                  .rejected_with("PROVIDER_NOT_CONFIGURED"));
  local_provider();
  // The second MIME type is in capitals and must still count as an image, giving the 2 pages
  // expected below.
  auto [scan, scan_version] =
      document("<!-- pending OCR -->", {{"p1.png", "image/png", "{\"page\":1}", kPng},
                                        {"p2.png", "IMAGE/PNG", "{\"page\":2}", kPng}});
  set_status(scan, "pending_ocr");
  auto [text_doc, text_version] = document();
  auto plan = d_.call("model_ocr_preflight",
                      {{"documentIds", json::array()}, {"all", true}, {"force", false}});
  ASSERT_TRUE(plan.ok) << plan.value.dump();
  EXPECT_EQ(plan.value["document_ids"], json::array({scan}));
  EXPECT_EQ(plan.value["image_pages"], 2);
  // For 2 pages this comes to 2400 tokens a page.
  EXPECT_EQ(plan.value["estimated_max_tokens"], 4800);
  EXPECT_EQ(plan.value["skipped_documents"], 1);
  EXPECT_EQ(plan.value["data_boundary"], "local_host");

  // The confirmed set must be the eligible one.
  EXPECT_TRUE(d_.call("model_ocr_all", {{"resume", true},
                                        {"confirm", true},
                                        {"force", false},
                                        {"confirmedDocumentIds", {scan, text_doc}}})
                  .rejected_with("CONFIRMATION_SCOPE_CHANGED"));
  // A public endpoint needs the user's confirmation.
  provider("Public", "openai_compatible", "https://api.example.com/v1/chat/completions", false);
  EXPECT_TRUE(d_.call("model_batch_ocr", {{"documentIds", {scan}},
                                          {"resume", false},
                                          {"confirm", false},
                                          {"force", false},
                                          {"providerId", "Public"}})
                  .rejected_with("USER_CONFIRMATION_REQUIRED"));

  // One answer is needed per page image, so two entries cover the two pages.
  fake_.contents = {"Page one", "Page two"};
  // confirm is false and the run still goes ahead, because the active provider is local. The
  // cleaning counterpart refuses the same flag even for a local provider.
  auto run = d_.call("model_ocr_all", {{"resume", true},
                                       {"confirm", false},
                                       {"force", false},
                                       {"confirmedDocumentIds", plan.value["document_ids"]}});
  ASSERT_TRUE(run.ok) << run.value.dump();
  EXPECT_EQ(run.value["succeeded"], 1);
  EXPECT_EQ(run.value["results"][0]["pages_processed"], 2);
  // The change from pending_ocr to draft takes the scan out of the next selection. With nothing
  // eligible left, the estimate is rejected instead of returning an empty plan.
  EXPECT_EQ(status_of(scan), "draft");
  // Recognised documents are no longer eligible.
  EXPECT_TRUE(d_.call("model_ocr_preflight",
                      {{"documentIds", json::array()}, {"all", true}, {"force", false}})
                  .rejected_with("INVALID_INPUT"));
}

}  // namespace
}  // namespace lorvex::gui
