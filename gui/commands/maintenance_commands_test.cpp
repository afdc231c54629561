// The maintenance commands end to end through the headless driver on real vaults: releasing
// originals, pruning versions, compaction, the storage figure and restoring backup packages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gui/testing/docs_fixture.h"
#include "infra/backup/backup_package.h"
#include "infra/maintenance/open_vault.h"
#include "infra/maintenance/storage.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using docs_testing::count_test_rows;
using docs_testing::init_test_vault;
using docs_testing::message_key_of;
using docs_testing::open_test_vault;
using docs_testing::write_test_file;
using testing::HeadlessDriver;
using json = nlohmann::json;

// These commands take no arguments and can share a loop. The prune apply needs a versionIds list
// and is called separately.
TEST(MaintenanceCommands, EveryVaultCommandNeedsAnOpenVault) {
  HeadlessDriver d;
  for (const char* name : {"vault_release_originals_plan", "vault_release_originals_apply",
                           "vault_prune_versions_plan", "vault_compact", "vault_storage_status"}) {
    EXPECT_TRUE(d.call(name).rejected_with("VAULT_NOT_OPEN")) << name;
  }
  EXPECT_TRUE(d.call("vault_prune_versions_apply", {{"versionIds", json::array()}})
                  .rejected_with("VAULT_NOT_OPEN"));
  // A string in place of the list is turned down as a malformed argument, which shows up as shell
  // text.
  EXPECT_NE(d.call("vault_prune_versions_apply", {{"versionIds", "v"}}).shell_text(), "");
}

// The exclusive side is held by the test itself while it calls the commands. They have to refuse
// at once: waiting for the gate would hang the test.
TEST(MaintenanceCommands, BusyGateRefusesSharedCommandsButNotTheReads) {
  HeadlessDriver d;
  init_test_vault(d);
  ASSERT_TRUE(d.call("docs_create_from_text", {{"title", "T"}, {"markdown", "text"}}).ok);
  // The guard must stay alive to the end of the test; letting it go earlier would open the gate
  // and turn the expected refusals into successes.
  auto exclusive = d.state().gate->enter_exclusive();
  ASSERT_TRUE(exclusive.has_value());
  EXPECT_TRUE(d.call("vault_compact").rejected_with("VAULT_BUSY"));
  EXPECT_TRUE(d.call("vault_storage_status").rejected_with("VAULT_BUSY"));
  // The path list is empty, so the refusal can't stem from any file: the gate is asked before the
  // import looks at its work.
  EXPECT_TRUE(
      d.call("docs_import", {{"paths", json::array()}, {"recursive", false}, {"resume", true}})
          .rejected_with("VAULT_BUSY"));
  // The reads take no side of the gate.
  EXPECT_EQ(d.call("docs_list").value.size(), 1u);
  EXPECT_TRUE(d.call("docs_search", {{"query", "text"}}).ok);
  EXPECT_TRUE(d.call("docs_pending_imports").ok);
}

// The steps build on one another: release, prune, then compact, all on one document. Moving a step
// changes the counts expected by those after it.
TEST(MaintenanceCommands, ReleasePruneCompactAndMeasure) {
  HeadlessDriver d;
  init_test_vault(d);
  // This handle lets the test measure the vault and query its tables directly, beside the
  // commands.
  auto v = open_test_vault(d);
  const std::string text = "# Tides\n\nHigh water comes twice a day.";
  auto created = d.call("docs_create_from_text", {{"title", "Tides"}, {"markdown", text}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  const std::string doc = created.value["documentId"];

  // The created document's source is parsed and retains its original: releasable.
  auto plan = d.call("vault_release_originals_plan");
  ASSERT_TRUE(plan.ok) << plan.value.dump();
  // The reclaimable size is the length of the text passed in, here 38 bytes. Comparing whole
  // objects also fails if the reply gains a key.
  EXPECT_EQ(plan.value, (json{{"source_count", 1}, {"reclaimable_bytes", text.size()}}));
  // The size is taken right before the release so that it can be compared with bytes_before. A
  // write between the two lines would break that equality.
  const std::uint64_t before = maintenance::measure_vault_storage(*v);
  auto released = d.call("vault_release_originals_apply");
  ASSERT_TRUE(released.ok) << released.value.dump();
  EXPECT_EQ(released.value["sources_released"], 1);
  EXPECT_EQ(released.value["compact"]["bytes_before"], before);
  // Together with the four keys of maintenance_result_json this fixes the size of the nested
  // report; a new figure there has to be counted here.
  EXPECT_EQ(released.value["compact"].size(), 4u);
  // Planning and applying again both give 0, which shows that a released source is no longer
  // counted.
  EXPECT_EQ(d.call("vault_release_originals_plan").value["source_count"], 0);
  EXPECT_EQ(d.call("vault_release_originals_apply").value["sources_released"], 0);

  // Versions 2 and 3 on top of the created one; only 2 is a candidate.
  auto v2 =
      d.call("docs_save_content",
             {{"documentId", doc}, {"versionId", created.value["versionId"]}, {"markdown", "two"}});
  ASSERT_TRUE(v2.ok);
  // Each save names the version it was based on, so the parents form a chain from 3 to 2 to 1. The
  // prune below takes out the middle link.
  auto v3 = d.call("docs_save_content",
                   {{"documentId", doc}, {"versionId", v2.value["id"]}, {"markdown", "three"}});
  ASSERT_TRUE(v3.ok);
  auto prune_plan = d.call("vault_prune_versions_plan");
  ASSERT_TRUE(prune_plan.ok) << prune_plan.value.dump();
  EXPECT_EQ(prune_plan.value["version_count"], 1);
  ASSERT_EQ(prune_plan.value["items"].size(), 1u);
  EXPECT_EQ(prune_plan.value["items"][0]["document_id"], doc);
  EXPECT_EQ(prune_plan.value["items"][0]["version_ids"], json::array({v2.value["id"]}));
  // The exact size depends on how a version is stored, so the test asks only for more than zero.
  EXPECT_GT(prune_plan.value["reclaimable_bytes"].get<std::uint64_t>(), 0u);

  // Nothing requested: nothing changes and no compaction runs.
  auto nothing = d.call("vault_prune_versions_apply", {{"versionIds", {"bogus", v3.value["id"]}}});
  ASSERT_TRUE(nothing.ok) << nothing.value.dump();
  EXPECT_EQ(nothing.value["versions_removed"], 0);
  // Neither id was a candidate: "bogus" names no version, and the other is the latest one. Equal
  // figures show that the report is still filled in when there is nothing to do.
  EXPECT_EQ(nothing.value["compact"]["bytes_before"], nothing.value["compact"]["bytes_after"]);
  // The same id twice plus an unknown one gives a count of 1: repeats aren't counted twice, and
  // the unknown id doesn't spoil the valid one.
  auto pruned = d.call("vault_prune_versions_apply",
                       {{"versionIds", {v2.value["id"], v2.value["id"], "bogus"}}});
  ASSERT_TRUE(pruned.ok) << pruned.value.dump();
  EXPECT_EQ(pruned.value["versions_removed"], 1);
  auto versions = d.call("docs_versions", {{"documentId", doc}});
  ASSERT_EQ(versions.value.size(), 2u);
  // The remaining versions keep their numbers, so the list goes from 1 straight to 3.
  EXPECT_EQ(versions.value[1]["version_no"], 3);
  {
    // The block ends the database lock before the next command runs, as that command needs the
    // same vault.
    auto db = v->lock_db();
    // With version 2 gone, the parent of version 3 must be version 1; otherwise it would point at
    // a row that no longer exists.
    EXPECT_EQ(*db->query_text("SELECT parent_version_id FROM document_version WHERE id=?1",
                              std::string(v3.value["id"])),
              created.value["versionId"]);
    // The immutability triggers are back.
    EXPECT_FALSE(
        db->execute("DELETE FROM document_version WHERE id=?1", std::string(v3.value["id"])));
  }
  // Versions 1 and 3 are the first and the latest, and neither is offered for pruning.
  EXPECT_EQ(d.call("vault_prune_versions_plan").value["version_count"], 0);

  // An unreferenced blob file goes at the next compaction; the figure is exact.
  const std::string orphan_id(64, 'a');
  // The file follows the layout of the blob store: a folder named after the first two characters
  // of the id, then the id itself. Its content "orphan" is 6 bytes long, the figure expected as
  // blob_bytes_freed below.
  write_test_file(fs::path(v->path().string() + ".blobs") / "aa" / (orphan_id + ".blob"), "orphan");
  auto status = d.call("vault_storage_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value["stored_bytes"], maintenance::measure_vault_storage(*v));
  auto compacted = d.call("vault_compact");
  ASSERT_TRUE(compacted.ok) << compacted.value.dump();
  EXPECT_EQ(compacted.value["blobs_removed"], 1);
  EXPECT_EQ(compacted.value["blob_bytes_freed"], 6);
  // The storage is measured again after the compaction, so bytes_after is checked against the real
  // state of the disk.
  EXPECT_EQ(compacted.value["bytes_after"], maintenance::measure_vault_storage(*v));
}

TEST(MaintenanceCommands, RestoreIntoNewVaultsOfTheRestoredFolder) {
  HeadlessDriver d;
  init_test_vault(d);
  auto v = open_test_vault(d);
  ASSERT_TRUE(
      d.call("docs_create_from_text", {{"title", "Kept"}, {"markdown", "# Kept\n\nbody"}}).ok);
  // The stem "notes" decides the names expected below: notes.vault, then notes-1.vault for the
  // second restore of the same package.
  const fs::path package = d.home() / "packages" / "notes.zip";
  fs::create_directories(package.parent_path());
  ASSERT_TRUE(backup::write_backup_snapshot(*v, package));
  const fs::path restored = d.home() / "restored";

  // The blanks around the path check that it is trimmed before use; left in place they would point
  // at no file.
  auto first = d.call("vault_restore", {{"packagePath", "  " + package.string() + " "}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["vaultId"], v->vault_id());
  EXPECT_EQ(first.value["path"], (restored / "notes.vault").string());
  auto second = d.call("vault_restore", {{"packagePath", package.string()}});
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_EQ(second.value["path"], (restored / "notes-1.vault").string());
  // The open vault is untouched; the restored one opens and holds the document.
  EXPECT_TRUE(d.call("vault_get_status").value["open"].get<bool>());
  {
    // The second copy is opened directly as a database, without going through the commands, so the
    // vault open in the driver stays the current one.
    auto opened = maintenance::open_vault_database(restored / "notes-1.vault");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(count_test_rows(**opened, "SELECT COUNT(*) FROM local_document"), 1);
  }

  // A blob folder with content left where the next name points is never replaced.
  write_test_file(restored / "notes-2.vault.blobs" / "leftover", "x");
  auto blocked = d.call("vault_restore", {{"packagePath", package.string()}});
  EXPECT_TRUE(blocked.rejected_with("ALREADY_EXISTS")) << blocked.value.dump();
  // The error names the blob folder that stands in the way, not the vault file whose name was
  // still free.
  EXPECT_EQ(blocked.value["params"]["path"], (restored / "notes-2.vault.blobs").string());
  // The refusal must come before the vault file is created, or a half-made vault would remain and
  // use up the name.
  EXPECT_FALSE(fs::exists(restored / "notes-2.vault"));

  // The three paths fail for different reasons: no such file, a folder, and a path ending in "..",
  // which also leads to a folder and has no stem of its own.
  for (const std::string& bad :
       {(d.home() / "missing.zip").string(), (d.home() / "packages").string(),
        (d.home() / "packages" / "..").string()}) {
    auto refused = d.call("vault_restore", {{"packagePath", bad}});
    EXPECT_TRUE(refused.rejected_with("PACKAGE_NOT_FOUND")) << bad;
    // The path comes back just as it was sent, not resolved, so the client can show what the user
    // picked.
    EXPECT_EQ(refused.value["params"]["path"], bad);
  }
  // A file that is no package fails its checks and leaves nothing at the destination.
  write_test_file(d.home() / "packages" / "broken.zip", "not a zip archive");
  auto broken =
      d.call("vault_restore", {{"packagePath", (d.home() / "packages" / "broken.zip").string()}});
  // This file exists and is a regular one, so it passes the check for PACKAGE_NOT_FOUND and is
  // refused only once the package is read.
  EXPECT_TRUE(broken.rejected_with("VAULT_INTEGRITY_FAILED")) << broken.value.dump();
  EXPECT_FALSE(fs::exists(restored / "broken.vault"));
}

}  // namespace
}  // namespace lorvex::gui
