// The SQLite layer against real database files: binding and reading every storage class, the
// layer's own error kinds, batches (ATTACH, VACUUM INTO), busy waits between two connections,
// and transaction guards that commit, roll back on destruction and clean up a failed COMMIT.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/sqlite/connection.h"
#include "infra/sqlite/transaction.h"
#include "testing/temp_dir.h"

namespace lorvex::sqlite {
namespace {

// Without SQLite's mutex a connection must stay with one thread at a time, which holds for these
// single-threaded tests.
constexpr int kRwCreate = open_flags::kReadWrite | open_flags::kCreate | open_flags::kNoMutex;

Connection open_db(const std::filesystem::path& p) {
  auto c = Connection::open(p, kRwCreate);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
  // The move is needed because `*c` is an lvalue and a Connection cannot be copied.
  return std::move(*c);
}

std::int64_t count_rows(Connection& c, const std::string& table) {
  auto n = c.query_int64("SELECT count(*) FROM " + table);
  EXPECT_TRUE(n.has_value());
  // A failed query gives -1, which no real count can equal, so a comparison by the caller fails
  // too.
  return n.value_or(-1);
}

TEST(SqliteConnection, OpenFailsWithoutCreateAndLeavesNoFile) {
  // Declared before the connection here and in the other tests, so it is destroyed after the
  // connection has closed.
  testing::TempDir dir;
  // Without kCreate, SQLite opens only a file that already exists.
  auto c = Connection::open(dir / "missing.db", open_flags::kReadWrite);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, ErrorKind::Sqlite);
  EXPECT_EQ(c.error().code, 14);  // SQLITE_CANTOPEN
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}

TEST(SqliteStatement, BindsAndReadsEveryStorageClass) {
  testing::TempDir dir;
  Connection c = open_db(dir / "a.db");
  ASSERT_TRUE(c.exec("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n TEXT);").has_value());
  // Zero bytes at both ends would expose a blob handled as a NUL-terminated string.
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 0xFF, 0};
  auto ins = c.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(ins.has_value());
  // 1 << 40 needs more than 32 bits. The explicit length of 8 keeps the NUL inside the text and
  // the "x" after it; the two-byte "\xC3\xA9" counts as two. The empty optional is bound as NULL.
  ASSERT_TRUE(ins->bind_all(std::int64_t{1} << 40, 2.5, std::string("h\xC3\xA9llo\0x", 8), bytes,
                            std::optional<std::string>{})
                  .has_value());
  ASSERT_TRUE(ins->run().has_value());
  EXPECT_EQ(c.changes(), 1);
  EXPECT_EQ(c.last_insert_rowid(), 1);

  auto row = c.query_row("SELECT i, r, s, b, n FROM t");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->get_int64(0).value(), std::int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(row->get_double(1).value(), 2.5);
  EXPECT_EQ(row->get_text(2).value(), std::string("h\xC3\xA9llo\0x", 8));
  EXPECT_EQ(row->get_blob(3).value(), bytes);
  EXPECT_EQ(row->column_type(4), ColumnType::Null);
  EXPECT_EQ(row->get_optional_text(4).value(), std::nullopt);
  // A NULL where a text is required is a failure, never an empty text.
  auto null_text = row->get_text(4);
  ASSERT_FALSE(null_text.has_value());
  EXPECT_EQ(null_text.error().kind, ErrorKind::InvalidColumnType);
  // An integer is not a text either.
  EXPECT_FALSE(row->get_text(0).has_value());
  // SQLite's own column functions would convert the text to a number; the checked getter refuses
  // instead.
  EXPECT_FALSE(row->get_int64(2).has_value());
}

TEST(SqliteStatement, EmptyBlobStaysABlobNotNull) {
  testing::TempDir dir;
  Connection c = open_db(dir / "a.db");
  ASSERT_TRUE(c.exec("CREATE TABLE t(b BLOB NOT NULL)").has_value());
  // An empty vector may have a null data pointer, and SQLite binds a null blob pointer as NULL.
  // The NOT NULL column would then refuse the row.
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1)", std::vector<std::uint8_t>{}).has_value());
  EXPECT_EQ(c.query_text("SELECT typeof(b) FROM t").value(), "blob");
}

TEST(SqliteConnection, LayerErrorsAreDistinctKinds) {
  testing::TempDir dir;
  Connection c = open_db(dir / "a.db");
  ASSERT_TRUE(c.exec("CREATE TABLE t(x INTEGER PRIMARY KEY, y TEXT UNIQUE)").has_value());

  auto none = c.query_int64("SELECT x FROM t WHERE x = ?1", 5);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ErrorKind::NoRows);
  EXPECT_EQ(none.error().to_string(), "Query returned no rows");
  // The same miss is a value here, not an error: NoRows becomes an empty optional, while other
  // errors still pass through.
  EXPECT_EQ(c.query_optional_text("SELECT y FROM t WHERE x = 5").value(), std::nullopt);

  // Two values for one parameter. Binding fails before the statement is run, so the table stays
  // empty.
  auto wrong = c.execute("INSERT INTO t(y) VALUES (?1)", "a", "b");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, ErrorKind::WrongParameterCount);
  EXPECT_EQ(count_rows(c, "t"), 0);

  // SQLite compiles only the first statement and hands back the rest, and " SELECT 2" is more than
  // trivia.
  auto multi = c.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(multi.has_value());
  EXPECT_EQ(multi.error().kind, ErrorKind::MultipleStatements);
  // What remains after the first semicolon is a space, a comment ending at the newline, and
  // another space and semicolon, all of which may be skipped.
  EXPECT_TRUE(c.prepare("SELECT 1; -- trailing comment\n ;").has_value());

  ASSERT_TRUE(c.execute("INSERT INTO t(y) VALUES (?1)", "a").has_value());
  auto dup = c.execute("INSERT INTO t(y) VALUES (?1)", "a");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind, ErrorKind::Sqlite);
  EXPECT_EQ(dup.error().code, 19);             // SQLITE_CONSTRAINT
  // The low byte of the extended code is the primary one: 2067 = 8 x 256 + 19.
  EXPECT_EQ(dup.error().extended_code, 2067);  // SQLITE_CONSTRAINT_UNIQUE
  EXPECT_EQ(dup.error().to_string(), "UNIQUE constraint failed: t.y");

  // Each statement is compiled and run before the next is looked at. So `ok` already exists when
  // the misspelled SELECT fails to compile, and outside a transaction it is not undone.
  auto syntax = c.exec("CREATE TABLE ok(a); SELEC 1; CREATE TABLE never(a);");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().code, 1);  // SQLITE_ERROR
  // The batch stops at the failing statement.
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM sqlite_master WHERE name='never'").value(), 0);
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM sqlite_master WHERE name='ok'").value(), 1);
}

TEST(SqliteStatement, ResetAllowsReuseWithNewBindings) {
  testing::TempDir dir;
  Connection c = open_db(dir / "a.db");
  ASSERT_TRUE(c.exec("CREATE TABLE t(v INTEGER)").has_value());
  auto ins = c.prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(ins.has_value());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(ins->bind_int64(1, i * 10).has_value());
    ASSERT_TRUE(ins->run().has_value());
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // has to come before the next round's bind.
    ins->reset();
  }
  // 10 + 20 + 30, so each round inserted its own value and no earlier binding was used twice.
  EXPECT_EQ(c.query_int64("SELECT sum(v) FROM t").value(), 60);
  // Binding past the last parameter is SQLite's range error.
  auto out_of_range = ins->bind_int64(2, 1);
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error().code, 25);  // SQLITE_RANGE
}

TEST(SqliteConnection, ColumnTextsOfEveryRowInOrder) {
  testing::TempDir dir;
  Connection c = open_db(dir / "a.db");
  // Rows go in as 2, 1, 3, so the expected order can come only from the query's ORDER BY.
  ASSERT_TRUE(c.exec("CREATE TABLE t(k INTEGER, v TEXT); INSERT INTO t VALUES (2, 'b'), (1, 'a'), "
                     "(3, NULL)")
                  .has_value());
  EXPECT_EQ(c.query_column_texts("SELECT v FROM t ORDER BY k").value(),
            (std::vector<std::string>{"a", "b", ""}));
  // k > 1 leaves 3 and 2 in descending order: the NULL, read as empty, and then "b".
  EXPECT_EQ(c.query_column_texts("SELECT v FROM t WHERE k > ?1 ORDER BY k DESC", 1).value(),
            (std::vector<std::string>{"", "b"}));
  // No rows is a successful empty list; the missing table below is an error.
  EXPECT_TRUE(c.query_column_texts("SELECT v FROM t WHERE k > 9").value().empty());
  EXPECT_FALSE(c.query_column_texts("SELECT v FROM missing").has_value());
}

// A statement prepared again after the earlier one died is the kept one, reset and without
// bindings; two alive at once are two statements; a kept statement follows schema changes, a
// multi-statement text is refused every time, and a statement may die after its connection.
TEST(SqliteStatement, KeptStatementsComeBackResetWithoutBindings) {
  testing::TempDir dir;
  Connection c = open_db(dir / "a.db");
  ASSERT_TRUE(c.exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1),(2),(3)").has_value());
  // Both uses of ?1 are one parameter. Unbound it is NULL and lets all rows through; bound to 3 it
  // leaves only the last, so a leftover binding would show in the result.
  const std::string sql = "SELECT v FROM t WHERE ?1 IS NULL OR v >= ?1 ORDER BY v";
  sqlite3_stmt* first_raw = nullptr;
  {
    auto first = c.prepare(sql);
    ASSERT_TRUE(first.has_value());
    // Kept only to compare addresses. The end of the block destroys the statement, which gives it
    // back to the connection's cache.
    first_raw = first->raw();
    ASSERT_TRUE(first->bind_int64(1, 3).has_value());
    ASSERT_TRUE(first->step().value());  // left mid-result on purpose
    EXPECT_EQ(first->column_int64(0), 3);
  }
  {
    auto again = c.prepare(sql);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->raw(), first_raw);
    // The binding is gone (NULL) and the result starts from its first row.
    std::vector<std::int64_t> rows;
    while (again->step().value()) rows.push_back(again->column_int64(0));
    EXPECT_EQ(rows, (std::vector<std::int64_t>{1, 2, 3}));
    // `again` is still alive and holds the kept statement, so this call has to compile a second
    // one.
    auto both = c.prepare(sql);
    ASSERT_TRUE(both.has_value());
    EXPECT_NE(both->raw(), again->raw());
  }
  // The kept INSERT sees the column added after it was first prepared.
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1)", 4).has_value());
  ASSERT_TRUE(c.exec("ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'x'").has_value());
  // Same text as the INSERT that worked above. SQLite recompiles a statement after a schema
  // change, and one value no longer matches two columns.
  EXPECT_FALSE(c.execute("INSERT INTO t VALUES (?1)", 5).has_value());  // two columns now
  // Naming the column leaves `w` to its default, which the next query reads back.
  ASSERT_TRUE(c.execute("INSERT INTO t(v) VALUES (?1)", 5).has_value());
  EXPECT_EQ(c.query_text("SELECT w FROM t WHERE v=5").value(), "x");
  // The second round shows that the first refusal left nothing in the cache that a later call
  // could take for a valid statement.
  for (int i = 0; i < 2; ++i) {
    auto two = c.prepare("SELECT 1; SELECT 2");
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error().kind, ErrorKind::MultipleStatements);
  }
  auto outlives = c.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(outlives.has_value());
  // `outlives` is still alive here and is finalized only when the test ends. The close has to
  // tolerate that: sqlite3_close_v2 puts off freeing the handle until the last statement is gone.
  c.close();
}

TEST(SqliteConnection, AttachAndVacuumIntoThroughExec) {
  testing::TempDir dir;
  {
    // The inner block closes this connection before the same file is attached to another one.
    Connection side = open_db(dir / "side.db");
    ASSERT_TRUE(
        side.exec("CREATE TABLE s(v TEXT); INSERT INTO s VALUES ('from side')").has_value());
  }
  Connection c = open_db(dir / "main.db");
  // ATTACH goes through `execute` because the path is a bound parameter, which `exec` cannot take;
  // the path then needs no quoting.
  ASSERT_TRUE(c.execute("ATTACH DATABASE ?1 AS side", (dir / "side.db").string()).has_value());
  EXPECT_EQ(c.query_text("SELECT v FROM side.s").value(), "from side");
  ASSERT_TRUE(c.exec("DETACH DATABASE side").has_value());
  // The same text succeeded above, so a statement kept from then must not go on reading the
  // detached database.
  EXPECT_FALSE(c.query_text("SELECT v FROM side.s").has_value());

  ASSERT_TRUE(c.exec("CREATE TABLE m(v); INSERT INTO m VALUES (42)").has_value());
  ASSERT_TRUE(c.execute("VACUUM INTO ?1", (dir / "copy.db").string()).has_value());
  // The copy is opened on its own to show that it is a complete database file, with table and row.
  Connection copy = open_db(dir / "copy.db");
  EXPECT_EQ(copy.query_int64("SELECT v FROM m").value(), 42);
}

TEST(SqliteTransaction, CommitKeepsAndDestructionRollsBack) {
  testing::TempDir dir;
  Connection c = open_db(dir / "a.db");
  ASSERT_TRUE(c.exec("CREATE TABLE t(v INTEGER)").has_value());
  {
    auto tx = Transaction::begin(c, TransactionMode::Immediate);
    ASSERT_TRUE(tx.has_value());
    // An open transaction turns autocommit off, which is how the tests see whether a guard has
    // begun or ended one.
    EXPECT_FALSE(c.is_autocommit());
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1)").has_value());
    ASSERT_TRUE(tx->commit().has_value());
    EXPECT_FALSE(tx->active());
  }
  {
    // A deferred transaction takes no lock at BEGIN; the INSERT below is what starts the write.
    auto tx = Transaction::begin(c, TransactionMode::Deferred);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (2)").has_value());
  }  // dropped without commit
  EXPECT_TRUE(c.is_autocommit());
  // A kept second row would make this 3.
  EXPECT_EQ(c.query_int64("SELECT sum(v) FROM t").value(), 1);
}

TEST(SqliteTransaction, GuardSkipsRollbackWhenTransactionAlreadyEnded) {
  testing::TempDir dir;
  Connection c = open_db(dir / "a.db");
  ASSERT_TRUE(c.exec("CREATE TABLE t(v INTEGER)").has_value());
  {
    auto tx = Transaction::begin(c, TransactionMode::Immediate);
    ASSERT_TRUE(tx.has_value());
    // The batch ends the transaction with its own COMMIT, without going through the guard, which
    // still exists. The next INSERT therefore commits by itself.
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (1); COMMIT;").has_value());
    ASSERT_TRUE(c.is_autocommit());
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (2)").has_value());
  }  // the guard must not undo work done outside its transaction
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM t").value(), 2);
}

TEST(SqliteTransaction, FailedCommitRollsBackAndReturnsTheCommitError) {
  testing::TempDir dir;
  Connection c = open_db(dir / "a.db");
  ASSERT_TRUE(c.exec("PRAGMA foreign_keys=ON;"
                     "CREATE TABLE p(id INTEGER PRIMARY KEY);"
                     "CREATE TABLE ch(pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);")
                  .has_value());
  auto tx = Transaction::begin(c, TransactionMode::Immediate);
  ASSERT_TRUE(tx.has_value());
  // No parent row 7 exists, but the deferred constraint lets the INSERT succeed.
  ASSERT_TRUE(c.execute("INSERT INTO ch VALUES (7)").has_value());  // checked at COMMIT
  // SQLite leaves the transaction open when a deferred foreign key fails at COMMIT. The guard has
  // to roll back itself and still return the first error, 787 = 3 x 256 + 19; autocommit and the
  // empty table confirm the rollback.
  auto r = tx->commit();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().extended_code, 787);  // SQLITE_CONSTRAINT_FOREIGNKEY
  EXPECT_TRUE(c.is_autocommit());
  EXPECT_EQ(count_rows(c, "ch"), 0);
}

TEST(SqliteConnection, BusyWriterIsReportedAfterTheTimeout) {
  testing::TempDir dir;
  Connection a = open_db(dir / "a.db");
  Connection b = open_db(dir / "a.db");
  // WAL mode still allows just one writer at a time, and it is stored in the file, so `b` is bound
  // by it too.
  ASSERT_TRUE(a.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(v)").has_value());
  // A timeout of 0 turns waiting off, so the conflict is reported at once.
  ASSERT_TRUE(b.set_busy_timeout(0).has_value());
  // Immediate mode takes the write lock at BEGIN, before any write, so the second BEGIN is the
  // call that fails.
  auto hold = Transaction::begin(a, TransactionMode::Immediate);
  ASSERT_TRUE(hold.has_value());
  auto second = Transaction::begin(b, TransactionMode::Immediate);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, 5);  // SQLITE_BUSY
  ASSERT_TRUE(hold->commit().has_value());
  // The lock is free after the commit. This guard is a temporary, so it ends with the statement
  // and rolls back its empty transaction.
  EXPECT_TRUE(Transaction::begin(b, TransactionMode::Immediate).has_value());
}

}  // namespace
}  // namespace lorvex::sqlite
