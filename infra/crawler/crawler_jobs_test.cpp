// Crawler jobs on a real vault file: the status words, reading jobs by id, and closing the jobs
// an exit cut off.
#include "infra/crawler/crawler_jobs.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "infra/vault/database.h"
#include "testing/temp_dir.h"

namespace lorvex::crawler {
namespace {

// Closing and reading crawl jobs are checked against rows written by plain SQL, so no crawl has to
// run. The fixture opens a vault file in a temporary directory with one session, and its helper
// adds a plan and a job of a chosen status and deadline. The tests then call the closing or
// loading function and compare what it returns. Fixed marks such as 'c', 'u' and 'E' in the rows
// show which columns a call touched and which it kept. The status words are tested without a
// vault.
class CrawlerJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = vault::open_vault_connection(dir_ / "c.vault");
    ASSERT_TRUE(conn) << conn.error().message();
    vault_ = std::make_shared<vault::Vault>(dir_ / "c.vault", "v", std::move(*conn));
    exec(
        "INSERT INTO chat_session (id, title, created_at, updated_at) VALUES ('s1', 't', 'x', "
        "'x')");
  }
  void exec(const std::string& sql) {
    // The lock is held for this one statement, so the tests insert their rows before they take the
    // lock themselves.
    auto db = vault_->lock_db();
    auto r = db->exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
  }
  // finished_at goes into the SQL as it stands: the default is the bare word NULL, and a real time
  // must bring its own quotes.
  void job(const std::string& id, const std::string& status, const std::string& deadline,
           const std::string& finished_at = "NULL") {
    // The plan comes first because the job row names it; job b belongs to plan p-b.
    exec(
        "INSERT INTO crawler_plan (id, session_id, goal, dataset_object_id, dataset_name, "
        "fields_json, window_minutes, created_at, expires_at) VALUES ('p-" +
        id + "', 's1', 'g', 'd', 'Shops', '[]', 10, 'x', 'x')");
    exec(
        "INSERT INTO crawler_job (id, plan_id, session_id, status, dataset_name, goal, "
        "window_minutes, deadline_at, finished_at, records_created, error_code, created_at, "
        "updated_at) VALUES ('" +
        id + "', 'p-" + id + "', 's1', '" + status + "', 'Shops', 'g', 10, '" + deadline + "', " +
        finished_at + ", 3, 'E', 'c', 'u')");
  }

  // Declared before vault_, so it is destroyed after it and the directory object outlives the open
  // vault.
  lorvex::testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
};

TEST(CrawlerJobStatusWords, EveryStatusRoundTrips) {
  for (auto status :
       {CrawlerJobStatus::queued, CrawlerJobStatus::running, CrawlerJobStatus::interrupted,
        CrawlerJobStatus::completed, CrawlerJobStatus::expired, CrawlerJobStatus::cancelled,
        CrawlerJobStatus::failed}) {
    EXPECT_EQ(crawler_job_status_from_text(crawler_job_status_text(status)), status);
  }
  EXPECT_EQ(crawler_job_status_text(CrawlerJobStatus::interrupted), "interrupted");
  // The words are matched with their exact case, and an empty word gives no status.
  EXPECT_FALSE(crawler_job_status_from_text("Queued"));
  EXPECT_FALSE(crawler_job_status_from_text(""));
}

TEST_F(CrawlerJobs, PastTheDeadlineExpiresEveryOtherUnfinishedJobIsInterrupted) {
  constexpr const char* kPast = "2000-01-01T00:00:00.000Z";
  constexpr const char* kFuture = "2999-01-01T00:00:00.000Z";
  job("j-future", "queued", kFuture);
  job("j-past", "running", kPast);
  // Still queued although it has a finishing time: the status, not finished_at, makes a job
  // unfinished.
  job("j-past-finished", "queued", kPast, "'2001-01-01'");
  job("j-running", "running", kFuture);
  job("j-done", "completed", kPast);
  job("j-failed", "failed", kFuture);

  auto closed = close_unfinished_crawler_jobs(*vault_);
  ASSERT_TRUE(closed) << closed.error().message();
  // Same order as closed, so splitting the ids after two matches the statuses checked below. The
  // halves are compared as sets because the order inside each is left open.
  std::vector<std::string> ids;
  for (const auto& j : *closed) ids.push_back(j.id);
  // The expired ones first, then the interrupted ones.
  ASSERT_EQ(closed->size(), 4u);
  EXPECT_EQ((*closed)[0].status, CrawlerJobStatus::expired);
  EXPECT_EQ((*closed)[1].status, CrawlerJobStatus::expired);
  EXPECT_EQ((*closed)[2].status, CrawlerJobStatus::interrupted);
  EXPECT_EQ((*closed)[3].status, CrawlerJobStatus::interrupted);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.begin() + 2),
            (std::set<std::string>{"j-past", "j-past-finished"}));
  EXPECT_EQ(std::set<std::string>(ids.begin() + 2, ids.end()),
            (std::set<std::string>{"j-future", "j-running"}));
  for (const auto& j : *closed) {
    // Each row started with 'u', so another value shows that closing stamped it.
    EXPECT_NE(j.updated_at, "u") << j.id;
    EXPECT_EQ(j.created_at, "c");
    EXPECT_EQ(j.records_created, 3u);
    EXPECT_EQ(j.error_code, "E");
    EXPECT_FALSE(j.error_detail);
    // Expiring fills in a missing finishing time, while an interrupted job gets none.
    if (j.id == "j-past") EXPECT_TRUE(j.finished_at && !j.finished_at->empty());
    if (j.id == "j-past-finished") EXPECT_EQ(j.finished_at, "2001-01-01");  // kept
    if (j.status == CrawlerJobStatus::interrupted) EXPECT_FALSE(j.finished_at) << j.id;
  }
  // Finished jobs are left alone, and a second close finds nothing.
  auto again = close_unfinished_crawler_jobs(*vault_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  auto db = vault_->lock_db();
  auto done = load_crawler_jobs(db.conn(), {"j-done", "j-failed"});
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)[0].status, CrawlerJobStatus::completed);
  EXPECT_EQ((*done)[0].updated_at, "u");
  EXPECT_EQ((*done)[1].status, CrawlerJobStatus::failed);
}

TEST_F(CrawlerJobs, LoadingReadsInTheOrderAskedAndRefusesAnUnknownId) {
  job("a", "completed", "2000-01-01T00:00:00.000Z");
  job("b", "cancelled", "2000-01-01T00:00:00.000Z");
  auto db = vault_->lock_db();
  auto jobs = load_crawler_jobs(db.conn(), {"b", "a"});
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].id, "b");
  EXPECT_EQ((*jobs)[0].plan_id, "p-b");
  EXPECT_EQ((*jobs)[0].session_id, "s1");
  EXPECT_EQ((*jobs)[0].dataset_name, "Shops");
  EXPECT_EQ((*jobs)[0].window_minutes, 10u);
  EXPECT_EQ((*jobs)[1].id, "a");
  // One unknown id fails the whole call, even though a exists.
  auto missing = load_crawler_jobs(db.conn(), {"a", "nope"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_operation("CRAWLER_NOT_FOUND"));
}

}  // namespace
}  // namespace lorvex::crawler
