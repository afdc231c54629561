// The document commands end to end through the headless driver on a real vault: the records
// they answer, the version-writing edits, sources, deletion and their refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gui/testing/docs_fixture.h"
#include "infra/common/ids.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/document_reads.h"
#include "infra/library/version_writer.h"

namespace lorvex::gui {
namespace {

using docs_testing::count_test_rows;
using docs_testing::init_test_vault;
using docs_testing::message_key_of;
using docs_testing::open_test_vault;
using docs_testing::write_test_file;
using testing::HeadlessDriver;
using json = nlohmann::json;

// Drives the document commands through a headless driver and checks both the JSON they answer and
// the rows or staged entries they leave behind. Each test builds its own driver, and all but the
// first create a vault in it. Where a state cannot be reached through the commands under test,
// such as a version with chosen warnings or a failed document, the test writes it through the
// library or with SQL on a second handle to the same vault. Steps within a test depend on each
// other: version numbers and ids from one call feed the next, so inserting a save shifts the
// numbers expected later.
const std::string kHarbourText = "# Harbour\n\nThe lighthouse keeps its lamp lit every night.";

// Fixes the order of checks while no vault is open. Which error comes back shows what a command
// looks at first: VAULT_NOT_OPEN means the vault, INVALID_INPUT means the arguments.
TEST(DesktopDocs, RefusalsBeforeAndWithoutAVault) {
  HeadlessDriver d;
  EXPECT_TRUE(d.call("docs_list").rejected_with("VAULT_NOT_OPEN"));
  // The open vault is checked first where the command says so ...
  EXPECT_TRUE(d.call("docs_view", {{"documentId", "  "}}).rejected_with("VAULT_NOT_OPEN"));
  // With a vault open the same blank query is answered with an empty array, as the next test
  // shows, so this refusal comes from the vault check alone.
  EXPECT_TRUE(d.call("docs_search", {{"query", "  "}}).rejected_with("VAULT_NOT_OPEN"));
  // ... and the arguments first elsewhere.
  auto blank = d.call("docs_versions", {{"documentId", " \t"}});
  // The text is a space and a tab, so this passes just if white space is trimmed before the
  // emptiness check.
  EXPECT_TRUE(blank.rejected_with("INVALID_INPUT"));
  EXPECT_EQ(message_key_of(blank), i18n::keys::backend::error::invalid_input_0c45dc1afb);
  auto same = d.call("docs_version_diff",
                     {{"documentId", "doc"}, {"beforeVersionNo", 2}, {"afterVersionNo", 2}});
  EXPECT_EQ(message_key_of(same), i18n::keys::backend::error::invalid_input_84329f756e);
  // The list is empty as well as unconfirmed, so the expected code proves that confirmation is
  // checked first. The next call sets confirm to true and reaches the empty-list refusal.
  auto unconfirmed = d.call(
      "docs_delete", {{"documentIds", json::array()}, {"remote", false}, {"confirm", false}});
  EXPECT_TRUE(unconfirmed.rejected_with("USER_CONFIRMATION_REQUIRED"));
  auto none =
      d.call("docs_delete", {{"documentIds", json::array()}, {"remote", false}, {"confirm", true}});
  EXPECT_EQ(message_key_of(none), i18n::keys::backend::error::invalid_input_6b1fb07eff);
  EXPECT_TRUE(d.call("docs_ignore_source", {{"sourceId", " "}}).rejected_with("INVALID_INPUT"));
  EXPECT_TRUE(d.call("docs_retry_source", {{"sourceId", " "}}).rejected_with("INVALID_INPUT"));
  EXPECT_TRUE(d.call("docs_pending_imports").rejected_with("VAULT_NOT_OPEN"));
  // Both arguments are valid here, so the vault check is the one thing left to refuse the call.
  EXPECT_TRUE(d.call("docs_update_title", {{"documentId", "x"}, {"title", "y"}})
                  .rejected_with("VAULT_NOT_OPEN"));
  // A missing required key is the shell's argument text.
  EXPECT_NE(d.call("docs_rollback_version", {{"documentId", "x"}}).shell_text(), "");
}

// Follows one document through versions 1 to 4: creation, two saves and a rollback. A second
// document without a category supplies a foreign version id and checks that lists and searches
// keep the two apart.
TEST(DesktopDocs, CreateListViewVersionsDiffSearchRenameAndRollBack) {
  HeadlessDriver d;
  init_test_vault(d);
  auto created =
      d.call("docs_create_from_text",
             {{"title", "  Harbour notes "}, {"category", " Travel "}, {"markdown", kHarbourText}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  // The reply must show the trimmed forms, since the page displays them without reading the
  // document again.
  EXPECT_EQ(created.value["title"], "Harbour notes");
  EXPECT_EQ(created.value["category"], "Travel");
  const std::string doc = created.value["documentId"];
  const std::string v1 = created.value["versionId"];
  // Leaves category out altogether, which must read as an empty string both in the reply and in
  // the list.
  auto bare = d.call("docs_create_from_text", {{"title", "Loose"}, {"markdown", "loose text"}});
  ASSERT_TRUE(bare.ok);
  EXPECT_EQ(bare.value["category"], "");
  EXPECT_TRUE(d.call("docs_create_from_text", {{"title", "  "}, {"markdown", "x"}})
                  .rejected_with("INVALID_INPUT"));

  auto list = d.call("docs_list");
  ASSERT_TRUE(list.ok) << list.value.dump();
  ASSERT_EQ(list.value.size(), 2u);
  // Refers into list.value, so list must outlive it and must not be reassigned while it is in use.
  const json& first = list.value[0];
  EXPECT_EQ(first["id"], doc);
  EXPECT_EQ(first["category"], "Travel");
  EXPECT_EQ(first["status"], "draft");
  EXPECT_EQ(first["sync_state"], "unsynced");
  // Fields without a value are left out, not sent as null, so the test asks for the absence of the
  // key.
  EXPECT_FALSE(first.contains("sync_checked_at"));
  EXPECT_FALSE(first.contains("failure"));
  EXPECT_EQ(list.value[1]["category"], "");

  // Two edits make versions 2 and 3.
  auto v2 = d.call("docs_save_content", {{"documentId", " " + doc + " "},
                                         {"versionId", v1},
                                         {"markdown", kHarbourText + "\n\nSecond edit."}});
  ASSERT_TRUE(v2.ok) << v2.value.dump();
  EXPECT_EQ(v2.value["version_no"], 2);
  EXPECT_EQ(v2.value["kind"], "human_reviewed");
  auto v3 = d.call("docs_save_content", {{"documentId", doc},
                                         {"versionId", v2.value["id"]},
                                         {"markdown", "# Harbour\n\nThird text."},
                                         {"stagedAssets", nullptr}});
  ASSERT_TRUE(v3.ok) << v3.value.dump();
  EXPECT_EQ(v3.value["version_no"], 3);
  // The version id exists but belongs to the other document. It has to be refused as a missing
  // baseline; otherwise a save could build on another document's content.
  auto foreign =
      d.call("docs_save_content",
             {{"documentId", doc}, {"versionId", bare.value["versionId"]}, {"markdown", "x"}});
  EXPECT_EQ(message_key_of(foreign), i18n::keys::backend::error::version_not_found_28e24cb55d);

  auto versions = d.call("docs_versions", {{"documentId", doc}});
  ASSERT_TRUE(versions.ok);
  ASSERT_EQ(versions.value.size(), 3u);
  EXPECT_EQ(versions.value[0]["version_no"], 1);
  // The list runs from the oldest version to the newest. docs_view and docs_assets_data take the
  // last entry as the current version, so this order matters beyond display.
  EXPECT_EQ(versions.value[0]["id"], v1);
  // An unknown document gives an empty list here, while docs_view refuses the same kind of id
  // further down.
  EXPECT_EQ(d.call("docs_versions", {{"documentId", "no-such-doc"}}).value, json::array());

  // The newer version is passed as the before side, to show that the command keeps the caller's
  // order and does not sort.
  auto diff = d.call("docs_version_diff",
                     {{"documentId", doc}, {"beforeVersionNo", 3}, {"afterVersionNo", 1}});
  ASSERT_TRUE(diff.ok) << diff.value.dump();
  EXPECT_EQ(diff.value["before"]["version_no"], 3);
  EXPECT_EQ(diff.value["after_markdown"], kHarbourText);
  EXPECT_EQ(diff.value["before_markdown"], "# Harbour\n\nThird text.");
  // Both 9 and 8 are missing, and the baseline key shows that the before side is checked first.
  // The next call has a valid before side and so reaches the other key.
  auto no_base = d.call("docs_version_diff",
                        {{"documentId", doc}, {"beforeVersionNo", 9}, {"afterVersionNo", 8}});
  EXPECT_EQ(message_key_of(no_base), i18n::keys::backend::error::version_not_found_28e24cb55d);
  auto no_target = d.call("docs_version_diff",
                          {{"documentId", doc}, {"beforeVersionNo", 1}, {"afterVersionNo", 8}});
  EXPECT_EQ(message_key_of(no_target), i18n::keys::backend::error::version_not_found_d921cd8ea4);

  auto view = d.call("docs_view", {{"documentId", doc}});
  ASSERT_TRUE(view.ok) << view.value.dump();
  // No version was asked for, so the last of the three is chosen.
  EXPECT_EQ(view.value["current_version_no"], 3);
  EXPECT_EQ(view.value["title"], "Harbour notes");
  EXPECT_EQ(view.value["versions"].size(), 3u);
  // The page pairs warnings and presentations by index, so the two arrays must be equally long
  // whatever they hold.
  EXPECT_EQ(view.value["warnings"].size(), view.value["warning_presentations"].size());
  auto old = d.call("docs_view", {{"documentId", doc}, {"versionNo", 1}});
  ASSERT_TRUE(old.ok);
  EXPECT_EQ(old.value["markdown"], kHarbourText);
  // Version 1 is not the latest, and that alone is enough to make the value false.
  EXPECT_FALSE(old.value["warnings_acknowledgeable"].get<bool>());
  auto missing_version = d.call("docs_view", {{"documentId", doc}, {"versionNo", 7}});
  // The document exists and just the number is wrong, which is an operation error. An unknown
  // document, checked two lines below, fails earlier in the brief lookup with a database error.
  EXPECT_TRUE(missing_version.rejected_with("INVALID_OPERATION"));
  EXPECT_EQ(message_key_of(missing_version), "backend.operation.version_not_found");
  EXPECT_TRUE(d.call("docs_view", {{"documentId", "nothing"}}).rejected_with("DATABASE_ERROR"));

  // Search: title before Markdown, case-sensitive, blank query empty.
  auto by_title = d.call("docs_search", {{"query", "notes"}});
  ASSERT_EQ(by_title.value.size(), 1u);
  EXPECT_EQ(by_title.value[0]["excerpt"], "Harbour notes");
  // The position is zero-based: "Harbour " takes up 0 to 7, so "notes" starts at 8.
  EXPECT_EQ(by_title.value[0]["position"], 8);
  EXPECT_EQ(by_title.value[0]["push_status"], "unpushed");
  EXPECT_EQ(by_title.value[0]["document"]["id"], doc);
  auto by_text = d.call("docs_search", {{"query", "Third"}});
  ASSERT_EQ(by_text.value.size(), 1u);
  // A match in the text gives a pointer, not a quotation. "# Harbour" is 9 bytes and the two line
  // breaks make 11, which is where "Third" begins. The word occurs just in version 3, so the
  // latest text is what was searched.
  EXPECT_EQ(by_text.value[0]["excerpt"], "[match at byte 11; open docs view to read content]");
  EXPECT_EQ(d.call("docs_search", {{"query", "THIRD"}}).value, json::array());
  EXPECT_EQ(d.call("docs_search", {{"query", "   "}}).value, json::array());

  // Rename.
  auto renamed = d.call("docs_update_title", {{"documentId", doc}, {"title", "  Lamp log  "}});
  ASSERT_TRUE(renamed.ok) << renamed.value.dump();
  EXPECT_EQ(renamed.value["title"], "Lamp log");
  // The rename answers a full document summary, not just the new title.
  EXPECT_TRUE(renamed.value.contains("updated_at"));
  auto unknown = d.call("docs_update_title", {{"documentId", "nope"}, {"title", "x"}});
  // Renaming an unknown document is an invalid operation, not the database error that viewing one
  // gives.
  EXPECT_EQ(message_key_of(unknown), i18n::keys::backend::error::invalid_operation_b7638e8bac);
  EXPECT_TRUE(d.call("docs_update_title", {{"documentId", doc}, {"title", " "}})
                  .rejected_with("INVALID_INPUT"));

  // Rollback copies version 1 on top; the head itself is refused.
  auto back = d.call("docs_rollback_version", {{"documentId", " " + doc}, {"targetVersionNo", 1}});
  ASSERT_TRUE(back.ok) << back.value.dump();
  EXPECT_EQ(back.value["version_no"], 4);
  // Version 4 is the latest after the rollback above, so rolling back to it would change nothing
  // and is refused.
  auto head = d.call("docs_rollback_version", {{"documentId", doc}, {"targetVersionNo", 4}});
  EXPECT_EQ(message_key_of(head), "backend.operation.rollback_target_is_head");
  // Numbers start at 1. Zero passes as an argument but matches no version, so it gets the same
  // refusal as any missing target.
  auto zero = d.call("docs_rollback_version", {{"documentId", doc}, {"targetVersionNo", 0}});
  EXPECT_EQ(message_key_of(zero), i18n::keys::backend::error::version_not_found_d921cd8ea4);
  // Reads without a version number, so it proves both that version 4 is the current one and that
  // it holds the text of version 1.
  EXPECT_EQ(d.call("docs_view", {{"documentId", doc}}).value["markdown"], kHarbourText);
}

// Builds a version with known warnings and an asset, then follows it through viewing,
// acknowledging, saving with staged images and removing the asset. The warnings and the asset are
// carried from version to version, so each step checks what the one before it wrote.
TEST(DesktopDocs, WarningsAcknowledgementAssetsAndStagedImages) {
  HeadlessDriver d;
  init_test_vault(d);
  // A second handle to the vault the driver has open, used to write a version the commands could
  // not produce with these warnings.
  auto v = open_test_vault(d);
  auto created = d.call("docs_create_from_text",
                        {{"title", "Scan"}, {"markdown", "# Scan\n\n![p](photo.png)"}});
  ASSERT_TRUE(created.ok);
  const std::string doc = created.value["documentId"];
  // A version with warnings of several forms and one asset.
  const std::string warned = common::new_uuid_v4();
  // Four bytes are enough for the asset, as no step here decodes the image. They are not a
  // multiple of three, so the data URL below also checks the padding.
  std::vector<library::VersionAssetInput> assets{
      {"photo.png", "image/png", "{\"page\":1}", {0x89, 'P', 'N', 'G'}}};
  // Becomes version 2 with the created version as its parent, and thereby the current version.
  ASSERT_TRUE(library::add_document_version(
      *v, warned, doc, "human_reviewed", std::string(created.value["versionId"]),
      "# Scan\n\n![p](photo.png)",
      R"({"warnings":["PDF_UNLINKED_IMAGES:+007","ACKNOWLEDGED:SOURCE_TRUNCATED","HIDDEN_ROWS_SKIPPED:3:Sheet:2","LENGTH_OUT_OF_RANGE:10:20:30:40"]})",
      assets));

  auto view = d.call("docs_view", {{"documentId", doc}});
  ASSERT_TRUE(view.ok) << view.value.dump();
  const json& shown = view.value["warning_presentations"];
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0]["message_key"], "backend.warning.parser.pdf_unlinked_images");
  // The stored "+007" is shown as "7": the count is read as a number and written out again, not
  // copied.
  EXPECT_EQ(shown[0]["params"]["count"], "7");
  EXPECT_EQ(shown[1]["message_key"], "backend.quality.source_truncated_acknowledged");
  // The name itself contains a colon. The text after the count must be taken whole and not be cut
  // at the next separator.
  EXPECT_EQ(shown[2]["params"]["name"], "Sheet:2");
  EXPECT_EQ(shown[2]["params"]["count"], "3");
  // A warning with more parts than its form allows cannot be presented. It still takes its place
  // in the list, with an empty key and no parameters.
  EXPECT_EQ(shown[3]["message_key"], "");
  EXPECT_EQ(shown[3]["params"], json::object());
  // One of the four is already acknowledged. The other three are open and the version is the
  // latest, so the value is true.
  EXPECT_TRUE(view.value["warnings_acknowledgeable"].get<bool>());
  ASSERT_EQ(view.value["assets"].size(), 1u);
  // The stored location is JSON text; the view must return it as an object and not as a string.
  EXPECT_EQ(view.value["assets"][0]["source_location"]["page"], 1);

  auto data = d.call("docs_assets_data", {{"documentId", doc}});
  ASSERT_TRUE(data.ok) << data.value.dump();
  ASSERT_EQ(data.value.size(), 1u);
  EXPECT_EQ(data.value[0]["data_url"], "data:image/png;base64,iVBORw==");
  // A version that does not exist answers an empty array, not an error.
  EXPECT_EQ(d.call("docs_assets_data", {{"documentId", doc}, {"versionNo", 99}}).value,
            json::array());

  // Acknowledging writes version 3 with every warning marked and the asset copied.
  auto stale = d.call("docs_acknowledge_warnings",
                      {{"documentId", doc}, {"versionId", created.value["versionId"]}});
  // Version 1 exists in this document but is no longer the latest, so it cannot be acknowledged.
  EXPECT_EQ(message_key_of(stale), "backend.operation.ack_not_latest_version");
  auto acked = d.call("docs_acknowledge_warnings", {{"documentId", doc}, {"versionId", warned}});
  ASSERT_TRUE(acked.ok) << acked.value.dump();
  EXPECT_EQ(acked.value["version_no"], 3);
  auto again =
      d.call("docs_acknowledge_warnings", {{"documentId", doc}, {"versionId", acked.value["id"]}});
  // Every warning of version 3 is marked, so a second acknowledgement has nothing to do and is
  // refused instead of writing an identical version.
  EXPECT_EQ(message_key_of(again), "backend.operation.ack_nothing_to_confirm");
  auto other_doc =
      d.call("docs_acknowledge_warnings", {{"documentId", "other"}, {"versionId", warned}});
  // The version id is real but is looked up within the named document, so it counts as not found.
  EXPECT_EQ(message_key_of(other_doc), "backend.operation.version_not_found");
  auto after_ack = d.call("docs_view", {{"documentId", doc}});
  EXPECT_FALSE(after_ack.value["warnings_acknowledgeable"].get<bool>());
  // The prefix is put in front of the stored text, which otherwise stays as it was, "+007"
  // included.
  EXPECT_EQ(after_ack.value["warnings"][0], "ACKNOWLEDGED:PDF_UNLINKED_IMAGES:+007");
  EXPECT_EQ(after_ack.value["assets"].size(), 1u);

  // A staged image named like a base asset is refused and stays staged; a referenced one is
  // attached and drained, an unreferenced one is passed over and drained too.
  auto& registry = *d.state().editor_requests;
  {
    // The lock covers just the filling of the map and is released at the end of the block.
    // docs_save_content takes entries out of the same map, so it must not be held during the calls
    // below.
    std::lock_guard lock(registry.staged_mutex);
    registry.staged["s-clash"] = {"photo.png", "image/png", "{}", "abc", std::nullopt};
    registry.staged["s-new"] = {"shot.png", "image/png", "{}", "defg", doc};
    registry.staged["s-unused"] = {"unused.png", "image/png", "{}", "h", std::nullopt};
  }
  // The current version still holds an asset called photo.png, so a staged image of that name
  // would leave two candidates for one reference.
  auto clash = d.call("docs_save_content", {{"documentId", doc},
                                            {"versionId", acked.value["id"]},
                                            {"markdown", "![a](photo.png)"},
                                            {"stagedAssets", {"s-clash"}}});
  EXPECT_TRUE(clash.rejected_with("EDITOR_ASSET_NAME_CONFLICT"));
  auto saved = d.call("docs_save_content", {{"documentId", doc},
                                            {"versionId", acked.value["id"]},
                                            {"markdown", "![a](shot.png \"t\") and (unused.pngx)"},
                                            {"stagedAssets", {"s-new", "s-new", "s-unused"}},
                                            {"excludedAssets", {"photo.png"}}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  {
    std::lock_guard lock(registry.staged_mutex);
    // Its save was refused, so the entry stays available for another try. The other two were part
    // of a successful save and are gone, whether or not the text used them.
    EXPECT_TRUE(registry.staged.contains("s-clash"));
    EXPECT_FALSE(registry.staged.contains("s-new"));
    EXPECT_FALSE(registry.staged.contains("s-unused"));
  }
  auto saved_view = d.call("docs_view", {{"documentId", doc}});
  ASSERT_EQ(saved_view.value["assets"].size(), 1u);
  EXPECT_EQ(saved_view.value["assets"][0]["name"], "shot.png");

  // Removing the asset by name writes one more version without it.
  EXPECT_TRUE(d.call("docs_delete_asset",
                     {{"documentId", doc}, {"versionId", saved.value["id"]}, {"assetName", "  "}})
                  .rejected_with("INVALID_INPUT"));
  auto removed = d.call("docs_delete_asset", {{"documentId", doc},
                                              {"versionId", saved.value["id"]},
                                              {"assetName", " shot.png "},
                                              {"updatedMarkdown", ""}});
  ASSERT_TRUE(removed.ok) << removed.value.dump();
  auto final_view = d.call("docs_view", {{"documentId", doc}});
  EXPECT_EQ(final_view.value["assets"], json::array());
  EXPECT_EQ(final_view.value["markdown"], "");
  // The view moves on to the version the removal wrote, which proves that the asset was dropped in
  // a new version.
  EXPECT_EQ(final_view.value["current_version_no"], removed.value["version_no"]);
}

// Uses two scanned files as sources. One document is forced into a failed state, ignored, parsed
// after all and then deleted; the other stays pending, so the counts show that just the intended
// one is affected.
TEST(DesktopDocs, FailedDocumentsSourcesIgnoreRetryAndDeletion) {
  HeadlessDriver d;
  init_test_vault(d);
  auto v = open_test_vault(d);
  const auto folder = d.home() / "incoming";
  write_test_file(folder / "good.md", "# Good\n\nA readable note about tides.");
  write_test_file(folder / "other.md", "# Other\n\nAnother note about currents.");
  auto scan = d.call("docs_scan", {{"paths", {folder.string()}}, {"recursive", false}});
  ASSERT_TRUE(scan.ok) << scan.value.dump();
  ASSERT_EQ(scan.value.size(), 2u);
  auto pending = d.call("docs_pending_imports");
  ASSERT_TRUE(pending.ok);
  // Scanning registers the files without parsing them, so each source already has a document,
  // though one without versions.
  ASSERT_EQ(pending.value.size(), 2u);
  EXPECT_EQ(pending.value[0]["status"], "discovered");
  const std::string source = pending.value[0]["source_id"];
  const std::string doc = pending.value[0]["document_id"];

  // A document without versions: the failure explanation by stored code, and the empty view.
  const auto set_failed = [&](const char* code_sql) {
    {
      // The inner block releases the database lock before the caches are cleared and the next
      // command runs.
      auto db = v->lock_db();
      ASSERT_TRUE(db->execute(std::string("UPDATE local_document SET content_status='failed', "
                                          "last_error_code=") +
                                  code_sql + " WHERE id=?1",
                              doc));
    }
    // The SQL above bypasses the library, so cached rows would still show the old status. Without
    // this call docs_list could answer from them.
    library::invalidate_all_document_caches(*v);
  };
  // Tells two kinds of absence apart: null when the document is listed without a failure key, the
  // string "missing" when it is not listed at all. A vanished document therefore cannot pass the
  // null check below.
  const auto failure_of = [&]() -> json {
    for (const auto& e : d.call("docs_list").value) {
      if (e["id"] == doc) return e.value("failure", json());
    }
    return json("missing");
  };
  set_failed("'PARSER_EMPTY'");
  json f = failure_of();
  EXPECT_EQ(f["reason"]["message_key"], "diagnosis.parser_empty.reason");
  EXPECT_EQ(f["advice"]["message_key"], "diagnosis.category.content.advice");
  set_failed("NULL");
  f = failure_of();
  EXPECT_EQ(f["reason"]["message_key"], "gui.local_library.failure.unrecorded");
  EXPECT_FALSE(f.contains("advice"));
  // Codes are compared with regard to case. The lower-case form is unknown, and an unknown code
  // gives no failure entry at all, while no code gives the unrecorded reason.
  set_failed("'parser_empty'");
  EXPECT_TRUE(failure_of().is_null());
  auto empty_view = d.call("docs_view", {{"documentId", doc}});
  ASSERT_TRUE(empty_view.ok) << empty_view.value.dump();
  // There is no version 1; this is the default number reported for a document without versions.
  EXPECT_EQ(empty_view.value["current_version_no"], 1);
  EXPECT_EQ(empty_view.value["markdown"], "");
  EXPECT_EQ(empty_view.value["source_spans"], json::array());
  // The sole warning is made up from the document's status, so it follows the value set by the SQL
  // above.
  EXPECT_EQ(empty_view.value["warnings"], json::array({"CONTENT_UNAVAILABLE:failed"}));
  EXPECT_EQ(empty_view.value["warning_presentations"][0]["params"]["status"], "failed");
  EXPECT_FALSE(empty_view.value["warnings_acknowledgeable"].get<bool>());
  // The source path is known from the scan, so it is returned even before anything has been
  // parsed.
  EXPECT_EQ(empty_view.value["source_locations"].size(), 1u);

  // Ignore twice keeps the first time; an unknown source is refused; ignored leaves pending.
  ASSERT_TRUE(d.call("docs_ignore_source", {{"sourceId", " " + source + " "}}).ok);
  // Read through a lambda, so the database lock ends with it and does not block the next command.
  const std::string first_time = [&] {
    auto db = v->lock_db();
    return *db->query_text("SELECT ignored_at FROM ignored_source WHERE source_id=?1", source);
  }();
  // The repeat must succeed without adding a row or moving the time, which the next two checks
  // confirm.
  ASSERT_TRUE(d.call("docs_ignore_source", {{"sourceId", source}}).ok);
  EXPECT_EQ(count_test_rows(*v, "SELECT COUNT(*) FROM ignored_source"), 1);
  {
    auto db = v->lock_db();
    EXPECT_EQ(*db->query_text("SELECT ignored_at FROM ignored_source"), first_time);
  }
  auto unknown = d.call("docs_ignore_source", {{"sourceId", "src-none"}});
  EXPECT_EQ(message_key_of(unknown), "backend.operation.source_not_found");
  EXPECT_EQ(d.call("docs_pending_imports").value.size(), 1u);
  auto ignored_parse = d.call("docs_parse", {{"sourceId", source}});
  // An ignored source cannot be parsed directly; it has to go through the retry command, which
  // lifts the ignore first.
  EXPECT_EQ(message_key_of(ignored_parse), "backend.operation.source_ignored");

  // Retry takes it off the list and parses it.
  auto retried = d.call("docs_retry_source", {{"sourceId", source}});
  ASSERT_TRUE(retried.ok) << retried.value.dump();
  EXPECT_EQ(retried.value["id"], doc);
  // The document was marked failed above. A successful parse replaces that status, so a failure is
  // not final.
  EXPECT_EQ(retried.value["status"], "draft");
  EXPECT_EQ(count_test_rows(*v, "SELECT COUNT(*) FROM ignored_source"), 0);

  // Deletion: one document twice and an unknown id.
  auto deleted =
      d.call("docs_delete",
             {{"documentIds", {doc, doc, "doc-none"}}, {"remote", true}, {"confirm", true}});
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_EQ(deleted.value["requested"], 3);
  EXPECT_EQ(deleted.value["deleted"], 1);
  EXPECT_EQ(deleted.value["remote_deleted"], 0);
  ASSERT_EQ(deleted.value["failures"].size(), 2u);
  // Entry 0 is the repeated id, already deleted by its first occurrence. Entry 1 is the unknown
  // id, so failures keep the order of the request.
  const json& miss = deleted.value["failures"][1];
  EXPECT_EQ(miss["document_id"], "doc-none");
  EXPECT_EQ(miss["stage"], "local");
  // An unknown id has no title to show, so the localised fallback appears both here and in the
  // message.
  EXPECT_EQ(miss["title"], "Untitled document");
  EXPECT_EQ(miss["message"],
            "“Untitled document” was not found locally. It may already be deleted.");
  // The local step is the one that failed, so deleting just the local copy is no way out.
  EXPECT_FALSE(miss["can_delete_local_only"].get<bool>());
  EXPECT_EQ(count_test_rows(*v, "SELECT COUNT(*) FROM local_document WHERE id='" + doc + "'"), 0);
}

// Checks the limit of 50,331,648 bytes from both sides, for saving staged images and for returning
// asset data. The sizes are chosen so that one byte decides.
TEST(DesktopDocs, AssetLimitsOfSavesAndAssetData) {
  HeadlessDriver d;
  init_test_vault(d);
  auto v = open_test_vault(d);
  auto created = d.call("docs_create_from_text", {{"title", "Big"}, {"markdown", "# Big"}});
  ASSERT_TRUE(created.ok);
  const std::string doc = created.value["documentId"];
  const std::string base = common::new_uuid_v4();
  std::vector<library::VersionAssetInput> big{
      {"base.bin", "application/octet-stream", "{}", std::vector<std::uint8_t>(50'000'000, 7)}};
  ASSERT_TRUE(library::add_document_version(*v, base, doc, "human_reviewed",
                                            std::string(created.value["versionId"]),
                                            "![b](base.bin)", "{}", big));
  // Destroys the element and with it the large buffer, which the rest of the test does not need.
  big.clear();
  auto& registry = *d.state().editor_requests;
  {
    std::lock_guard lock(registry.staged_mutex);
    // With the base asset this makes 50,331,649 bytes, one too many. The entry below, one byte
    // smaller, reaches the limit exactly.
    registry.staged["over"] = {"over.png", "image/png", "{}", std::string(331'649, 'x'), doc};
    registry.staged["fits"] = {"fits.png", "image/png", "{}", std::string(331'648, 'y'), doc};
  }
  auto over = d.call("docs_save_content", {{"documentId", doc},
                                           {"versionId", base},
                                           {"markdown", "![o](over.png)"},
                                           {"stagedAssets", {"over"}}});
  // The images of the base version count towards the limit too, as the staged one alone is far
  // below it.
  EXPECT_TRUE(over.rejected_with("EDITOR_ASSET_LIMIT_EXCEEDED"));
  // Without staged images the limit does not apply; with the one that fits exactly it saves.
  ASSERT_TRUE(d.call("docs_save_content",
                     {{"documentId", doc}, {"versionId", base}, {"markdown", "no images"}})
                  .ok);
  // The refused image is still staged and is passed again. The text does not mention it, so it
  // must not count towards the size.
  auto fits = d.call("docs_save_content", {{"documentId", doc},
                                           {"versionId", base},
                                           {"markdown", "![f](fits.png)"},
                                           {"stagedAssets", {"fits", "over"}}});
  ASSERT_TRUE(fits.ok) << fits.value.dump();
  // The saved version holds exactly 50,331,648 bytes: its data is returned.
  auto data = d.call("docs_assets_data", {{"documentId", doc}});
  // Cuts the failure output to 300 characters, as the whole reply runs to tens of megabytes.
  ASSERT_TRUE(data.ok) << data.value.dump().substr(0, 300);
  // base.bin is kept although the new text no longer refers to it: assets of the base version are
  // carried over unless they are excluded or removed.
  ASSERT_EQ(data.value.size(), 2u);
  // One byte more is refused.
  const std::string beyond = common::new_uuid_v4();
  // Written through the library, since the save command would not let a staged image pass the
  // limit. The location is deliberately not JSON; the size check refuses the request before any
  // location is parsed.
  std::vector<library::VersionAssetInput> too_big{{"big.bin", "application/octet-stream",
                                                   "not json",
                                                   std::vector<std::uint8_t>(50'331'649, 1)}};
  ASSERT_TRUE(library::add_document_version(*v, beyond, doc, "human_reviewed", std::nullopt, "x",
                                            "{}", too_big));
  too_big.clear();
  // Without a version number the newest version is used, which is the one just added.
  auto refused = d.call("docs_assets_data", {{"documentId", doc}});
  EXPECT_TRUE(refused.rejected_with("EDITOR_ASSET_TOO_LARGE"));
}

}  // namespace
}  // namespace lorvex::gui
