// `lorvex jobs` through the real program: the task table of a vault (imports, processing tasks,
// platform OCR tasks listed once), one task in detail with its next step and exit status,
// resume and retry of platform OCR tasks under their own ids, cancellation, and the argument
// forms in a pipe.
#include <gtest/gtest.h>

#include "cli/testing/program_fixture.h"

namespace lorvex::cli {
namespace {

using test::run_lorvex;

bool shows(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

class JobsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    test::quiet_update_check(dir_);
    opts_ = test::in_home(dir_);
    opts_.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
    opts_.env["NO_COLOR"] = "1";
  }
  test::RunResult jobs(const std::string& sub, std::vector<std::string> words = {}) {
    std::vector<std::string> full{"jobs", sub, "v/kb.vault"};
    full.insert(full.end(), words.begin(), words.end());
    return run_lorvex(full, opts_);
  }
  void exec(const std::string& sql) {
    auto conn = test::open_db(dir_ / "v/kb.vault");
    auto done = conn.execute(sql);
    ASSERT_TRUE(done.has_value()) << sql;
  }
  std::string one(const std::string& sql) { return test::query_one(dir_ / "v/kb.vault", sql); }

  lorvex::testing::TempDir dir_;
  test::RunOptions opts_;
};

TEST_F(JobsCommands, EmptyVaultAndArgumentForms) {
  ASSERT_TRUE(test::copy_new_vault(dir_, "v/kb.vault"));
  struct Case {
    const char* name;
    std::string sub;
    std::vector<std::string> words;
    int exit_code;
    std::string printed;
  };
  const Case cases[] = {
      {"empty list", "list", {}, 0, "No background task records"},
      {"show without id in a pipe", "show", {}, 2, "usage: lorvex jobs show <vault> <task_id>"},
      {"resume without id", "resume", {}, 2, "usage: lorvex jobs resume <vault> <task_id>"},
      {"retry without id", "retry", {}, 2, "usage: lorvex jobs retry <vault> <task_id>"},
      {"list takes nothing", "list", {"x"}, 2, "INVALID_INPUT\n"},
      {"cancel needs one id", "cancel", {}, 2, "INVALID_INPUT\n"},
      {"show of an unknown id",
       "show",
       {"nothing"},
       6,
       "RESOURCE_NOT_FOUND_OR_FORBIDDEN\nThe remote resource is unavailable or access is not "
       "authorized.\nnext_step: "},
      {"resume of an unknown id", "resume", {"nothing"}, 6, "RESOURCE_NOT_FOUND_OR_FORBIDDEN"},
      {"cancel of nothing", "cancel", {"nothing"}, 0, "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = jobs(c.sub, c.words);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_TRUE(shows(r.out + r.err, c.printed)) << r.out << r.err;
  }
  EXPECT_EQ(run_lorvex({"jobs", "list"}, opts_).exit_code, 2);
}

TEST_F(JobsCommands, TaskTableDetailsResumeAndCancel) {
  auto ids = test::vault_with_documents(
      dir_, {{"a.md", "# A\n\nFirst text.\n"}, {"b.md", "# B\n\nSecond text.\n"}});
  ASSERT_EQ(ids.size(), 2u);
  const std::string import_id = one("SELECT id FROM import_task");
  // A second import run with three roots, and two processing tasks of document a: a local
  // cleaning task and a platform OCR task of a disconnected account.
  exec(
      "INSERT INTO import_task (id, root_paths, recursive, auto_classify, status, total_files, "
      "succeeded_files, failed_files, skipped_files, error_code, created_at, updated_at) "
      "SELECT 'imp-3', '[\"r1\",\"r2\",\"r3\"]', 1, 0, 'failed', 5, 3, 1, 1, 'PARSE_FAILED', "
      "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'");
  exec(
      "INSERT INTO account_session (id, auth_mode, sys_user_id, tenant_id, permission_snapshot, "
      "expires_at, status, endpoint) VALUES ('sess-1', 'hmac', 'u1', 't1', '{}', "
      "'2999-01-01T00:00:00Z', 'disconnected', 'http://127.0.0.1:9')");
  const std::string a = ids["a"];
  const std::string source =
      one("SELECT source_id FROM local_document_source WHERE document_id = '" + a + "'");
  for (const auto& [id, type, session, job, status, code] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string,
                              std::string>>{
           {"clean-1", "clean", "NULL", "NULL", "'queued'", "NULL"},
           {"ocr-1", "ocr", "'sess-1'", "'42'", "'paused'", "'NETWORK_UNAVAILABLE'"}}) {
    exec(
        "INSERT INTO processing_task (id, document_id, source_id, task_type, provider_type, "
        "provider_name, data_boundary, confirmation_id, confirmation_hash, confirmation_at, "
        "status, remote_job_id, error_code, created_at, updated_at, account_session_id) VALUES ('" +
        id + "', '" + a + "', '" + source + "', '" + type +
        "', 'p', 'p', 'remote_service', 'c', 'h', '2026-01-01T00:00:00Z', " + status + ", " + job +
        ", " + code + ", '2026-01-02T00:00:00Z', '2026-01-02T00:00:00Z', " + session + ")");
  }

  auto list = jobs("list");
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_TRUE(shows(list.out, "│ ocr-1 ")) << list.out;
  EXPECT_TRUE(shows(list.out, "OCR recognition")) << list.out;
  EXPECT_TRUE(shows(list.out, "remote=42 err=NETWORK_UNAVAILABLE"));
  EXPECT_TRUE(shows(list.out, "│ clean-1 "));
  EXPECT_TRUE(shows(list.out, "r1 (+2)"));
  EXPECT_TRUE(shows(list.out, "files=3/5 skipped=1 err=PARSE_FAILED"));
  // The platform OCR task is listed once: four rows, of which one import succeeded and one failed.
  EXPECT_TRUE(shows(list.out, "4 task(s): 1 completed, 2 pending, 1 failed")) << list.out;

  // Details: the import runs and the platform OCR task with its next step.
  auto import = jobs("show", {"imp-3"});
  EXPECT_EQ(import.exit_code, 0);
  EXPECT_TRUE(shows(import.out,
                    "task_id: imp-3\ntask_type: import\nstatus: failed\n"
                    "root_paths: r1, r2, r3\nrecursive: true\nauto_classify: false\n"
                    "files_total: 5\nfiles_succeeded: 3\nfiles_failed: 1\n"
                    "files_skipped: 1\nerror_code: PARSE_FAILED\nerror_details: none\n"))
      << import.out;
  auto ocr = jobs("show", {"ocr-1"});
  EXPECT_EQ(ocr.exit_code, 5) << ocr.out << ocr.err;
  EXPECT_TRUE(shows(ocr.out, "task_id: ocr-1\nsource_id: " + source + "\ndocument_id: " + a +
                                 "\nstatus: paused\nremote_job_id: 42\nattempts: 0\n"
                                 "error_code: NETWORK_UNAVAILABLE\nresult_version_id: none\n"
                                 "source_and_history: retained\ncompleted: 0\npending: 1\n"
                                 "failed: 0\nnext_step: "))
      << ocr.out;
  // A processing task of no account is no platform OCR task.
  EXPECT_EQ(jobs("show", {"clean-1"}).exit_code, 6);

  // Resume meets the disconnected account: the task stays paused under its own id, nothing new.
  auto resumed = jobs("resume", {"ocr-1"});
  EXPECT_EQ(resumed.exit_code, 5) << resumed.out << resumed.err;
  EXPECT_TRUE(shows(resumed.out, "status: paused\n"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM processing_task"), "2");
  // Retry of a failed task changes nothing and shows it.
  exec("UPDATE processing_task SET status = 'failed' WHERE id = 'ocr-1'");
  auto retried = jobs("retry", {"ocr-1"});
  EXPECT_EQ(retried.exit_code, 8) << retried.out;
  EXPECT_TRUE(shows(retried.out, "status: failed\n"));
  EXPECT_TRUE(shows(retried.out, "failed: 1\n"));

  // Cancel by document id: its open tasks (the queued clean task and the failed OCR task).
  auto cancelled = jobs("cancel", {a});
  EXPECT_EQ(cancelled.exit_code, 0) << cancelled.err;
  EXPECT_TRUE(shows(cancelled.out, "2")) << cancelled.out;
  EXPECT_EQ(one("SELECT group_concat(status) FROM processing_task"), "cancelled,cancelled");
  auto import_cancel = jobs("cancel", {import_id});
  EXPECT_EQ(import_cancel.exit_code, 2);
  EXPECT_TRUE(shows(import_cancel.err, "desktop capability")) << import_cancel.err;
}

}  // namespace
}  // namespace lorvex::cli
