// Tests of the sidecar database: where it lies, creation, the rebuild of a sidecar that cannot be
// used, the move of rows out of the legacy tables, the orphan clean-up, and the cheap second
// attach. Real vault files and real sidecar files on disk.
#include "infra/rag/sidecar.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <utility>

#include "infra/testing/rag_fixture.h"

namespace lorvex::rag {
namespace {

using test::count;
using test::exec_sql;

// Shared set-up for the tests that attach a sidecar to a real vault. Each test gets its own
// temporary directory, app home and vault; attaching goes through the vault handle, and sidecar()
// tells where the file is expected. Most tests attach in an inner scope, let go of the connection,
// call reopen() and attach again, because the checks, moves and clean-up belong to the first
// attach of a handle. A connection still held across reopen() would defeat that order.
class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home comes first because the place of the sidecar is worked out from it.
    home_ = std::make_unique<test::ScopedHome>(dir_ / "home");
    vault_ = test::new_vault(dir_ / "v.vault");
    ASSERT_NE(vault_, nullptr);
  }
  vault::Vault& v() { return *vault_; }
  // Computed anew at each call, so it follows the home and vault in force at that moment.
  std::filesystem::path sidecar() { return sidecar_path(v().path()); }
  // Reopens the vault file as a fresh handle (nothing attached yet).
  void reopen(const std::string& vault_id = "test-vault") {
    // Dropped before the new open; a plain assignment would open the second handle while the first
    // still existed.
    vault_.reset();
    vault_ = test::open_vault_at(dir_ / "v.vault", vault_id);
    ASSERT_NE(vault_, nullptr);
  }

  // Members are destroyed in reverse order: the vault handle goes first, then the home, and the
  // directory holding their files last.
  lorvex::testing::TempDir dir_;
  std::unique_ptr<test::ScopedHome> home_;
  std::shared_ptr<vault::Vault> vault_;
};

// Checks that the folder name depends on which vault file is meant, not on how its path is
// spelled.
TEST(SidecarPath, KeyedByCanonicalVaultPath) {
  lorvex::testing::TempDir dir;
  const auto a = dir.write("a.vault", "x");
  // Same content as a.vault, so a different sidecar path can only come from the path and not from
  // the bytes.
  const auto b = dir.write("b.vault", "x");
  std::filesystem::create_symlink(a, dir / "link.vault");
  // The folder has to exist for "sub/.." to be resolved through the file system.
  std::filesystem::create_directories(dir / "sub");
  const std::filesystem::path home = dir / "home";

  const auto pa = sidecar_path_for(a, home);
  EXPECT_EQ(pa.filename(), "rag.db");
  // Two levels up from rag.db: the layout is home/cache/<16 characters>/rag.db.
  EXPECT_EQ(pa.parent_path().parent_path(), home / "cache");
  EXPECT_EQ(pa.parent_path().filename().string().size(), 16u);
  EXPECT_NE(pa, sidecar_path_for(b, home));
  // The link and the detour through "sub/.." both resolve to a.vault, so they must share its
  // sidecar; otherwise one vault would be indexed twice.
  EXPECT_EQ(pa, sidecar_path_for(dir / "link.vault", home));
  EXPECT_EQ(pa, sidecar_path_for(dir / "sub" / ".." / "a.vault", home));

  // Without an app home the sidecar sits beside the vault.
  EXPECT_EQ(sidecar_path_for(a, std::nullopt), dir / "a.vault.rag" / "rag.db");
  // A relative home still gives an absolute path (never read as a URI).
  EXPECT_TRUE(sidecar_path_for(a, std::filesystem::path("file:rel")).is_absolute());
}

// A sidecar an older build left readable by others (its folder, the database and its log hold
// the indexed text) is closed to them when it is attached again.
TEST_F(SidecarTest, AnOlderReadableSidecarIsClosedOnAttach) {
  { ASSERT_TRUE(attach_rag_sidecar(v()).has_value()); }
  // A fresh handle is needed because a second attach on the old one runs no statement at all.
  reopen();
  const std::filesystem::path db = sidecar();
  // SQLite normally removes the log when the last connection closes, so it may be gone here.
  // Append mode creates it if missing and keeps its content if present; chmod below needs the file
  // to exist.
  std::ofstream(db.string() + "-wal", std::ios::app).flush();
  for (const auto& [path, mode] : {std::pair{db.parent_path(), 0755}, std::pair{db, 0644},
                                   std::pair{std::filesystem::path(db.string() + "-wal"), 0644}}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  // Kept in a variable so that the connection stays open while the modes are read; closing it
  // could remove the log.
  auto attached = attach_rag_sidecar(v());
  ASSERT_TRUE(attached.has_value()) << attached.error().message();
  const auto mode_of = [](const std::filesystem::path& p) {
    // lstat looks at the entry itself rather than the target of a link. The mask drops the file
    // type and keeps the permission and special bits, so a stray sticky bit would also fail the
    // comparison.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return static_cast<unsigned>(st.st_mode & 07777);
  };
  // The folder keeps the execute bit for its owner, without which the files inside could not be
  // opened; the files themselves need only read and write.
  EXPECT_EQ(mode_of(db.parent_path()), 0700u);
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_EQ(mode_of(db.string() + "-wal"), 0600u);
}

// Checks the layout of a new sidecar, then that attaching again on the same handle costs no SQL.
TEST_F(SidecarTest, CreatesSchemaOnceAndSecondAttachRunsNothing) {
  {
    // The inner scope gives the connection back before lock_db() asks for it below.
    auto db = attach_rag_sidecar(v());
    ASSERT_TRUE(db.has_value()) << db.error().message();
    EXPECT_EQ(*db->conn().query_text("SELECT vault_id FROM rag.rag_meta WHERE id = 1"),
              "test-vault");
    EXPECT_EQ(*db->conn().query_int64("SELECT schema_version FROM rag.rag_meta"), 1);
    EXPECT_EQ(*db->conn().query_int64(
                  "SELECT COUNT(*) FROM rag.sqlite_master WHERE type = 'table' AND name LIKE "
                  "'rag_%'"),
              7);
    // Indexes that SQLite makes itself for UNIQUE or PRIMARY KEY have a NULL sql column, so only
    // those created by a statement are counted.
    EXPECT_EQ(*db->conn().query_int64(
                  "SELECT COUNT(*) FROM rag.sqlite_master WHERE type = 'index' AND sql IS NOT "
                  "NULL"),
              7);
    // 2 is SQLite's incremental mode. It has to be chosen before the first table is created, or
    // needs a full VACUUM later, so a new file must have it from the start.
    EXPECT_EQ(*db->conn().query_int64("PRAGMA rag.auto_vacuum"), 2);
    EXPECT_EQ(*db->conn().query_text("PRAGMA rag.journal_mode"), "wal");
  }
  EXPECT_TRUE(std::filesystem::exists(sidecar()));
  EXPECT_TRUE(v().rag_attached.load());

  // Count the statements a second attach runs.
  int statements = 0;
  {
    auto db = v().lock_db();
    // The trace belongs to the connection, not to the lock, so it stays active after this scope
    // and sees what the next attach runs.
    sqlite3_trace_v2(
        db->raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void*, void*) {
          ++*static_cast<int*>(ctx);
          return 0;
        },
        &statements);
  }
  {
    auto db = attach_rag_sidecar(v());
    ASSERT_TRUE(db.has_value());
    // Switched off before anything else runs: later statements would spoil the count, and the
    // callback holds a pointer to the local counter.
    sqlite3_trace_v2(db->conn().raw(), 0, nullptr, nullptr);
  }
  EXPECT_EQ(statements, 0);
}

// Each case puts a different bad file at the sidecar path; the attach must succeed anyway and
// leave a new, empty sidecar of this vault.
TEST_F(SidecarTest, RebuildsUnusableSidecarEmpty) {
  struct Case {
    const char* name;
    // Receives the sidecar path and writes the bad file there; its folder already exists by then.
    std::function<void(const std::filesystem::path&)> spoil;
  };
  // Builds a valid database whose metadata row is wrong in one respect only: the other-vault case
  // has the right layout number 1, the layout case has the right vault id. Each reason for a
  // rebuild is thus tested alone.
  auto with_meta = [](const std::string& vault_id, int version) {
    // Captures by copy, because the vault id passed in is a temporary that is gone when the case
    // finally runs.
    return [=](const std::filesystem::path& p) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
      // The marker table is the trace of the old file: if it is still there after the attach, the
      // file was patched and not replaced.
      std::string sql =
          "CREATE TABLE rag_meta (id INTEGER PRIMARY KEY, schema_version INTEGER, vault_id TEXT);"
          "CREATE TABLE marker (x);"
          "INSERT INTO rag_meta VALUES (1, " +
          std::to_string(version) + ", '" + vault_id + "');";
      ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    };
  };
  const Case cases[] = {
      {"other vault", with_meta("another-vault", 1)},
      {"layout 2", with_meta("test-vault", 2)},
      {"no metadata table",
       [](const std::filesystem::path& p) {
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE marker (x);", nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
       }},
      {"not a database",
       [](const std::filesystem::path& p) {
         std::ofstream(p) << std::string(4096, 'z');
         // A leftover log beside the bad file must not get in the way of the new database.
         std::ofstream(p.string() + "-wal") << "junk";
       }},
      {"zero length", [](const std::filesystem::path& p) { std::ofstream(p).flush(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Closes the handle of the previous case before its files are removed, and makes the next
    // attach a first one.
    reopen();
    const auto path = sidecar();
    // All three files go, so that no log or shared memory file of the previous case is paired with
    // the new one. Removing a missing file is not an error.
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
    // In the first round nothing has been attached yet, so the folder may not exist.
    std::filesystem::create_directories(path.parent_path());
    c.spoil(path);

    auto db = attach_rag_sidecar(v());
    ASSERT_TRUE(db.has_value()) << db.error().message();
    EXPECT_EQ(*db->conn().query_text("SELECT vault_id FROM rag.rag_meta"), "test-vault");
    EXPECT_EQ(*db->conn().query_int64("SELECT schema_version FROM rag.rag_meta"), 1);
    // Tells a rebuild from a repair for the cases that plant the marker; the others pass it
    // trivially.
    EXPECT_EQ(
        *db->conn().query_int64("SELECT COUNT(*) FROM rag.sqlite_master WHERE name = 'marker'"), 0);
  }
}

// The counterpart of the rebuild test: a matching sidecar must survive a new handle with its rows.
TEST_F(SidecarTest, ExistingSidecarOfThisVaultIsKept) {
  {
    auto db = attach_rag_sidecar(v());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->conn()
                    .exec("INSERT INTO rag.rag_index_state VALUES ('s', 'local', 'm', 4, 1, 't', "
                          "'t')")
                    .has_value());
  }
  reopen();
  auto db = attach_rag_sidecar(v());
  ASSERT_TRUE(db.has_value());
  // The row stays although no vector belongs to space 's', so the clean-up does not treat an
  // unused space as an orphan.
  EXPECT_EQ(*db->conn().query_int64("SELECT COUNT(*) FROM rag.rag_index_state"), 1);
}

TEST_F(SidecarTest, SidecarPathThatIsNotUtf8IsRefused) {
  // Ended explicitly, since the assignment alone would construct the new home before destroying
  // the old one.
  home_.reset();
  // The byte 0xff occurs in no valid UTF-8 sequence, so the path built from this home cannot be
  // valid either.
  home_ = std::make_unique<test::ScopedHome>(dir_ / "h\xff");
  auto db = attach_rag_sidecar(v());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message(), "integrity violation: sidecar path is not valid UTF-8");
  // A refused attach must leave the flag clear, or later calls would take the sidecar for
  // attached.
  EXPECT_FALSE(v().rag_attached.load());
  // The lock was released: the connection is usable.
  EXPECT_EQ(count(v(), "SELECT 1"), 1);
}

// Follows rows through two first attaches: the first moves the legacy rows and drops an orphan
// vector, the second removes orphans that arose in the sidecar itself.
TEST_F(SidecarTest, MovesLegacyRowsAndCleansOrphans) {
  // The document and version really exist in the vault, so rows that name them must outlive the
  // clean-up.
  const std::string doc = test::add_document(v(), "Doc");
  const std::string ver = test::add_version(v(), doc, "# Title\n\nbody\n");
  // The sidecar already has another active space; the legacy active space must win.
  {
    auto db = attach_rag_sidecar(v());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->conn()
                    .exec("INSERT INTO rag.rag_index_state VALUES ('side', 'local', 'm', 4, 1, "
                          "'t', 't')")
                    .has_value());
  }
  // The legacy rows are written after this, so the next attach is the first one to see them.
  reopen();
  // With foreign keys off, the vector of 'gone' can be stored although there is no such chunk.
  // They are switched on again at the end because the setting lasts as long as the connection.
  exec_sql(v(),
           "PRAGMA foreign_keys=OFF;"
           "INSERT INTO main.rag_index_state VALUES ('legacy', 'external', 'm2', 8, 1, 't', 't');"
           "INSERT INTO main.rag_index_job VALUES ('j1', '" +
               doc + "', '" + ver +
               "', 'succeeded', 0, NULL, 't', 't');"
               "INSERT INTO main.rag_chunk VALUES ('c1', '" +
               doc + "', '" + ver +
               "', 'lorvex-rag-v6', 0, 0, 5, x'0068656c6c6f', NULL, NULL, x'0000000000000000', "
               "'lorvex-term-v1', 't');"
               "INSERT INTO main.rag_chunk_embedding VALUES ('c1', 'legacy', 1, x'0000803f7f', "
               "'t');"
               "INSERT INTO main.rag_chunk_embedding VALUES ('gone', 'legacy', 1, x'0000803f7f', "
               "'t');"
               "INSERT INTO main.rag_table_state VALUES ('" +
               ver + "', '" + doc +
               "', 'lorvex-table-v1', 0, 't');"
               "PRAGMA foreign_keys=ON;");

  auto attached = attach_rag_sidecar(v());
  ASSERT_TRUE(attached.has_value()) << attached.error().message();
  // Held in an optional so that the connection can be given back in mid-test, before reopen().
  std::optional<LockedConnection> db(std::move(*attached));
  auto n = [&](const char* sql) { return *(*db)->query_int64(sql); };
  EXPECT_EQ(n("SELECT COUNT(*) FROM rag.rag_chunk"), 1);
  // Two vectors were in the legacy table, for 'c1' and 'gone'; only the one with a chunk is left.
  EXPECT_EQ(n("SELECT COUNT(*) FROM rag.rag_chunk_embedding"), 1);
  EXPECT_EQ(n("SELECT COUNT(*) FROM rag.rag_index_job"), 1);
  EXPECT_EQ(n("SELECT COUNT(*) FROM rag.rag_table_state"), 1);
  EXPECT_EQ(*(*db)->query_text("SELECT space_id FROM rag.rag_index_state WHERE is_active = 1"),
            "legacy");
  // Both 'side' and 'legacy' were marked active; the losing row is removed, not just made
  // inactive.
  EXPECT_EQ(n("SELECT COUNT(*) FROM rag.rag_index_state"), 1);
  // Counts cannot be negative, so a sum of 0 proves that each of the five legacy tables is empty.
  EXPECT_EQ(n("SELECT (SELECT COUNT(*) FROM main.rag_chunk) + (SELECT COUNT(*) FROM "
              "main.rag_chunk_embedding) + (SELECT COUNT(*) FROM main.rag_index_job) + (SELECT "
              "COUNT(*) FROM main.rag_index_state) + (SELECT COUNT(*) FROM main.rag_table_state)"),
            0);

  // A chunk of a version that no longer exists goes at the next first attach, with its vector.
  ASSERT_TRUE((*db)
                  ->exec("INSERT INTO rag.rag_chunk VALUES ('c2', '" + doc +
                         "', 'no-such-version', 'lorvex-rag-v6', 0, 0, 5, x'00', NULL, NULL, "
                         "x'0000000000000000', 'lorvex-term-v1', 't');"
                         "INSERT INTO rag.rag_chunk_embedding VALUES ('c2', 'legacy', 1, "
                         "x'0000803f7f', 't');"
                         "INSERT INTO rag.rag_index_job VALUES ('j2', 'no-such-doc', '" +
                         ver + "', 'failed', 1, 'X', 't', 't');")
                  .has_value());
  // Without this the old connection would still be held while the vault is reopened.
  db.reset();
  reopen();
  auto again = attach_rag_sidecar(v());
  ASSERT_TRUE(again.has_value());
  // 'c2' names a real document but a missing version, so the version alone decides that it goes.
  EXPECT_EQ(*again->conn().query_int64("SELECT COUNT(*) FROM rag.rag_chunk"), 1);
  EXPECT_EQ(*again->conn().query_int64("SELECT COUNT(*) FROM rag.rag_chunk_embedding"), 1);
  // 'j2' is the reverse case: its version exists and only its document is missing, which is enough
  // to remove it.
  EXPECT_EQ(*again->conn().query_int64("SELECT COUNT(*) FROM rag.rag_index_job"), 1);
  EXPECT_EQ(*again->conn().query_int64("SELECT COUNT(*) FROM rag.rag_index_state"), 1);
}

// Covers both ways damage comes to light: by the explicit check, and by the attach stumbling over
// it.
TEST_F(SidecarTest, DamagedPagesAreFoundAndTheSidecarRebuilt) {
  const std::string doc = test::add_document(v(), "d");
  const std::string ver = test::add_version(v(), doc, "x");
  // Fills the sidecar: small chunk rows first, then many pages of vectors after them.
  auto fill = [&] {
    auto db = attach_rag_sidecar(v());
    ASSERT_TRUE(db.has_value());
    // 300 vectors of 904 bytes make about 271,000 bytes, or at least 66 pages of 4096. The
    // checkpoint moves them from the log into the main file; otherwise the junk written later
    // would miss them or be hidden by newer pages in the log.
    ASSERT_TRUE(db->conn()
                    .exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < "
                          "300) INSERT INTO rag.rag_chunk SELECT 'c' || i, '" +
                          doc + "', '" + ver +
                          "', 'x', i, 0, 1, x'00', NULL, NULL, x'0000000000000000', 't', 't' FROM "
                          "n; INSERT INTO rag.rag_chunk_embedding SELECT id, 's', 900, "
                          "randomblob(904), 't' FROM rag.rag_chunk;"
                          "PRAGMA rag.wal_checkpoint(TRUNCATE);")
                    .has_value());
  };
  auto spoil = [&] {
    // Overwrite pages in the second half of the file, where the vectors lie; the header, the
    // schema and the chunk rows stay intact.
    std::fstream f(sidecar(), std::ios::in | std::ios::out | std::ios::binary);
    // For a file of 300,000 bytes this is offset 200,000. It need not fall on a page boundary:
    // 12,288 bytes of junk cover at least two whole pages from any start, and the last third is
    // long enough that the file does not grow.
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(sidecar()) * 2 / 3));
    const std::string junk(3 * 4096, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  };
  // Attaches again and checks that the result is a usable sidecar of this vault without the
  // earlier chunks.
  auto empty_and_sound = [&] {
    auto db = attach_rag_sidecar(v());
    ASSERT_TRUE(db.has_value()) << db.error().message();
    EXPECT_EQ(*db->conn().query_int64("SELECT COUNT(*) FROM rag.rag_chunk"), 0);
    EXPECT_EQ(*db->conn().query_text("SELECT vault_id FROM rag.rag_meta"), "test-vault");
    EXPECT_EQ(*db->conn().query_text("PRAGMA rag.quick_check"), "ok");
  };

  fill();
  // False means that the check passed and nothing was replaced.
  auto healthy = rebuild_sidecar_if_damaged(v());
  ASSERT_TRUE(healthy.has_value());
  EXPECT_FALSE(*healthy);

  // Damage the attach itself does not read: the full check finds it.
  reopen();
  // Done after reopen(), when the fixture's old handle no longer has the file open with pages in
  // its cache.
  spoil();
  // The attach must succeed here, which shows that it does not read the spoiled pages. The
  // temporary result gives the connection back at the end of the statement.
  ASSERT_TRUE(attach_rag_sidecar(v()).has_value());
  auto rebuilt = rebuild_sidecar_if_damaged(v());
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
  EXPECT_TRUE(*rebuilt);
  empty_and_sound();

  // Damage the attach's own clean-up runs into: the attach rebuilds at once.
  fill();
  // A new handle makes the next attach run its checks and clean-up, which is what has to hit the
  // damage.
  reopen();
  {
    std::fstream f(sidecar(), std::ios::in | std::ios::out | std::ios::binary);
    // The junk covers bytes 4096 to 12,287, that is pages 2 and 3; the header page stays readable,
    // so the file still looks like a database when opened.
    f.seekp(4096);  // the first page after the header page
    const std::string junk(2 * 4096, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  empty_and_sound();
}

// A plain database, without a vault or sidecar, is enough because the decision is made from the
// connection alone.
TEST(SidecarCompaction, NotDueWithoutIncrementalVacuum) {
  lorvex::testing::TempDir dir;
  auto conn = sqlite::Connection::open(
      dir / "plain.db", sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
  ASSERT_TRUE(conn.has_value());
  // Many free pages, but auto_vacuum is off: never due.
  ASSERT_TRUE(conn->exec("CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT "
                         "i+1 FROM n WHERE i < 2000) INSERT INTO t SELECT randomblob(4000) FROM "
                         "n; DELETE FROM t;")
                  .has_value());
  // Guards the test itself: with few free pages, "not due" would say nothing about the vacuum
  // mode. Deleted rows leave their pages on the free list because nothing shrinks the file.
  ASSERT_GT(*conn->query_int64("PRAGMA freelist_count"), 1000);
  auto due = compaction_due(*conn);
  ASSERT_TRUE(due.has_value());
  EXPECT_FALSE(*due);
}

}  // namespace
}  // namespace lorvex::rag
