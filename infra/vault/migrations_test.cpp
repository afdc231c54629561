// Opening and migrating real vault files: the connection settings, a fresh file going to the
// current schema, old vaults going forward from each older schema (rows kept, repairs applied),
// checksum refusal of a changed script, resumption after a failed script, and the integrity
// check that stops an unhealthy file before any migration runs.
#include "infra/vault/migrations.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/blake3.h"
#include "core/base/hex.h"
#include "infra/sqlite/transaction.h"
#include "infra/vault/database.h"
#include "testing/temp_dir.h"

namespace lorvex::vault {
namespace {

// The built-in list starts at version 1 and has no gaps, so its first n entries are versions 1 to
// n: 40 gives scripts 1 to 40 and 0 gives an empty span. The argument must not exceed the list's
// length, since span's first() does not check it. The result is a view, not a copy.
std::span<const MigrationScript> scripts_up_to(int version) {
  return migration_scripts().first(static_cast<std::size_t>(version));
}

// A connection with the vault settings on a database migrated to `version` only.
sqlite::Connection vault_at(const std::filesystem::path& path, int version) {
  // Unlike open_vault_connection, this neither checks the file's integrity nor brings it to the
  // current schema, so a test can build an old vault or look into an unhealthy one.
  auto c = apply_connection_pragmas(path);
  EXPECT_TRUE(c.has_value());
  // On an existing vault, scripts whose checksum is recorded are skipped, so a lower number here
  // does not take a vault back. With 0 the list is empty and the schema stays exactly as found.
  auto r = run_migration_list(*c, scripts_up_to(version));
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be used
  // in a function with a result.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return std::move(*c);
}

// Reads the recorded versions in ascending order, so that the result compares directly with
// range(). A failing step ends the loop just as the last row does, and then shows up as a list
// that is too short.
std::vector<std::int64_t> applied_versions(sqlite::Connection& c) {
  std::vector<std::int64_t> out;
  auto st = c.prepare("SELECT version FROM schema_migration ORDER BY version");
  EXPECT_TRUE(st.has_value());
  while (st->step().value_or(false)) out.push_back(st->column_int64(0));
  return out;
}

// Both ends are included: range(1, 40) has 40 values. When `from` is greater than `to` the result
// is empty.
std::vector<std::int64_t> range(int from, int to) {
  std::vector<std::int64_t> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// Gives the first column of the first row as text. The markers "<null>" and "<error>" keep a NULL
// and a failed query apart from an empty string, and the failure also names the SQL that caused
// it.
std::string text(sqlite::Connection& c, const std::string& sql) {
  auto st = c.query_row(sql);
  EXPECT_TRUE(st.has_value()) << sql << ": " << (st ? "" : st.error().to_string());
  if (!st) return "<error>";
  return st->is_null(0) ? std::string("<null>") : st->column_text(0);
}

// Binary mode keeps the bytes as given, without line-end translation, and an existing file is
// replaced. The stream closes on return, so the content is complete before the caller opens the
// file with SQLite.
void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

// One open of a path that does not exist yet must both apply the connection settings and run the
// whole script list, so the two are checked on the same connection. The final state must be
// autocommit: no migration transaction may stay open.
TEST(VaultConnection, NewFileGetsEverySettingAndTheWholeSchema) {
  testing::TempDir dir;
  const auto path = dir / "new.vault";
  auto c = open_vault_connection(path);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->query_int64("PRAGMA auto_vacuum").value(), 2);  // incremental
  EXPECT_EQ(c->query_int64("PRAGMA foreign_keys").value(), 1);
  EXPECT_EQ(c->query_int64("PRAGMA temp_store").value(), 2);  // memory
  EXPECT_EQ(c->query_int64("PRAGMA secure_delete").value(), 1);
  EXPECT_EQ(c->query_text("PRAGMA journal_mode").value(), "wal");
  EXPECT_EQ(c->query_int64("PRAGMA synchronous").value(), 1);  // normal
  EXPECT_EQ(c->query_int64("PRAGMA busy_timeout").value(), 5000);
  // A negative cache size counts KiB instead of pages, so this is 64 MiB whatever the page size.
  EXPECT_EQ(c->query_int64("PRAGMA cache_size").value(), -65536);
  EXPECT_TRUE(c->is_autocommit());

  EXPECT_EQ(applied_versions(*c), range(1, kSchemaVersion));
  auto st = c->prepare("SELECT version, checksum, applied_at FROM schema_migration");
  ASSERT_TRUE(st.has_value());
  while (st->step().value_or(false)) {
    const int v = static_cast<int>(st->column_int64(0));
    // Version v sits at index v - 1. The recorded value must be the checksum over the LF form, the
    // first form that later runs compare with.
    EXPECT_EQ(st->column_text(1), migration_checksum(migration_scripts()[v - 1].sql));
    // A 32-byte digest at two hexadecimal digits a byte.
    EXPECT_EQ(st->column_text(1).size(), 64u);
    // Millisecond UTC time, e.g. 2026-12-16T21:06:42.123Z.
    EXPECT_EQ(c->query_int64("SELECT ?1 GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T"
                             "[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z'",
                             st->column_text(2))
                  .value(),
              1);
  }
}

// Another process holding the file for a moment (here a connection in exclusive locking mode,
// as a process recovering the log after a crash does) makes the open wait, from its very first
// statement, instead of failing at once.
TEST(VaultConnection, AnOpenWaitsForAHolderOfTheFileToLetGo) {
  testing::TempDir dir;
  const auto path = dir / "held.vault";
  // Creates the vault in full and closes it again at the end of this statement, so the holder
  // below is the sole user of a file that already has its schema and WAL mode.
  ASSERT_TRUE(open_vault_connection(path).has_value());
  auto holder = sqlite::Connection::open(path, sqlite::open_flags::kReadWrite);
  ASSERT_TRUE(holder.has_value());
  // In exclusive locking mode SQLite keeps its file lock after a transaction ends. The COMMIT in
  // the thread is therefore not enough to let others in; the connection has to be closed as well.
  ASSERT_TRUE(holder->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;").has_value());
  // Written by the main thread and read by the releasing thread, hence atomic.
  std::atomic<bool> opened{false};
  std::thread release([&] {
    // Long enough for the open below to run into the lock, and far below the 5000 ms busy timeout,
    // so a waiting open still succeeds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // This has to come before the release: once the lock is gone the open may finish at any
    // moment, and the flag would say nothing.
    EXPECT_FALSE(opened.load());  // still waiting while the file is held
    EXPECT_TRUE(holder->exec("COMMIT;").has_value());
    *holder = sqlite::Connection();  // closing lets go of the exclusive hold
  });
  // Blocks on the main thread until the holder has closed. The flag is set straight after it, so a
  // value of true means that the open has returned.
  auto c = open_vault_connection(path);
  opened = true;
  // Join before the ASSERT below, which leaves the test when it fails: destroying a thread that is
  // still joinable ends the whole process, and the thread uses `holder` and `opened` by reference.
  release.join();
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->query_text("PRAGMA journal_mode").value(), "wal");
}

// Other code here leans on this numbering: scripts_up_to takes a version as a count, and several
// tests reach version n at index n - 1. A gap or a swapped pair would make them work on the wrong
// script.
TEST(VaultConnection, ScriptsAreNumberedWithoutGapsAndHaveDistinctChecksums) {
  auto scripts = migration_scripts();
  ASSERT_EQ(scripts.size(), static_cast<std::size_t>(kSchemaVersion));
  std::set<std::string> sums;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    EXPECT_EQ(scripts[i].version, static_cast<int>(i) + 1);
    EXPECT_EQ(scripts[i].sql.find('\r'), std::string_view::npos);
    // The set drops duplicates, so equal sizes below mean that no two scripts share a checksum, as
    // a script pasted in twice under two numbers would.
    sums.insert(migration_checksum(scripts[i].sql));
  }
  EXPECT_EQ(sums.size(), scripts.size());
}

TEST(VaultConnection, ZeroByteFileIsNewButAnExistingVaultKeepsItsVacuumMode) {
  testing::TempDir dir;
  write_bytes(dir / "empty.vault", "");
  {
    // SQLite takes a change to incremental vacuum without a VACUUM only while the database has no
    // tables. A file of zero bytes is still in that state, so the setting must take hold here as
    // for a missing file.
    auto c = apply_connection_pragmas(dir / "empty.vault");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->query_int64("PRAGMA auto_vacuum").value(), 2);
  }
  {
    auto plain = sqlite::Connection::open(
        dir / "old.vault", sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    ASSERT_TRUE(plain.has_value());
    // The first table fixes the default vacuum mode, none, in the file. The enclosing block closes
    // this connection before the vault code opens the same path.
    ASSERT_TRUE(plain->exec("CREATE TABLE keep(a)").has_value());
  }
  auto c = open_vault_connection(dir / "old.vault");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // 0 is no auto-vacuum: the open leaves the mode of an existing file alone while still migrating
  // it, and the table that was there stays.
  EXPECT_EQ(c->query_int64("PRAGMA auto_vacuum").value(), 0);
  EXPECT_EQ(c->query_int64("SELECT count(*) FROM sqlite_master WHERE name = 'keep'").value(), 1);
}

TEST(VaultConnection, CrlfToLfOnlyJoinsPairs) {
  // Traced: the CR before the first LF goes, the CR before 'c' stays because no LF follows it, the
  // LF after 'c' is copied, and the last pair becomes one LF.
  EXPECT_EQ(crlf_to_lf("a\r\nb\rc\n\r\n"), "a\nb\rc\n\n");
  EXPECT_EQ(crlf_to_lf("plain"), "plain");
  // A CR as the last character has no successor, so the bounds test in crlf_to_lf must come before
  // the look at the next character.
  EXPECT_EQ(crlf_to_lf("\r"), "\r");
}

TEST(VaultConnection, OpeningSomethingThatIsNotADatabaseFailsAndLeavesItAlone) {
  testing::TempDir dir;
  // A SQLite file begins with a fixed header string. These bytes do not match it, and being
  // non-empty the file cannot pass for a new database either.
  const std::string junk(4096, 'x');
  write_bytes(dir / "junk.vault", junk);
  auto c = open_vault_connection(dir / "junk.vault");
  ASSERT_FALSE(c.has_value());
  ASSERT_EQ(c.error().kind(), VaultError::Kind::Database);
  EXPECT_EQ(c.error().database_error()->code, 26);  // SQLITE_NOTADB
  // Comparing the whole content shows that the failed open wrote nothing, neither a header nor a
  // page.
  EXPECT_EQ(testing::read_file(dir / "junk.vault"), junk);
}

TEST(VaultIntegrity, EmptyDatabaseIsHealthy) {
  testing::TempDir dir;
  // No script has run yet, so the check sees a database without tables. It has to pass, since a
  // new file goes through it before its first migration.
  auto c = apply_connection_pragmas(dir / "v.vault");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(check_vault_integrity(*c).value(), true);
}

TEST(VaultIntegrity, OrphanRowStopsTheOpenBeforeAnyMigration) {
  testing::TempDir dir;
  const auto path = dir / "v.vault";
  {
    sqlite::Connection c = vault_at(path, 40);
    // The migration run has switched foreign keys on again, so they must go off for this
    // connection before a row with a missing parent can be stored.
    ASSERT_TRUE(c.exec("PRAGMA foreign_keys=OFF;"
                       "INSERT INTO source_location VALUES ('l','missing','/p','p',NULL,1,1);")
                    .has_value());
    EXPECT_EQ(check_vault_integrity(c).value(), false);
  }
  auto opened = open_vault_connection(path);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(),
            "integrity violation: sqlite database integrity check failed");
  // Opens the file without the integrity check and with an empty script list, so this look changes
  // no version. A maximum of 40 shows that the refused open applied none of the later scripts.
  sqlite::Connection c = vault_at(path, 0);
  EXPECT_EQ(c.query_int64("SELECT max(version) FROM schema_migration").value(), 40);
}

TEST(VaultIntegrity, DamagedPageIsUnhealthy) {
  testing::TempDir dir;
  const auto path = dir / "v.vault";
  {
    sqlite::Connection c = vault_at(path, kSchemaVersion);
    // Leaving WAL mode moves the content into the main file, so the bytes read below are the whole
    // database. 400 values of 100 characters, held once in the table and once in the index, make
    // over 80,000 bytes and so fill many pages.
    ASSERT_TRUE(c.exec("PRAGMA journal_mode=DELETE; CREATE TABLE filler(x TEXT);"
                       "CREATE INDEX filler_x ON filler(x);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<400)"
                       " INSERT INTO filler SELECT printf('%0100d', i) FROM n;")
                    .has_value());
  }
  // Scribble over the last page, which holds part of the filler index.
  std::string bytes = testing::read_file(path);
  // Guards the subtraction in the next loop, which would wrap round on a file shorter than a page.
  ASSERT_GT(bytes.size(), 8192u);
  // With pages of 4096 bytes this overwrites 3896 bytes of the last one, leaving 100 at each end.
  // The page keeps its header and still looks like a b-tree page, so the damage lies in its cells.
  for (std::size_t i = bytes.size() - 4096 + 100; i < bytes.size() - 100; ++i) bytes[i] = '\x5a';
  write_bytes(path, bytes);
  // Opened without the built-in check, so that the check can be called by itself and its result
  // inspected.
  auto c = apply_connection_pragmas(path);
  ASSERT_TRUE(c.has_value());
  auto healthy = check_vault_integrity(*c);
  // A damaged page is either reported by the check or makes the check itself fail.
  EXPECT_TRUE(!healthy.has_value() || !*healthy);
}

TEST(VaultMigrations, TurnCheckpointsKeepTheirRowsAndAcceptATurnWithoutAUserMessage) {
  testing::TempDir dir;
  sqlite::Connection c = vault_at(dir / "v.vault", 56);
  // Parents come first, session, then message, then checkpoint, because foreign keys are enforced
  // on this connection. The checkpoint insert names no columns and so depends on the column order
  // of version 56.
  ASSERT_TRUE(c.exec("INSERT INTO chat_session (id, title, scope, remote_confirmation, created_at, "
                     "updated_at) VALUES ('s', 't', '{}', 0, 't', 't');"
                     "INSERT INTO chat_message (id, session_id, ordinal, role, status, content, "
                     "citations, created_at) VALUES ('m', 's', 0, 'user', 'complete', 'q', '[]', "
                     "'t');"
                     "INSERT INTO chat_turn_checkpoint VALUES ('r1', 's', 'm', NULL, NULL, "
                     "'running', '{}', 'c', 'u');")
                  .has_value());
  // Before: no user message cannot be stored at all.
  EXPECT_FALSE(c.exec("INSERT INTO chat_turn_checkpoint VALUES ('r2', 's', NULL, NULL, NULL, "
                      "'queued', '{}', 'c', 'u');")
                   .has_value());
  ASSERT_TRUE(run_migrations(c).has_value());
  // Joining the columns checks them all at once: 'm', 'running', 'c' and 'u' give "mrunningcu". A
  // column lost as NULL would turn the whole result into NULL, which text() reports as "<null>".
  EXPECT_EQ(text(c,
                 "SELECT user_message_id || state || created_at || updated_at FROM "
                 "chat_turn_checkpoint WHERE id = 'r1'"),
            "mrunningcu");
  ASSERT_TRUE(c.exec("INSERT INTO chat_turn_checkpoint VALUES ('r2', 's', NULL, NULL, NULL, "
                     "'queued', '{}', 'c', 'u');")
                  .has_value());
  // The reference still holds: an unknown message is refused, and the rows go with the session.
  EXPECT_FALSE(c.exec("INSERT INTO chat_turn_checkpoint VALUES ('r3', 's', 'nope', NULL, NULL, "
                      "'queued', '{}', 'c', 'u');")
                   .has_value());
  // Relies on run_migrations having switched foreign keys on again; without enforcement the
  // cascade would not run and both checkpoints would stay behind.
  ASSERT_TRUE(c.exec("DELETE FROM chat_session WHERE id = 's';").has_value());
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM chat_turn_checkpoint").value(), 0);
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM pragma_foreign_key_check").value(), 0);
}

TEST(VaultMigrations, CategoriesAreReKeyedWithoutWhiteSpaceAndCollisionsMerged) {
  testing::TempDir dir;
  sqlite::Connection c = vault_at(dir / "v.vault", 58);
  // Keys as they were written before: single spaces kept between words. "a b" and "ab" collide
  // once spaces go (the oldest, c1, survives); so do "财务 报表" and "财务报表" (c4 is older);
  // "solo" and "x y z" collide with nothing.
  ASSERT_TRUE(
      c.exec("INSERT INTO document_category VALUES "
             "('c1', 'A B', 'a b', '2024-01-01', 'u'), ('c2', 'AB', 'ab', '2024-02-01', 'u'), "
             "('c3', '财务 报表', '财务 报表', '2024-03-01', 'u'), "
             "('c4', '财务报表', '财务报表', '2023-01-01', 'u'), "
             "('c5', 'solo', 'solo', '2024-01-01', 'u'), ('c6', 'X Y  Z', 'x y z', 't', 'u');"
             "INSERT INTO local_document(id, title, content_status, created_at, updated_at, "
             "category_id) VALUES ('d1', 'one', 'draft', 't', 't', 'c1'), "
             "('d2', 'two', 'draft', 't', 't', 'c2'), ('d3', 'three', 'draft', 't', 't', 'c3'), "
             "('d4', 'four', 'draft', 't', 't', 'c4'), ('d5', 'five', 'draft', 't', 't', 'c5'), "
             "('d6', 'six', 'draft', 't', 't', NULL), ('d7', 'seven', 'draft', 't', 't', 'c2');"
             "INSERT INTO chat_session (id, title, scope, remote_confirmation, created_at, "
             "updated_at) VALUES "
             "('s1', 't', '{\"categoryIds\":[\"c2\",\"c3\",\"c5\"]}', NULL, 't', 't'), "
             "('s2', 't', NULL, NULL, 't', 't'), "
             "('s3', 't', '{\"categoryIds\":[\"c1\"]}', NULL, 't', 't');")
          .has_value());
  ASSERT_TRUE(run_migrations(c).has_value());
  // The survivor keeps its id and its name as typed, and just the key changes: c1 is still "A B"
  // but its key goes from "a b" to "ab". The inner query hands the rows over by id so that the
  // joined text has a fixed order.
  EXPECT_EQ(text(c,
                 "SELECT group_concat(id || '=' || name || '/' || name_digest, ';') FROM "
                 "(SELECT * FROM document_category ORDER BY id)"),
            "c1=A B/ab;c4=财务报表/财务报表;c5=solo/solo;c6=X Y  Z/xyz");
  // Every document keeps a category: those of a merged one moved to the survivor.
  EXPECT_EQ(text(c,
                 "SELECT group_concat(id || '=' || COALESCE(category_id, '-'), ';') FROM "
                 "(SELECT * FROM local_document ORDER BY id)"),
            "d1=c1;d2=c1;d3=c4;d4=c4;d5=c5;d6=-;d7=c1");
  // c2 becomes c1, c3 becomes c4 and c5 stays, each in its old place. A scope that kept the id of
  // a merged category would point at nothing.
  EXPECT_EQ(text(c, "SELECT scope FROM chat_session WHERE id = 's1'"),
            R"({"categoryIds":["c1","c4","c5"]})");
  // A session without a scope must keep its NULL and not gain an empty object.
  EXPECT_EQ(text(c, "SELECT scope FROM chat_session WHERE id = 's2'"), "<null>");
  EXPECT_EQ(text(c, "SELECT scope FROM chat_session WHERE id = 's3'"), R"({"categoryIds":["c1"]})");
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM pragma_foreign_key_check").value(), 0);
  // The unique key now refuses a name that differs only by white space.
  EXPECT_FALSE(
      c.exec("INSERT INTO document_category VALUES ('c9', 'a  b', 'ab', 't', 't');").has_value());
}

TEST(VaultMigrations, OnlyPendingScriptsRunAndEarlierRowsStayUntouched) {
  testing::TempDir dir;
  const auto path = dir / "v.vault";
  sqlite::Connection c = vault_at(path, 40);
  // Marks the 40 existing rows. apply_script writes the current time into a row it inserts, so a
  // row written anew would lose the mark.
  ASSERT_TRUE(
      c.exec("UPDATE schema_migration SET applied_at = 'then' WHERE version <= 40").has_value());
  // Scripts 1 to 40 would fail if they ran again (their tables exist).
  ASSERT_TRUE(run_migrations(c).has_value());
  EXPECT_EQ(applied_versions(c), range(1, kSchemaVersion));
  // Exactly 40 marks are left: no old row was rewritten, and the rows of later scripts carry real
  // times.
  EXPECT_EQ(
      c.query_int64("SELECT count(*) FROM schema_migration WHERE applied_at = 'then'").value(), 40);
  EXPECT_EQ(c.query_int64("PRAGMA foreign_keys").value(), 1);
}

TEST(VaultMigrations, ChecksumOfTheCrlfFormIsAcceptedAndNotRewritten) {
  testing::TempDir dir;
  sqlite::Connection c = vault_at(dir / "v.vault", kSchemaVersion);
  std::string crlf;
  // Index 4 is version 5. The loop builds the same text as is_applied does, a CR put before each
  // LF.
  for (char ch : migration_scripts()[4].sql) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  const std::string crlf_sum = base::to_hex(base::blake3(crlf));
  // If the script held no line end, both forms would be the same text and the test would pass
  // without reaching the CR LF comparison.
  ASSERT_NE(crlf_sum, migration_checksum(migration_scripts()[4].sql));
  ASSERT_TRUE(c.execute("UPDATE schema_migration SET checksum = ?1 WHERE version = 5", crlf_sum)
                  .has_value());
  // is_applied first compares the LF checksum, which now differs, and then hashes the CR LF form,
  // which matches, so script 5 counts as applied and is skipped.
  ASSERT_TRUE(run_migrations(c).has_value());
  EXPECT_EQ(text(c, "SELECT checksum FROM schema_migration WHERE version = 5"), crlf_sum);
}

TEST(VaultMigrations, MismatchedChecksumStopsTheRunAndLeavesForeignKeysOn) {
  testing::TempDir dir;
  sqlite::Connection c = vault_at(dir / "v.vault", 40);
  // Version 30 lies inside the applied range. The run passes 1 to 29 as applied, stops at 30, and
  // so does not come to version 41, the first one pending.
  ASSERT_TRUE(c.execute("UPDATE schema_migration SET checksum = ?1 WHERE version = 30",
                        std::string(64, '0'))
                  .has_value());
  auto r = run_migrations(c);
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind(), VaultError::Kind::Database);
  EXPECT_EQ(r.error().database_error()->kind, sqlite::ErrorKind::InvalidQuery);
  // The error is raised by the checksum comparison and not by an SQLite call, so it carries no
  // SQLite result code.
  EXPECT_EQ(r.error().database_error()->code, 0);
  EXPECT_EQ(applied_versions(c), range(1, 40));  // nothing after the mismatch ran
  // run_migration_list keeps the result of the run aside, switches foreign keys on, and then
  // returns it, so an error cannot skip the switch.
  EXPECT_EQ(c.query_int64("PRAGMA foreign_keys").value(), 1);
}

TEST(VaultMigrations, AChangedScriptIsRefused) {
  testing::TempDir dir;
  sqlite::Connection c = vault_at(dir / "v.vault", kSchemaVersion);
  std::vector<MigrationScript> edited(migration_scripts().begin(), migration_scripts().end());
  // A MigrationScript holds just a view of its SQL, so the changed text needs a named string that
  // lives as long as the list uses it. An added SQL comment alters no table, yet it changes the
  // hashed bytes and is refused like any other edit.
  const std::string changed = std::string(edited[9].sql) + "-- edited after release\n";
  edited[9].sql = changed;
  auto r = run_migration_list(c, edited);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().database_error()->kind, sqlite::ErrorKind::InvalidQuery);
  // A script that differs only by its line ends is the same script.
  std::string crlf;
  // Starts again from the built-in text of version 10, so the line ends are the sole difference
  // and the comment added above is gone.
  for (char ch : migration_scripts()[9].sql) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  // apply_pending brings a script to its LF form before hashing, so this text yields the checksum
  // that is already recorded and nothing runs.
  edited[9].sql = crlf;
  EXPECT_TRUE(run_migration_list(c, edited).has_value());
}

TEST(VaultMigrations, RowsOfNewerBuildsAreIgnoredAndAMissingRowRunsItsScriptAgain) {
  testing::TempDir dir;
  sqlite::Connection c = vault_at(dir / "v.vault", kSchemaVersion);
  // One past the last built-in version, a number that no script in the list has.
  const int newer = kSchemaVersion + 1;
  // Two changes at once: a row for a version this build does not know, and a hole at version 30
  // although its changes are in the schema.
  ASSERT_TRUE(c.exec(fmt::format("INSERT INTO schema_migration VALUES ({}, 'from a newer build', "
                                 "'later');"
                                 "DELETE FROM schema_migration WHERE version = 30;",
                                 newer))
                  .has_value());
  // Without its row, script 30 counts as pending and its SQL runs a second time, on the current
  // schema. The version chosen here must therefore be one whose script can be applied again; one
  // that creates a table already present would fail.
  ASSERT_TRUE(run_migrations(c).has_value());
  EXPECT_EQ(applied_versions(c), range(1, newer));
  // Look-ups go by the versions in the script list, so this row is not read and its text, which is
  // no checksum, cannot cause a mismatch.
  EXPECT_EQ(text(c, fmt::format("SELECT checksum FROM schema_migration WHERE version = {}", newer)),
            "from a newer build");
  EXPECT_EQ(text(c, "SELECT checksum FROM schema_migration WHERE version = 30"),
            migration_checksum(migration_scripts()[29].sql));
}

TEST(VaultMigrations, AFailingScriptLeavesNoTraceAndTheNextRunResumes) {
  testing::TempDir dir;
  sqlite::Connection c = vault_at(dir / "v.vault", kSchemaVersion);
  // The first statement succeeds and the second fails on the table just made. The failure thus
  // comes after a change, which is what puts the rollback to the test.
  const std::vector<MigrationScript> broken = {
      {kSchemaVersion + 1, "CREATE TABLE half_done(a);\nCREATE TABLE half_done(a);\n"}};
  std::vector<MigrationScript> list(migration_scripts().begin(), migration_scripts().end());
  list.insert(list.end(), broken.begin(), broken.end());
  // Versions 1 to 60 are found applied and skipped, so the run reaches the broken script with its
  // transaction as the only one started.
  auto r = run_migration_list(c, list);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "database error: table half_done already exists");
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM sqlite_master WHERE name = 'half_done'").value(),
            0);
  EXPECT_EQ(applied_versions(c), range(1, kSchemaVersion));
  EXPECT_TRUE(c.is_autocommit());
  EXPECT_EQ(c.query_int64("PRAGMA foreign_keys").value(), 1);

  // The same version may come back with other text because the failed run recorded no checksum for
  // it; after a success this would be refused as a mismatch.
  list.back().sql = "CREATE TABLE half_done(a);\n";
  ASSERT_TRUE(run_migration_list(c, list).has_value());
  EXPECT_EQ(applied_versions(c), range(1, kSchemaVersion + 1));
}

TEST(VaultMigrations, ScriptOneFailsOnAForeignDatabaseWithoutLeavingRows) {
  testing::TempDir dir;
  {
    // A database of some other program: it has a table called `source` but no `schema_migration`,
    // so the run treats it as new and starts at script 1 without look-ups.
    auto plain = sqlite::Connection::open(
        dir / "f.db", sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    ASSERT_TRUE(plain->exec("CREATE TABLE source(x)").has_value());
  }
  auto c = open_vault_connection(dir / "f.db");
  ASSERT_FALSE(c.has_value());
  // The clash stops script 1, and open_vault_connection passes that error on instead of returning
  // a connection to a half-made vault.
  EXPECT_EQ(c.error().message(), "database error: table source already exists");
  auto plain = sqlite::Connection::open(dir / "f.db", sqlite::open_flags::kReadWrite);
  // Looked at through a plain connection, which runs no vault code. The one entry is the table
  // made above; whatever script 1 had created before the clash was rolled back, its own
  // bookkeeping table included.
  EXPECT_EQ(plain->query_int64("SELECT count(*) FROM sqlite_master").value(), 1);
}

// Stored text: tag 0 and the text, or tag 1 and a deflate stream, with its zlib wrapper (what the
// library writes) or raw.
enum class Packing { None, Zlib, Raw };
// The counterpart of decode_stored_text_sql. Building the bodies here, apart from the program's
// own writer, lets the tests cover all the forms that the SQL function accepts.
std::string stored_text(const std::string& text, Packing packing) {
  // The count-and-character constructor is needed for the tag: a string made from the literal "\0"
  // would be empty, because the constructor stops at the first zero byte.
  if (packing == Packing::None) return std::string(1, '\0') + text;
  z_stream zs{};
  // 15 asks for the zlib wrapper and -15 for a bare deflate stream, the two values that
  // decode_stored_text_sql passes to inflate_stream, the wrapped form first.
  deflateInit2(&zs, 6, Z_DEFLATED, packing == Packing::Zlib ? 15 : -15, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so that the single deflate call with Z_FINISH can write the whole
  // stream and needs no loop.
  std::string out(compressBound(text.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Cuts the buffer to the bytes written; the unused zeros would otherwise end up in the stored
  // body.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return std::string(1, '\1') + out;
}

// An old vault: migrated to `at`, filled by `setup`, then opened by the current build.
struct StepCase {
  // Shown in each failure message, since the parameterised test itself has just an index for a
  // name.
  const char* name;
  // The last version applied before `setup` runs. The setup SQL must fit the tables as they were
  // then, and many of its inserts name no columns, so changing this number can break them.
  int at;
  // Not owned: it must point to text that outlives the case list, either a literal or one of the
  // static strings in step_cases.
  const char* setup;
  std::vector<std::pair<const char*, const char*>> expect;  // query -> first value as text
};

// A document with one version, the parents that most setups refer to. The body x'0061' is tag 0
// followed by the letter a, so it decodes to "a". printf('%064d', 1) gives a distinct value of 64
// digits, the length of a digest.
const char* kDocRows = R"sql(
INSERT INTO local_document(id, title, content_status, created_at, updated_at)
  VALUES ('d1', 'Doc one', 'draft', 't', 't');
INSERT INTO document_version(id, document_id, version_no, kind, markdown, outline, structure,
  version_fingerprint, quality, created_at)
  VALUES ('v1', 'd1', 1, 'parsed', x'0061', '[]', '{}', printf('%064d', 1), '{}', 't');
)sql";

// The document rows go first, because the rows added after them refer to d1 and v1 while foreign
// keys are enforced.
std::string with_docs(const char* more) { return std::string(kDocRows) + more; }

// Built once, on the first call. The setup strings are static because the cases keep their c_str()
// pointers, and they are declared before the case list because it reads them.
const std::vector<StepCase>& step_cases() {
  // Goes with version 6, where a rag_chunk row has 13 values, among them the context text 'ctx'.
  // The chunk and its vector must come through; the finished job must not.
  static const std::string rag_v2_setup = with_docs(R"sql(
    INSERT INTO rag_chunk VALUES ('k1','d1','v1','lorvex-rag-v2',0,0,5,x'00',NULL,'ctx',x'01',
      'lorvex-term-v1','t');
    INSERT INTO rag_chunk_embedding VALUES ('k1','space',3,x'000000','t');
    INSERT INTO rag_index_job VALUES ('j1','d1','v1','succeeded',0,NULL,'t','t');
  )sql");
  // Goes with version 3, where rag_chunk has no context column yet and takes 12 values. The
  // finished job j1 is dropped while the failed j2, which belongs to the second version, is kept.
  static const std::string rag_v1_setup = with_docs(R"sql(
    INSERT INTO rag_chunk VALUES ('k1','d1','v1','lorvex-rag-v1',0,0,5,x'00',NULL,x'01',
      'lorvex-term-v1','t');
    INSERT INTO rag_chunk_embedding VALUES ('k1','space',3,x'000000','t');
    INSERT INTO document_version(id, document_id, version_no, kind, markdown, outline, structure,
      version_fingerprint, quality, created_at)
      VALUES ('v2', 'd1', 2, 'parsed', x'0062', '[]', '{}', printf('%064d', 2), '{}', 't');
    INSERT INTO rag_index_job VALUES ('j1','d1','v1','succeeded',0,NULL,'t','t'),
      ('j2','d1','v2','failed',2,'E','t','t');
  )sql");
  // Both tasks are unfinished by their status, but p1's execution has already failed. p1 must
  // become failed and p2, whose execution is still running, must stay queued, so the step has to
  // look at both columns.
  static const std::string push_setup = with_docs(R"sql(
    INSERT INTO account_session VALUES ('a1','jwt','u',NULL,'ten','{}','t','active',NULL,NULL);
    INSERT INTO push_task(id, document_id, account_session_id, target_category_id, version_id,
      version_fingerprint, wiki_content_hash, chunker_version, chunk_manifest_hash, request,
      operation, logic_key, request_hash, idempotency_key, status, remote_save_status,
      remote_index_status, created_at, updated_at, execution_status)
    VALUES ('p1','d1','a1','cat','v1',printf('%064d',1),printf('%064d',1),'lorvex-chunk-v1',
      printf('%064d',1),'{}','create','k1',printf('%064d',1),'i1','syncing','saving','unknown',
      't','t','failed'),
     ('p2','d1','a1','cat2','v1',printf('%064d',1),printf('%064d',1),'lorvex-chunk-v1',
      printf('%064d',1),'{}','create','k2',printf('%064d',1),'i2','queued','unbound','unknown',
      't','t','running');
  )sql");
  // Two active bindings of one document that differ in their remote article and their times. The
  // newer one stays active; the older one is retired and gets a fresh updated_at, which the case
  // tests by comparing ISO text with '2022'.
  static const std::string binding_setup = with_docs(R"sql(
    INSERT INTO account_session VALUES ('a1','jwt','u',NULL,'ten','{}','t','active',NULL,NULL);
    INSERT INTO remote_wiki_binding VALUES
     ('b-old','d1','a1','ten','cat','art1','v1',printf('%064d',1),printf('%064d',1),'saved',
      'ready','active','t','t',NULL,'2020-01-01T00:00:00.000Z','2020-01-01T00:00:00.000Z'),
     ('b-new','d1','a1','ten','cat','art2','v1',printf('%064d',1),printf('%064d',1),'saved',
      'ready','active','t','t',NULL,'2021-01-01T00:00:00.000Z','2021-01-01T00:00:00.000Z');
  )sql");
  // Built by a function called on the spot, since the packed bodies have to be computed and
  // written into the SQL as hexadecimal literals.
  static const std::string kind_setup = [] {
    // The marker and the table head take the first 38 characters, so the 200-character cut used
    // for the unpacked body still holds both. The long run of x gives the packed forms something
    // to compress.
    const std::string table_md =
        "<!--wlt:large-->\n\n| a | b |\n|---|---|\n" + std::string(400, 'x');
    // Goes through unsigned char so that a byte above 7f gives two digits; a negative char would
    // print with a minus sign and spoil the literal.
    auto hex = [](const std::string& bytes) {
      std::string h;
      for (unsigned char ch : bytes) h += fmt::format("{:02x}", ch);
      return h;
    };
    // The three x'{}' slots take the unpacked, zlib and raw bodies in that order; {{}} yields a
    // literal {}. The body of `bad` is tag 1 and a zlib header whose stream breaks off, so it
    // decodes to NULL and the kind falls back to document. IMAGE/PNG checks that letter case does
    // not matter, and `none` has a PDF that is not its primary source, so it stays a document.
    return fmt::format(R"sql(
    INSERT INTO local_document(id, title, content_status, created_at, updated_at) VALUES
      ('t0','plain table','draft','t','t'), ('t1','packed table','draft','t','t'),
      ('t2','raw packed table','draft','t','t'), ('bad','broken body','draft','t','t'),
      ('pdf','p','draft','t','t'), ('img','i','draft','t','t'), ('xls','x','draft','t','t'),
      ('ppt','s','draft','t','t'), ('txt','t','draft','t','t'), ('none','n','draft','t','t');
    INSERT INTO document_version(id, document_id, version_no, kind, markdown, outline, structure,
      version_fingerprint, quality, created_at) VALUES
      ('vt0a','t0',1,'parsed',x'0061','[]','{{}}',printf('%064d',1),'{{}}','t'),
      ('vt0b','t0',2,'parsed',x'{}','[]','{{}}',printf('%064d',2),'{{}}','t'),
      ('vt1','t1',1,'parsed',x'{}','[]','{{}}',printf('%064d',3),'{{}}','t'),
      ('vt2','t2',1,'parsed',x'{}','[]','{{}}',printf('%064d',5),'{{}}','t'),
      ('vbad','bad',1,'parsed',x'01789c0000','[]','{{}}',printf('%064d',6),'{{}}','t'),
      ('vx','xls',1,'parsed',x'0061','[]','{{}}',printf('%064d',4),'{{}}','t');
    INSERT INTO source(id, source_hash, media_type, size, blob_hash, discovered_at) VALUES
      ('s1',printf('%064d',1),'application/pdf',1,'b','t'),
      ('s2',printf('%064d',2),'IMAGE/PNG',1,'b','t'),
      ('s3',printf('%064d',3),'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
        1,'b','t'),
      ('s4',printf('%064d',4),
        'application/vnd.openxmlformats-officedocument.presentationml.presentation',1,'b','t'),
      ('s5',printf('%064d',5),'text/plain',1,'b','t');
    INSERT INTO local_document_source VALUES ('r1','pdf','s1','primary','t'),
      ('r2','img','s2','primary','t'), ('r3','xls','s3','primary','t'),
      ('r4','ppt','s4','primary','t'), ('r5','txt','s5','primary','t'),
      ('r6','none','s1','supplemental','t');
    )sql",
                       hex(stored_text(table_md.substr(0, 200), Packing::None)),
                       hex(stored_text(table_md, Packing::Zlib)),
                       hex(stored_text(table_md, Packing::Raw)));
  }();
  // Each case stops short of the script it is about, and its queries run on the final schema, so a
  // later script that changes the same table can alter what is expected. In the agent task every
  // column has a different value: two columns swapped by the copy would change the joined text.
  static const std::vector<StepCase> kCases = {
      {"chunks of the first chunker are discarded and their jobs redone",
       3,
       rag_v1_setup.c_str(),
       {{"SELECT count(*) FROM rag_chunk", "0"},
        {"SELECT count(*) FROM rag_chunk_embedding", "0"},
        {"SELECT group_concat(id) FROM rag_index_job", "j2"}}},
      {"chunk rebuilds keep every chunk and vector",
       6,
       rag_v2_setup.c_str(),
       {{"SELECT context FROM rag_chunk WHERE id = 'k1'", "ctx"},
        {"SELECT hex(vector) FROM rag_chunk_embedding WHERE chunk_id = 'k1'", "000000"},
        {"SELECT \"table\" FROM pragma_foreign_key_list('rag_chunk_embedding')", "rag_chunk"},
        {"SELECT count(*) FROM rag_index_job", "0"}}},
      {"import tasks survive the rebuild that adds interrupted",
       12,
       "INSERT INTO import_task VALUES ('it','[\"/a\"]',1,0,'running',3,1,1,1,NULL,NULL,'t','u');",
       {{"SELECT root_paths || status || total_files || updated_at FROM import_task",
         "[\"/a\"]running3u"},
        {"SELECT count(*) FROM pragma_index_list('import_task') WHERE name = "
         "'idx_import_task_created_at'",
         "1"}}},
      {"failed pushes stop blocking new creates",
       20,
       push_setup.c_str(),
       {{"SELECT status FROM push_task WHERE id = 'p1'", "failed"},
        {"SELECT status FROM push_task WHERE id = 'p2'", "queued"}}},
      {"existing sources keep their originals",
       22,
       "INSERT INTO source VALUES ('s',printf('%064d',1),'text/plain',1,'b','t');",
       {{"SELECT original_retained FROM source", "1"}}},
      {"reviewed and clean documents become drafts",
       24,
       "INSERT INTO local_document(id, title, content_status, created_at, updated_at) VALUES"
       " ('a','a','reviewed','t','t'), ('b','b','clean','t','t'), ('c','c','failed','t','t');",
       {{"SELECT group_concat(content_status, ',') FROM local_document ORDER BY id",
         "draft,draft,failed"}}},
      {"bindings get their agreed title and one active binding per document",
       25,
       binding_setup.c_str(),
       {{"SELECT group_concat(synced_title) FROM remote_wiki_binding", "Doc one,Doc one"},
        {"SELECT id FROM remote_wiki_binding WHERE binding_status = 'active'", "b-new"},
        {"SELECT updated_at > '2022' FROM remote_wiki_binding WHERE id = 'b-old'", "1"}}},
      {"document kinds are filled from content and primary source",
       26,
       kind_setup.c_str(),
       {{"SELECT group_concat(id || '=' || doc_kind, ' ') FROM (SELECT * FROM local_document "
         "ORDER BY id)",
         "bad=document img=image none=document pdf=pdf ppt=presentation t0=table t1=table "
         "t2=table txt=document xls=table"}}},
      {"messages survive the rebuild that adds generating, with their children",
       37,
       R"sql(INSERT INTO chat_session VALUES ('cs','c',NULL,NULL,'t','t');
         INSERT INTO chat_message VALUES ('m1','cs',0,'assistant','no_hit','hello','[1]','t',
           '{"promptTokens":1}','skill');
         INSERT INTO chat_attachment VALUES ('at','m1',0,'image/png',1,1,1,printf('%064d',1),x'',
           x'','t');)sql",
       {{"SELECT content || status || usage || skill_id FROM chat_message",
         "hellono_hit{\"promptTokens\":1}skill"},
        {"SELECT \"table\" FROM pragma_foreign_key_list('chat_attachment')", "chat_message"},
        {"SELECT count(*) FROM chat_attachment", "1"}}},
      {"agent tasks are copied column by column in order",
       42,
       R"sql(INSERT INTO chat_session VALUES ('cs','c',NULL,NULL,'t','t');
         INSERT INTO chat_message(id, session_id, ordinal, role, content, created_at)
           VALUES ('m1','cs',0,'user','x','t'), ('m2','cs',1,'assistant','y','t');
         INSERT INTO agent_task VALUES ('t1','cs','T','G','completed','ask',7,3,'[p]','ask?',
           '[m]',11,12,'final','E1','c','u','f','m1',99,1,'m2',5,6,'detail');)sql",
       {{"SELECT title||goal||status||suspend_reason||max_steps||current_step||plan_json||"
         "ask_payload||messages_json||token_usage_prompt||token_usage_completion||final_answer||"
         "error_code||created_at||updated_at||finished_at||user_message_id||token_budget||"
         "truncated||result_message_id||token_usage_cached||token_usage_cache_base||error_detail"
         " FROM agent_task",
         "TGcompletedask73[p]ask?[m]1112finalE1cufm1991m256detail"}}},
      {"providers survive the rebuild that allows the platform relay",
       55,
       R"sql(INSERT INTO provider_config(id, name, provider_type, endpoint, model_name, is_active,
           created_at, updated_at, thinking_effort, model_type, dimensions, video_template)
         VALUES ('p1','Mine','openai_compatible','http://x','m',1,'c','u','high','embedding',
           768,'tpl');)sql",
       {{"SELECT name||provider_type||endpoint||thinking_effort||thinking_protocol||model_type||"
         "dimensions||video_template FROM provider_config",
         "Mineopenai_compatiblehttp://xhighautoembedding768tpl"},
        {"SELECT count(*) FROM pragma_index_list('provider_config') WHERE name = "
         "'provider_config_one_active_per_type'",
         "1"}}},
  };
  return kCases;
}

// The parameter is an index into step_cases, not a case, so the list is first built when a test
// runs.
class OldVault : public ::testing::TestWithParam<std::size_t> {};

TEST_P(OldVault, GoesForwardToTheCurrentSchemaKeepingItsRows) {
  const StepCase& sc = step_cases()[GetParam()];
  testing::TempDir dir;
  const auto path = dir / "old.vault";
  {
    // The block closes the old vault before it is opened again, as after an update of the program.
    sqlite::Connection c = vault_at(path, sc.at);
    auto r = c.exec(sc.setup);
    ASSERT_TRUE(r.has_value()) << sc.name << ": " << r.error().to_string();
  }
  // This open checks integrity before it migrates, so the setup rows must be sound: a setup with
  // an orphan row would fail here and not at the queries.
  auto c = open_vault_connection(path);
  ASSERT_TRUE(c.has_value()) << sc.name << ": " << c.error().message();
  EXPECT_EQ(applied_versions(*c), range(1, kSchemaVersion)) << sc.name;
  for (const auto& [query, expected] : sc.expect) {
    // Values are compared as text, so one form of expectation serves counts, names and hexadecimal
    // dumps alike.
    EXPECT_EQ(text(*c, query), expected) << sc.name << ": " << query;
  }
  // Scripts run with foreign keys off, so a reference broken by a rebuild raises no error while
  // they run; it comes to light here.
  EXPECT_EQ(check_vault_integrity(*c).value(), true) << sc.name;
}

// The upper bound is exclusive: indexes 0 to 10 for the 11 cases. It must be changed along with
// the list, since a case beyond it does not run and a bound beyond the list reads past its end.
INSTANTIATE_TEST_SUITE_P(Steps, OldVault, ::testing::Range<std::size_t>(0, 11));

// Guards against scripts whose outcome depends on where a run began. A vault moved forward in two
// runs takes the look-up path for its second half, while the fresh one applies everything in a
// single run without look-ups.
TEST(VaultMigrations, EveryIntermediateSchemaReachesTheSameFinalSchema) {
  testing::TempDir dir;
  auto fresh = open_vault_connection(dir / "fresh.vault");
  ASSERT_TRUE(fresh.has_value());
  // Turns the schema into one string. Sorting by name makes the order of creation irrelevant, but
  // the stored SQL is compared letter for letter, so a difference in spacing alone would count.
  auto schema_of = [](sqlite::Connection& c) {
    std::string all;
    auto st = c.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
    while (st->step().value_or(false)) {
      for (int i = 0; i < 4; ++i) all += st->column_text(i) + "|";
      all += "\n";
    }
    return all;
  };
  const std::string expected = schema_of(*fresh);
  // A sample in steps of five, starting at 1, 6, 11 and so on up to 56: twelve vaults, which keeps
  // the test short.
  for (int at = 1; at < kSchemaVersion; at += 5) {
    const auto path = dir / ("at" + std::to_string(at) + ".vault");
    { sqlite::Connection c = vault_at(path, at); }
    // The old vault has been closed at the end of its own block, so this is a new open that runs
    // just the scripts after `at`.
    auto c = open_vault_connection(path);
    ASSERT_TRUE(c.has_value()) << at;
    EXPECT_EQ(schema_of(*c), expected) << "from version " << at;
  }
}

}  // namespace
}  // namespace lorvex::vault
