// Tests of vault maintenance on real vault files and blob folders: storage measurement, the
// version prune plan, compaction with every kind of blob reference, and the open sequence with
// its lock, checks and repairs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/text/normalize.h"
#include "infra/blob/blob_store.h"
#include "infra/library/document_creation.h"
#include "infra/library/document_reads.h"
#include "infra/library/version_writer.h"
#include "infra/maintenance/compaction.h"
#include "infra/maintenance/open_vault.h"
#include "infra/maintenance/referenced_blobs.h"
#include "infra/maintenance/storage.h"
#include "infra/maintenance/version_prune.h"
#include "infra/testing/library_fixture.h"
#include "infra/testing/library_rows_fixture.h"
#include "infra/testing/vault_template_fixture.h"
#include "infra/vault/vault_lock.h"
#include "testing/scoped_env.h"

namespace lorvex::maintenance {
namespace {

namespace fs = std::filesystem;
using library::test::exec_sql;
using vault::VaultError;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Each test gets a template vault in its own temporary folder, and LORVEX_HOME points into that
// folder, so the user's real app home stays out of the tests. The helpers write rows through the
// library's own functions where they can, so blobs and hashes come out as in normal use.
class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = library::test::open_template_vault(dir_ / "v" / "m.vault");
    ASSERT_NE(vault_, nullptr);
  }
  vault::Vault& v() { return *vault_; }
  std::int64_t count(const std::string& sql) { return library::test::count_rows(v(), sql); }
  std::string text(const std::string& sql, const std::string& arg) {
    return library::test::query_text(v(), sql, arg);
  }
  // Returns the document's id and the id of its first version.
  std::pair<std::string, std::string> create(std::string_view title, std::string_view content) {
    auto r = library::create_document(v(), title, "", content);
    EXPECT_TRUE(r) << r.error().message();
    return *r;
  }
  // Versions made here have no parent, so a test can only keep one from pruning through its kind,
  // its position as newest or a row that names it.
  std::string version(const std::string& doc, std::string_view kind, std::string_view markdown,
                      std::vector<library::VersionAssetInput> assets = {}) {
    const std::string id = common::new_uuid_v4();
    auto r =
        library::add_document_version(v(), id, doc, kind, std::nullopt, markdown, "{}", assets);
    EXPECT_TRUE(r) << r.error().message();
    return id;
  }
  fs::path blob_path(const std::string& id) {
    return *blob::blob_file_path(blob::blob_store_dir(v().path()), id);
  }
  // Stores a blob that no row names yet, so compaction would remove it unless the test goes on to
  // reference it.
  std::string put(std::string_view content) { return *blob::put_blob(v().path(), content); }

  // Member order matters: the folder must exist before home_env_ builds a path from it, and it is
  // destroyed last, after the vault has closed its files.
  lorvex::testing::TempDir dir_;
  lorvex::testing::ScopedEnv home_env_{"LORVEX_HOME", (dir_ / "home").string()};
  std::shared_ptr<vault::Vault> vault_;
};

library::VersionAssetInput asset(std::string name, std::string_view content) {
  return {std::move(name), "image/png", "{}", bytes(content)};
}

// ---- storage ----

TEST(Storage, CountsDatabaseLogAndBlobFilesOnly) {
  lorvex::testing::TempDir dir;
  const fs::path db = dir / "s.vault";
  ASSERT_TRUE(library::test::copy_vault_template(db));
  const auto db_size = fs::file_size(db);
  // With no blob folder and no log yet, the size is that of the database file alone.
  EXPECT_EQ(measure_vault_storage(db), db_size);
  auto id = blob::put_blob(db, std::string(1000, 'x'));
  ASSERT_TRUE(id);
  // This name is not a blob id, so its 500 bytes must not show up in the total.
  dir.write("s.vault.blobs/ab/leftover.tmp-123", std::string(500, 'y'));
  dir.write("s.vault-wal", std::string(300, 'w'));
  dir.write("s.vault-shm", std::string(700, 's'));
  dir.write("s.vault.lock", "1");
  // The 1000 bytes of the blob and the 300 of the log count; the temporary file, the shared-memory
  // file and the lock file do not.
  EXPECT_EQ(measure_vault_storage(db), db_size + 1000 + 300);
  // A vault that does not exist measures as 0 and is not reported as an error.
  EXPECT_EQ(measure_vault_storage(dir / "missing.vault"), 0u);
}

// Builds one document in which each version but two has a reason to stay, then checks that the
// plan holds just those two. A new kind of row that names a version should get its own version
// here.
TEST_F(MaintenanceTest, PrunePlanKeepsEverythingThatIsNamedOrNewest) {
  // A document's only version is also its newest, so this one must not appear in the plan.
  auto [single, s1] = create("Single", "only version");
  auto [doc, d1] = create("Doc", "one");
  // No row below names this version, and it is not the newest, yet the expected plan leaves it
  // out, unlike the human_reviewed and ai_cleaned versions that follow it.
  const std::string parsed = version(doc, "parsed", "parsed text");
  // The asset names differ between the two versions but the content is equal, and blobs are named
  // by their content, so both share one file.
  const std::string shared_a = version(doc, "human_reviewed", "a", {asset("x.png", "shared blob")});
  const std::string shared_b =
      version(doc, "ai_cleaned", "b", {asset("y.png", "shared blob"), asset("k.png", "kept blob")});
  // From here to `mapped`, each version is named below by a different kind of row: stable version,
  // push task, edit draft, binding, processing task and asset mapping.
  const std::string stable = version(doc, "human_reviewed", "stable");
  const std::string pushed = version(doc, "human_reviewed", "pushed");
  const std::string drafted = version(doc, "human_reviewed", "drafted");
  const std::string bound = version(doc, "human_reviewed", "bound");
  const std::string input = version(doc, "human_reviewed", "task input");
  const std::string mapped = version(doc, "human_reviewed", "mapped", {asset("m.png", "m")});
  // The newest version is never prunable, so the blob it shares is kept.
  const std::string head = version(doc, "human_reviewed", "head", {asset("k.png", "kept blob")});
  exec_sql(v(), "UPDATE local_document SET current_stable_version_id=?1 WHERE id=?2", stable, doc);
  const std::string session = library::test::add_account_session(v());
  library::test::add_push_task(v(), doc, session, pushed, "queued");
  const std::string chat_session = common::new_uuid_v4();
  exec_sql(
      v(),
      "INSERT INTO chat_session(id, title, created_at, updated_at) VALUES (?1,'c','now','now')",
      chat_session);
  exec_sql(
      v(),
      "INSERT INTO chat_edit_draft(session_id, document_id, base_version_id, markdown, edits, "
      "edit_count, revision, created_at, updated_at) VALUES (?1, ?2, ?3, '', '[]', 0, 1, 'now', "
      "'now')",
      chat_session, doc, drafted);
  // A binding's stable version (another document holds the active binding slot of this one).
  const std::string binding = library::test::add_binding(v(), doc, session, "t1", bound);
  library::test::add_processing_task(v(), doc, std::nullopt, input, "queued");
  // The mapping names an asset and not a version, so `mapped` is kept only indirectly. The SELECT
  // looks up the id of its single asset, which the helper does not return.
  exec_sql(v(),
           "INSERT INTO remote_asset_mapping(id, binding_id, asset_id, remote_attachment_id, "
           "remote_content_hash, status, created_at, updated_at) SELECT 'map', ?1, id, 'r', 'h', "
           "'active', 'now', 'now' FROM asset WHERE version_id=?2",
           binding, mapped);

  // The lock guard is a temporary that dies at the end of this statement, so the connection is
  // free again for the queries below.
  auto plan = plan_version_prune(v().lock_db().conn());
  ASSERT_TRUE(plan) << plan.error().message();
  // One item, since "Single" has nothing to prune and documents without prunable versions are left
  // out.
  ASSERT_EQ(plan->items.size(), 1u);
  EXPECT_EQ(plan->items[0].document_id, doc);
  // d1 is held by its parse link (created documents record one); the rest are named or newest.
  EXPECT_EQ(plan->items[0].version_ids, (std::vector<std::string>{shared_a, shared_b}));
  EXPECT_EQ(plan->version_count, 2u);
  // The text size is taken from the rows because outline, structure and quality are not all
  // supplied by the test. To it come the 11 bytes of "shared blob", while the 9 bytes of "kept
  // blob" stay in use by `head`.
  auto text_bytes = count(
      "SELECT sum(length(markdown)+length(outline)+length(structure)+length(quality)) FROM "
      "document_version WHERE id IN ('" +
      shared_a + "','" + shared_b + "')");
  // The shared blob counts once; the blob the kept version also uses counts nothing.
  EXPECT_EQ(plan->reclaimable_bytes, static_cast<std::uint64_t>(text_bytes) + 11u);
}

// Covers the plan for a vault with nothing to prune, then the two steps that turn version rows
// into a map from child to parent.
TEST_F(MaintenanceTest, EmptyPlanAndParentMaps) {
  auto plan = plan_version_prune(v().lock_db().conn());
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->items.empty());
  EXPECT_EQ(plan->version_count, 0u);
  EXPECT_EQ(plan->reclaimable_bytes, 0u);

  auto [doc, d1] = create("Doc", "one");
  const std::string id = common::new_uuid_v4();
  ASSERT_TRUE(library::add_document_version(v(), id, doc, "human_reviewed", d1, "two", "{}", {}));
  auto db = v().lock_db();
  auto st = db->prepare("SELECT id, parent_version_id FROM document_version");
  ASSERT_TRUE(st);
  auto parents = list_version_parents(*st);
  ASSERT_TRUE(parents);
  auto map = version_parent_map(*parents);
  // The size is checked before the lookups because operator[] adds an absent key with an empty
  // parent, which would let the check on d1 pass for a version that is not in the map.
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map[id], d1);
  EXPECT_EQ(map[d1], std::nullopt);
  // When an id appears twice the later entry wins: "a" first has the parent "p" and ends with
  // none.
  auto later = version_parent_map({{"a", "p"}, {"a", std::nullopt}});
  EXPECT_EQ(later["a"], std::nullopt);
}

// ---- compaction ----

TEST_F(MaintenanceTest, CompactionRemovesOnlyUnreferencedBlobs) {
  // The document brings two referenced blobs of its own, the original of its source and the asset
  // of its second version. The rest of the setup adds one case for each other kind of reference.
  auto [doc, d1] = create("Doc", "document body");
  version(doc, "human_reviewed", "with asset", {asset("a.png", "asset bytes")});
  const std::string cover = library::test::add_cover(v(), doc, "cover bytes");
  const std::string message = library::test::add_chat_message(v());
  const std::string moved = put("moved attachment");
  library::test::add_chat_attachment(v(), message, 0, "", moved);  // data already in the store
  // This attachment still carries its data in the row, so the row does not need the file and the
  // stored copy counts as unreferenced.
  const std::string inline_hash = put("inline attachment");
  library::test::add_chat_attachment(v(), message, 1, "inline attachment", inline_hash);
  const std::string pdf = put("pdf form");
  exec_sql(v(),
           "INSERT INTO chat_document_attachment(id, message_id, ordinal, document_id, title, "
           "summary, context, created_at, pdf_hash) VALUES ('cda', ?1, 0, ?2, 't', 's', 'c', "
           "'now', ?3)",
           message, doc, pdf);
  auto [released_doc, r1] = create("Released", "released original");
  const std::string released_source =
      text("SELECT source_id FROM local_document_source WHERE document_id=?1", released_doc);
  const std::string released_blob =
      text("SELECT blob_hash FROM source WHERE id=?1", released_source);
  // The source row keeps its hash, but a source that no longer retains its original does not count
  // as a reference.
  exec_sql(v(), "UPDATE source SET original_retained=0 WHERE id=?1", released_source);
  const std::string orphan = put("orphan blob, 23 bytes..");
  // The part before ".tmp-" is not a blob id, so the file is neither a blob nor a leftover, and
  // neither step of compaction may delete it.
  const fs::path stray = blob::blob_store_dir(v().path()) / "ab" / "not-a-blob.tmp-1";
  fs::create_directories(stray.parent_path());
  std::ofstream(stray) << "stray";
  // These hashes were computed by the library while it stored the content, so they are read back
  // from the rows.
  const std::string source_blob = text(
      "SELECT blob_hash FROM source s JOIN local_document_source l ON l.source_id=s.id WHERE "
      "l.document_id=?1",
      doc);
  const std::string asset_blob = text("SELECT blob_hash FROM asset WHERE name=?1", "a.png");

  auto report = compact_vault(v());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->blobs_removed, 3u);  // released original, inline attachment's copy, orphan
  // 17 bytes of the released original, 17 of the inline copy and 23 of the orphan make 57.
  EXPECT_EQ(report->blob_bytes_freed, std::string("released original").size() +
                                          std::string("inline attachment").size() + 23u);
  // Only the direction is checked, because the vacuum and the log truncation change the size by
  // amounts the test does not control.
  EXPECT_GE(report->bytes_before, report->bytes_after);
  for (const std::string& kept : {source_blob, asset_blob, cover, moved, pdf}) {
    EXPECT_TRUE(fs::exists(blob_path(kept))) << kept;
  }
  for (const std::string& gone : {released_blob, inline_hash, orphan}) {
    EXPECT_FALSE(fs::exists(blob_path(gone))) << gone;
  }
  EXPECT_TRUE(fs::exists(stray));
  // Once the inline attachment is emptied, its blob is referenced.
  ASSERT_TRUE(blob::put_blob(v().path(), std::string("inline attachment")));
  // An empty data column is what makes the row depend on its file, so the blob was stored again
  // before this update.
  exec_sql(v(), "UPDATE chat_attachment SET data = x'' WHERE ordinal = 1");
  auto again = compact_vault(v());
  ASSERT_TRUE(again);
  // The first run left no other unreferenced blob, so a removal here could only be the
  // attachment's file.
  EXPECT_EQ(again->blobs_removed, 0u);
  EXPECT_TRUE(fs::exists(blob_path(inline_hash)));
  EXPECT_TRUE(library::read_version_markdown(v(), d1));
}

// This test stores no blob, so the listing must come back empty; an error from it would make the
// whole compaction fail.
TEST_F(MaintenanceTest, CompactingAVaultWithoutBlobFolder) {
  auto report = compact_vault(v());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->blobs_removed, 0u);
  EXPECT_EQ(report->blob_bytes_freed, 0u);
  // The text is pinned because compaction deletes whatever this query does not return. A new
  // column that holds blob ids has to be added to the query, and then here. UNION also drops
  // duplicates, so a blob used by several rows is listed once.
  EXPECT_EQ(referenced_blob_sql(),
            "SELECT blob_hash FROM asset WHERE 1 UNION SELECT blob_hash FROM source WHERE "
            "original_retained = 1 UNION SELECT blob_hash FROM document_cover WHERE 1 UNION SELECT "
            "content_hash FROM chat_attachment WHERE length(data) = 0 UNION SELECT pdf_hash FROM "
            "chat_document_attachment WHERE pdf_hash IS NOT NULL");
}

// ---- opening ----

TEST(OpenVault, RefusesWhatIsNotAVault) {
  lorvex::testing::TempDir dir;
  // A folder with the right extension must be refused in the same way as a path that does not
  // exist.
  fs::create_directories(dir / "folder.vault");
  for (const fs::path& p : {dir / "folder.vault", dir / "missing.vault"}) {
    auto r = open_vault_database(p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(VaultError::Kind::NotFound)) << p;
  }
  // A database without a vault_meta row fails after migrating, and releases its lock.
  const fs::path empty_meta = dir / "empty.vault";
  ASSERT_TRUE(library::test::copy_vault_template(empty_meta));
  {
    // The raw connection bypasses the open sequence, and the block closes it before the vault is
    // opened.
    auto c = sqlite::Connection::open(empty_meta, sqlite::open_flags::kReadWrite);
    ASSERT_TRUE(c->exec("DELETE FROM vault_meta"));
  }
  auto no_meta = open_vault_database(empty_meta);
  ASSERT_FALSE(no_meta);
  EXPECT_EQ(no_meta.error().message(), "integrity violation: vault_meta is missing");
  // A failed open must not leave the lock file behind.
  EXPECT_FALSE(fs::exists(vault::vault_lock_path(empty_meta)));
  // A damaged file is never migrated.
  const fs::path damaged = dir / "damaged.vault";
  ASSERT_TRUE(library::test::copy_vault_template(damaged));
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites bytes 12288 to 16383 and leaves the header intact, so the file still starts like
    // an SQLite database and the damage shows only when its content is checked.
    f.seekp(4096 * 3);
    const std::string junk(4096, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto broken = open_vault_database(damaged);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(fs::exists(vault::vault_lock_path(damaged)));
}

// A child process tries to open the vault while the parent holds it. Two processes are needed
// because holds within one process are only counted and do not conflict.
TEST(OpenVault, HoldsTheLockUntilDropped) {
  lorvex::testing::TempDir dir;
  const fs::path path = dir / "open.vault";
  ASSERT_TRUE(library::test::copy_vault_template(path));
  // The second process starts before this one opens the vault, so it shares none of its holds.
  int go[2];
  // The child blocks on reading this pipe until the parent has the vault open, which fixes the
  // order of the two opens.
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    (void)!::read(go[0], &c, 1);
    // The result travels as the exit code, 0 only for the expected VAULT_LOCKED error. Leaving
    // through _exit skips destructors, so the child does not delete the temporary folder the
    // parent is still using.
    auto second = open_vault_database(path);
    ::_exit(!second && second.error().is_operation("VAULT_LOCKED") ? 0 : 1);
  }
  {
    auto handle = open_vault_database(path);
    ASSERT_TRUE(handle) << handle.error().message();
    EXPECT_EQ((*handle)->vault_id(), library::test::kTemplateVaultId);
    // The lock file exists for as long as the vault is open.
    EXPECT_TRUE(fs::exists(vault::vault_lock_path(path)));
    (void)!::write(go[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The parent waits for the child inside the block, so its own handle is still open when the
    // child makes its attempt.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // In this process a second open only counts.
    auto again = open_vault_database(path);
    ASSERT_TRUE(again);
  }
  // Both handles are gone at the end of the block, and the last one to go removes the lock file.
  EXPECT_FALSE(fs::exists(vault::vault_lock_path(path)));
  ::close(go[0]);
  ::close(go[1]);
}

// Opening a vault takes every mode that lets other users read it off its files, the blob folder
// and the app home with everything in it, including the log files SQLite makes; a link is never
// followed.
TEST(OpenVault, LeavesItsFilesAndTheAppHomeToTheOwner) {
  lorvex::testing::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path path = dir / "modes.vault";
  ASSERT_TRUE(library::test::copy_vault_template(path));
  fs::create_directories(home / "cache" / "old");
  // The chmod sets the loose mode explicitly, so the starting point does not depend on the umask
  // of the test run.
  for (const char* name : {"rag.db", "rag.db-wal"}) {
    std::ofstream(home / "cache" / "old" / name) << "indexed text";
    ASSERT_EQ(::chmod((home / "cache" / "old" / name).c_str(), 0644), 0);
  }
  fs::create_directories(blob::blob_store_dir(path));
  fs::create_directories(dir / "elsewhere");
  // The link stands in for an app home that points elsewhere. Its target is given mode 0755 below
  // and has to keep it.
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked-home");
  struct Loose {
    fs::path path;
    unsigned mode;
  };
  // Every path starts with more access than the owner needs, including group write on the blob
  // folder, so a mode that is right afterwards was set by the open.
  for (const Loose& l : {Loose{path, 0644}, Loose{home, 0755}, Loose{home / "cache", 0755},
                         Loose{blob::blob_store_dir(path), 0775}, Loose{dir / "elsewhere", 0755}}) {
    ASSERT_EQ(::chmod(l.path.c_str(), l.mode), 0) << l.path;
  }
  // lstat reports on the path itself even if it is a link. The mask drops the file type and keeps
  // the permission bits together with setuid, setgid and sticky.
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return static_cast<unsigned>(st.st_mode & 07777);
  };
  struct Case {
    fs::path home;  // LORVEX_HOME while the vault opens
    fs::path watched;
    unsigned expected;  // its mode while the vault is open
  };
  // Files are expected at 0600 and folders at 0700, since a folder needs the execute bit to be
  // entered. The log and shared-memory files exist only while a connection is open.
  const Case cases[] = {
      {home, path, 0600},
      {home, fs::path(path.string() + "-wal"), 0600},
      {home, fs::path(path.string() + "-shm"), 0600},
      {home, vault::vault_lock_path(path), 0600},
      {home, blob::blob_store_dir(path), 0700},
      {home, home, 0700},
      // What lies inside the app home too: an older build's cache with the indexed text.
      {home, home / "cache", 0700},
      {home, home / "cache" / "old" / "rag.db", 0600},
      {home, home / "cache" / "old" / "rag.db-wal", 0600},
      // An app home that is a link: the folder it points to is not changed.
      {dir / "linked-home", dir / "elsewhere", 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.watched.string());
    // Declared before the handle, so the variable is set before the vault opens and restored only
    // after it has closed.
    lorvex::testing::ScopedEnv home_env("LORVEX_HOME", c.home.string());
    auto handle = open_vault_database(path);
    ASSERT_TRUE(handle) << handle.error().message();
    // Checked while the handle is still alive, because closing removes several of the watched
    // files.
    EXPECT_EQ(mode_of(c.watched), c.expected);
  }
}

// The temporary files a killed import left in the blob store go when the vault opens (unless
// the opener keeps them to report them); the blobs themselves and files that are not a blob
// writer's stay.
TEST(OpenVault, RemovesTheTemporaryBlobFilesOfKilledRuns) {
  lorvex::testing::TempDir dir;
  lorvex::testing::ScopedEnv home_env("LORVEX_HOME", (dir / "home").string());
  const fs::path path = dir / "temp.vault";
  ASSERT_TRUE(library::test::copy_vault_template(path));
  auto id = blob::put_blob(path, std::string(64, 'b'));
  ASSERT_TRUE(id);
  // The store keeps a blob in a subfolder named by the first two characters of its id, and the
  // temporary files are placed beside it.
  const fs::path shard = blob::blob_store_dir(path) / id->substr(0, 2);
  struct Case {
    std::string name;
    bool removed;
  };
  // The third name has the right length, 63 characters of a real id plus one, and fails only
  // because "x" is not a hex digit. The last two have no ".tmp-" marker.
  const std::vector<Case> cases = {
      {*id + ".tmp-0f3e1d2c-9a8b-4c7d-8e6f-5a4b3c2d1e0f", true},
      {*id + ".tmp-restore", true},
      {id->substr(0, 63) + "x.tmp-1", false},  // not a blob id before the marker
      {"notes.txt", false},
      {id->substr(2) + ".blob", false},
  };
  // The round that keeps the files runs first, and the second round shows that the default of
  // removing them still applies to the same vault.
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept for the check" : "removed at open");
    // The files are written anew for each round. The helper takes paths relative to the temporary
    // folder, hence the conversion.
    for (const Case& c : cases) dir.write(fs::relative(shard / c.name, dir.path()).string(), "x");
    {
      auto handle = open_vault_database(path, {.remove_blob_temp_files = !keep});
      ASSERT_TRUE(handle) << handle.error().message();
    }
    for (const Case& c : cases) {
      // In the keeping round every file is expected to exist; in the other one only the names
      // marked as removed may be gone.
      EXPECT_EQ(fs::exists(shard / c.name), keep || !c.removed) << c.name;
    }
    // Reading the blob back shows that the cleanup took only temporary files and that the blob's
    // content still matches its id.
    auto bytes = blob::read_blob(path, *id);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 64u);
  }
}

// Fills a vault with attachments stored in their rows and with titles that still carry file
// extensions, then checks what the open repairs, what it leaves alone and that a second run finds
// nothing to do.
TEST(OpenVault, RepairsAttachmentsAndTitles) {
  lorvex::testing::TempDir dir;
  lorvex::testing::ScopedEnv home_env("LORVEX_HOME", (dir / "home").string());
  const fs::path path = dir / "repair.vault";
  ASSERT_TRUE(library::test::copy_vault_template(path));
  std::string mismatched_blob;
  {
    // The vault object is put together by hand so that the rows can be written without running the
    // open sequence, which would otherwise repair things too early.
    auto conn = vault::open_vault_connection(path);
    ASSERT_TRUE(conn);
    vault::Vault v(path, "x", std::move(*conn));
    const std::string message = library::test::add_chat_message(v);
    // These forty rows carry the true hash of their data, so each one can be moved to the blob
    // store.
    for (int i = 0; i < 40; ++i) {
      const std::string data = "attachment " + std::to_string(i);
      library::test::add_chat_attachment(v, message, i, data, text::blake3_hex(data));
    }
    // The recorded hash does not belong to this data. Emptying the row would lose the only link to
    // the content, so the repair must leave it as it is.
    library::test::add_chat_attachment(v, message, 40, "lying bytes", std::string(64, 'c'));
    mismatched_blob = text::blake3_hex(std::string_view("lying bytes"));
    for (const char* title :
         {"Budget 2024.xlsx", "Q3 report.PDF", "archive.zip", "Notes", " .md"}) {
      exec_sql(v,
               "INSERT INTO local_document(id, title, content_status, created_at, updated_at) "
               "VALUES (?1, ?2, 'discovered', 'now', 'now')",
               common::new_uuid_v4(), title);
    }
  }
  auto handle = open_vault_database(path);
  ASSERT_TRUE(handle) << handle.error().message();
  vault::Vault& v = **handle;
  // The one row that still holds data is the mismatched attachment.
  EXPECT_EQ(
      library::test::count_rows(v, "SELECT count(*) FROM chat_attachment WHERE length(data) > 0"),
      1);
  for (int i = 0; i < 40; ++i) {
    auto p = blob::blob_file_path(blob::blob_store_dir(path),
                                  text::blake3_hex("attachment " + std::to_string(i)));
    EXPECT_TRUE(fs::exists(*p)) << i;
  }
  // The inner block ends the statement and releases the connection before compaction asks for it.
  std::vector<std::string> titles;
  {
    auto db = v.lock_db();
    auto st = db->prepare("SELECT title FROM local_document ORDER BY title");
    while (*st->step()) titles.push_back(st->column_text(0));
  }
  // Known document extensions are dropped in either letter case, while ".zip" stays. Without its
  // extension " .md" would be only a space, so it is kept whole. The order is by byte value, which
  // puts the space first and the lower-case title last.
  EXPECT_EQ(titles,
            (std::vector<std::string>{" .md", "Budget 2024", "Notes", "Q3 report", "archive.zip"}));
  // Compaction keeps every moved attachment and drops the mismatched one's stray copy.
  auto report = compact_vault(v);
  ASSERT_TRUE(report);
  // The data of the mismatched row was stored under its true hash, but the row names another hash
  // and still holds its data, so nothing references that file.
  EXPECT_EQ(report->blobs_removed, 1u);
  EXPECT_FALSE(fs::exists(*blob::blob_file_path(blob::blob_store_dir(path), mismatched_blob)));
  // Nothing is left to repair: a second run changes nothing and invalidates nothing.
  const auto counter = v.change_counter.load();
  // Both repairs report how many rows they changed, and the counter below must not move when that
  // number is 0.
  EXPECT_EQ(*repair_document_titles(v), 0u);
  EXPECT_EQ(*migrate_chat_attachment_data(v), 0u);
  EXPECT_EQ(v.change_counter.load(), counter);
}

// Checks the new parents of versions whose ancestors are pruned; only survivors that lose their
// direct parent may appear in the result.
TEST(VersionPruning, SurvivorsRelinkToTheNearestSurvivingAncestor) {
  // Each entry maps a version to its parent: D hangs on C, C on B and B on A, while P and Q name
  // each other.
  std::unordered_map<std::string, std::optional<std::string>> parents = {
      {"A", std::nullopt}, {"B", "A"},    {"C", "B"}, {"D", "C"}, {"R", std::nullopt},
      {"S", "R"},          {"X", "gone"}, {"P", "Q"}, {"Q", "P"}, {"Z", "P"}};
  const auto changes = relinked_parents(parents, {"B", "C", "R", "P", "Q"});
  // The walk passes the doomed C and B and stops at A, the first survivor.
  EXPECT_EQ(changes.at("D"), std::optional<std::string>("A"));
  // S loses its parent R, which has none of its own, so S becomes a root. Using at() also proves
  // that the entry exists, which sets "now without a parent" apart from "unchanged".
  EXPECT_EQ(changes.at("S"), std::nullopt);
  EXPECT_EQ(changes.at("Z"), std::nullopt);  // a cycle of doomed versions ends the walk
  EXPECT_FALSE(changes.contains("A"));
  EXPECT_FALSE(changes.contains("X"));  // a parent outside the map is not doomed: unchanged
  EXPECT_FALSE(changes.contains("B"));  // doomed versions are detached elsewhere
}

}  // namespace
}  // namespace lorvex::maintenance
