// The task lists the command line's job views read, over a real vault database.
#include "infra/library/task_lists.h"

#include <gtest/gtest.h>

#include "infra/library/import_tasks.h"
#include "infra/testing/library_fixture.h"

namespace lorvex::library {
namespace {

class TaskLists : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = test::open_test_vault(dir_ / "t.vault");
    ASSERT_TRUE(vault_);
    auto db = vault_->lock_db();
    ASSERT_TRUE(db->execute(
        "INSERT INTO local_document (id, title, content_status, created_at, updated_at) "
        "VALUES ('d1', 'one', 'draft', 't', 't')"));
    for (const auto& [id, type, created, status] :
         {std::tuple{"p2", "clean", "2026-01-02", "failed"},
          {"p1", "ocr", "2026-01-01", "queued"},
          {"p0", "ocr", "2026-01-02", "running"}}) {
      ASSERT_TRUE(db->execute(
          "INSERT INTO processing_task (id, document_id, task_type, provider_type, provider_name, "
          "data_boundary, confirmation_id, confirmation_hash, confirmation_at, status, attempts, "
          "error_code, remote_job_id, created_at, updated_at) VALUES (?1, 'd1', ?2, 'local', 'p', "
          "'local_host', 'c', 'h', 't', ?3, 2, 'E_X', '77', ?4, ?4)",
          id, type, status, created));
    }
  }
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
  EXPECT_FALSE((*tasks)[2].source_id.has_value());
  // None of them belongs to an account session.
  auto account = list_account_ocr_tasks(*vault_);
  ASSERT_TRUE(account.has_value());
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
  ImportTask newer = older;
  newer.id = "i-new";
  newer.root_paths = {"/only"};
  newer.status = "failed";
  newer.error_code = "PARSE_FAILED";
  newer.created_at = newer.updated_at = "2026-02-01T00:00:00Z";
  ASSERT_TRUE(create_import_task(*vault_, older));
  ASSERT_TRUE(create_import_task(*vault_, newer));
  auto runs = list_import_tasks(*vault_);
  ASSERT_TRUE(runs.has_value());
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].id, "i-new");
  EXPECT_EQ((*runs)[0].error_code.value_or(""), "PARSE_FAILED");
  EXPECT_EQ((*runs)[1].root_paths, (std::vector<std::string>{"/a", "/b", "/c"}));
}

}  // namespace
}  // namespace lorvex::library
