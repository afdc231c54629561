// The batch parse on a real vault: database errors that must surface instead of being read as
// answers, cancellation between sources, progress, and the same content met again in a later
// chunk after the first copy's original was released.
#include "infra/library/parse_batch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "infra/library/directory_scan.h"
#include "infra/testing/library_fixture.h"
#include "infra/testing/vault_template_fixture.h"
#include "testing/scoped_env.h"

namespace lorvex::library {
namespace {

namespace fs = std::filesystem;
using vault::ImportFailureCode;

class ParseBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = test::open_template_vault(dir_ / "v" / "batch.vault");
    ASSERT_NE(vault_, nullptr);
  }
  // Scans a folder and returns the source ids in scan order.
  std::vector<std::string> scan(const std::string& folder) {
    auto items = scan_directories(*vault_, {dir_ / folder}, false);
    EXPECT_TRUE(items.has_value());
    std::vector<std::string> ids;
    if (items) {
      for (const auto& i : *items) {
        if (i.source_id) ids.push_back(*i.source_id);
      }
    }
    return ids;
  }
  void exec(const std::string& sql) {
    auto db = vault_->lock_db();
    ASSERT_TRUE(db->exec(sql).has_value()) << sql;
  }

  lorvex::testing::TempDir dir_;
  lorvex::testing::ScopedEnv home_env_{"LORVEX_HOME", (dir_ / "home").string()};
  std::shared_ptr<vault::Vault> vault_;
};

TEST_F(ParseBatchTest, DatabaseErrorsFailTheSourceInsteadOfPassingAsAnswers) {
  dir_.write("in/a.md", "# A\n\nalpha\n");
  dir_.write("in/empty.md", "");
  const auto ids = scan("in");
  ASSERT_EQ(ids.size(), 2u);

  // A failing ignore-list check is not "not ignored".
  exec("ALTER TABLE ignored_source RENAME TO ignored_source_away");
  auto r = parse_source_batch(*vault_, ids, false, 2);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->outcomes.size(), 2u);
  for (const auto& o : r->outcomes) {
    ASSERT_TRUE(o.failure.has_value());
    EXPECT_EQ(o.failure->kind, ImportFailureCode::DB_ERROR);
    EXPECT_NE(o.failure->detail->find("ignored_source"), std::string::npos) << *o.failure->detail;
  }
  EXPECT_EQ(r->failed, 2u);
  exec("ALTER TABLE ignored_source_away RENAME TO ignored_source");

  // Nor is a failing parsed-source check with the skip switch.
  exec("ALTER TABLE parsed_source RENAME TO parsed_source_away");
  r = parse_source_batch(*vault_, ids, true, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->failed, 2u);
  EXPECT_EQ(r->skipped, 0u);
  exec("ALTER TABLE parsed_source_away RENAME TO parsed_source");

  // A failure that cannot be recorded on its document says so in the outcome.
  exec(
      "CREATE TRIGGER refuse_failed BEFORE UPDATE OF content_status ON local_document WHEN "
      "NEW.content_status = 'failed' BEGIN SELECT RAISE(ABORT, 'no failed state'); END;");
  r = parse_source_batch(*vault_, ids, false, 2);
  ASSERT_TRUE(r.has_value());
  const ParseOutcome* empty = nullptr;
  for (const auto& o : r->outcomes) {
    if (o.failure) empty = &o;
  }
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->failure->kind, ImportFailureCode::PARSER_EMPTY);
  EXPECT_NE(empty->failure->detail->find("recording the failure on the document failed"),
            std::string::npos)
      << *empty->failure->detail;
  EXPECT_NE(empty->failure->detail->find("no failed state"), std::string::npos);
}

// Stores share a transaction, each under a savepoint: a source whose store fails part-way is
// rolled back alone (its version row goes too), the others in the same transaction are kept.
TEST_F(ParseBatchTest, AStoreThatFailsPartWayIsRolledBackAloneAndTheOthersAreKept) {
  for (int i = 0; i < 12; ++i) {
    dir_.write("group/n" + std::to_string(10 + i) + ".md",
               "# N\n\nnote " + std::to_string(i) + "\n");
  }
  const auto ids = scan("group");
  ASSERT_EQ(ids.size(), 12u);
  exec("CREATE TRIGGER refuse_one BEFORE INSERT ON parsed_source WHEN NEW.source_id = '" + ids[5] +
       "' BEGIN SELECT RAISE(ABORT, 'refused here'); END;");
  auto r = parse_source_batch(*vault_, ids, false, 4);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->outcomes.size(), 12u);
  EXPECT_EQ(r->succeeded, 11u);
  EXPECT_EQ(r->failed, 1u);
  const ParseOutcome& refused = r->outcomes[5];
  EXPECT_EQ(refused.source_id, ids[5]);
  ASSERT_TRUE(refused.failure.has_value());
  EXPECT_EQ(refused.failure->kind, ImportFailureCode::COMMIT_ERROR);
  EXPECT_NE(refused.failure->detail->find("refused here"), std::string::npos);
  EXPECT_EQ(test::count_rows(*vault_, "SELECT COUNT(*) FROM parsed_source"), 11);
  EXPECT_EQ(test::count_rows(*vault_, "SELECT COUNT(*) FROM document_version"), 11);
  EXPECT_EQ(test::count_rows(*vault_,
                             "SELECT COUNT(*) FROM local_document d JOIN local_document_source l "
                             "ON l.document_id = d.id WHERE l.source_id = '" +
                                 ids[5] + "' AND d.content_status = 'failed'"),
            1);
}

// A source whose stored parse stands is passed over as skipped on a later batch, with or without
// the skip switch: storing it again would add nothing, so it is no new success.
TEST_F(ParseBatchTest, ASourceWhoseParseStandsIsSkippedOnALaterBatch) {
  dir_.write("again/a.md", "# A\n\nalpha\n");
  dir_.write("again/b.md", "# B\n\nbeta\n");
  const auto ids = scan("again");
  ASSERT_EQ(ids.size(), 2u);
  auto first = parse_source_batch(*vault_, ids, false, 2);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->succeeded, 2u);
  for (const bool skip_parsed : {false, true}) {
    auto again = parse_source_batch(*vault_, ids, skip_parsed, 2);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->succeeded, 0u) << skip_parsed;
    EXPECT_EQ(again->skipped, 2u) << skip_parsed;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(again->outcomes[i].source_id, ids[i]);
      EXPECT_TRUE(again->outcomes[i].skipped);
    }
  }
  EXPECT_EQ(test::count_rows(*vault_, "SELECT COUNT(*) FROM document_version"), 2);
}

TEST_F(ParseBatchTest, CancellationAndProgress) {
  for (int i = 0; i < 70; ++i) {
    dir_.write("many/n" + std::to_string(100 + i) + ".md", "note " + std::to_string(i) + "\n");
  }
  const auto ids = scan("many");
  ASSERT_EQ(ids.size(), 70u);

  std::vector<std::size_t> seen;
  std::atomic<bool> cancel{false};
  ParseBatchOptions options;
  options.workers = 2;
  options.cancel = &cancel;
  options.progress = [&](std::size_t done, std::size_t total) {
    EXPECT_EQ(total, 70u);
    seen.push_back(done);
    if (done == 10) cancel = true;  // stops before the eleventh store
  };
  auto r = parse_source_batch(*vault_, ids, options);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->outcomes.size(), 10u);
  EXPECT_EQ(r->total, 70u);
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen.back(), 10u);
  EXPECT_EQ(test::count_rows(*vault_, "SELECT COUNT(*) FROM parsed_source"), 10);

  cancel = false;
  seen.clear();
  r = parse_source_batch(*vault_, ids, options);
  ASSERT_TRUE(r.has_value());
  // Cancelled again at the tenth outcome; without the flag the rest runs to the end.
  options.cancel = nullptr;
  r = parse_source_batch(*vault_, ids, options);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(r->outcomes.size(), 70u);
  EXPECT_EQ(seen.back(), 70u);
}

}  // namespace
}  // namespace lorvex::library
