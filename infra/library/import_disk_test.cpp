// Importing files from disk: bad input gets its refusal code and leaves the vault as it was;
// and a crash test that kills an importing child process at random moments and then checks
// that the vault opens, is healthy and reads back every document whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "core/text/normalize.h"
#include "infra/blob/blob_store.h"
#include "infra/library/document_reads.h"
#include "infra/library/local_file.h"
#include "infra/library/parse_dispatch.h"
#include "infra/library/source_import.h"
#include "infra/library/version_assets.h"
#include "infra/testing/library_fixture.h"
#include "infra/vault/database.h"
#include "testing/scoped_env.h"

extern char** environ;

namespace lorvex::library {
namespace {

namespace fs = std::filesystem;
using test::count_rows;

std::int64_t library_rows(vault::Vault& v) {
  return count_rows(
      v,
      "SELECT (SELECT count(*) FROM source)+(SELECT count(*) FROM source_location)+(SELECT "
      "count(*) FROM local_document)+(SELECT count(*) FROM document_version)+(SELECT count(*) "
      "FROM asset)");
}

class DiskImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "vault");
    vault_ = test::open_test_vault(dir_ / "vault" / "disk.vault");
    ASSERT_NE(vault_, nullptr);
  }
  lorvex::testing::TempDir dir_;
  lorvex::testing::ScopedEnv home_env_{"LORVEX_HOME", (dir_ / "home").string()};
  std::shared_ptr<vault::Vault> vault_;
};

TEST_F(DiskImportTest, GoodFileBecomesADraftVersion) {
  const auto path = dir_.write("in/notes.md", "# Notes\n\n![x](data:image/png;base64,AQID)\n");
  auto r = import_local_file(*vault_, path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(test::query_text(*vault_, "SELECT content_status FROM local_document WHERE id=?1",
                             r->document_id),
            "draft");
  EXPECT_EQ(test::query_text(*vault_, "SELECT path FROM source_location WHERE source_id=?1",
                             r->source_id),
            path.string());
  auto versions = *list_document_versions(*vault_, r->document_id);
  ASSERT_EQ(versions.size(), 1u);
  auto assets = list_version_assets(*vault_, versions[0].id);
  ASSERT_TRUE(assets);
  ASSERT_EQ(assets->size(), 1u);
  EXPECT_EQ((*assets)[0].name, "x.png");
  // Importing the same file again changes nothing.
  const auto before = library_rows(*vault_);
  ASSERT_TRUE(import_local_file(*vault_, path));
  EXPECT_EQ(library_rows(*vault_), before);
}

TEST_F(DiskImportTest, BadInputGetsItsCodeAndChangesNothingElse) {
  // Refused before anything is written.
  const auto good = dir_.write("in/good.txt", "good");
  const auto too_large = dir_ / "in" / "huge.txt";
  {
    std::ofstream out(too_large, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(kMaxInputBytes));
    out.put('x');
  }
  fs::create_symlink(dir_ / "in" / "loop_b.md", dir_ / "in" / "loop_a.md");
  fs::create_symlink(dir_ / "in" / "loop_a.md", dir_ / "in" / "loop_b.md");
  fs::create_symlink(good, dir_ / "in" / "link.txt");
  const auto linked = dir_.write("in/twice.txt", "two names");
  fs::create_hard_link(linked, dir_ / "in" / "twice_again.txt");
  const auto vanished = dir_.write("in/vanished.md", "soon gone");
  fs::remove(vanished);

  struct Refused {
    fs::path path;
    vault::ImportFailureCode code;
  };
  const Refused refused[] = {
      {too_large, vault::ImportFailureCode::SOURCE_TOO_LARGE},
      {dir_ / "in" / "loop_a.md", vault::ImportFailureCode::SOURCE_LINK_UNVERIFIED},
      {dir_ / "in" / "link.txt", vault::ImportFailureCode::SOURCE_LINK_UNVERIFIED},
      {linked, vault::ImportFailureCode::SOURCE_LINK_UNVERIFIED},
      {vanished, vault::ImportFailureCode::SOURCE_READ_FAILED},
      {dir_ / "in", vault::ImportFailureCode::SOURCE_LINK_UNVERIFIED},  // a folder
  };
  for (const auto& c : refused) {
    auto r = import_local_file(*vault_, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(vault::import_failure_code(r.error()).code, c.code)
        << c.path << ": " << r.error().message();
  }
  EXPECT_EQ(library_rows(*vault_), 0);
  EXPECT_TRUE(blob::list_blob_ids(blob::blob_store_dir(vault_->path()))->empty());

  // Read fine but rejected by the parser: registered, marked failed, no version.
  struct Rejected {
    std::string name;
    std::string bytes;
    std::string code;
  };
  const Rejected rejected[] = {
      {"latin1.txt", "caf\xE9 au lait", "PARSER_ENCODING"},
      {"utf16.md", std::string("\xFF\xFE#\0a\0", 6), "PARSER_ENCODING"},
      {"empty.txt", "", "PARSER_EMPTY"},
      {"empty.md", "", "PARSER_EMPTY"},
  };
  for (const auto& c : rejected) {
    auto r = import_local_file(*vault_, dir_.write("bad/" + c.name, c.bytes));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is_operation(c.code)) << c.name << ": " << r.error().message();
  }
  EXPECT_EQ(count_rows(*vault_, "SELECT count(*) FROM document_version"), 0);
  EXPECT_EQ(count_rows(*vault_,
                       "SELECT count(*) FROM local_document WHERE "
                       "content_status='failed' AND last_error_code IS NOT NULL"),
            3);  // the two empty files are one source, so one document
  ASSERT_TRUE(import_local_file(*vault_, good));
  EXPECT_EQ(count_rows(*vault_, "SELECT count(*) FROM document_version"), 1);
}

// --- Crash safety -------------------------------------------------------------------------

constexpr const char* kChildVaultEnv = "LORVEX_CRASH_CHILD_VAULT";
constexpr const char* kChildFolderEnv = "LORVEX_CRASH_CHILD_FOLDER";
// The child appends one byte here after each import it has finished, so the parent can wait for
// committed work before the last kill instead of guessing from the clock.
constexpr const char* kChildProgressEnv = "LORVEX_CRASH_CHILD_PROGRESS";

void note_progress() {
  if (const char* path = std::getenv(kChildProgressEnv)) {
    std::ofstream(path, std::ios::app) << '.';
  }
}

std::uintmax_t progress_count(const fs::path& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

std::string generated_markdown(std::mt19937& rng, int n) {
  std::string md = "# Note " + std::to_string(n) + "\n\n";
  const int paragraphs = 5 + static_cast<int>(rng() % 40);
  for (int p = 0; p < paragraphs; ++p) {
    md += "Paragraph " + std::to_string(p) + " with value " + std::to_string(rng() % 100000) +
          " and 《标题" + std::to_string(p) + "》 text.\r\n\r\n";
  }
  if (n % 3 == 0) md += "![chart](data:image/png;base64,AQIDBA==)\n";
  return md;
}

// Runs only inside the child process the crash test starts: imports the folder, then keeps
// importing generated documents until it is killed.
TEST(CrashChild, ImportUntilKilled) {
  const char* vault_path = std::getenv(kChildVaultEnv);
  const char* folder = std::getenv(kChildFolderEnv);
  if (vault_path == nullptr || folder == nullptr) GTEST_SKIP() << "runs inside the crash test";
  auto v = test::open_test_vault(vault_path);
  ASSERT_NE(v, nullptr);
  for (const auto& entry : fs::directory_iterator(folder)) {
    (void)import_local_file(*v, entry.path());
    note_progress();
  }
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  for (int n = 0;; ++n) {
    const std::string md = generated_markdown(rng, n);
    (void)import_source_file(*v, "gen-" + std::to_string(rng()) + ".md", parser::as_bytes(md),
                             std::nullopt, std::nullopt);
    note_progress();
  }
}

TEST(CrashSafety, KilledImportsLeaveAHealthyVault) {
  lorvex::testing::TempDir dir;
  lorvex::testing::ScopedEnv home_env("LORVEX_HOME", (dir / "home").string());
  std::mt19937 rng(20261216);
  for (int i = 0; i < 40; ++i)
    dir.write("in/file" + std::to_string(i) + ".md", generated_markdown(rng, i));
  const fs::path vault_path = dir / "crash.vault";
  std::int64_t committed = 0;

  for (int run = 0; run < 6; ++run) {
    // New files each run, so every child has fresh work in the folder too.
    for (int i = 0; i < 10; ++i) {
      dir.write("in/run" + std::to_string(run) + "_" + std::to_string(i) + ".md",
                generated_markdown(rng, 1000 * run + i));
    }
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
    env_store.push_back(std::string(kChildVaultEnv) + "=" + vault_path.string());
    env_store.push_back(std::string(kChildFolderEnv) + "=" + (dir / "in").string());
    const fs::path progress = dir / ("progress" + std::to_string(run));
    env_store.push_back(std::string(kChildProgressEnv) + "=" + progress.string());
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=CrashChild.ImportUntilKilled";
    std::string exe_arg = exe;
    char* argv[] = {exe_arg.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    // Kill at a random moment: during start-up, the folder import or the generated imports. The
    // last run first waits for a few finished imports, so the test always sees committed work
    // however slow the machine is.
    if (run == 5) {
      for (int waited = 0; waited < 1200 && progress_count(progress) < 5; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1500));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself, status " << status;

    // The vault opens (integrity check, then migrations) and is healthy.
    auto v = test::open_test_vault(vault_path);
    ASSERT_NE(v, nullptr) << "run " << run;
    {
      auto db = v->lock_db();
      EXPECT_EQ(*db->query_text("PRAGMA integrity_check"), "ok");
      auto healthy = vault::check_vault_integrity(db.conn());
      ASSERT_TRUE(healthy);
      EXPECT_TRUE(*healthy);
    }
    // Every committed version reads back whole, with its assets; committed work never shrinks.
    auto docs = list_documents(*v);
    ASSERT_TRUE(docs) << docs.error().message();
    std::int64_t versions_seen = 0;
    for (const auto& doc : *docs) {
      auto versions = list_document_versions(*v, doc.id);
      ASSERT_TRUE(versions);
      if (doc.content_status == "draft") EXPECT_FALSE(versions->empty()) << doc.id;
      for (const auto& ver : *versions) {
        ++versions_seen;
        auto md = read_version_markdown(*v, ver.id);
        ASSERT_TRUE(md) << md.error().message();
        const std::string fp = test::query_text(
            *v, "SELECT version_fingerprint FROM document_version WHERE id=?1", ver.id);
        EXPECT_EQ(fp, text::blake3_hex(text::normalize_newlines(*md)));
        auto assets = list_version_assets(*v, ver.id);
        ASSERT_TRUE(assets) << assets.error().message();
      }
    }
    EXPECT_GE(versions_seen, committed);
    committed = versions_seen;
    // Retained originals are all present and intact.
    auto db = v->lock_db();
    auto st = db->prepare("SELECT blob_hash FROM source WHERE original_retained=1");
    ASSERT_TRUE(st);
    while (*st->step()) {
      EXPECT_TRUE(blob::read_blob(v->path(), st->column_text(0)).has_value());
    }
  }
  EXPECT_GT(committed, 0);
}

}  // namespace
}  // namespace lorvex::library
