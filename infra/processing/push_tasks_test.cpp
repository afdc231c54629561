// Push task rows on a real vault: the reads in their order and with their absent members, the
// in-flight and recovery checks against the database clock, and the status write of an
// answered push.
#include "infra/processing/push_tasks.h"

#include <gtest/gtest.h>

#include "infra/common/ids.h"
#include "infra/library/document_creation.h"
#include "infra/testing/library_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::processing {
namespace {

// Fixture for tests on a real vault holding one document, its version and the account session 's'.
// The rows that push() inserts refer to all three by id, so SetUp creates them first.
class PushTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = library::test::open_test_vault(dir_.path() / "v.vault");
    ASSERT_TRUE(vault_);
    auto created = library::create_document(*vault_, "Doc", "", "text");
    ASSERT_TRUE(created);
    doc_ = created->first;
    version_ = created->second;
    exec(
        "INSERT INTO account_session (id,auth_mode,sys_user_id,tenant_id,permission_snapshot,"
        "expires_at,status,endpoint) VALUES ('s','jwt','u','t','{}','','active','https://x')");
  }
  // An ASSERT in a helper leaves only the helper: a failed statement marks the test as failed, but
  // the calling test runs on.
  void exec(const std::string& sql) {
    auto db = vault_->lock_db();
    ASSERT_TRUE(db->exec(sql)) << sql;
  }
  // Inserts a queued row whose unique-looking values derive from the id: "p1" gives 'cat-p1',
  // 'key-p1' and 'idem-p1'. The extra arguments are spliced in as SQL, so each starts with a
  // comma, both name the same number of columns, and an expression such as unixepoch() - 1 is
  // evaluated by the database.
  void push(const std::string& id, const std::string& created,
            const std::string& extra_columns = "", const std::string& extra_values = "") {
    const std::string h(64, 'a');
    exec(
        "INSERT INTO push_task (id,document_id,account_session_id,target_category_id,version_id,"
        "version_fingerprint,wiki_content_hash,chunker_version,chunk_manifest_hash,request,"
        "operation,logic_key,request_hash,idempotency_key,status,remote_save_status,"
        "remote_index_status,created_at,updated_at" +
        extra_columns + ") VALUES ('" + id + "','" + doc_ + "','s','cat-" + id + "','" + version_ +
        "','" + h + "','" + h + "','lorvex-chunk-v1','" + h + "','{}','create','key-" + id + "','" +
        h + "','idem-" + id + "','queued','unbound','unknown','" + created + "','" + created + "'" +
        extra_values + ")");
  }

  // Declared before vault_, so it is destroyed after it: the fixture lets go of the vault before
  // the folder goes away.
  testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  std::string doc_;
  std::string version_;
};

TEST_F(PushTasks, ReadsListAndFind) {
  auto empty = get_push_task(*vault_, "p1");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  // p2 goes in first with the same created_at, so insertion order would list it first and only the
  // id can put p1 ahead.
  push("p2", "2026-01-01T00:00:00.000Z");
  push("p1", "2026-01-01T00:00:00.000Z");
  auto all = list_push_tasks(*vault_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, "p1");  // same millisecond: by id
  EXPECT_FALSE((*all)[0].target_article_id);
  // push() does not set execution_status, so this value comes from the table itself.
  EXPECT_EQ((*all)[0].execution_status, "queued");
  auto by_key = find_push_task_by_logic_key(*vault_, "key-p2");
  ASSERT_TRUE(by_key && *by_key);
  EXPECT_EQ((*by_key)->id, "p2");
  // An unknown id is an error here, while get_push_task above reports it as success with an empty
  // optional.
  EXPECT_FALSE(get_push_task_execution_status(*vault_, "none"));
}

TEST_F(PushTasks, InFlightAndRecoveryFollowTheDatabaseClock) {
  EXPECT_FALSE(*has_active_push_task(*vault_, doc_));
  push("p", "2026-01-01T00:00:00.000Z", ",execution_status,local_lease_until",
       ",'running',unixepoch() - 1");
  EXPECT_FALSE(*has_active_push_task(*vault_, doc_));  // the lease has run out
  exec("UPDATE push_task SET local_lease_until = unixepoch() + 60");
  EXPECT_TRUE(*has_active_push_task(*vault_, doc_));
  // The lease still has about a minute to run, so only the error code can make the active check
  // false below.
  exec("UPDATE push_task SET execution_status = 'queued', error_code = 'PUSH_REQUIRES_RECOVERY'");
  EXPECT_FALSE(*has_active_push_task(*vault_, doc_));
  EXPECT_FALSE(*has_push_awaiting_recovery(*vault_, doc_));  // still leased
  // A queued task without a lease would normally count as active; the recovery code turns it into
  // one awaiting recovery instead.
  exec("UPDATE push_task SET local_lease_until = NULL");
  EXPECT_FALSE(*has_active_push_task(*vault_, doc_));
  EXPECT_TRUE(*has_push_awaiting_recovery(*vault_, doc_));
}

TEST_F(PushTasks, AnAnsweredPushRecordsItsStatuses) {
  // The row starts with a remote id and an error code, so the write has one value to keep and one
  // to clear.
  push("p", "2026-01-01T00:00:00.000Z", ",remote_task_id,error_code", ",'41','X'");
  ASSERT_TRUE(update_push_task_status(*vault_, "p", "saved", "indexing", std::nullopt));
  auto t = get_push_task(*vault_, "p");
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->status, "syncing");
  EXPECT_EQ((*t)->remote_save_status, "saved");
  EXPECT_EQ((*t)->remote_task_id, "41");
  EXPECT_FALSE((*t)->error_code);
  ASSERT_TRUE(update_push_task_status(*vault_, "p", "saved", "ready", std::string("42")));
  EXPECT_EQ((*get_push_task(*vault_, "p"))->remote_task_id, "42");
  EXPECT_FALSE(update_push_task_status(*vault_, "p", "nonsense", "ready", std::nullopt));
  // An update that matches no row still succeeds, so success does not prove that the task exists.
  EXPECT_TRUE(update_push_task_status(*vault_, "none", "saved", "ready", std::nullopt));
}

}  // namespace
}  // namespace lorvex::processing
