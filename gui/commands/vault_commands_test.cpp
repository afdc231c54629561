// The vault lifecycle commands end to end through the headless driver: real vault files, the
// real dispatcher and gate, the per-vault runtime with its indexing runner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "gui/commands/vault_open.h"
#include "gui/testing/headless_driver.h"
#include "gui/vault_frame.h"
#include "gui/vault_runtime.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/collaboration_session.h"
#include "infra/library/document_creation.h"
#include "infra/maintenance/create_vault.h"
#include "infra/maintenance/open_vault.h"
#include "infra/rag/sidecar.h"
#include "infra/vault/database.h"
#include "infra/vault/migrations.h"
#include "infra/vault/vault_lock.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using testing::CallResult;
using testing::HeadlessDriver;
using json = nlohmann::json;

std::string text(const fs::path& p) { return p.string(); }

// The database lock is taken for the single query and released on return. The result is read
// without a check, so the SQL must be valid and yield one integer, as a SELECT COUNT(*) does.
std::int64_t count(vault::Vault& v, const std::string& sql) {
  auto db = v.lock_db();
  return *db->query_int64(sql);
}

// A vault file made outside the desktop program, with `documents` Markdown documents.
void make_vault(const fs::path& path, int documents) {
  // The handle is local, so the vault is released when this helper returns and the tests can then
  // open the file through the driver. A failed ASSERT here leaves only this helper; the calling
  // test runs on.
  auto created = maintenance::create_vault(path);
  ASSERT_TRUE(created);
  for (int i = 0; i < documents; ++i) {
    ASSERT_TRUE(library::create_document(
        **created, "Note " + std::to_string(i), "",
        "# Note " + std::to_string(i) + "\n\nThe harbour lighthouse keeps its lamp lit."));
  }
}

// The path is given with spaces around it and lies in folders that do not exist yet: the command
// has to trim it, create the folders and report the trimmed path back. The rest follows that one
// vault through check, close, a second close and a reopen, with its id unchanged throughout.
TEST(VaultCommands, InitOpenCheckCloseAndReopen) {
  HeadlessDriver d;
  const fs::path path = d.home() / "nested" / "folders" / "first.vault";
  CallResult init = d.call("vault_init", {{"path", "  " + text(path) + "  "}});
  ASSERT_TRUE(init.ok) << init.value.dump();
  EXPECT_TRUE(init.value["initialized"].get<bool>());
  EXPECT_TRUE(init.value["open"].get<bool>());
  EXPECT_EQ(init.value["vault_path"], text(path));
  const std::string id = init.value["vault_id"].get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(init.value["app_version"], "0.1.1");
  EXPECT_EQ(init.value["total_documents"], 0);
  // Remembered as the last vault, and locked by this process.
  std::ifstream last(d.home() / "last_vault");
  std::string remembered;
  std::getline(last, remembered);
  EXPECT_EQ(remembered, text(path));
  EXPECT_EQ(vault::vault_lock_hold_count(vault::vault_lock_path(path)), 1u);

  // With no path argument the check falls back to the current vault. It opens the vault a second
  // time inside this process and lets go before answering, so the hold count goes from 1 to 2 and
  // must be back at 1 afterwards.
  CallResult check = d.call("vault_check");
  ASSERT_TRUE(check.ok) << check.value.dump();
  EXPECT_EQ(check.value, true);
  EXPECT_EQ(vault::vault_lock_hold_count(vault::vault_lock_path(path)), 1u);

  CallResult closed = d.call("vault_close");
  ASSERT_TRUE(closed.ok) << closed.value.dump();
  // Closing ends the runtime but does not forget which vault was current, so the status still
  // reports it as initialized and still gives its id while open is false.
  EXPECT_FALSE(closed.value["open"].get<bool>());
  EXPECT_TRUE(closed.value["initialized"].get<bool>());
  EXPECT_EQ(closed.value["vault_id"], id);
  // Closing released the vault: no thread of the runtime holds it any more.
  EXPECT_EQ(vault::vault_lock_hold_count(vault::vault_lock_path(path)), 0u);
  EXPECT_FALSE(fs::exists(vault::vault_lock_path(path)));
  EXPECT_TRUE(d.call("vault_close").ok);  // twice in a row is fine

  CallResult reopened = d.call("vault_open", {{"path", text(path)}});
  ASSERT_TRUE(reopened.ok) << reopened.value.dump();
  EXPECT_EQ(reopened.value["vault_id"], id);
  EXPECT_TRUE(reopened.value["open"].get<bool>());
  CallResult status = d.call("vault_get_status");
  ASSERT_TRUE(status.ok);
  // The whole status objects are compared, so the answer of vault_open must agree with a separate
  // status call in every field, not just in the id.
  EXPECT_EQ(status.value, reopened.value);
}

TEST(VaultCommands, InitRefusesBlankAndExistingPathsButTakesAnEmptyFile) {
  HeadlessDriver d;
  CallResult blank = d.call("vault_init", {{"path", "   "}});
  EXPECT_TRUE(blank.rejected_with("INVALID_INPUT"));
  EXPECT_EQ(blank.value["message_key"], i18n::keys::backend::error::invalid_input_1817b4f9d2);

  const fs::path taken = d.home() / "taken.vault";
  // The text is 9 bytes long, which is the size checked after the refusal: vault_init must not
  // truncate or overwrite a file that already has content.
  std::ofstream(taken) << "not empty";
  CallResult exists = d.call("vault_init", {{"path", text(taken)}});
  EXPECT_TRUE(exists.rejected_with("ALREADY_EXISTS"));
  EXPECT_EQ(exists.value["params"]["path"], text(taken));
  EXPECT_EQ(fs::file_size(taken), 9u);  // the refused file is left as it was

  const fs::path empty = d.home() / "empty.vault";
  // Constructing the stream creates the file and flushing writes nothing, so it exists with a size
  // of 0. Only a file with content counts as taken; this one is turned into a vault and has to
  // grow.
  std::ofstream(empty).flush();
  CallResult created = d.call("vault_init", {{"path", text(empty)}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  EXPECT_GT(fs::file_size(empty), 0u);
}

// The English texts the vault opening errors read as, with their paths filled in.
TEST(VaultCommands, OpeningErrorsReadTheirEnglishTexts) {
  HeadlessDriver d;
  const fs::path taken = d.home() / "taken.vault";
  std::ofstream(taken) << "not empty";
  const fs::path missing = d.home() / "missing.vault";
  struct Case {
    std::string command;
    std::string path;
    std::string code;
    std::string message;
    std::string next_step;
  } cases[] = {
      {"vault_init", "  ", "INVALID_INPUT", "knowledge base path must not be empty",
       "Check the input and try again."},
      {"vault_init", text(taken), "ALREADY_EXISTS", "File already exists: " + text(taken),
       "Specify a new file path"},
      {"vault_open", text(missing), "VAULT_NOT_FOUND",
       "The specified knowledge base file does not exist: " + text(missing),
       "Select an existing .vault file or initialize a Vault"},
  };
  for (const Case& c : cases) {
    CallResult r = d.call(c.command, {{"path", c.path}});
    EXPECT_TRUE(r.rejected_with(c.code)) << c.command << " " << r.value.dump();
    // Reading with an empty default makes a missing field show up as a failed comparison for that
    // case, instead of an exception that would end the loop before the remaining cases run.
    EXPECT_EQ(r.value.value("message", ""), c.message) << c.command;
    EXPECT_EQ(r.value.value("next_step", ""), c.next_step) << c.command;
  }
}

TEST(VaultCommands, OpenReportsMissingLockedDamagedAndOlderVaults) {
  HeadlessDriver d;
  // A folder, and a file that does not exist.
  CallResult folder = d.call("vault_open", {{"path", " " + text(d.home()) + " "}});
  EXPECT_TRUE(folder.rejected_with("VAULT_NOT_FOUND"));
  EXPECT_EQ(folder.value["params"]["path"], text(d.home()));
  EXPECT_TRUE(d.call("vault_open", {{"path", text(d.home() / "nope.vault")}})
                  .rejected_with("VAULT_NOT_FOUND"));

  // Damaged: bytes that are not a database.
  const fs::path damaged = d.home() / "damaged.vault";
  // 8192 bytes of one letter make a file of some size with no valid database header. Either error
  // code is accepted, since the test does not fix which step of opening notices the damage, but
  // the failed open must leave no lock file behind.
  std::ofstream(damaged) << std::string(8192, 'Z');
  CallResult bad = d.call("vault_open", {{"path", text(damaged)}});
  ASSERT_FALSE(bad.ok);
  EXPECT_TRUE(bad.error_code() == "DATABASE_ERROR" || bad.error_code() == "VAULT_INTEGRITY_FAILED")
      << bad.value.dump();
  EXPECT_FALSE(fs::exists(vault::vault_lock_path(damaged)));

  // Locked by another live process: it holds the flock on the lock file naming it.
  const fs::path locked = d.home() / "locked.vault";
  make_vault(locked, 0);
  // Two pipes put the two processes in step. The lock file must name the child, whose pid is known
  // only after the fork, so the parent writes the file first and then sends a byte on `go`. The
  // child takes the flock and answers on `held`. Without both signals vault_open could run before
  // the lock is really held, and the result would depend on timing.
  int go[2];
  int held[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(held), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // The child leaves only through _exit or a signal, so it never returns into the test framework
  // or runs destructors for its copies of the driver and the temporary folder. After answering it
  // sleeps, keeping the descriptor and with it the flock until it is killed.
  if (holder == 0) {
    char c = 0;
    if (::read(go[0], &c, 1) != 1) ::_exit(1);
    // The child opens the lock file itself because a flock belongs to the open file description.
    // The lock is therefore the child's alone and disappears when the child dies.
    const int fd = ::open(vault::vault_lock_path(locked).c_str(), O_RDWR | O_CLOEXEC);
    const char verdict = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'H' : 'E';
    if (::write(held[1], &verdict, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(held[1]);
  ASSERT_TRUE(
      vault::write_lock_file(vault::vault_lock_path(locked), static_cast<std::uint32_t>(holder)));
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  char verdict = 0;
  // The parent has closed its own copy of the write end, so if the child exits early this read
  // returns 0 and the assertion fails instead of waiting for ever.
  ASSERT_EQ(::read(held[0], &verdict, 1), 1);  // the child answers once it holds the flock
  ::close(go[1]);
  ::close(held[0]);
  ASSERT_EQ(verdict, 'H');
  // Only the answer is kept here; the child is killed and reaped before anything is checked. Once
  // waitpid returns, the child's descriptor is closed and its flock is gone, which the second open
  // of the same vault relies on.
  CallResult busy = d.call("vault_open", {{"path", text(locked)}});
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(busy.rejected_with("INVALID_OPERATION")) << busy.value.dump();
  EXPECT_EQ(busy.value["message_key"], "backend.operation.vault_locked");
  // The holder is gone now: its stale lock is taken over.
  EXPECT_TRUE(d.call("vault_open", {{"path", text(locked)}}).ok);

  // A vault written by an older build: the pending migrations run on open.
  const fs::path older = d.home() / "older.vault";
  {
    // Only the first 30 migrations are applied, and the metadata row is inserted by hand with a
    // recognizable id. The connection closes at the end of the block, before the open. Afterwards
    // the id must be unchanged and schema_migration must hold as many rows as the current schema
    // version.
    auto conn = vault::apply_connection_pragmas(older);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(vault::run_migration_list(*conn, vault::migration_scripts().first(30)));
    ASSERT_TRUE(conn->execute(
        "INSERT INTO vault_meta (vault_id, format_version, created_at, updated_at) VALUES "
        "('old-vault-id', 1, 'x', 'x')"));
  }
  CallResult migrated = d.call("vault_open", {{"path", text(older)}});
  ASSERT_TRUE(migrated.ok) << migrated.value.dump();
  EXPECT_EQ(migrated.value["vault_id"], "old-vault-id");
  auto v = current_vault(*d.state().vault_slot);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(count(*v, "SELECT COUNT(*) FROM schema_migration"), vault::kSchemaVersion);
  // Opening it made the locked vault of before the closed one.
  EXPECT_EQ(vault::vault_lock_hold_count(vault::vault_lock_path(locked)), 0u);
}

TEST(VaultCommands, AVaultLeftOpenByACrashedProcessOpens) {
  lorvex::testing::TempDir dir;
  const fs::path path = dir / "crashed.vault";
  make_vault(path, 1);
  // The fork comes before the driver is constructed, so the child inherits no driver and none of
  // its threads. SIGKILL then skips every destructor, which leaves the lock file and the database
  // just as a crash would.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Open it, write, and die without any clean-up.
    auto v = maintenance::open_vault_database(path);
    if (!v) ::_exit(3);
    (void)library::create_document(**v, "Unsaved", "", "written just before the crash");
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that could not open the vault exits normally with 3, so demanding death by signal
  // proves that it got as far as the kill. The lock file must still exist, or the open below would
  // not be taking over anything.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(fs::exists(vault::vault_lock_path(path)));
  HeadlessDriver d(HeadlessDriver::Options{.home = dir / "home"});
  CallResult opened = d.call("vault_open", {{"path", text(path)}});
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  // One document comes from make_vault and one from the killed child: what the child wrote before
  // it died must still be there after the takeover, so the count is 2.
  EXPECT_EQ(opened.value["total_documents"], 2);
}

TEST(VaultCommands, OpeningStartsTheIndexingRunnerAndClosingStopsIt) {
  lorvex::testing::TempDir dir;
  const fs::path path = dir / "indexed.vault";
  make_vault(path, 3);
  HeadlessDriver d(HeadlessDriver::Options{.home = dir / "home"});
  CallResult opened = d.call("vault_open", {{"path", text(path)}});
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  EXPECT_EQ(opened.value["total_documents"], 3);
  // Without an embedding model the runner still writes the keyword index, then reports.
  auto done = d.wait_for_event("lorvex://rag-status", std::chrono::seconds(60), [](const json& p) {
    // The key is tested first because reading a missing key of a const json object is undefined.
    // Zero pending documents alone would not prove that anything was indexed, so the report must
    // also count at least one chunk.
    return p.contains("pendingDocuments") && p["pendingDocuments"] == 0 && p["totalChunks"] > 0;
  });
  ASSERT_TRUE(done) << "no rag-status with the documents indexed";
  auto v = current_vault(*d.state().vault_slot);
  ASSERT_NE(v, nullptr);
  {
    auto db = rag::attach_rag_sidecar(*v);
    ASSERT_TRUE(db);
    EXPECT_GT(*db->conn().query_int64("SELECT COUNT(*) FROM rag.rag_chunk"), 0);
  }
  // Events arrive in emission order: the runner's first report comes before its last.
  const auto statuses = d.events_named("lorvex://rag-status");
  ASSERT_GE(statuses.size(), 1u);
  // This test's own reference would keep the vault alive, and its lock held, after the close, so
  // it has to go before the hold count can fall to 0.
  v.reset();
  ASSERT_TRUE(d.call("vault_close").ok);
  EXPECT_FALSE(d.state().runtime->rag_runner.has_value());
  // The warm-up thread may still be letting go of the status it just sent; the lock goes with
  // the last holder.
  EXPECT_TRUE(lorvex::testing::eventually(
      [&] { return vault::vault_lock_hold_count(vault::vault_lock_path(path)) == 0u; }));
}

TEST(VaultCommands, OpeningRecoversWorkCutOffByTheLastExit) {
  HeadlessDriver d;
  const fs::path path = d.home() / "recover.vault";
  ASSERT_TRUE(d.call("vault_init", {{"path", text(path)}}).ok);
  {
    auto v = current_vault(*d.state().vault_slot);
    auto db = v->lock_db();
    // The rows cover each recovery outcome beside one that must not change. A planning and a
    // running task, the latter with a running and a finished step, were cut off. Three queued
    // tasks are inserted in the order q-2, q-1b, q-1a. The jobs are an unfinished one whose
    // deadline passed in 2000, an unfinished one due in 2999, and a completed one that also has
    // the 2000 deadline.
    ASSERT_TRUE(db->exec(
        "INSERT INTO chat_session (id, title, created_at, updated_at) VALUES ('s1', 't', 'x', "
        "'x');"
        "INSERT INTO agent_task (id, session_id, title, goal, status, max_steps, plan_json, "
        "messages_json, created_at, updated_at) VALUES "
        "('a-plan', 's1', 't', 'g', 'planning', 5, '{}', '[]', '2024-01-01', 'x'),"
        "('a-run', 's1', 't', 'g', 'running', 5, '{}', '[]', '2024-01-01', 'x'),"
        "('q-2', 's1', 't', 'g', 'queued', 5, '{}', '[]', '2024-01-03', 'x'),"
        "('q-1b', 's1', 't', 'g', 'queued', 5, '{}', '[]', '2024-01-02', 'x'),"
        "('q-1a', 's1', 't', 'g', 'queued', 5, '{}', '[]', '2024-01-02', 'x');"
        "INSERT INTO agent_task_step (id, task_id, step_index, status, created_at) VALUES "
        "('st1', 'a-run', 0, 'running', 'x'), ('st2', 'a-run', 1, 'succeeded', 'x');"
        "INSERT INTO crawler_plan (id, session_id, goal, dataset_object_id, dataset_name, "
        "fields_json, window_minutes, created_at, expires_at) VALUES "
        "('p1', 's1', 'g', 'd', 'Shops', '[]', 10, 'x', 'x'),"
        "('p2', 's1', 'g', 'd', 'Shops', '[]', 10, 'x', 'x'),"
        "('p3', 's1', 'g', 'd', 'Shops', '[]', 10, 'x', 'x');"
        "INSERT INTO crawler_job (id, plan_id, session_id, status, dataset_name, goal, "
        "window_minutes, deadline_at, created_at, updated_at) VALUES "
        "('j-past', 'p1', 's1', 'running', 'Shops', 'g', 10, '2000-01-01T00:00:00.000Z', 'x', "
        "'x'),"
        "('j-future', 'p2', 's1', 'queued', 'Shops', 'g', 10, '2999-01-01T00:00:00.000Z', 'x', "
        "'x'),"
        "('j-done', 'p3', 's1', 'completed', 'Shops', 'g', 10, '2000-01-01T00:00:00.000Z', 'x', "
        "'x');"));
  }
  ASSERT_TRUE(d.call("vault_close").ok);
  std::vector<std::string> resumed;
  // The starter is a process-wide hook that is replaced to capture the task ids handed over for
  // resuming. It answers success with a null service, so no scheduler runs and the queued rows
  // stay put. The lambda refers to the local `resumed`, so the default starters are restored right
  // after the open, before an ASSERT can leave the test.
  runtime_starters().start_agent_scheduler =
      [&](const AppState&, const std::weak_ptr<vault::Vault>&, std::vector<std::string> ids)
      -> std::expected<std::shared_ptr<WorkerService>, CommandError> {
    resumed = std::move(ids);
    return std::shared_ptr<WorkerService>();
  };
  // Events from the earlier init and close are dropped, so the exact count of two crawler events
  // further down covers this open alone.
  d.clear_events();
  CallResult opened = d.call("vault_open", {{"path", text(path)}});
  runtime_starters() = RuntimeStarters{};
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  // The oldest creation date comes first and equal dates go by id: q-1a and q-1b share 2024-01-02
  // and q-2 has 2024-01-03. Insertion order would have given q-2, q-1b, q-1a.
  EXPECT_EQ(resumed, (std::vector<std::string>{"q-1a", "q-1b", "q-2"}));
  auto v = current_vault(*d.state().vault_slot);
  EXPECT_EQ(count(*v,
                  "SELECT COUNT(*) FROM agent_task WHERE status = 'suspended' AND "
                  "suspend_reason = 'interrupted'"),
            2);
  EXPECT_EQ(count(*v,
                  "SELECT COUNT(*) FROM agent_task_step WHERE id = 'st1' AND status = "
                  "'cancelled' AND finished_at IS NOT NULL"),
            1);
  EXPECT_EQ(count(*v,
                  "SELECT COUNT(*) FROM agent_task_step WHERE id = 'st2' AND status = "
                  "'succeeded'"),
            1);
  EXPECT_EQ(count(*v,
                  "SELECT COUNT(*) FROM crawler_job WHERE id = 'j-past' AND status = "
                  "'expired' AND finished_at IS NOT NULL"),
            1);
  // A job whose deadline is still ahead is only interrupted and keeps an empty finished_at, unlike
  // the expired one, which is given an end time. The event for it carries the same difference as a
  // null finishedAt.
  EXPECT_EQ(count(*v,
                  "SELECT COUNT(*) FROM crawler_job WHERE id = 'j-future' AND status = "
                  "'interrupted' AND finished_at IS NULL"),
            1);
  EXPECT_EQ(count(*v,
                  "SELECT COUNT(*) FROM crawler_job WHERE id = 'j-done' AND status = "
                  "'completed'"),
            1);
  // One status event per recovered job: the expired ones first.
  const auto statuses = d.events_named("lorvex://crawler-status");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].payload["id"], "j-past");
  EXPECT_EQ(statuses[0].payload["status"], "expired");
  EXPECT_EQ(statuses[1].payload["id"], "j-future");
  EXPECT_EQ(statuses[1].payload["status"], "interrupted");
  EXPECT_TRUE(statuses[1].payload["finishedAt"].is_null());
}

TEST(VaultCommands, OpeningMovesLegacyExternalSourcesIntoProviders) {
  HeadlessDriver d;
  const fs::path path = d.home() / "legacy.vault";
  make_vault(path, 0);
  std::ofstream(d.home() / "config.toml")
      << "[embedding]\nuse_external = true\n\n[embedding.external]\nendpoint = "
         "\"https://embed.example/v1/embeddings\"\nmodel_name = \"text-embed\"\ndimensions = "
         "768\n";
  ASSERT_TRUE(
      d.state().secrets->set(platform::kProviderSecretService, "embedding-external", "sk-legacy"));
  ASSERT_TRUE(d.call("vault_open", {{"path", text(path)}}).ok);
  auto v = current_vault(*d.state().vault_slot);
  auto db = v->lock_db();
  // The model name and the 768 dimensions from config.toml must arrive in one active embedding
  // provider. Its generated id is fetched because the migrated key is stored under that id as the
  // account name.
  auto id = db->query_text(
      "SELECT id FROM provider_config WHERE model_type = 'embedding' AND is_active = 1 AND name "
      "= 'migrated-external-embedding' AND model_name = 'text-embed' AND dimensions = 768");
  ASSERT_TRUE(id) << "no migrated provider";
  // The key moved to the provider's own account; the legacy keys left config.toml.
  EXPECT_EQ(*d.state().secrets->get(platform::kProviderSecretService, *id), "sk-legacy");
  EXPECT_EQ(
      d.state().secrets->get(platform::kProviderSecretService, "embedding-external").error().kind,
      platform::SecretError::Kind::NotFound);
  const std::string config = lorvex::testing::read_file(d.home() / "config.toml");
  EXPECT_EQ(config.find("use_external"), std::string::npos) << config;
}

TEST(VaultCommands, TheGateRefusesWhileAVaultIsBeingOpenedAndVaultWorkWithoutOne) {
  HeadlessDriver d;
  // A family's vault work in the shared frame (put in place of a built command here).
  d.dispatcher().override_command(
      "vault_storage_status",
      [](CommandContext& ctx, const CommandArgs&) -> CommandResult {
        return with_open_vault(ctx.state, [](vault::Vault& v) -> CommandResult {
          return json{{"stored_bytes", fs::file_size(v.path())}};
        });
      },
      [] { return worker_failed_error("backend.error.vault_maintenance_worker_failed"); });
  CallResult none = d.call("vault_storage_status");
  EXPECT_TRUE(none.rejected_with("VAULT_NOT_OPEN"));
  EXPECT_EQ(none.value["retryable"], true);
  // The refused command must have left the gate again. An entry that stayed behind here would make
  // later exclusive commands such as vault_close answer VAULT_BUSY.
  EXPECT_EQ(d.state().gate->count(), 0);

  {
    auto opener = d.state().gate->enter_exclusive();  // as while vault_open activates
    ASSERT_TRUE(opener);
    // No vault has been opened yet, and still the answer is VAULT_BUSY, not VAULT_NOT_OPEN or
    // VAULT_NOT_INITIALIZED: the gate is asked before the vault state. The same goes for
    // vault_open below, whose path /x is never reported as missing.
    for (const char* name : {"vault_storage_status", "vault_check", "vault_close"}) {
      CallResult r = d.call(name);
      EXPECT_TRUE(r.rejected_with("VAULT_BUSY")) << name << r.value.dump();
      EXPECT_EQ(r.value["retryable"], false);
    }
    EXPECT_TRUE(d.call("vault_open", {{"path", "/x"}}).rejected_with("VAULT_BUSY"));
    EXPECT_TRUE(
        d.call("vault_init", {{"path", text(d.home() / "b.vault")}}).rejected_with("VAULT_BUSY"));
    // The status never waits for the gate.
    EXPECT_TRUE(d.call("vault_get_status").ok);
  }
  ASSERT_TRUE(d.call("vault_init", {{"path", text(d.home() / "a.vault")}}).ok);
  {
    // A shared holder is enough to turn the close away, since closing needs the gate to itself.
    // The close is refused at once and does not wait, so the vault stays open, and the storage
    // command after the block still succeeds.
    auto user = d.state().gate->enter_shared();  // a long document command
    ASSERT_TRUE(user);
    EXPECT_TRUE(d.call("vault_close").rejected_with("VAULT_BUSY"));
  }
  EXPECT_TRUE(d.call("vault_storage_status").ok);
  EXPECT_TRUE(d.call("vault_close").ok);
  EXPECT_EQ(d.state().gate->count(), 0);
}

TEST(VaultCommands, CheckTestsAPathWithoutMakingItCurrent) {
  HeadlessDriver d;
  EXPECT_TRUE(d.call("vault_check").rejected_with("VAULT_NOT_INITIALIZED"));
  const fs::path other = d.home() / "other.vault";
  make_vault(other, 0);
  CallResult ok = d.call("vault_check", {{"path", "\t" + text(other) + " "}});
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  EXPECT_EQ(ok.value, true);
  EXPECT_FALSE(d.call("vault_get_status").value["open"].get<bool>());
  EXPECT_EQ(vault::vault_lock_hold_count(vault::vault_lock_path(other)), 0u);
  CallResult missing = d.call("vault_check", {{"path", text(d.home() / "gone.vault")}});
  // The check passes the opening error straight through the vault error mapping, so a missing file
  // reads NOT_FOUND here, where vault_open answers VAULT_NOT_FOUND for the same situation.
  EXPECT_TRUE(missing.rejected_with("NOT_FOUND"));
  EXPECT_EQ(missing.value["params"]["path"], text(d.home() / "gone.vault"));
}

TEST(VaultCommands, StatusNamesTheChatProviderAndTheConnectedAccount) {
  HeadlessDriver d;
  ASSERT_TRUE(d.call("vault_init", {{"path", text(d.home() / "s.vault")}}).ok);
  auto v = current_vault(*d.state().vault_slot);
  {
    auto db = v->lock_db();
    // The sub-user's name is only blanks, so the account name has to come from the system user,
    // and " Ada " must be trimmed to "Ada". The block ends before the status call so that the
    // database lock is free when the status reads these tables.
    ASSERT_TRUE(db->exec(
        "INSERT INTO provider_config (id, name, provider_type, endpoint, model_name, is_active, "
        "created_at, updated_at, model_type) VALUES ('p1', 'Writer', 'openai_compatible', "
        "'https://a.example', 'm', 1, 'x', 'x', 'chat');"
        "INSERT INTO account_session (id, auth_mode, sys_user_id, tenant_id, permission_snapshot, "
        "expires_at, status, endpoint) VALUES ('s1', 'hmac', 'u-7', 't', "
        "'{\"subUser\":{\"name\":\"  \"},\"sysUser\":{\"name\":\" Ada \"}}', 'x', 'active', "
        "'https://wiki.example');"
        "INSERT INTO collaboration_account (id, account_session_id) VALUES (1, 's1');"));
  }
  CallResult s = d.call("vault_get_status");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.value["current_provider"], "Writer");
  EXPECT_EQ(s.value["account_connected"], true);
  EXPECT_EQ(s.value["account_name"], "Ada");
  {
    auto db = v->lock_db();
    // Only the status column changes; the stored names and the link to the session stay. An
    // inactive session must therefore hide the account name as well as clear the connected flag.
    ASSERT_TRUE(db->exec("UPDATE account_session SET status = 'expired'"));
  }
  s = d.call("vault_get_status");
  EXPECT_EQ(s.value["account_connected"], false);
  EXPECT_TRUE(s.value["account_name"].is_null());
}

TEST(VaultCommands, OpenReconcilesProvidersAndDropsASessionOfAnotherServer) {
  HeadlessDriver d;
  const fs::path path = d.home() / "p.vault";
  ASSERT_TRUE(d.call("vault_init", {{"path", text(path)}}).ok);
  {
    auto v = current_vault(*d.state().vault_slot);
    auto db = v->lock_db();
    // The stored state contradicts the configuration written below in two ways: First is the
    // active provider while the configuration names Second, and the session belongs to old.example
    // on port 8443 while the server is new.example. The open has to settle both in favour of the
    // configuration.
    ASSERT_TRUE(db->exec(
        "INSERT INTO provider_config (id, name, provider_type, endpoint, model_name, is_active, "
        "created_at, updated_at, model_type) VALUES "
        "('p1', 'First', 'openai_compatible', 'https://a.example', 'm', 1, 'x', 'x', 'chat'),"
        "('p2', 'Second', 'openai_compatible', 'https://b.example', 'm', 0, 'x', 'x', 'chat');"
        "INSERT INTO account_session (id, auth_mode, sys_user_id, tenant_id, permission_snapshot, "
        "expires_at, status, endpoint) VALUES ('s1', 'hmac', 'u', 't', '{}', 'x', 'active', "
        "'https://old.example:8443/base');"
        "INSERT INTO collaboration_account (id, account_session_id) VALUES (1, 's1');"));
  }
  ASSERT_TRUE(d.call("vault_close").ok);
  std::ofstream(d.home() / "config.toml")
      << "[provider]\ndefault = \"Second\"\n\n[server]\norigin = \"https://new.example\"\n";
  CallResult opened = d.call("vault_open", {{"path", text(path)}});
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  EXPECT_EQ(opened.value["current_provider"], "Second");
  EXPECT_EQ(opened.value["account_connected"], false);

  // The same origin (scheme, host and port; the path ignored) keeps the session.
  EXPECT_TRUE(library::same_origin("https://new.example/a", "https://new.example:443/b"));
  // A different scheme is enough to make two origins differ even with the same host, and text that
  // is not a URL matches nothing.
  EXPECT_FALSE(library::same_origin("https://new.example", "http://new.example"));
  EXPECT_FALSE(library::same_origin("https://new.example", "not a url"));
}

TEST(VaultCommands, OpenWithAnUnreadableConfigurationKeepsThePreviousVault) {
  HeadlessDriver d;
  const fs::path first = d.home() / "first.vault";
  const fs::path second = d.home() / "second.vault";
  ASSERT_TRUE(d.call("vault_init", {{"path", text(first)}}).ok);
  make_vault(second, 0);
  // The unclosed table header makes the file invalid TOML, and it is written only after the first
  // vault is open. The failed open must neither replace that vault nor keep a hold on the second
  // one.
  std::ofstream(d.home() / "config.toml") << "[broken";
  CallResult r = d.call("vault_open", {{"path", text(second)}});
  EXPECT_TRUE(r.rejected_with("CONFIG_LOAD_FAILED"));
  CallResult s = d.call("vault_get_status");
  EXPECT_TRUE(s.value["open"].get<bool>());
  EXPECT_EQ(s.value["vault_path"], text(first));
  EXPECT_EQ(vault::vault_lock_hold_count(vault::vault_lock_path(second)), 0u);
}

TEST(VaultCommands, AFailedRememberingStillLeavesTheOpenedVaultOpen) {
  HeadlessDriver d;
  const fs::path path = d.home() / "r.vault";
  make_vault(path, 0);
  fs::create_directories(d.home() / "last_vault");  // a folder where the file should go
  // The error comes after the vault has been activated, so a rejected vault_open does not always
  // mean that nothing changed: the status must be asked to learn which vault is open.
  CallResult r = d.call("vault_open", {{"path", text(path)}});
  EXPECT_TRUE(r.rejected_with("VAULT_STATE_SAVE_FAILED")) << r.value.dump();
  EXPECT_TRUE(d.call("vault_get_status").value["open"].get<bool>());
  // A new vault is remembered before its runtime starts: it stays closed.
  CallResult init = d.call("vault_init", {{"path", text(d.home() / "new.vault")}});
  EXPECT_TRUE(init.rejected_with("VAULT_STATE_SAVE_FAILED"));
  // The failed init must not disturb the vault opened before it, so the status still names r.vault
  // and not new.vault.
  EXPECT_EQ(d.call("vault_get_status").value["vault_path"], text(path));
}

}  // namespace
}  // namespace lorvex::gui
