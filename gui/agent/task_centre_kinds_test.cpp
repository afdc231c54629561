// The task centre's other kinds through the real dispatcher: OCR, cleaning and push rows read
// from the vault, the model download, the indexing backlog and failed documents, the GPU probe
// and the performance run, each with its status text and blocker; cancelling each kind; and the
// one resume routine behind tasks_resume and tasks_retry, with doubles for the platform's OCR
// job and the push execution, and a real re-import of a failed import.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "gui/agent/agent_runtime.h"
#include "gui/agent/push_error_map.h"
#include "gui/agent/task_centre.h"
#include "gui/app_log.h"
#include "gui/chat/chat_services.h"
#include "gui/chat/scheduler/chat_scheduler.h"
#include "gui/testing/docs_fixture.h"
#include "gui/testing/headless_driver.h"
#include "gui/vault_runtime.h"
#include "infra/library/import_tasks.h"
#include "infra/rag/index_state.h"
#include "infra/rag/index_writes.h"
#include "infra/testing/library_rows_fixture.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;
using testing::HeadlessDriver;
using namespace std::chrono_literals;

// Fixture for the tests that need a running program: a headless driver over a fresh test vault,
// helpers that put rows straight into its tables, and wrappers around the task commands. Rows are
// written by hand because real OCR, cleaning and push runs need services that are not present
// here.
class TaskCentreKinds : public ::testing::Test {
 protected:
  // The order counts: the starters are installed before the driver is built and the vault opened,
  // and the scheduler is asked for only once the vault is open.
  void SetUp() override {
    install_chat_services_starter();
    install_chat_scheduler_starter();
    install_agent_scheduler_starter();
    driver_ = std::make_unique<HeadlessDriver>();
    docs_testing::init_test_vault(*driver_);
    scheduler_ = *current_agent_scheduler(*driver_->state().runtime);
  }
  // The service doubles go first, as they hold references into the test body. The driver is then
  // dropped, and the fixture's own pointer keeps the scheduler alive so that its end can be
  // awaited. The starters are shared by the whole process and are cleared so that the next test
  // installs its own.
  void TearDown() override {
    install_task_resume_services({});
    driver_.reset();
    EXPECT_TRUE(lorvex::testing::eventually([&] { return scheduler_->finished(); }, 20s));
    runtime_starters().build_chat_services = nullptr;
    runtime_starters().start_chat_scheduler = nullptr;
    runtime_starters().start_agent_scheduler = nullptr;
  }
  std::shared_ptr<vault::Vault> vault() { return docs_testing::open_test_vault(*driver_); }
  // The arguments are bound by position: the first fills ?1, the second ?2, and an empty optional
  // is stored as NULL.
  template <class... Args>
  void sql(std::string_view text, const Args&... args) {
    library::test::exec_sql(*vault(), text, args...);
  }

  // Imports one Markdown file; returns its document id.
  std::string import_document(const std::string& name) {
    const auto file = driver_->home() / "in" / name;
    docs_testing::write_test_file(file, "Some text about " + name + ".\n");
    // One path and no recursion, so the parse result has a single item and its first entry names
    // the new document.
    auto r = driver_->call("docs_import",
                           {{"paths", {file.string()}}, {"recursive", false}, {"resume", false}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value["parse_result"]["items"][0]["document_id"];
  }
  // A processing task row (ocr or clean) of `document`, created at `created`.
  std::string add_processing(const std::string& id, const std::string& document,
                             const std::string& type, const std::string& status,
                             const std::string& created,
                             std::optional<std::string> code = std::nullopt) {
    // Two attempts are fixed here, which the listing test reads back. `created` fills both
    // timestamps, and the provider and confirmation columns get placeholder text.
    sql("INSERT INTO processing_task (id, document_id, task_type, provider_type, provider_name, "
        "data_boundary, confirmation_id, confirmation_hash, confirmation_at, status, attempts, "
        "error_code, created_at, updated_at) VALUES (?1, ?2, ?3, 'platform', 'p', "
        "'remote_service', 'c', 'h', 't', ?4, 2, ?5, ?6, ?6)",
        id, document, type, status, code, created);
    return id;
  }
  // A push task row whose references are not checked (no account session or version needed).
  std::string add_push(const std::string& document, const std::string& status,
                       const std::string& execution, const std::string& created,
                       std::optional<std::string> code = std::nullopt) {
    // The account "acct" and the version "v" have no rows of their own, so the insert would break
    // the foreign keys. The check is switched on again below, so that later statements are held to
    // it.
    sql("PRAGMA foreign_keys = OFF");
    const std::string id = library::test::add_push_task(*vault(), document, "acct", "v", status);
    // A push row carries two states: `status` for the document against its remote copy, and
    // `execution_status` for the run itself. The helper above stores the first and this update the
    // second, so a test can combine them, such as "queued" with "running".
    sql("UPDATE push_task SET execution_status = ?2, error_code = ?3, created_at = ?4, "
        "updated_at = ?4, auto_attempts = 1 WHERE id = ?1",
        id, execution, code, created);
    sql("PRAGMA foreign_keys = ON");
    return id;
  }
  json list() {
    auto r = driver_->call("tasks_list");
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }
  // Searches by id alone, whatever the task type, and returns a copy of the first match. A missing
  // row is recorded as a failure, with the whole list printed to show what was there.
  json row(const json& rows, const std::string& id) {
    for (const auto& r : rows) {
      if (r["id"] == id) return r;
    }
    ADD_FAILURE() << "no row " << id << " in " << rows.dump();
    return json::object();
  }
  // Type and id are passed on exactly as given, with no trimming or change of case, so the tests
  // can send blanks and capitals to see how the commands treat them.
  testing::CallResult call(std::string_view command, const std::string& type,
                           const std::string& id) {
    return driver_->call(command, {{"taskType", type}, {"taskId", id}});
  }
  std::string message_key(const testing::CallResult& r) { return docs_testing::message_key_of(r); }

  std::unique_ptr<HeadlessDriver> driver_;
  // A second owner beside the runtime, needed by TearDown, which still asks the scheduler for its
  // state after the driver is gone.
  std::shared_ptr<chat_agent::AgentScheduler> scheduler_;
};

// Puts one or more rows of each kind in place, compares them with a table, then changes the
// runtime state and lists again to see rows change or disappear.
TEST_F(TaskCentreKinds, ListsEveryKindWithItsStatusAndBlocker) {
  const std::string doc = import_document("notes.md");
  add_processing("ocr-paused", doc, "ocr", "paused", "2026-01-01T00:00:01.000Z");
  add_processing("ocr-net", doc, "ocr", "failed", "2026-01-01T00:00:02.000Z", "CONNECT_TIMEOUT");
  add_processing("clean-1", doc, "clean", "needs_review", "2026-01-01T00:00:03.000Z");
  // The next row points to a document that was never stored, which the foreign key would refuse.
  // It stands for a task that outlived its document.
  sql("PRAGMA foreign_keys = OFF");
  add_processing("ocr-gone", "deleted-document", "ocr", "running", "2026-01-01T00:00:04.000Z");
  sql("PRAGMA foreign_keys = ON");
  const std::string syncing = add_push(doc, "queued", "running", "2026-01-01T00:00:05.000Z");
  const std::string pushed = add_push(doc, "modified", "succeeded", "2026-01-01T00:00:06.000Z");
  const std::string refused =
      add_push(doc, "failed", "failed", "2026-01-01T00:00:07.000Z", "REMOTE_CONFLICT");

  RuntimeServices& rt = *driver_->state().runtime;
  // The download is known only from the runtime's slot, not from a table. 250 of 1000 makes the 25
  // percent checked below.
  ASSERT_TRUE(rt.downloads.try_fill_slot("bge-small-zh"));
  rt.downloads.set_progress(250, 1000);
  {
    // The block ends the lock before the list is asked for: the mutex is not recursive, so a
    // handler on this thread that took it again would never get it.
    std::lock_guard lock(rt.perf->probe_run_mutex);
    StoredGpuProbeRun run;
    run.snapshot.run_id = "p1";
    run.snapshot.trigger = "manual";
    // Four steps with the first one done give progress 1 of 4, or 25 percent.
    run.snapshot.steps.resize(4);
    run.snapshot.steps[0].state = ProbeStepState::done;
    run.started_at = "2026-01-01T00:00:08.000Z";
    run.cancel = std::make_shared<std::atomic<bool>>(false);
    rt.perf->probe_run = run;
  }
  // No tuning progress has been stored yet, so this run counts as measuring. The second part of
  // the test adds it and gets another stage from the same row.
  rt.perf->perf_job_running.store(true);
  {
    std::lock_guard lock(rt.perf->started_at_mutex);
    rt.perf->perf_started_at = "2026-01-01T00:00:09.000Z";
  }

  const json rows = list();
  // Sorted newest first (the download, made now, among the first).
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // The timestamps share the year-first layout, so comparing them as text compares them in time.
    // Equal neighbours are allowed.
    EXPECT_GE(rows[i - 1]["created_at"].get<std::string>(),
              rows[i]["created_at"].get<std::string>());
  }

  // One expected row. `blocker` is the category, and `blocker_key` the message key from which the
  // key of the next step is also derived.
  struct Expect {
    std::string id;
    std::string type;
    std::string status;
    std::string status_text;
    std::string blocker;
    std::string blocker_key;
    bool retryable;
    bool cancellable;
  };
  // What can be done depends on kind and status together. A paused OCR row is retryable and a
  // failed one is not; a failed push is retryable. Running OCR can be cancelled, while a running
  // push cannot. The push stored as "queued" with execution "running" is listed as "syncing", so
  // the execution state takes over the stored status there.
  const Expect expected[] = {
      {"ocr-paused", "ocr", "paused", "Paused", "credentials", "backend.task.paused", true, false},
      {"ocr-net", "ocr", "failed", "Failed", "network", "backend.task.network", false, false},
      // A status without a text is shown as it is.
      {"clean-1", "clean", "needs_review", "needs_review", "unknown", "backend.task.unknown", false,
       false},
      {"ocr-gone", "ocr", "running", "Processing", "none", "backend.task.running", false, true},
      {syncing, "push", "syncing", "Pushing", "none", "backend.task.running", false, false},
      {pushed, "push", "modified", "Local changes available", "unknown", "backend.task.unknown",
       false, false},
      {refused, "push", "failed", "Push failed", "remote_index", "backend.task.remote_conflict",
       true, false},
      {"download:bge-small-zh", "model_download", "running", "Processing", "none",
       "backend.task.running", false, true},
      {"gpu-probe:p1", "gpu_probe", "running", "Processing", "none", "backend.task.running", false,
       true},
      {"perf-profile-active", "perf_profile", "running", "Processing", "none",
       "backend.task.running", false, false},
  };
  // Rows are found by id, so the table's order has no meaning, and each message carries the id to
  // tell which entry failed.
  for (const Expect& e : expected) {
    const json r = row(rows, e.id);
    EXPECT_EQ(r["task_type"], e.type) << e.id;
    EXPECT_EQ(r["status"], e.status) << e.id;
    EXPECT_EQ(r["status_text"], e.status_text) << e.id;
    EXPECT_EQ(r["blocker_category"], e.blocker) << e.id;
    EXPECT_EQ(r["blocker_presentation"]["message_key"], e.blocker_key) << e.id;
    // The next step's key is the blocker's key with a suffix: "backend.task.paused" gives
    // "backend.task.paused_next_step".
    EXPECT_EQ(r["next_step_presentation"]["message_key"], e.blocker_key + "_next_step") << e.id;
    EXPECT_EQ(r["retryable"], e.retryable) << e.id;
    EXPECT_EQ(r["cancellable"], e.cancellable) << e.id;
  }
  const json ocr = row(rows, "ocr-net");
  EXPECT_EQ(ocr["subject_id"], doc);
  // The title is the file name without its extension: "notes.md" gives "notes". As it is the
  // user's own text, it has no message key, and the presentation is null.
  EXPECT_EQ(ocr["subject_title"], "notes");
  EXPECT_EQ(ocr["subject_title_presentation"], nullptr);
  EXPECT_EQ(ocr["attempts"], 2);
  EXPECT_EQ(ocr["category"], "pipeline");
  // A row without progress leaves the member out altogether; it is not there as null.
  EXPECT_FALSE(ocr.contains("progress"));
  const json gone = row(rows, "ocr-gone");
  // With the document gone the row is still listed, and its title becomes a fixed text that does
  // have a message key for translation.
  EXPECT_EQ(gone["subject_title"], "Unknown document");
  EXPECT_EQ(gone["subject_title_presentation"]["message_key"], "backend.task.unknown_document");
  const json download = row(rows, "download:bge-small-zh");
  EXPECT_EQ(download["category"], "download");
  // The blocker category is "none", and its explanation is an empty string, not null.
  EXPECT_EQ(download["blocker_explanation"], "");
  EXPECT_EQ(download["progress"]["percent"], 25);
  EXPECT_EQ(download["progress"]["stage_key"], "backend.task.download_stage");
  const json probe = row(rows, "gpu-probe:p1");
  EXPECT_EQ(probe["category"], "hardware");
  EXPECT_EQ(probe["subject_title_presentation"]["message_key"], "backend.task.gpu_probe_title");
  EXPECT_EQ(probe["progress"]["current"], 1);
  EXPECT_EQ(probe["progress"]["total"], 4);
  EXPECT_EQ(probe["progress"]["percent"], 25);
  EXPECT_EQ(probe["details"]["trigger"], "manual");
  const json perf = row(rows, "perf-profile-active");
  EXPECT_EQ(perf["progress"]["stage_key"], "backend.task.perf_profile_measuring_stage");
  // While measuring there is nothing to report, so the details are an empty object; the tuning
  // stage below fills them.
  EXPECT_EQ(perf["details"], json::object());

  // The tuning stage can be cancelled and says how far it is.
  {
    // The run flag is still set, so the id of the row stays the same. Only the stored tuning
    // progress decides between the two stages.
    std::lock_guard lock(rt.perf->tune_progress_mutex);
    ChatTuneProgress tune;
    tune.step = "threads";
    tune.index = 2;
    tune.total = 5;
    tune.percent = 40;
    rt.perf->latest_tune_progress = tune;
  }
  const json tuning = row(list(), "perf-profile-active");
  EXPECT_EQ(tuning["cancellable"], true);
  EXPECT_EQ(tuning["progress"]["stage_key"], "backend.task.perf_profile_tuning_stage");
  EXPECT_EQ(tuning["progress"]["percent"], 40);
  EXPECT_EQ(tuning["details"]["step"], "threads");
  // No device was set in the progress: the member is present and null.
  EXPECT_EQ(tuning["details"]["device"], nullptr);

  // A finished probe and an ended run leave the list.
  {
    // The finished run stays stored in the runtime. Its state alone takes it off the list, and
    // nothing has to erase it.
    std::lock_guard lock(rt.perf->probe_run_mutex);
    rt.perf->probe_run->snapshot.state = "done";
  }
  rt.perf->perf_job_running.store(false);
  rt.downloads.clear_slot();
  const json after = list();
  for (const auto& r : after) {
    EXPECT_NE(r["category"], "hardware") << r.dump();
    EXPECT_NE(r["category"], "download") << r.dump();
  }
}

// Follows one document from import through repeated indexing failures, then raises the runner's
// flag by hand to see the row for the backlog.
TEST_F(TaskCentreKinds, IndexingRowsShowTheBacklogAndDocumentsThatFailedForGood) {
  const std::string doc = import_document("facts.md");
  RuntimeServices& rt = *driver_->state().runtime;
  // Wait until the runner chunked the document: its job is then a stored row.
  ASSERT_TRUE(lorvex::testing::eventually(
      [&] {
        // The runner works on its own thread, so the test polls. A count that cannot be read is
        // taken as "not yet" and tried again until the time is up.
        auto counts = rag::compute_index_counts(*vault(), "");
        return counts && counts->total_chunks > 0;
      },
      30s));
  // A lambda called on the spot, so that the database lock is released when the query is done and
  // not held through the vault calls that follow.
  auto version = [&] {
    auto db = vault()->lock_db();
    return db->query_text("SELECT id FROM document_version WHERE document_id = ?1", doc);
  }();
  ASSERT_TRUE(version.has_value());
  // Four failures are not listed; the fifth is for good.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(rag::record_index_failure(*vault(), doc, *version, "EMBEDDING_FAILED"));
  }
  for (const auto& r : list()) EXPECT_NE(r["task_type"], "rag_index_failed") << r.dump();
  ASSERT_TRUE(rag::record_index_failure(*vault(), doc, *version, "EMBEDDING_FAILED"));
  // The id of such a row is a fixed prefix followed by the document's id, which the resume routine
  // takes apart again. The attempts below are the four from the loop plus this last one.
  const json failed = row(list(), "rag-index-failed:" + doc);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["subject_title"], "facts");
  EXPECT_EQ(failed["attempts"], 5);
  EXPECT_EQ(failed["blocker_category"], "provider");
  EXPECT_EQ(failed["retryable"], true);
  EXPECT_EQ(failed["category"], "indexing");

  // The backlog while the runner says it indexes, then failed with its stored error.
  rt.indexing.store(true);
  const json running = row(list(), "rag-indexing-active");
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["subject_title_presentation"]["message_key"],
            "backend.task.rag_indexing_title");
  EXPECT_EQ(running["progress"]["stage_key"], "backend.task.rag_indexing_stage");
  // Only the presence of the count is checked, because its value depends on how the text was split
  // into chunks.
  EXPECT_TRUE(running["details"].contains("total_chunks"));
  EXPECT_EQ(running["retryable"], false);
}

// One row for each outcome: cancelled at once, refused for its state, refused for its kind, only
// asked to stop, and not found.
TEST_F(TaskCentreKinds, CancellingEachKind) {
  const std::string doc = import_document("plan.md");
  add_processing("ocr-failed", doc, "ocr", "failed", "2026-01-01T00:00:01.000Z");
  add_processing("ocr-done", doc, "ocr", "succeeded", "2026-01-01T00:00:02.000Z");
  add_processing("clean-q", doc, "clean", "queued", "2026-01-01T00:00:03.000Z");
  const std::string push = add_push(doc, "queued", "queued", "2026-01-01T00:00:04.000Z");

  // The model download needs neither the list nor a running download.
  auto download = call("tasks_cancel", "model_download", "download:download:m1");
  ASSERT_TRUE(download.ok) << download.value.dump();
  EXPECT_EQ(download.value["status"], "cancelled");
  EXPECT_EQ(download.value["subject_id"], "m1");
  EXPECT_EQ(download.value["cancellable"], false);

  // A failed OCR row may still be cancelled, whereas a succeeded one is refused because of its
  // state.
  auto ocr = call("tasks_cancel", "ocr", "ocr-failed");
  ASSERT_TRUE(ocr.ok) << ocr.value.dump();
  EXPECT_EQ(ocr.value["status"], "cancelled");
  EXPECT_TRUE(call("tasks_cancel", "ocr", "ocr-done").rejected_with("TASK_NOT_CANCELLABLE"));
  auto clean = call("tasks_cancel", "clean", "clean-q");
  ASSERT_TRUE(clean.ok) << clean.value.dump();
  EXPECT_EQ(clean.value["status"], "cancelled");
  // The push is still queued and would have been easy to stop, yet the answer is "unsupported":
  // the kind is refused, whatever the state.
  EXPECT_TRUE(call("tasks_cancel", "push", push).rejected_with("TASK_CANCELLATION_UNSUPPORTED"));

  // The GPU probe: its flag raised, the row answered as cancelling.
  RuntimeServices& rt = *driver_->state().runtime;
  // The test keeps its own pointer to the flag stored in the run, and so sees the command raise it
  // without reading the runtime again.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(rt.perf->probe_run_mutex);
    StoredGpuProbeRun run;
    run.snapshot.run_id = "p9";
    run.started_at = "2026-01-01T00:00:05.000Z";
    run.cancel = flag;
    rt.perf->probe_run = run;
  }
  auto probe = call("tasks_cancel", "gpu_probe", "gpu-probe:p9");
  ASSERT_TRUE(probe.ok) << probe.value.dump();
  EXPECT_TRUE(flag->load());
  // A probe stops only when it next looks at its flag, so the answer is "cancelling" and not
  // "cancelled". It cannot be cancelled a second time, and the text still says "Processing".
  EXPECT_EQ(probe.value["status"], "cancelling");
  EXPECT_EQ(probe.value["cancellable"], false);
  EXPECT_EQ(probe.value["status_text"], "Processing");

  // An indexing row cannot be cancelled: an unknown type for cancelling, after the lookup.
  rt.indexing.store(true);
  // The row has to exist for this case, since a missing one would give "not found". The refusal
  // names the type in its parameters.
  auto indexing = call("tasks_cancel", "rag_indexing", "rag-indexing-active");
  ASSERT_TRUE(indexing.rejected_with("INVALID_INPUT")) << indexing.value.dump();
  EXPECT_EQ(indexing.value["params"]["task_type"], "rag_indexing");
  // The run "p9" is still stored, so this shows that the id must match, not merely that some probe
  // is present.
  EXPECT_TRUE(call("tasks_cancel", "gpu_probe", "gpu-probe:none").rejected_with("TASK_NOT_FOUND"));
}

// Goes from the refusals, through doubles that record their calls, to the kinds that need no
// double. Rows that may be resumed stand beside rows that may not, so both answers are seen for
// OCR and for push.
TEST_F(TaskCentreKinds, ResumeAndRetryAreOneRoutine) {
  const std::string doc = import_document("story.md");
  add_processing("ocr-pending", doc, "ocr", "verification_pending", "2026-01-01T00:00:01.000Z");
  add_processing("ocr-failed", doc, "ocr", "failed", "2026-01-01T00:00:02.000Z");
  add_processing("clean-1", doc, "clean", "failed", "2026-01-01T00:00:03.000Z");
  const std::string push = add_push(doc, "failed", "failed", "2026-01-01T00:00:04.000Z");
  const std::string synced = add_push(doc, "synced", "succeeded", "2026-01-01T00:00:05.000Z");

  // Refusals before any service is asked, the same through both commands.
  for (const char* command : {"tasks_resume", "tasks_retry"}) {
    // An id of blanks only is empty once trimmed and is refused as input, before any lookup.
    auto blank = call(command, "ocr", "   ");
    EXPECT_TRUE(blank.rejected_with("INVALID_INPUT"));
    EXPECT_EQ(message_key(blank), "backend.error.invalid_input.6f8ac26bdf");  // i18n-not-a-key
    // The type must match exactly: "OCR" is refused although the row exists. The id is treated
    // more loosely and is trimmed, as the call with blanks around it shows below.
    auto upper = call(command, "OCR", "ocr-pending");
    ASSERT_TRUE(upper.rejected_with("INVALID_INPUT"));
    EXPECT_EQ(upper.value["params"]["task_type"], "OCR");
    EXPECT_TRUE(call(command, "ocr", "ocr-failed").rejected_with("TASK_NOT_RETRYABLE"));
    EXPECT_TRUE(call(command, "ocr", "nope").rejected_with("TASK_NOT_FOUND"));
    // A failed cleaning task is found but not started again from here: it asks for the user's
    // confirmation. The next line gives the id of an OCR row under the type "clean" and finds
    // nothing, as the lookup takes both together.
    EXPECT_TRUE(call(command, "clean", "clean-1").rejected_with("USER_CONFIRMATION_REQUIRED"));
    EXPECT_TRUE(call(command, "clean", "ocr-pending").rejected_with("TASK_NOT_FOUND"));
    EXPECT_TRUE(call(command, "push", synced).rejected_with("TASK_NOT_RETRYABLE"));
  }
  // Without the platform's services the remote halves are not built.
  EXPECT_TRUE(call("tasks_resume", "ocr", "ocr-pending").rejected_with("COMMAND_NOT_BUILT"));
  EXPECT_TRUE(call("tasks_resume", "push", push).rejected_with("COMMAND_NOT_BUILT"));

  // The doubles write down what they were asked to run and leave the rows alone. The push double
  // succeeds while `push_answer` is empty and returns the stored failure once it is set.
  std::vector<std::pair<std::string, bool>> ocr_runs;
  std::vector<std::string> pushes;
  std::optional<PushFailure> push_answer;
  TaskResumeServices services;
  services.resume_remote_ocr = [&](const AppState&, vault::Vault&, std::string_view id,
                                   bool manual) -> std::expected<void, std::string> {
    ocr_runs.emplace_back(std::string(id), manual);
    return {};
  };
  services.execute_push = [&](const AppState&, vault::Vault&,
                              std::string_view id) -> std::expected<void, PushFailure> {
    pushes.emplace_back(id);
    if (push_answer) return std::unexpected(*push_answer);
    return {};
  };
  install_task_resume_services(services);

  // A task awaiting verification runs with the manual flag; the answer is its fresh row.
  auto resumed = call("tasks_resume", "ocr", " ocr-pending ");
  ASSERT_TRUE(resumed.ok) << resumed.value.dump();
  EXPECT_EQ(resumed.value["id"], "ocr-pending");
  ASSERT_EQ(ocr_runs.size(), 1u);
  // The id reaches the service without the blanks it was sent with.
  EXPECT_EQ(ocr_runs[0], (std::pair<std::string, bool>{"ocr-pending", true}));

  auto retried = call("tasks_retry", "push", push);
  ASSERT_TRUE(retried.ok) << retried.value.dump();
  EXPECT_EQ(pushes, std::vector<std::string>{push});
  // The first retry changed nothing in the table, so the push is still failed and may be retried
  // again. This time the remote failure comes back as the command's own error, with its code and
  // its retryable flag.
  push_answer =
      PushFailure{PushFailure::Form::remote, std::nullopt, chat::RemoteErrorCode::PlanLimitReached};
  auto limited = call("tasks_retry", "push", push);
  ASSERT_TRUE(limited.rejected_with("PLAN_LIMIT_REACHED")) << limited.value.dump();
  EXPECT_EQ(limited.value["retryable"], false);

  // A failed document: the prefix given twice still names the document; the bare prefix names
  // none. The answer is a made-up queued entry, without reading the list.
  auto requeued =
      call("tasks_resume", "rag_index_failed", "rag-index-failed:rag-index-failed:" + doc);
  ASSERT_TRUE(requeued.ok) << requeued.value.dump();
  EXPECT_EQ(requeued.value["status"], "queued");
  EXPECT_EQ(requeued.value["subject_id"], doc);
  // The attempts start again at zero in this answer.
  EXPECT_EQ(requeued.value["attempts"], 0);
  EXPECT_TRUE(
      call("tasks_resume", "rag_index_failed", "rag-index-failed:").rejected_with("INVALID_INPUT"));

  // The indexing backlog: the stored error is cleared and the runner woken; with nothing
  // pending (the document chunked, the runner idle, no embedding model) the entry is gone.
  RuntimeServices& rt = *driver_->state().runtime;
  // All three conditions matter: a document still pending or a runner still at work would keep the
  // backlog entry in the list, and the call below would then succeed.
  ASSERT_TRUE(lorvex::testing::eventually(
      [&] {
        auto counts = rag::compute_index_counts(*vault(), "");
        return counts && counts->total_chunks > 0 && counts->pending_documents == 0 &&
               !rt.indexing.load();
      },
      30s));
  {
    std::lock_guard lock(rt.rag_error_mutex);
    rt.rag_last_error = "EMBEDDING_FAILED";
  }
  // "Not found" does not mean that nothing was done. The entry is looked up after the work, and
  // the cleared error checked below shows that the resume itself took place.
  auto backlog = call("tasks_resume", "rag_indexing", "rag-indexing-active");
  EXPECT_TRUE(backlog.rejected_with("TASK_NOT_FOUND")) << backlog.value.dump();
  std::lock_guard lock(rt.rag_error_mutex);
  EXPECT_FALSE(rt.rag_last_error.has_value());
}

// Stores a failed import that never ran, retries it, and checks that the same row is carried to
// success.
TEST_F(TaskCentreKinds, RetryingAFailedImportReimportsItUnderItsOwnId) {
  const auto folder = driver_->home() / "batch";
  docs_testing::write_test_file(folder / "good.md", "# Good\n\nfine\n");
  docs_testing::write_test_file(folder / "other.md", "# Other\n\nfine too\n");
  // A run that failed before it got to its files (the program ended under it, say).
  library::ImportTask task;
  // The row holds the folder and the recursive flag but no files, so the retry has to find the two
  // files by itself.
  task.id = "import_batch_1";
  task.root_paths = {folder.string()};
  task.recursive = true;
  task.status = "failed";
  task.error_code = "IO_ERROR";
  task.created_at = "2026-01-01T00:00:00+00:00";
  task.updated_at = task.created_at;
  ASSERT_TRUE(library::create_import_task(*vault(), task));
  const json failed = row(list(), "import_batch_1");
  ASSERT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["retryable"], true);
  EXPECT_TRUE(call("tasks_retry", "import", "import_none").rejected_with("TASK_NOT_FOUND"));

  auto retried = call("tasks_retry", "import", "import_batch_1");
  ASSERT_TRUE(retried.ok) << retried.value.dump();
  EXPECT_EQ(retried.value["id"], "import_batch_1");
  // The import has run to its end by the time the command answers, so the row can be checked at
  // once without polling.
  EXPECT_EQ(retried.value["status"], "succeeded");
  // The creation time is the stored one: the row was updated in place and not replaced by a new
  // task.
  EXPECT_EQ(retried.value["created_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(retried.value["details"]["succeeded"], 2);
  EXPECT_EQ(retried.value["error_code"], nullptr);
  EXPECT_EQ(retried.value["cancellable"], false);  // the run has ended and let go of its flag
  // One document for each of the two files, counted in the vault itself and not taken from the
  // task's own figures.
  EXPECT_EQ(docs_testing::count_test_rows(*vault(), "SELECT COUNT(*) FROM local_document"), 2);
  // Succeeded now: not again.
  EXPECT_TRUE(call("tasks_retry", "import", "import_batch_1").rejected_with("TASK_NOT_RETRYABLE"));
}

// Maps each failure through the table, then reads the log to see which of them left a line.
TEST(PushErrorMap, EveryFormHasItsError) {
  lorvex::testing::TempDir home;
  // The program's home is moved to a temporary folder for this test, so the log starts empty and
  // its lines can be counted.
  lorvex::testing::ScopedEnv env("LORVEX_HOME", home.path().string());
  const auto log = home.path() / "logs" / std::string(kLogFileName);
  // Reads the file anew at each call. A log that does not exist yet gives no lines and no error.
  const auto log_lines = [&] {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  struct Case {
    PushFailure failure;
    const char* code;
    bool retryable;
  };
  using Form = PushFailure::Form;
  using chat::RemoteErrorCode;
  // The remote form is told apart by its code, and the other forms by the form alone. A remote
  // code with no error of its own, here PermissionDenied, falls back to the general
  // "COLLABORATION_ERROR", the one entry that may be retried.
  const Case cases[] = {
      {{Form::remote, std::nullopt, RemoteErrorCode::RemoteTargetGone},
       "REMOTE_TARGET_GONE",
       false},
      {{Form::remote, std::nullopt, RemoteErrorCode::PlanLimitReached},
       "PLAN_LIMIT_REACHED",
       false},
      {{Form::remote, std::nullopt, RemoteErrorCode::PermissionDenied},
       "COLLABORATION_ERROR",
       true},
      {{Form::no_version, std::nullopt, {}}, "NO_VERSION", false},
      {{Form::version_integrity_failed, std::nullopt, {}}, "VERSION_INTEGRITY_FAILED", false},
      {{Form::confirmation_required, std::nullopt, {}}, "USER_CONFIRMATION_REQUIRED", false},
      {{Form::target_invalid, std::nullopt, {}}, "TARGET_INVALID", false},
      {{Form::remote_conflict, std::nullopt, {}}, "REMOTE_CONFLICT", false},
      {{Form::serialization, std::nullopt, {}}, "SERIALIZATION_ERROR", false},
  };
  for (const Case& c : cases) {
    const CommandError e = map_push_error(c.failure);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.retryable, c.retryable) << c.code;
    EXPECT_FALSE(e.message.empty()) << c.code;
    EXPECT_NE(e.message, e.message_key) << c.code;  // the catalogue has its text
  }
  // Only the remote code without an error of its own was logged, with its name.
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("push failed: PERMISSION_DENIED"), std::string::npos) << lines[0];
  // Comes after the log was read, so nothing it might write can upset the count. A storage failure
  // must equal what the vault's own mapping gives for the same error, in full and not just in its
  // code.
  const CommandError storage = map_push_error(
      {Form::storage, vault::VaultError::invalid_operation("VERSION_NOT_FOUND"), {}});
  EXPECT_EQ(storage, map_vault_error(vault::VaultError::invalid_operation("VERSION_NOT_FOUND")));
}

// Two groups: codes that keep their name and have a fixed message key, and the rest, which come
// out under another code.
TEST(AgentErrorMap, AgentCodesHaveTheirTextsAndEveryOtherCodeIsAChatCode) {
  // A null `key` marks a code left to the chat mapping. For those only the code and the presence
  // of a text are checked; the `retryable` column is then not compared.
  struct Case {
    const char* code;
    const char* mapped;
    const char* key;
    bool retryable;
  };
  const Case cases[] = {
      {"step_limit_exceeded", "step_limit_exceeded", "backend.error.agent_step_limit_exceeded",
       false},
      {"guard_tripped", "guard_tripped", "backend.error.agent_guard_tripped", false},
      {"INVALID_INPUT", "INVALID_INPUT", "error.invalid_input", false},
      {"AGENT_ON_DEVICE_UNSUPPORTED", "AGENT_ON_DEVICE_UNSUPPORTED",
       "backend.error.agent_on_device_unsupported", false},
      {"VAULT_NOT_OPEN", "VAULT_NOT_OPEN", "backend.error.vault_not_open", true},
      // Only the exact code: another case or a blank around it is a chat code.
      {"Step_limit_exceeded", "CHAT_STREAM_FAILED", nullptr, true},
      {" guard_tripped", "CHAT_STREAM_FAILED", nullptr, true},
      {"CHAT_STORAGE_FAILED", "DATABASE_ERROR", nullptr, true},
  };
  for (const Case& c : cases) {
    const CommandError e = map_agent_error(c.code);
    EXPECT_EQ(e.code, c.mapped) << c.code;
    if (c.key) EXPECT_EQ(e.message_key, c.key) << c.code;
    if (c.key) EXPECT_EQ(e.retryable, c.retryable) << c.code;
    // A message equal to its key would mean that the catalogue has no text for it.
    EXPECT_NE(e.message, e.message_key) << c.code;
  }
}

}  // namespace
}  // namespace lorvex::gui
