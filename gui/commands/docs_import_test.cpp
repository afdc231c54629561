// Scan, parse and import end to end through the headless driver on real vaults: the records,
// the refusals, the progress events in order, cancellation, and an import run in a child
// process that is killed and then resumed.
#include "gui/commands/docs_import.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "gui/testing/docs_fixture.h"
#include "infra/i18n/message_keys.h"
#include "infra/maintenance/create_vault.h"
#include "infra/sqlite/connection.h"
#include "testing/temp_dir.h"

// Drives the docs commands through a HeadlessDriver and checks each run from up to three sides:
// the returned JSON, the recorded progress events and the rows read from the vault by SQL. The
// tests build on state: a scan stores sources, a parse fills parsed_source, and a later call with
// resume must pick up just what is still unparsed. The kill test starts this same executable again
// with a filter that selects ChildImportRun and passes the vault and folder through environment
// variables. The parent then kills that process and finishes the import in its own driver.
extern char** environ;

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using docs_testing::count_test_rows;
using docs_testing::init_test_vault;
using docs_testing::message_key_of;
using docs_testing::open_test_vault;
using docs_testing::write_test_file;
using testing::HeadlessDriver;
using json = nlohmann::json;

// ChildImportRun skips itself unless both variables are set, so an ordinary run of the whole suite
// passes over it.
constexpr const char* kChildVaultEnv = "LORVEX_TEST_IMPORT_CHILD_VAULT";
constexpr const char* kChildFolderEnv = "LORVEX_TEST_IMPORT_CHILD_FOLDER";

// A folder of eight good notes, a text that is not UTF-8, a broken Word file, an unsupported
// file and a note in a sub-folder.
fs::path write_mixed_folder(const fs::path& folder) {
  // Later totals rest on these files: a flat scan stores 8 + 1 + 1 = 10 sources, and a recursive
  // one adds deep.md for 11.
  for (int i = 0; i < 8; ++i) {
    write_test_file(
        folder / ("note" + std::to_string(i) + ".md"),
        "# Note " + std::to_string(i) + "\n\nThe tide table for day " + std::to_string(i) + ".");
  }
  // The byte e9 would open a three-byte UTF-8 sequence, but a space follows, and ff and fe never
  // occur in UTF-8. The scan stores the file; parsing it is what fails.
  write_test_file(folder / "latin1.txt", "caf\xe9 au lait \xff\xfe");
  // Begins with the zip signature but holds no archive, so it too is stored by the scan and
  // becomes the second parse failure.
  write_test_file(folder / "broken.docx", "PK\x03\x04 not really a zip");
  // Gives a scan outcome marked skipped with a null error, and no source, so outcomes outnumber
  // sources by one.
  write_test_file(folder / "picture.xyz", "binary");
  write_test_file(folder / "sub" / "deep.md", "# Deep\n\nOnly with recursion.");
  return folder;
}

// Payloads only, in the order the driver returns them. Call clear_events before a run to leave out
// the events of earlier ones.
std::vector<json> import_events(const HeadlessDriver& d) {
  std::vector<json> out;
  for (const auto& e : d.events_named(event_name(AppEvent::ImportProgress)))
    out.push_back(e.payload);
  return out;
}

TEST(DocsImport, ScanAndParseCommands) {
  HeadlessDriver d;
  // The same empty path list is refused as invalid input once a vault is open, so here the missing
  // vault is reported first.
  EXPECT_TRUE(d.call("docs_scan", {{"paths", json::array()}, {"recursive", true}})
                  .rejected_with("VAULT_NOT_OPEN"));
  // 257 is one above the upper limit. No vault is open yet, so this answer also shows that
  // arguments are checked before the vault.
  EXPECT_EQ(message_key_of(d.call("docs_parse_all", {{"resume", true}, {"jobs", 257}})),
            i18n::keys::backend::error::invalid_input_fffe1d1311);
  EXPECT_EQ(message_key_of(
                d.call("docs_parse_sources", {{"sourceIds", json::array()}, {"resume", false}})),
            i18n::keys::backend::error::invalid_input_71a0326c26);
  // One blank id refuses the whole call, even though a usable id stands beside it.
  EXPECT_EQ(
      message_key_of(d.call("docs_parse_sources", {{"sourceIds", {"a", " "}}, {"resume", false}})),
      i18n::keys::backend::error::invalid_input_0c41a4234e);
  // Zero is one below the lower limit and gives the same message key as 257.
  EXPECT_EQ(message_key_of(d.call("docs_parse_sources",
                                  {{"sourceIds", {"a"}}, {"resume", false}, {"jobs", 0}})),
            i18n::keys::backend::error::invalid_input_fffe1d1311);
  // A missing required argument is answered with plain shell text, not with a message key.
  EXPECT_NE(d.call("docs_parse_all", json::object()).shell_text(), "");
  init_test_vault(d);
  auto v = open_test_vault(d);
  EXPECT_EQ(message_key_of(d.call("docs_scan", {{"paths", json::array()}, {"recursive", true}})),
            i18n::keys::backend::error::invalid_input_bf13504c8d);
  EXPECT_NE(d.call("docs_scan", {{"paths", json::array()}}).shell_text(), "");

  const fs::path folder = write_mixed_folder(d.home() / "incoming");
  // The length is given because a plain C string would end at the NUL: 15 characters, the NUL and
  // "rest" make 20. The content starts with the SQLite file header, so the scan must refuse it in
  // spite of its .md name.
  write_test_file(folder / "fake.md", std::string("SQLite format 3\0rest", 20));
  // The absent root must come back as one item with an error while the other root is still
  // scanned.
  auto scan = d.call("docs_scan", {{"paths", {folder.string(), (d.home() / "absent").string()}},
                                   {"recursive", false}});
  ASSERT_TRUE(scan.ok) << scan.value.dump();
  int stored = 0;
  bool saw_unsupported = false, saw_protected = false, saw_missing_root = false;
  for (const auto& item : scan.value) {
    // The items are read through a const reference, where operator[] needs the key to exist. Each
    // item must therefore carry source_id, skipped and error, with null where there is no value.
    if (!item["source_id"].is_null()) ++stored;
    if (item["skipped"].get<bool>()) {
      saw_unsupported = true;
      EXPECT_TRUE(item["error"].is_null());
    }
    // Comparing a null error with a string is simply false, so items without an error pass through
    // here.
    if (item["error"] == "PROTECTED_SOURCE") {
      saw_protected = true;
      EXPECT_TRUE(item["source_id"].is_null());
      EXPECT_TRUE(item["document_id"].is_null());
    }
    if (item["error"] == "SOURCE_NOT_FOUND") saw_missing_root = true;
  }
  EXPECT_EQ(stored, 10);  // eight notes, the Latin-1 text and the broken document
  EXPECT_TRUE(saw_unsupported && saw_protected && saw_missing_root) << scan.value.dump();
  // A protected file costs only its own item, but a root inside the vault's folder refuses the
  // whole call.
  auto inside =
      d.call("docs_scan", {{"paths", {(d.home() / "library").string()}}, {"recursive", true}});
  EXPECT_EQ(message_key_of(inside), "backend.operation.scan_protected_directory");

  // One source through docs_parse by its document id, then the rest.
  const json pending = d.call("docs_pending_imports").value;
  ASSERT_EQ(pending.size(), 10u);
  // Stays null if no path matches; the assertion after the loop then stops the test before its
  // fields are read.
  json note0;
  for (const auto& p : pending) {
    if (std::string(p["path"]).ends_with("note0.md")) note0 = p;
  }
  ASSERT_TRUE(note0.is_object());
  // The argument is called sourceId, yet a document id is accepted, and the blanks around it are
  // trimmed.
  auto one = d.call("docs_parse", {{"sourceId", " " + std::string(note0["document_id"]) + " "}});
  ASSERT_TRUE(one.ok) << one.value.dump();
  EXPECT_EQ(one.value["id"], note0["document_id"]);
  // An unknown id and a blank one have different message keys: the first is a failed lookup, the
  // second an invalid argument.
  EXPECT_EQ(message_key_of(d.call("docs_parse", {{"sourceId", "nothing"}})),
            "backend.operation.document_source_not_found");
  EXPECT_EQ(message_key_of(d.call("docs_parse", {{"sourceId", "  "}})),
            i18n::keys::backend::error::invalid_input_8063a87452);

  auto all = d.call("docs_parse_all", {{"resume", true}, {"jobs", 3}});
  ASSERT_TRUE(all.ok) << all.value.dump();
  // Ten pending less note0 leaves 9: note1 to note7 succeed, the Latin-1 text and the broken
  // document fail.
  EXPECT_EQ(all.value["total"], 9);
  EXPECT_EQ(all.value["failed"], 2);
  EXPECT_EQ(all.value["succeeded"], 7);
  // A success counts either as a draft or as waiting for OCR, so the two counts must add up to the
  // successes.
  EXPECT_EQ(all.value["succeeded"],
            all.value["draft_count"].get<int>() + all.value["pending_ocr_count"].get<int>());
  EXPECT_EQ(all.value["items"].size(), 9u);
  // Failed documents stay unparsed and are listed again; parsed ones are skipped on resume.
  auto again = d.call("docs_parse_all", {{"resume", true}});
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value["total"], 2);
  // The same id given twice is not merged: both entries are reported as skipped, because note0 is
  // already parsed.
  auto chosen = d.call("docs_parse_sources",
                       {{"sourceIds", {note0["source_id"], note0["source_id"]}}, {"resume", true}});
  ASSERT_TRUE(chosen.ok) << chosen.value.dump();
  EXPECT_EQ(chosen.value["skipped"], 2);
  EXPECT_TRUE(chosen.value["items"][0]["status"].is_null());
  EXPECT_TRUE(chosen.value["items"][0]["skipped"].get<bool>());
  // note0 plus the seven from docs_parse_all. Failed sources leave no row here, and the skipped
  // request added none.
  EXPECT_EQ(count_test_rows(*v, "SELECT COUNT(*) FROM parsed_source"), 8);
}

TEST(DocsImport, MixedFolderWithProgressEventsAndTaskRow) {
  HeadlessDriver d;
  EXPECT_TRUE(
      d.call("docs_import", {{"paths", json::array()}, {"recursive", false}, {"resume", false}})
          .rejected_with("VAULT_NOT_OPEN"));
  init_test_vault(d);
  auto v = open_test_vault(d);
  EXPECT_EQ(
      message_key_of(d.call("docs_import",
                            {{"paths", json::array()}, {"recursive", false}, {"resume", false}})),
      i18n::keys::backend::error::invalid_input_bf13504c8d);
  const fs::path folder = write_mixed_folder(d.home() / "incoming");
  // Drops what the setup emitted, so that the event indexes below start at this import.
  d.clear_events();
  auto run = d.call("docs_import", {{"paths", {folder.string()}},
                                    {"recursive", true},
                                    {"resume", false},
                                    {"jobs", 2},
                                    {"operationId", "op-mixed"},
                                    {"autoClassify", true}});
  ASSERT_TRUE(run.ok) << run.value.dump();
  EXPECT_EQ(run.value["task_id"], "op-mixed");
  EXPECT_FALSE(run.value["cancelled"].get<bool>());
  // Eight notes, the two files that fail to parse, picture.xyz and deep.md. Without the
  // unsupported picture that is the 11 to parse.
  EXPECT_EQ(run.value["scan_outcomes"].size(), 12u);
  const json& parsed = run.value["parse_result"];
  EXPECT_EQ(parsed["total"], 11);
  EXPECT_EQ(parsed["succeeded"], 9);
  EXPECT_EQ(parsed["failed"], 2);
  // Nowhere to classify (no chat provider, no account): the import still succeeds and names
  // the error.
  EXPECT_TRUE(run.value["classify_result"].is_null());
  EXPECT_EQ(run.value["classify_error"], "REMOTE_ACCOUNT_UNAVAILABLE");

  const auto events = import_events(d);
  // Two scanning events, at least one parsing event and three closing ones make six, the least
  // that the fixed indexes need.
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(
      events[0],
      (json{{"operation_id", "op-mixed"}, {"stage", "scanning"}, {"completed", 0}, {"total", 1}}));
  EXPECT_EQ(events[1]["stage"], "scanning");
  EXPECT_EQ(events[1]["completed"], 1);
  std::uint64_t last = 0;
  std::size_t i = 2;
  for (; i < events.size() && events[i]["stage"] == "parsing"; ++i) {
    EXPECT_EQ(events[i]["total"], 11);
    // With two workers the files may finish in any order, but the completed count must still rise
    // 1, 2, 3 up to 11 with no gap or repeat.
    EXPECT_EQ(events[i]["completed"].get<std::uint64_t>(), last + 1);
    last = events[i]["completed"];
  }
  EXPECT_EQ(last, 11u);
  // i now stands just past the last parsing event, so 2 + 11 = 13 and the whole run has 16 events.
  ASSERT_EQ(events.size(), i + 3);
  // Only the nine documents that parsed go on to classification, so the total drops from 11 to 9.
  EXPECT_EQ(
      events[i],
      (json{
          {"operation_id", "op-mixed"}, {"stage", "classifying"}, {"completed", 0}, {"total", 9}}));
  // The count reaches nine although classification ended in an error: it tells that the stage is
  // over, not that it succeeded.
  EXPECT_EQ(events[i + 1]["completed"], 9);
  EXPECT_EQ(
      events[i + 2],
      (json{
          {"operation_id", "op-mixed"}, {"stage", "completed"}, {"completed", 11}, {"total", 11}}));

  {
    // The inner block ends this hold on the database before the next command runs an import of its
    // own.
    auto db = v->lock_db();
    auto row = db->query_row(
        "SELECT status,total_files,succeeded_files,failed_files,error_code,error_details,"
        "auto_classify,recursive FROM import_task WHERE id='op-mixed'");
    ASSERT_TRUE(row);
    // Two failed files are enough to mark the task row as failed, while the command itself
    // succeeded and nine documents were stored.
    EXPECT_EQ(row->column_text(0), "failed");
    EXPECT_EQ(row->column_int64(1), 11);
    EXPECT_EQ(row->column_int64(2), 9);
    EXPECT_EQ(row->column_int64(3), 2);
    EXPECT_EQ(row->column_text(4), "PARSE_FAILED");
    // The column holds a JSON array with one entry for each failed file.
    const json details = json::parse(row->column_text(5));
    ASSERT_EQ(details.size(), 2u);
    EXPECT_TRUE(details[0].contains("source_id") && details[0].contains("code"));
    EXPECT_EQ(row->column_int64(6), 1);
    EXPECT_EQ(row->column_int64(7), 1);
  }
  // A flag left behind would make a finished import look as if it could still be cancelled.
  EXPECT_TRUE(d.state().running_imports->flags.empty());

  // Without an operation id: no events and a generated task id. Importing the same folder again
  // adds no source or document.
  d.clear_events();
  auto quiet =
      d.call("docs_import", {{"paths", {folder.string()}}, {"recursive", true}, {"resume", true}});
  ASSERT_TRUE(quiet.ok) << quiet.value.dump();
  EXPECT_TRUE(std::string(quiet.value["task_id"]).starts_with("import_"));
  EXPECT_TRUE(import_events(d).empty());
  EXPECT_EQ(quiet.value["parse_result"]["total"], 2);  // the two failed ones, tried again
  EXPECT_EQ(count_test_rows(*v, "SELECT COUNT(*) FROM source"), 11);
  EXPECT_EQ(count_test_rows(*v, "SELECT COUNT(*) FROM local_document"), 11);

  // A root inside the vault's folder fails the run and its task row.
  auto inside = d.call("docs_import", {{"paths", {(d.home() / "library").string()}},
                                       {"recursive", false},
                                       {"resume", false},
                                       {"operationId", "op-inside"}});
  EXPECT_EQ(message_key_of(inside), "backend.operation.scan_protected_directory");
  auto db = v->lock_db();
  // The call is rejected, yet a row with the final status and error code is still written under
  // the given operation id.
  EXPECT_EQ(*db->query_text("SELECT status FROM import_task WHERE id='op-inside'"), "failed");
  EXPECT_EQ(*db->query_text("SELECT error_code FROM import_task WHERE id='op-inside'"),
            "SCAN_PROTECTED_DIRECTORY");
}

// Cancels the named import from inside its first parsing event, so the batch sees the flag at
// its next check point.
class CancellingSink final : public AppEventSink {
 public:
  // Keeps the sink it replaces, so the driver goes on recording events while this one watches
  // them.
  CancellingSink(std::shared_ptr<AppEventSink> next, std::shared_ptr<RunningImports> imports)
      : next_(std::move(next)), imports_(std::move(imports)) {}
  void emit(std::string_view name, json payload) override {
    // The payload is read before it is moved to the next sink. The result of the cancel call is
    // kept, so after one success no later import is cancelled.
    if (name == event_name(AppEvent::ImportProgress) && payload["stage"] == "parsing" &&
        !cancelled_) {
      cancelled_ = cancel_running_import(*imports_, payload["operation_id"].get<std::string>());
    }
    next_->emit(name, std::move(payload));
  }

 private:
  std::shared_ptr<AppEventSink> next_;
  std::shared_ptr<RunningImports> imports_;
  bool cancelled_ = false;
};

TEST(DocsImport, CancelledDuringParsingThenResumed) {
  HeadlessDriver d;
  init_test_vault(d);
  auto v = open_test_vault(d);
  const fs::path folder = d.home() / "many";
  for (int i = 0; i < 150; ++i) {
    // The first parsing event triggers the cancel, so the folder needs enough files for some to be
    // still unparsed when the flag is seen.
    write_test_file(folder / ("n" + std::to_string(i) + ".md"), "# N\n\nnote " + std::to_string(i));
  }
  d.state().events->install(
      std::make_shared<CancellingSink>(d.state().events->current(), d.state().running_imports));
  // Nothing is registered under this id before the import starts, so there is nothing to cancel.
  EXPECT_FALSE(cancel_running_import(*d.state().running_imports, "op-cancel"));
  auto run = d.call("docs_import", {{"paths", {folder.string()}},
                                    {"recursive", false},
                                    {"resume", false},
                                    {"jobs", 2},
                                    {"operationId", "op-cancel"}});
  ASSERT_TRUE(run.ok) << run.value.dump();
  EXPECT_TRUE(run.value["cancelled"].get<bool>());
  EXPECT_EQ(run.value["parse_result"]["total"], 150);
  // The total still counts all 150 planned files, while items lists fewer because the run stopped
  // early.
  EXPECT_LT(run.value["parse_result"]["items"].size(), 150u);
  const auto events = import_events(d);
  // The closing event reports 150 of 150 even for a cancelled run; the cancelled field and the
  // task row tell the difference.
  EXPECT_EQ(events.back(), (json{{"operation_id", "op-cancel"},
                                 {"stage", "completed"},
                                 {"completed", 150},
                                 {"total", 150}}));
  {
    auto db = v->lock_db();
    EXPECT_EQ(*db->query_text("SELECT status FROM import_task WHERE id='op-cancel'"), "cancelled");
  }
  const std::int64_t parsed_before = count_test_rows(*v, "SELECT COUNT(*) FROM parsed_source");
  EXPECT_LT(parsed_before, 150);

  // An empty path list is accepted because resume is true: the work is the sources already stored.
  // The cancelling sink is still installed but has fired, so this run goes through.
  auto resumed = d.call("docs_import", {{"paths", json::array()},
                                        {"recursive", false},
                                        {"resume", true},
                                        {"operationId", "op-resume"}});
  ASSERT_TRUE(resumed.ok) << resumed.value.dump();
  EXPECT_FALSE(resumed.value["cancelled"].get<bool>());
  // If 40 had been parsed before the cancel, 110 would remain. A source parsed twice or left out
  // would break this sum or the row counts below.
  EXPECT_EQ(resumed.value["parse_result"]["total"], 150 - parsed_before);
  EXPECT_EQ(count_test_rows(*v, "SELECT COUNT(*) FROM parsed_source"), 150);
  EXPECT_EQ(count_test_rows(*v, "SELECT COUNT(*) FROM document_version"), 150);
}

// The child half of the kill test: imports the folder into the vault and is killed by the parent.
TEST(DocsImport, ChildImportRun) {
  const char* vault_path = std::getenv(kChildVaultEnv);
  const char* folder = std::getenv(kChildFolderEnv);
  if (vault_path == nullptr || folder == nullptr) GTEST_SKIP() << "runs only as the child";
  HeadlessDriver d;
  ASSERT_TRUE(d.call("vault_open", {{"path", vault_path}}).ok);
  (void)d.call("docs_import",
               {{"paths", {folder}}, {"recursive", false}, {"resume", false}, {"jobs", 1}});
}

// Answers -1 when the file cannot be opened or the query fails, which keeps an unreadable vault
// apart from an empty table. The polling loop takes -1 as "not yet".
std::int64_t count_in_file(const fs::path& db_path, const char* sql) {
  auto conn = sqlite::Connection::open(
      db_path, sqlite::open_flags::kReadOnly | sqlite::open_flags::kNoMutex);
  if (!conn) return -1;
  (void)conn->set_busy_timeout(2000);
  auto n = conn->query_int64(sql);
  return n ? *n : -1;
}

TEST(DocsImport, KilledImportResumesWithOneSourceDocumentAndVersionPerFile) {
  constexpr int kFiles = 300;
  lorvex::testing::TempDir tmp;  // outlives both drivers
  const fs::path vault_path = tmp.path() / "kill" / "k.vault";
  const fs::path folder = tmp.path() / "files";
  {
    // The vault exists before the child starts, so the child only has to open it. The block
    // releases the result before that.
    auto created = maintenance::create_vault(vault_path);
    ASSERT_TRUE(created);
  }
  for (int i = 0; i < kFiles; ++i) {
    // The letters repeat every 26 files, f0 and f26 for example, but the number in the heading
    // keeps each content different.
    write_test_file(folder / ("f" + std::to_string(i) + ".md"),
                    "# File " + std::to_string(i) + "\n\n" + std::string(2000, 'a' + i % 26));
  }
  const std::string filter = "--gtest_filter=DocsImport.ChildImportRun";
  // The link leads to the running test program itself, so parent and child are the same build.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
  env_storage.push_back(std::string(kChildVaultEnv) + "=" + vault_path.string());
  env_storage.push_back(std::string(kChildFolderEnv) + "=" + folder.string());
  env_storage.push_back("LORVEX_HOME=" + (tmp.path() / "child-home").string());
  // Filled only after env_storage is complete: a growing vector moves its strings, which can leave
  // pointers taken earlier dangling.
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  // posix_spawn finds the end of the environment by this null pointer, as it does for argv.
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>(filter.c_str()),
                          nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

  // Kill it once it has stored some sources, whatever stage it is in then.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Polls through a fresh read-only connection each time. After the deadline the loop ends anyway,
  // so a stuck child cannot hang the test.
  while (std::chrono::steady_clock::now() < deadline &&
         count_in_file(vault_path, "SELECT COUNT(*) FROM source") < 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Succeeds even if the child has already finished, since it stays a zombie until waitpid
  // collects it.
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  // Once this returns the process is gone and its open files are closed, so the parent can take
  // over the vault.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::int64_t parsed_at_kill =
      count_in_file(vault_path, "SELECT COUNT(*) FROM parsed_source");
  // Zero is fine, as the kill may come before any parse; -1 would mean that the vault can no
  // longer be read.
  ASSERT_GE(parsed_at_kill, 0);

  HeadlessDriver::Options options;
  options.home = tmp.path() / "parent-home";
  HeadlessDriver d(options);
  ASSERT_TRUE(d.call("vault_open", {{"path", vault_path.string()}}).ok);
  auto v = open_test_vault(d);
  // The folder is scanned again for files the child never reached, and resume takes in those it
  // stored but did not parse.
  auto resumed =
      d.call("docs_import",
             {{"paths", {folder.string()}}, {"recursive", false}, {"resume", true}, {"jobs", 3}});
  ASSERT_TRUE(resumed.ok) << resumed.value.dump();
  EXPECT_EQ(resumed.value["parse_result"]["failed"], 0);
  EXPECT_EQ(count_test_rows(*v, "SELECT COUNT(*) FROM source"), kFiles);
  EXPECT_EQ(count_test_rows(*v, "SELECT COUNT(*) FROM local_document"), kFiles);
  EXPECT_EQ(count_test_rows(*v, "SELECT COUNT(*) FROM document_version"), kFiles);
  EXPECT_EQ(count_test_rows(*v, "SELECT COUNT(*) FROM parsed_source"), kFiles);
  // 300 versions alone could hide one document with two and another with none; 300 distinct
  // documents rule that out.
  EXPECT_EQ(count_test_rows(*v, "SELECT COUNT(DISTINCT document_id) FROM document_version"),
            kFiles);
  // The killed run's row, if it was written, is no longer 'running'.
  EXPECT_EQ(count_test_rows(*v, "SELECT COUNT(*) FROM import_task WHERE status='running'"), 0);
}

}  // namespace
}  // namespace lorvex::gui

namespace lorvex::gui {
namespace {

// The desktop program parses every format the build carries: the repository's real Office and
// PDF fixtures import as documents of their kinds, not as unknown formats.
TEST(DocsImport, RealOfficeAndPdfFilesParse) {
  const char* root = std::getenv("LORVEX_SOURCE_DIR");
  if (root == nullptr) GTEST_SKIP() << "LORVEX_SOURCE_DIR is not set";
  HeadlessDriver d;
  init_test_vault(d);
  const fs::path folder = d.home() / "real";
  // copy_file does not create missing directories, so the folder has to be there first.
  fs::create_directories(folder);
  for (const char* f : {"office/notes.docx", "office/roadmap.pptx", "office/sales.xlsx",
                        "pdf/text_two_pages.pdf"}) {
    const fs::path from = fs::path(root) / "testdata" / f;
    // Only the file name is kept, so all four land directly in the folder and a scan without
    // recursion finds them.
    fs::copy_file(from, folder / from.filename());
  }
  auto run = d.call("docs_import", {{"paths", {folder.string()}},
                                    {"recursive", false},
                                    {"resume", false},
                                    {"operationId", "op-real"}});
  ASSERT_TRUE(run.ok) << run.value.dump();
  EXPECT_EQ(run.value["parse_result"]["succeeded"], 4) << run.value.dump();
  EXPECT_EQ(run.value["parse_result"]["failed"], 0);
  std::map<std::string, std::string> kinds;
  const auto listed = d.call("docs_list");
  for (const auto& row : listed.value) {
    // Keyed by title, which here is the file name without its extension. A title missing from the
    // list would give an empty kind below and fail the comparison.
    kinds[row["title"]] = row["doc_kind"];
    EXPECT_NE(row["status"], "failed") << row.dump();
  }
  EXPECT_EQ(kinds["roadmap"], "presentation");
  EXPECT_EQ(kinds["sales"], "table");
  EXPECT_EQ(kinds["text_two_pages"], "pdf");
  EXPECT_EQ(kinds["notes"], "document");
}

}  // namespace
}  // namespace lorvex::gui
