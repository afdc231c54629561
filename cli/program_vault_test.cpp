// `vault init`, `vault check` and opening a vault for a command, run as the real program on
// real vault files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <map>

#include "cli/testing/program_fixture.h"
#include "cli/testing/program_runner.h"
#include "infra/sqlite/connection.h"
#include "infra/vault/vault_lock.h"
#include "testing/temp_dir.h"

namespace lorvex::cli {
namespace {

using test::lines_of;
using test::run_lorvex;
using test::RunOptions;
namespace fs = std::filesystem;

using test::in_home;
using test::open_db;

std::string file_text(const fs::path& p) { return lorvex::testing::read_file(p); }

TEST(VaultCommands, InitAndCheckAtAPath) {
  lorvex::testing::TempDir dir;
  const auto opts = in_home(dir);
  const auto init = run_lorvex({"vault", "init", "v/kb.vault"}, opts);
  ASSERT_EQ(init.exit_code, 0) << init.err;
  const auto lines = lines_of(init.out);
  ASSERT_EQ(lines.size(), 4u) << init.out;
  EXPECT_EQ(lines[0], "Vault initialized successfully.");
  EXPECT_EQ(lines[1], "path: v/kb.vault");
  ASSERT_TRUE(lines[2].starts_with("vault_id: "));
  const std::string vault_id = lines[2].substr(10);
  EXPECT_EQ(vault_id.size(), 36u);
  EXPECT_EQ(vault_id[14], '4');  // a version-4 UUID
  EXPECT_EQ(lines[3], "format_version: 1");
  EXPECT_TRUE(fs::is_regular_file(dir / "v/kb.vault"));
  // Remembered as the last vault, made absolute so that a start from any folder (the desktop
  // program's too) finds it; the configuration is only touched for the default path.
  const std::string absolute = (fs::canonical(dir.path()) / "v/kb.vault").string();
  EXPECT_EQ(file_text(dir / "home/last_vault"), absolute);
  EXPECT_FALSE(fs::exists(dir / "home/config.toml"));
  EXPECT_FALSE(fs::exists(dir / "v/kb.vault.lock"));  // released when the command ends

  const auto again = run_lorvex({"vault", "init", "v/kb.vault"}, opts);
  EXPECT_EQ(again.exit_code, 5);
  EXPECT_EQ(again.err, "Vault already exists at path: v/kb.vault\n");
  EXPECT_TRUE(again.out.empty());

  const auto check = run_lorvex({"vault", "check", "v/kb.vault"}, opts);
  ASSERT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(check.out, "Vault integrity: ok\npath: v/kb.vault\nvault_id: " + vault_id +
                           "\nformat_version: 1\n");
  // Without a path: the remembered last vault.
  const auto remembered = run_lorvex({"vault", "check"}, opts);
  EXPECT_EQ(remembered.exit_code, 0) << remembered.err;
  EXPECT_EQ(remembered.out, "Vault integrity: ok\npath: " + absolute + "\nvault_id: " + vault_id +
                                "\nformat_version: 1\n");
  // And from another working folder, where the relative path would name nothing.
  fs::create_directories(dir / "elsewhere");
  RunOptions from_elsewhere = opts;
  from_elsewhere.cwd = dir / "elsewhere";
  const auto elsewhere = run_lorvex({"vault", "check"}, from_elsewhere);
  EXPECT_EQ(elsewhere.exit_code, 0) << elsewhere.err;
  EXPECT_EQ(elsewhere.out, remembered.out);

  struct Case {
    std::string path;
    int code;
    std::string err;
  };
  fs::create_directories(dir / "folder.vault");
  dir.write("garbage.vault", std::string(4096, 'x'));
  const Case failures[] = {
      {"v/missing.vault", 2, "vault file not found: v/missing.vault\n"},
      {"folder.vault", 2, "vault file not found: folder.vault\n"},
      // A file that is no vault is an integrity failure, and it is left as it was.
      {"garbage.vault", 3,
       "Vault integrity check failed: Integrity verification failed; the existing data has not "
       "been replaced.\n"},
  };
  for (const auto& c : failures) {
    const auto r = run_lorvex({"vault", "check", c.path}, opts);
    EXPECT_EQ(r.exit_code, c.code) << c.path;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.empty());
  }
  // A parent that cannot be created (it is a file) fails the creation.
  dir.write("plain", "x");
  const auto blocked = run_lorvex({"vault", "init", "plain/kb.vault"}, opts);
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_TRUE(blocked.err.starts_with("Failed to initialize vault: ")) << blocked.err;
}

TEST(VaultCommands, DefaultVaultIsRecordedOnce) {
  lorvex::testing::TempDir dir;
  const auto opts = in_home(dir);
  const auto init = run_lorvex({"vault", "init"}, opts);
  ASSERT_EQ(init.exit_code, 0) << init.err;
  const std::string expected_path = (dir / "home/default.vault").string();
  EXPECT_EQ(lines_of(init.out)[1], "path: " + expected_path);
  const std::string config = file_text(dir / "home/config.toml");
  EXPECT_NE(config.find(expected_path), std::string::npos) << config;

  const auto again = run_lorvex({"vault", "init"}, opts);
  EXPECT_EQ(again.exit_code, 5);
  EXPECT_EQ(again.err, "Vault already exists at path: " + expected_path + "\n");
  EXPECT_EQ(file_text(dir / "home/config.toml"), config);

  // With nothing remembered and nothing configured the default file is checked.
  fs::remove(dir / "home/last_vault");
  fs::remove(dir / "home/config.toml");
  const auto check = run_lorvex({"vault", "check"}, opts);
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(lines_of(check.out)[1], "path: " + expected_path);
}

TEST(VaultCommands, IntegrityFailureAndLockedVault) {
  lorvex::testing::TempDir dir;
  const auto opts = in_home(dir);
  ASSERT_EQ(run_lorvex({"vault", "init", "kb.vault"}, opts).exit_code, 0);
  const fs::path vault = dir / "kb.vault";

  {
    // Another process holds the vault: every command that opens it is refused.
    auto lock = vault::acquire_vault_lock(vault);
    ASSERT_TRUE(lock.has_value());
    const auto r = run_lorvex({"docs", "list", "kb.vault"}, opts);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("Failed to open vault: ")) << r.err;
    EXPECT_NE(r.err.find("another"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }

  {
    // A row pointing at a missing source: the foreign-key check fails.
    auto db = open_db(vault);
    ASSERT_TRUE(db.exec("PRAGMA foreign_keys=OFF; INSERT INTO ignored_source(source_id, "
                        "ignored_at) VALUES ('no-such-source', '2024-01-01T00:00:00.000Z');")
                    .has_value());
  }
  const auto check = run_lorvex({"vault", "check", "kb.vault"}, opts);
  EXPECT_EQ(check.exit_code, 3);
  EXPECT_EQ(check.err,
            "Vault integrity check failed: Integrity verification failed; the existing data has "
            "not been replaced.\n");
  EXPECT_TRUE(check.out.empty());
  const auto list = run_lorvex({"source", "list", "kb.vault"}, opts);
  EXPECT_EQ(list.exit_code, 1);
  EXPECT_EQ(list.err,
            "Failed to open vault: Integrity verification failed; the existing data has not been "
            "replaced.\n");
}

TEST(VaultCommands, FilesThatAreNoVaultStayByteForByte) {
  lorvex::testing::TempDir dir;
  const auto opts = in_home(dir);
  dir.write("in/empty", "");
  dir.write("in/notes.txt", "plain text that is not a database\n");
  {
    // Another program's database, in rollback-journal mode.
    auto other =
        sqlite::Connection::open((dir / "in/other.db").string(),
                                 sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);").has_value());
  }
  {
    // And one in write-ahead-log mode, which passes the header check.
    auto other = sqlite::Connection::open(
        (dir / "in/wal.db").string(), sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);")
                    .has_value());
  }
  const auto listing = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir / "in")) {
      files[e.path().filename().string()] = file_text(e.path());
    }
    return files;
  };
  const auto before = listing();
  ASSERT_EQ(before.size(), 4u);
  for (const char* name : {"empty", "notes.txt", "other.db", "wal.db"}) {
    const std::string path = (dir / "in" / name).string();
    const auto list = run_lorvex({"docs", "list", path}, opts);
    EXPECT_EQ(list.exit_code, 1) << name;
    // Opening it names it as no knowledge base; nothing was verified or replaced.
    EXPECT_EQ(list.err, "Failed to open vault: The file is not a Lorvex knowledge base.\n") << name;
    const auto check = run_lorvex({"vault", "check", path}, opts);
    EXPECT_EQ(check.exit_code, 3) << name << check.err;
    // Nothing was written: the same files with the same bytes, no lock, log or schema.
    EXPECT_EQ(listing(), before) << name;
  }
}

// Killed while its database is being built, `vault init` leaves no file at the vault's path (the
// next init succeeds); the half-built database it left under its temporary name goes then too.
TEST(VaultCommands, KilledInitLeavesNoHalfVault) {
  lorvex::testing::TempDir dir;
  const auto opts = in_home(dir);
  fs::create_directories(dir / "v");
  const auto leftovers = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir / "v")) {
      if (e.path().filename().string().starts_with(".kb.vault.init-")) ++n;
    }
    return n;
  };
  bool killed = false;
  for (int attempt = 0; attempt < 20 && !killed; ++attempt) {
    auto child = test::spawn_lorvex({"vault", "init", "v/kb.vault"}, opts);
    ASSERT_GT(child.pid, 0);
    // Kill the moment the temporary database shows up.
    for (int look = 0; look < 200000 && !killed; ++look) {
      if (leftovers() > 0) {
        ::kill(child.pid, SIGKILL);
        killed = true;
      } else if (fs::exists(dir / "v/kb.vault")) {
        break;  // finished before it was seen
      }
    }
    (void)test::finish(child, "");
    if (!killed) {
      // The init finished before it was seen: start again from nothing.
      fs::remove(dir / "v/kb.vault");
      for (const auto& e : fs::directory_iterator(dir / "v")) fs::remove(e.path());
    }
  }
  ASSERT_TRUE(killed) << "the init was never caught while building its database";
  EXPECT_FALSE(fs::exists(dir / "v/kb.vault"));
  const auto init = run_lorvex({"vault", "init", "v/kb.vault"}, opts);
  EXPECT_EQ(init.exit_code, 0) << init.err;
  EXPECT_EQ(leftovers(), 0);
  const auto check = run_lorvex({"vault", "check", "v/kb.vault"}, opts);
  EXPECT_EQ(check.exit_code, 0) << check.err;
}

TEST(VaultCommands, OpeningAlignsTheDefaultProvider) {
  lorvex::testing::TempDir dir;
  auto opts = in_home(dir);
  ASSERT_EQ(run_lorvex({"vault", "init", "kb.vault"}, opts).exit_code, 0);
  {
    auto db = open_db(dir / "kb.vault");
    ASSERT_TRUE(db.exec("INSERT INTO provider_config (id, name, provider_type, endpoint, "
                        "model_name, is_active, created_at, updated_at) VALUES "
                        "('p1', 'alpha', 'openai_compatible', 'https://a.example/v1', 'm', 1, "
                        "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z'), "
                        "('p2', 'beta', 'openai_compatible', 'https://b.example/v1', 'm', 0, "
                        "'2024-01-02T00:00:00.000Z', '2024-01-02T00:00:00.000Z');")
                    .has_value());
  }
  const auto active = [&] {
    auto db = open_db(dir / "kb.vault");
    auto name = db.query_text("SELECT group_concat(name) FROM provider_config WHERE is_active=1");
    return name ? *name : std::string("<error>");
  };
  // A name that exists nowhere changes nothing.
  dir.write("home/config.toml", "[provider]\ndefault = \"gamma\"\n");
  EXPECT_EQ(run_lorvex({"docs", "list", "kb.vault"}, opts).exit_code, 0);
  EXPECT_EQ(active(), "alpha");
  // Even a read-only command makes the configured default the active provider.
  dir.write("home/config.toml", "[provider]\ndefault = \"beta\"\n");
  const auto r = run_lorvex({"docs", "list", "kb.vault"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.empty());
  EXPECT_EQ(active(), "beta");
}

}  // namespace
}  // namespace lorvex::cli
