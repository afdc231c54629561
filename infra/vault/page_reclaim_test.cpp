// Free-page statistics and the incremental vacuum on real database files: the thresholds (a
// fifth of the pages and 64 MiB free) decide, and a vacuum really shrinks the file.
#include "infra/vault/page_reclaim.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace lorvex::vault {
namespace {

namespace fs = std::filesystem;

sqlite::Connection open_db(const fs::path& p, bool incremental) {
  auto c =
      sqlite::Connection::open(p, sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
  EXPECT_TRUE(c);
  if (incremental) EXPECT_TRUE(c->exec("PRAGMA auto_vacuum=INCREMENTAL;"));
  EXPECT_TRUE(c->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(b BLOB);"));
  return std::move(*c);
}

// Inserts `mib` MiB in 1 MiB rows, then deletes `freed` of them.
void fill_and_free(sqlite::Connection& c, int mib, int freed) {
  ASSERT_TRUE(c.exec("BEGIN"));
  for (int i = 0; i < mib; ++i) ASSERT_TRUE(c.execute("INSERT INTO t VALUES (zeroblob(1048576))"));
  ASSERT_TRUE(c.exec("COMMIT"));
  ASSERT_TRUE(c.execute("DELETE FROM t WHERE rowid <= ?1", freed));
}

TEST(PageReclaim, NotWorthwhileWithoutIncrementalMode) {
  lorvex::testing::TempDir dir;
  auto c = open_db(dir / "a.db", false);
  fill_and_free(c, 70, 70);
  auto r = read_sidecar_page_stats(c);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(PageReclaim, SmallFreeListIsNotWorthwhile) {
  lorvex::testing::TempDir dir;
  auto c = open_db(dir / "a.db", true);
  fill_and_free(c, 2, 1);  // about half the pages free, but far below 64 MiB
  auto r = read_sidecar_page_stats(c);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(PageReclaim, LargeFreeListIsWorthwhileAndVacuumShrinksTheFile) {
  lorvex::testing::TempDir dir;
  const fs::path p = dir / "a.db";
  auto c = open_db(p, true);
  fill_and_free(c, 80, 70);
  auto r = read_sidecar_page_stats(c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  auto free_before = c.query_int64("PRAGMA freelist_count");
  ASSERT_TRUE(free_before);
  ASSERT_TRUE(incremental_vacuum_schema(c, "main"));
  EXPECT_EQ(*c.query_int64("PRAGMA freelist_count"), 0);
  EXPECT_LT(fs::file_size(p), 20u * 1048576u);
}

TEST(PageReclaim, SchemaNamesAreIdentifiersOnly) {
  lorvex::testing::TempDir dir;
  auto c = open_db(dir / "a.db", true);
  EXPECT_TRUE(incremental_vacuum_schema(c, "main"));
  for (std::string_view bad : {"", "main; DROP TABLE t", "ma in", "main.x"}) {
    auto r = incremental_vacuum_schema(c, bad);
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_TRUE(c.query_int64("SELECT count(*) FROM t"));
}

}  // namespace
}  // namespace lorvex::vault
