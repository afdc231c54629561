// The task lists the command line's job views read, over a real vault database.
#include "infra/library/task_lists.h"

#include <gtest/gtest.h>

#include "infra/library/import_tasks.h"
#include "infra/testing/library_fixture.h"
#include "infra/testing/library_rows_fixture.h"

namespace lorvex::library {
namespace {

// Runs the task reads and the cancellation against a fresh vault holding one document, d1, and
// three processing tasks. Two tasks share a creation time and one is of another type, so ordering
// and filtering both show in the results. The tests add import runs or a push row where they need
// them and then read everything back through the library functions. SetUp holds the connection
// lock only until it returns, which leaves the tests free to call functions that lock for
// themselves.
class TaskLists : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = test::open_test_vault(dir_ / "t.vault");
    ASSERT_TRUE(vault_);
    auto db = vault_->lock_db();
    ASSERT_TRUE(db->execute(
        "INSERT INTO local_document (id, title, content_status, created_at, updated_at) "
        "VALUES ('d1', 'one', 'draft', 't', 't')"));
    // The rows go in as p2, p1, p0, which differs from the expected order p1, p0, p2, so a list
    // without sorting would fail. Only the first entry spells out std::tuple; the others convert
    // to the type deduced from it.
    for (const auto& [id, type, created, status] :
         {std::tuple{"p2", "clean", "2026-01-02", "failed"},
          {"p1", "ocr", "2026-01-01", "queued"},
          {"p0", "ocr", "2026-01-02", "running"}}) {
      // The arguments follow the placeholders, not the tuple: status is ?3 and created is ?4,
      // which fills both time columns.
      ASSERT_TRUE(db->execute(
          "INSERT INTO processing_task (id, document_id, task_type, provider_type, provider_name, "
          "data_boundary, confirmation_id, confirmation_hash, confirmation_at, status, attempts, "
          "error_code, remote_job_id, created_at, updated_at) VALUES (?1, 'd1', ?2, 'local', 'p', "
          "'local_host', 'c', 'h', 't', ?3, 2, 'E_X', '77', ?4, ?4)",
          id, type, status, created));
    }
  }
  // Declared before vault_, so it is destroyed after it: the fixture drops its vault reference
  // while the directory object still exists.
  lorvex::testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
};

TEST_F(TaskLists, ProcessingTasksInCreationOrderWithTheirFields) {
  auto tasks = list_processing_tasks(*vault_);
  ASSERT_TRUE(tasks.has_value());
  ASSERT_EQ(tasks->size(), 3u);
  EXPECT_EQ((*tasks)[0].id, "p1");
  EXPECT_EQ((*tasks)[1].id, "p0");  // same time as p2: by id
  EXPECT_EQ((*tasks)[2].id, "p2");
  EXPECT_EQ((*tasks)[2].task_type, "clean");
  EXPECT_EQ((*tasks)[2].status, "failed");
  EXPECT_EQ((*tasks)[2].attempts, 2);
  EXPECT_EQ((*tasks)[2].error_code.value_or(""), "E_X");
  EXPECT_EQ((*tasks)[2].remote_job_id.value_or(""), "77");
  // The insert names no source_id, so the column is NULL and must read as absent, not as an empty
  // string.
  EXPECT_FALSE((*tasks)[2].source_id.has_value());
  // None of them belongs to an account session.
  auto account = list_account_ocr_tasks(*vault_);
  ASSERT_TRUE(account.has_value());
  // p1 and p0 do have the type 'ocr', so it is the account session condition that keeps them out.
  EXPECT_TRUE(account->empty());
  auto push = list_push_tasks(*vault_);
  ASSERT_TRUE(push.has_value());
  EXPECT_TRUE(push->empty());
}

TEST_F(TaskLists, ImportRunsNewestFirstWithTheirRootPaths) {
  ImportTask older;
  older.id = "i-old";
  older.root_paths = {"/a", "/b", "/c"};
  older.status = "succeeded";
  older.created_at = older.updated_at = "2026-01-01T00:00:00Z";
  // A copy, so the two runs differ only in the fields set below.
  ImportTask newer = older;
  newer.id = "i-new";
  newer.root_paths = {"/only"};
  newer.status = "failed";
  newer.error_code = "PARSE_FAILED";
  newer.created_at = newer.updated_at = "2026-02-01T00:00:00Z";
  // The older run is stored first and expected last, which tells newest-first from insertion
  // order.
  ASSERT_TRUE(create_import_task(*vault_, older));
  ASSERT_TRUE(create_import_task(*vault_, newer));
  auto runs = list_import_tasks(*vault_);
  ASSERT_TRUE(runs.has_value());
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].id, "i-new");
  EXPECT_EQ((*runs)[0].error_code.value_or(""), "PARSE_FAILED");
  EXPECT_EQ((*runs)[1].root_paths, (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST_F(TaskLists, RowsCarryTimesAndTitlesAndCleaningIsCancelledPerDocument) {
  auto tasks = list_processing_tasks(*vault_);
  ASSERT_TRUE(tasks.has_value());
  EXPECT_EQ((*tasks)[0].created_at, "2026-01-01");
  EXPECT_EQ((*tasks)[0].document_title.value_or(""), "one");

  // A push row (references switched off: no account or version is needed to read one).
  test::exec_sql(*vault_, "PRAGMA foreign_keys = OFF");
  // No local_document row has the id "gone", so the read below depends on the LEFT JOIN to return
  // the task at all.
  const std::string push = test::add_push_task(*vault_, "gone", "acct", "v", "synced");
  // The status stays 'synced' while execution_status becomes 'failed'; different values expose a
  // reader that mixes up the two columns.
  test::exec_sql(*vault_,
                 "UPDATE push_task SET execution_status = 'failed', error_code = "
                 "'REMOTE_CONFLICT', auto_attempts = 2 WHERE id = ?1",
                 push);
  test::exec_sql(*vault_, "PRAGMA foreign_keys = ON");
  auto found = get_push_task(*vault_, push);
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->status, "synced");
  EXPECT_EQ((*found)->execution_status, "failed");
  EXPECT_EQ((*found)->error_code.value_or(""), "REMOTE_CONFLICT");
  EXPECT_EQ((*found)->auto_attempts, 2);
  EXPECT_FALSE((*found)->document_title.has_value());  // its document is gone
  auto missing = get_push_task(*vault_, "nope");
  // Two levels are checked: the query succeeded, and it found nothing.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // Only the cleaning task of that document, in a status that can still stop.
  auto changed = cancel_clean_tasks_of_document(*vault_, "d1");
  ASSERT_TRUE(changed.has_value());
  // All three tasks belong to d1 and have a status the UPDATE accepts, so the count of 1 comes
  // from the task type: only p2 is 'clean'.
  EXPECT_EQ(*changed, 1);
  auto after = list_processing_tasks(*vault_);
  ASSERT_TRUE(after.has_value());
  for (const auto& t : *after) {
    EXPECT_EQ(t.status, t.id == "p2" ? "cancelled" : (t.id == "p1" ? "queued" : "running"));
  }
  auto again = cancel_clean_tasks_of_document(*vault_, "d1");
  ASSERT_TRUE(again.has_value());
  // p2 is now 'cancelled', which is not among the statuses the UPDATE matches.
  EXPECT_EQ(*again, 0);
}

}  // namespace
}  // namespace lorvex::library
