// One import run on a real vault: the task row from "running" to its final status (also when the
// run re-imports an existing failed task under its id), the choice between scanned and unparsed
// sources, and a cancel flag raised before the run.
#include "infra/library/import_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "infra/library/import_tasks.h"
#include "infra/testing/library_fixture.h"
#include "infra/testing/vault_template_fixture.h"
#include "testing/scoped_env.h"

namespace lorvex::library {
namespace {

namespace fs = std::filesystem;

class ImportBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = test::open_template_vault(dir_ / "v" / "import.vault");
    ASSERT_NE(vault_, nullptr);
  }
  ImportBatchOptions options(std::string id) {
    ImportBatchOptions o;
    o.workers = 2;
    o.operation_id = std::move(id);
    return o;
  }
  ImportTask row(const std::string& id) {
    auto t = get_import_task(*vault_, id);
    EXPECT_TRUE(t.has_value());
    EXPECT_TRUE(t && t->has_value()) << id;
    return t && *t ? **t : ImportTask{};
  }

  lorvex::testing::TempDir dir_;
  lorvex::testing::ScopedEnv home_env_{"LORVEX_HOME", (dir_ / "home").string()};
  std::shared_ptr<vault::Vault> vault_;
};

TEST_F(ImportBatch, RowRunsToItsFinalStatusWithCountsAndFailureDetails) {
  dir_.write("in/a.md", "# A\n\nalpha\n");
  dir_.write("in/empty.md", "");
  std::vector<std::string> stages;
  auto o = options("import_one");
  o.recursive = true;
  o.progress = [&](std::string_view stage, std::uint64_t, std::uint64_t) {
    if (stages.empty() || stages.back() != stage) stages.emplace_back(stage);
  };
  auto run = import_source_batch(*vault_, {dir_ / "in"}, o);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->operation_id, "import_one");
  EXPECT_EQ(run->scan_outcomes.size(), 2u);
  EXPECT_EQ(run->parse.total, 2u);
  EXPECT_EQ(run->parse.succeeded, 1u);
  EXPECT_EQ(run->parse.failed, 1u);
  EXPECT_FALSE(run->cancelled);
  EXPECT_EQ(stages, (std::vector<std::string>{"scanning", "parsing"}));

  const ImportTask t = row("import_one");
  EXPECT_EQ(t.status, "failed");
  EXPECT_TRUE(t.recursive);
  EXPECT_EQ(t.total_files, 2);
  EXPECT_EQ(t.succeeded_files, 1);
  EXPECT_EQ(t.failed_files, 1);
  EXPECT_EQ(t.error_code.value_or(""), "PARSE_FAILED");
  const auto details = nlohmann::json::parse(t.error_details.value_or("[]"));
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0]["code"], "PARSER_EMPTY");
}

TEST_F(ImportBatch, ReimportUnderAFailedTaskIdWritesThatRowOnlyWhenItAdoptsIt) {
  dir_.write("in/a.md", "# A\n\nalpha\n");
  ImportTask failed;
  failed.id = "import_old";
  failed.root_paths = {(dir_ / "in").string()};
  failed.status = "failed";
  failed.error_code = "PARSE_FAILED";
  failed.created_at = "2026-01-01T00:00:00+00:00";
  failed.updated_at = failed.created_at;
  ASSERT_TRUE(create_import_task(*vault_, failed).has_value());

  // A run that only happens to carry a taken id leaves the row alone.
  auto foreign = import_source_batch(*vault_, {dir_ / "in"}, options("import_old"));
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->parse.succeeded, 1u);
  EXPECT_EQ(row("import_old").status, "failed");
  EXPECT_EQ(row("import_old").total_files, 0);

  // The re-import of that task: the row stays "failed" while it runs (its counters are written
  // when the sources are chosen), then takes the run's result; its roots and creation time stay.
  dir_.write("in/b.md", "# B\n\nbeta\n");
  auto o = options("import_old");
  o.adopt_existing_row = true;
  o.include_unparsed = true;
  std::optional<std::string> during;
  o.progress = [&](std::string_view stage, std::uint64_t done, std::uint64_t total) {
    // The end of the scan comes outside any transaction: the row may be read there.
    if (stage == "scanning" && done == total && total > 0) during = row("import_old").status;
  };
  auto run = import_source_batch(*vault_, {dir_ / "in"}, o);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(during.value_or(""), "failed");
  // a.md is parsed already and not taken again; b.md, new, is the one unparsed source.
  EXPECT_EQ(run->scan_outcomes.size(), 2u);
  EXPECT_EQ(run->parse.total, 1u);
  EXPECT_EQ(run->parse.succeeded, 1u);
  const ImportTask t = row("import_old");
  EXPECT_EQ(t.status, "succeeded");
  EXPECT_EQ(t.total_files, 1);
  EXPECT_EQ(t.succeeded_files, 1);
  EXPECT_FALSE(t.error_code.has_value());
  EXPECT_EQ(t.created_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(t.root_paths, failed.root_paths);
}

TEST_F(ImportBatch, UnparsedSourcesWithoutRootsAndTheRefusalOfNothingToDo) {
  dir_.write("in/a.md", "# A\n\nalpha\n");
  auto scanned = scan_directories(*vault_, {dir_ / "in"}, false);
  ASSERT_TRUE(scanned.has_value());
  auto o = options("import_unparsed");
  o.include_unparsed = true;
  auto run = import_source_batch(*vault_, {}, o);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->scan_outcomes.empty());
  EXPECT_EQ(run->parse.succeeded, 1u);
  EXPECT_TRUE(row("import_unparsed").root_paths.empty());
  // Again: nothing is left to parse.
  auto again = import_source_batch(*vault_, {}, options("import_again_bad"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is_operation("INVALID_INPUT"));
  auto none = get_import_task(*vault_, "import_again_bad");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(ImportBatch, ACancelFlagRaisedBeforeTheRunFinishesItCancelled) {
  dir_.write("in/a.md", "# A\n\nalpha\n");
  std::atomic<bool> cancel{true};
  auto o = options("import_cancelled");
  o.cancel = &cancel;
  auto run = import_source_batch(*vault_, {dir_ / "in"}, o);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->cancelled);
  EXPECT_TRUE(run->scan_outcomes.empty());
  EXPECT_TRUE(run->parse.outcomes.empty());
  const ImportTask t = row("import_cancelled");
  EXPECT_EQ(t.status, "cancelled");
  EXPECT_EQ(t.total_files, 0);
}

}  // namespace
}  // namespace lorvex::library
