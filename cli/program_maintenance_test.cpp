// Vault backup, restore, compaction, original release and version pruning, run as the real
// program on real vaults.
#include <gtest/gtest.h>

#include "cli/commands/vault_access.h"
#include "cli/testing/program_fixture.h"
#include "infra/common/ids.h"
#include "infra/library/document_reads.h"
#include "infra/library/version_writer.h"

namespace lorvex::cli {
namespace {

namespace fs = std::filesystem;
using test::add_version;
using test::in_home;
using test::lines_of;
using test::query_one;
using test::query_rows;
using test::run_lorvex;
using test::vault_with_documents;

// Returns what follows "name: " on the first line that starts with it. The colon and space are
// part of the match, so asking for "bytes" does not hit a "bytes_before" line. A missing line
// gives an empty string, the same as a line with an empty value.
std::string value_of(const std::string& out, const std::string& name) {
  for (const auto& line : lines_of(out)) {
    if (line.starts_with(name + ": ")) return line.substr(name.size() + 2);
  }
  return {};
}

// Counts the direct entries of a folder, subfolders included, without descending into them. A
// folder that cannot be opened counts as 0, because the iterator is built with an error code and
// the loop stops on it.
std::size_t count_files(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// One package, out/b.zip, is made first and then restored to a series of targets under r/, so the
// steps depend on their order: the entry count near the end sums up what the earlier restores and
// writes left in that folder.
TEST(VaultMaintenance, BackupThenRestoreToANewPath) {
  lorvex::testing::TempDir dir;
  dir.write("home/config.toml", "[vault]\nkeep_originals = true\n");
  auto ids = vault_with_documents(dir, {{"one.md", "# one\n\nfirst\n"}, {"two.md", "# two\n"}});
  ASSERT_EQ(ids.size(), 2u);
  const auto opts = in_home(dir);
  // A blob nothing references stays out of the package.
  const std::string orphan(64, 'a');
  // Blobs live in a subfolder named after the first two characters of their file name, so 64 times
  // 'a' goes under aa/. The orphan has to sit in that layout to look like a real blob that no row
  // points to.
  dir.write("v/kb.vault.blobs/aa/" + orphan + ".blob", "orphan");

  const auto backup = run_lorvex(
      {"vault", "backup", "v/kb.vault", "--output", "first.zip", "--output", "out/b.zip"}, opts);
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  EXPECT_EQ(lines_of(backup.out)[0], "Backup created successfully.");
  // Kept for later: the restored vault must report this same id, so a restore carries the identity
  // over and does not assign a new one.
  const std::string vault_id = value_of(backup.out, "vault_id");
  EXPECT_EQ(vault_id, query_one(dir / "v/kb.vault", "SELECT vault_id FROM vault_meta"));
  EXPECT_EQ(value_of(backup.out, "output"), "out/b.zip");
  EXPECT_EQ(value_of(backup.out, "bytes"), std::to_string(fs::file_size(dir / "out/b.zip")));
  EXPECT_FALSE(fs::exists(dir / "first.zip"));  // the last --output wins

  // What a killed restore to the same target left beside it goes with the next restore.
  dir.write("r/new.vault.restore-killed", "staged database");
  // The leftovers carry the target's own name followed by ".restore-" and a suffix, one as a file
  // and one as a blob folder; that prefix ties them to this target.
  dir.write("r/new.vault.restore-killed.blobs/ab/blob", "staged blob");
  const auto restore =
      run_lorvex({"vault", "restore", "out/b.zip", "--target", "r/new.vault"}, opts);
  ASSERT_EQ(restore.exit_code, 0) << restore.err;
  EXPECT_FALSE(fs::exists(dir / "r/new.vault.restore-killed"));
  EXPECT_FALSE(fs::exists(dir / "r/new.vault.restore-killed.blobs"));
  EXPECT_EQ(lines_of(restore.out)[0], "Vault restored successfully.");
  EXPECT_EQ(value_of(restore.out, "vault_id"), vault_id);
  EXPECT_EQ(value_of(restore.out, "target"), "r/new.vault");
  // Ids are compared along with titles, so the documents must come back as the same records. The
  // ORDER BY makes the two row lists comparable.
  EXPECT_EQ(query_rows(dir / "r/new.vault", "SELECT id, title FROM local_document ORDER BY id"),
            query_rows(dir / "v/kb.vault", "SELECT id, title FROM local_document ORDER BY id"));
  // The backup leaves the orphan out of the package but does not clean the source vault: the file
  // is absent from the copy and still present in the original.
  EXPECT_FALSE(fs::exists(dir / "r/new.vault.blobs/aa" / (orphan + ".blob")));
  EXPECT_TRUE(fs::exists(dir / "v/kb.vault.blobs/aa" / (orphan + ".blob")));
  EXPECT_EQ(run_lorvex({"vault", "check", "r/new.vault"}, opts).exit_code, 0);

  // An existing empty file may be replaced; a file with content or a blob folder with entries
  // may not, and is left as it was.
  dir.write("r/empty.vault", "");
  EXPECT_EQ(
      run_lorvex({"vault", "restore", "out/b.zip", "--target", "r/empty.vault"}, opts).exit_code,
      0);
  dir.write("r/full.vault", "keep me");
  const auto occupied =
      run_lorvex({"vault", "restore", "out/b.zip", "--target", "r/full.vault"}, opts);
  EXPECT_EQ(occupied.exit_code, 5);
  EXPECT_EQ(occupied.err, "The restore target already exists: r/full.vault\n");
  EXPECT_EQ(lorvex::testing::read_file(dir / "r/full.vault"), "keep me");
  // Here the target path itself is free and just its blob folder holds an entry. The restore is
  // still refused, the message names the blob folder instead of the vault, and no database file
  // appears.
  dir.write("r/blobby.vault.blobs/x", "x");
  const auto blobby =
      run_lorvex({"vault", "restore", "out/b.zip", "--target", "r/blobby.vault"}, opts);
  EXPECT_EQ(blobby.exit_code, 5);
  EXPECT_EQ(blobby.err, "The restore target already exists: r/blobby.vault.blobs\n");
  EXPECT_FALSE(fs::exists(dir / "r/blobby.vault"));

  // A package that is not a backup is refused with the integrity sentence; nothing stays.
  dir.write("bad.zip", "PK\x03\x04 not really a zip");
  // The file begins with the signature bytes of a zip entry, so looking at the first bytes alone
  // would not reject it. Exit code 3 is the one a failed vault check gives too.
  const auto bad = run_lorvex({"vault", "restore", "bad.zip", "--target", "r/bad.vault"}, opts);
  EXPECT_EQ(bad.exit_code, 3);
  // The sentence says nothing was restored; the second line says what was wrong.
  EXPECT_TRUE(
      bad.err.starts_with("The backup package is not valid: The backup package did not "
                          "pass verification; nothing was restored.\nReason: invalid "
                          "backup package: "))
      << bad.err;
  EXPECT_FALSE(fs::exists(dir / "r/bad.vault"));
  dir.write("r/placeholder.vault", "");
  // An empty file is an allowed target, so this restore gets past the occupied check and fails on
  // the package. The user's empty file must survive that failure.
  EXPECT_EQ(run_lorvex({"vault", "restore", "bad.zip", "--target", "r/placeholder.vault"}, opts)
                .exit_code,
            3);
  EXPECT_TRUE(fs::is_regular_file(dir / "r/placeholder.vault"));  // left as it was
  // Removed so that the count below holds six entries: new.vault and empty.vault with a blob
  // folder each, full.vault, and blobby.vault.blobs.
  fs::remove(dir / "r/placeholder.vault");
  // Only the earlier targets and their blob folders: no staged file stays behind.
  EXPECT_EQ(count_files(dir / "r"), 6u);

  // A command line, its exit code and its complete error output; the text is compared for
  // equality, so an additional line on stderr fails the case.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // A trailing --output without a value gets the same answer as no --output at all. In the last
  // case "out" exists but is a folder, which is reported as a package that was not found.
  const Case cases[] = {
      {{"vault", "backup"}, 2, "usage: lorvex vault backup <path> --output <file>\n"},
      {{"vault", "backup", "v/kb.vault"}, 2, "Error: give an output path with --output\n"},
      {{"vault", "backup", "v/kb.vault", "--output"},
       2,
       "Error: give an output path with --output\n"},
      {{"vault", "backup", "v/none.vault", "--output", "x.zip"},
       2,
       "vault file not found: v/none.vault\n"},
      {{"vault", "restore"}, 2, "usage: lorvex vault restore <backup_file> --target <path>\n"},
      {{"vault", "restore", "out/b.zip"}, 2, "Error: give a target path with --target\n"},
      {{"vault", "restore", "out", "--target", "t.vault"}, 2, "backup package not found: out\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_lorvex(c.args, opts);
    EXPECT_EQ(r.exit_code, c.code) << c.args.back();
    EXPECT_EQ(r.err, c.err);
  }
}

// `vault check` reads every referenced blob: a deleted one and a damaged one are both named and
// the check fails with the integrity code. Leftovers of killed runs are reported, and compaction
// removes them.
TEST(VaultMaintenance, CheckLooksAtBlobsAndLeftovers) {
  // The steps build on one vault: leftovers come first while both blobs are intact, then
  // compaction and a good backup, and the damage comes last because the vault cannot pass a check
  // after it.
  lorvex::testing::TempDir dir;
  test::quiet_update_check(dir, "[vault]\nkeep_originals = true\n");
  auto ids = vault_with_documents(dir, {{"a.md", "alpha text\n"}, {"b.md", "beta text\n"}});
  const auto opts = in_home(dir);
  const fs::path vault = dir / "v/kb.vault";
  const fs::path store = dir / "v/kb.vault.blobs";
  // Collects the blob files of the two documents. The texts differ, so there are two files.
  // Directory order is unspecified, so blobs[0] may belong to either document and the test relies
  // just on the file names.
  std::vector<fs::path> blobs;
  for (const auto& e : fs::recursive_directory_iterator(store)) {
    if (e.is_regular_file()) blobs.push_back(e.path());
  }
  ASSERT_EQ(blobs.size(), 2u);
  EXPECT_EQ(run_lorvex({"vault", "check", "v/kb.vault"}, opts).exit_code, 0);

  // Leftovers of a killed import and a killed restore: reported, not fatal.
  const fs::path temp_blob =
      blobs[0].parent_path() / (blobs[0].stem().string() + ".tmp-0f3e1d2c-killed");
  // dir.write takes a path relative to the temporary folder, hence the conversion from the full
  // blob path.
  dir.write(fs::relative(temp_blob, dir.path()).string(), "partial");
  dir.write("v/kb.vault.restore-5678", "staged");
  const auto reported = run_lorvex({"vault", "check", "v/kb.vault"}, opts);
  EXPECT_EQ(reported.exit_code, 0) << reported.err;
  EXPECT_NE(reported.out.find("Leftover of an interrupted run: v/kb.vault.blobs/"),
            std::string::npos)
      << reported.out;
  EXPECT_NE(reported.out.find("Leftover of an interrupted run: v/kb.vault.restore-5678"),
            std::string::npos);
  ASSERT_EQ(run_lorvex({"vault", "compact", "v/kb.vault"}, opts).exit_code, 0);
  EXPECT_FALSE(fs::exists(temp_blob));
  EXPECT_FALSE(fs::exists(dir / "v/kb.vault.restore-5678"));
  // A leftover gets its own line in this output, so the exact line count shows that the check has
  // nothing left to report after the compaction.
  EXPECT_EQ(lines_of(run_lorvex({"vault", "check", "v/kb.vault"}, opts).out).size(), 4u);

  // The backup stages its full copy of the vault beside the output, never in the shared
  // temporary folder, and the package is private to the user.
  auto private_opts = opts;
  private_opts.env["TMPDIR"] = (dir / "tmp").string();
  // The folder must exist before the run, since fs::is_empty throws on a missing path. It starts
  // empty, so anything found in it afterwards would come from this backup.
  fs::create_directories(dir / "tmp");
  const auto backup =
      run_lorvex({"vault", "backup", "v/kb.vault", "--output", "out/good.zip"}, private_opts);
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  // Masking with perms::all leaves the mode bits to compare as a whole: read and write for the
  // owner, with nothing for group or others.
  EXPECT_EQ(fs::status(dir / "out/good.zip").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The listing of out/ at the end of the test expects b.zip alone, so this package has to go
  // first.
  fs::remove(dir / "out/good.zip");

  // One blob deleted, the other overwritten.
  const std::string gone = blobs[0].stem().string();
  // A blob's file name without its extension is its content digest, which is how the check names
  // it in its messages.
  const std::string bad = blobs[1].stem().string();
  fs::remove(blobs[0]);
  // The file stays in place under its old digest name, so looking for its presence would miss the
  // damage; the content has to be compared with the name.
  dir.write(fs::relative(blobs[1], dir.path()).string(), "not the original bytes");
  // Both blobs must be named in one run, so the check carries on after the first bad one. On
  // failure the report goes to stderr and stdout stays empty.
  const auto check = run_lorvex({"vault", "check", "v/kb.vault"}, opts);
  EXPECT_EQ(check.exit_code, 3);
  EXPECT_TRUE(check.out.empty()) << check.out;
  EXPECT_NE(check.err.find("Missing blob file: " + gone), std::string::npos) << check.err;
  EXPECT_NE(check.err.find("Blob file does not match its content digest: " + bad),
            std::string::npos)
      << check.err;
  EXPECT_NE(check.err.find("Vault integrity check failed: "), std::string::npos);

  // A backup over an existing file replaces it only with a complete package: this one fails (a
  // blob is missing) and the old file stays byte for byte. What killed backups to the same output
  // left (a staging folder, a partial package) is cleared, and nothing new is left behind.
  dir.write("out/b.zip", "an older backup");
  // The staging folder is hidden and named after the output, ".b.zip.backup-" plus a suffix, while
  // the partial package is "b.zip.tmp-" plus a suffix.
  dir.write("out/.b.zip.backup-dead/snapshot.db", "stale copy of the vault");
  dir.write("out/b.zip.tmp-dead", "partial package");
  const auto failed = run_lorvex({"vault", "backup", "v/kb.vault", "--output", "out/b.zip"}, opts);
  // The backup ends with the general failure code 1 here, not with the 3 that the check gives for
  // the same damaged vault.
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(lorvex::testing::read_file(dir / "out/b.zip"), "an older backup");
  std::vector<std::string> left;
  // The directory iterator skips just "." and "..", so a hidden staging folder that survived would
  // show up in this list.
  for (const auto& e : fs::directory_iterator(dir / "out")) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"b.zip"});
}

TEST(VaultMaintenance, CompactAndReleaseOriginals) {
  lorvex::testing::TempDir dir;
  // The setting is written before the documents are imported, because the test later expects both
  // sources to have their originals retained.
  dir.write("home/config.toml", "[vault]\nkeep_originals = true\n");
  auto ids = vault_with_documents(dir, {{"a.md", "# a\n\nalpha text\n"}, {"b.md", "# b\n"}});
  const auto vault = dir / "v/kb.vault";
  const auto opts = in_home(dir);
  const std::string orphan = std::string(64, 'b');
  // The text is 12 bytes long, the number that blob_bytes_freed must show below; with one orphan,
  // blobs_removed is 1.
  dir.write("v/kb.vault.blobs/bb/" + orphan + ".blob", "orphan bytes");

  // The additional word after the path is ignored and the compaction still succeeds.
  const auto compact = run_lorvex({"vault", "compact", "v/kb.vault", "extra"}, opts);
  ASSERT_EQ(compact.exit_code, 0) << compact.err;
  EXPECT_EQ(lines_of(compact.out)[0], "Vault compacted successfully.");
  EXPECT_EQ(value_of(compact.out, "blobs_removed"), "1");
  EXPECT_EQ(value_of(compact.out, "blob_bytes_freed"), "12");
  EXPECT_FALSE(fs::exists(dir / "v/kb.vault.blobs/bb" / (orphan + ".blob")));

  // Compaction must spare referenced blobs. The path is rebuilt from the hash in the database: its
  // first two characters, then the full hash with ".blob".
  for (const auto& row : query_rows(vault, "SELECT blob_hash FROM source")) {
    EXPECT_TRUE(fs::exists(dir / "v/kb.vault.blobs" / row[0].substr(0, 2) / (row[0] + ".blob")));
  }
  const std::string retained =
      query_one(vault, "SELECT COUNT(*) FROM source WHERE original_retained = 1");
  ASSERT_EQ(retained, "2");
  // Both sources are retained, so the reclaimable bytes of the report equal the sum over the whole
  // table.
  const std::string bytes = query_one(vault, "SELECT SUM(size) FROM source");
  const auto report = run_lorvex({"vault", "release-originals", "v/kb.vault"}, opts);
  ASSERT_EQ(report.exit_code, 0) << report.err;
  EXPECT_EQ(report.out, "sources: 2\nreclaimable_bytes: " + bytes +
                            "\nRe-run with --apply to release these originals. This is "
                            "irreversible.\n");
  // Without --apply the command just reports: the two originals are still marked as retained.
  EXPECT_EQ(query_one(vault, "SELECT COUNT(*) FROM source WHERE original_retained = 1"), "2");

  const auto apply = run_lorvex({"vault", "release-originals", "v/kb.vault", "--apply"}, opts);
  ASSERT_EQ(apply.exit_code, 0) << apply.err;
  EXPECT_EQ(lines_of(apply.out)[0], "Released 2 originals.");
  EXPECT_FALSE(value_of(apply.out, "bytes_before").empty());
  // Releasing keeps the source rows and their hashes and clears the retained mark; the loop below
  // uses those hashes to show that the files are gone.
  EXPECT_EQ(query_one(vault, "SELECT COUNT(*) FROM source WHERE original_retained = 1"), "0");
  for (const auto& row : query_rows(vault, "SELECT blob_hash FROM source")) {
    EXPECT_FALSE(fs::exists(dir / "v/kb.vault.blobs" / row[0].substr(0, 2) / (row[0] + ".blob")))
        << row[0];
  }
  // A second apply finds no retained source and reports 0, so repeating the command does no
  // further work.
  const auto again = run_lorvex({"vault", "release-originals", "v/kb.vault", "--apply"}, opts);
  EXPECT_EQ(lines_of(again.out)[0], "Released 0 originals.");
  EXPECT_EQ(run_lorvex({"vault", "release-originals", "v/kb.vault"}, opts).out,
            "No originals to release.\nsources: 0\nreclaimable_bytes: 0\n");
  // The blobs are gone but the check passes, unlike the deleted blob in the test above: a source
  // whose original was released is not expected to have its file.
  EXPECT_EQ(run_lorvex({"vault", "check", "v/kb.vault"}, opts).exit_code, 0);
  EXPECT_EQ(run_lorvex({"vault", "compact"}, opts).err, "usage: lorvex vault compact <path>\n");
  EXPECT_EQ(run_lorvex({"vault", "release-originals"}, opts).exit_code, 2);
}

// Runs the report and the apply twice, first on a vault with a single version and then on a chain
// of four, so the empty case is covered before the chain is built.
TEST(VaultMaintenance, PruneVersionsReportsThenApplies) {
  lorvex::testing::TempDir dir;
  auto ids = vault_with_documents(dir, {{"a.md", "# a\n"}});
  const auto vault = dir / "v/kb.vault";
  const auto opts = in_home(dir);
  const std::string doc = ids["a"];

  const auto nothing = run_lorvex({"vault", "prune-versions", "v/kb.vault"}, opts);
  EXPECT_EQ(nothing.exit_code, 0) << nothing.err;
  EXPECT_EQ(
      nothing.out,
      "No superseded versions to clean up.\ndocuments: 0\nversions: 0\nreclaimable_bytes: 0\n");
  const auto nothing_applied =
      run_lorvex({"vault", "prune-versions", "v/kb.vault", "--apply"}, opts);
  EXPECT_EQ(lines_of(nothing_applied.out)[0], "Removed 0 superseded versions.");
  // With nothing to remove, the size reported before equals the size reported after.
  EXPECT_EQ(value_of(nothing_applied.out, "bytes_before"),
            value_of(nothing_applied.out, "bytes_after"));

  // 1 (parsed) <- 2 <- 3 <- 4: versions 2 and 3 are superseded reviewed versions.
  add_version(vault, doc, "# a\n\nsecond\n");
  add_version(vault, doc, "# a\n\nthird\n");
  add_version(vault, doc, "# a\n\nfourth\n");
  // Read before the pruning, so that the parent link of the surviving version can be compared with
  // it afterwards.
  const std::string v1 = query_one(vault, "SELECT id FROM document_version WHERE version_no = 1");
  const auto report = run_lorvex({"vault", "prune-versions", "v/kb.vault"}, opts);
  ASSERT_EQ(report.exit_code, 0) << report.err;
  // Of the four versions in one document, the parsed first and the latest stay, which leaves 2 and
  // 3 to count.
  EXPECT_EQ(value_of(report.out, "documents"), "1");
  EXPECT_EQ(value_of(report.out, "versions"), "2");
  EXPECT_TRUE(report.out.ends_with(
      "Re-run with --apply to delete these superseded versions. This is irreversible.\n"));
  // The report alone deletes nothing: all four rows are still there.
  EXPECT_EQ(query_one(vault, "SELECT COUNT(*) FROM document_version"), "4");
  // --apply as the first argument is the vault path, not the switch.
  EXPECT_EQ(run_lorvex({"vault", "prune-versions", "--apply", "v/kb.vault"}, opts).exit_code, 2);

  const auto apply = run_lorvex({"vault", "prune-versions", "v/kb.vault", "--apply"}, opts);
  ASSERT_EQ(apply.exit_code, 0) << apply.err;
  EXPECT_EQ(lines_of(apply.out)[0], "Removed 2 superseded versions.");
  // COALESCE turns the missing parent of version 1 into an empty string, so it can be compared as
  // text.
  const auto rows = query_rows(
      vault,
      "SELECT version_no, COALESCE(parent_version_id, '') FROM document_version ORDER BY "
      "version_no");
  // Version numbers are not reassigned, so the gap stays: 1 and 4. Version 4 pointed to 3 and 3 to
  // 2; with both deleted, its link has to move back to 1.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "1");
  EXPECT_EQ(rows[0][1], "");
  EXPECT_EQ(rows[1][0], "4");
  EXPECT_EQ(rows[1][1], v1);  // re-linked to the nearest surviving ancestor
  // The immutability guard is back.
  auto conn = test::open_db(vault);
  // Setting a column to its own value changes no data, so the refusal comes from the guard on the
  // table and not from a bad value.
  EXPECT_FALSE(conn.exec("UPDATE document_version SET kind = kind").has_value());
  EXPECT_EQ(run_lorvex({"vault", "check", "v/kb.vault"}, opts).exit_code, 0);
  EXPECT_EQ(run_lorvex({"vault", "prune-versions"}, opts).err,
            "usage: lorvex vault prune-versions <path> [--apply]\n");
}

}  // namespace
}  // namespace lorvex::cli
