// The local backups folder: names, the rotation set and its pruning, and packages written there
// from a real vault.
#include "infra/backup/local_backups.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>

#include "infra/backup/backup_package.h"
#include "infra/testing/vault_template_fixture.h"
#include "infra/vault/database.h"
#include "testing/temp_dir.h"

namespace lorvex::backup {
namespace {

namespace fs = std::filesystem;
using lorvex::testing::TempDir;

// Exercises the backup folder code at two levels: the name functions and pruning on plain files,
// then whole packages written from an open vault. The plain tests create marker files with touch,
// run the code and compare the folder's listing from names_in. The LocalBackupVault tests share a
// fixture that copies a vault template into a temporary folder and opens it before each test. Old
// backups get stamps from 2020, so that a package written during the test sorts as the newest.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// The stream's state is not looked at, so a missing parent folder would go unnoticed here; the
// tests create the folder first.
void touch(const fs::path& p) { std::ofstream(p) << "old"; }

TEST(LocalBackupNames, StemsNamesAndTheRotationSet) {
  struct Stem {
    const char* path;
    const char* stem;
  };
  // The rows cover an ordinary extension, no extension, two dots, a leading dot only, and paths
  // whose file name is empty or "..", which fall back to "vault".
  for (const Stem& s : {Stem{"/data/work.vault", "work"}, Stem{"notes", "notes"},
                        Stem{"/x/a.b.vault", "a.b"}, Stem{"/x/.vault", ".vault"},
                        Stem{"/", "vault"}, Stem{"", "vault"}, Stem{"/x/..", "vault"}}) {
    EXPECT_EQ(backup_file_stem(s.path), s.stem) << s.path;
  }
  // The time defaults to now, so the digits differ from run to run and only their form can be
  // matched.
  const std::string name = backup_file_name("work");
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(work-\d{8}-\d{6}\.zip)"))) << name;
  EXPECT_TRUE(is_rotated_backup_name(name, "work"));

  struct Member {
    const char* name;
    bool member;
  };
  // The false rows fail at different checks. "Work-20260102-030405.zip" has the right 24 bytes and
  // fails on the stem's case, "work-20260102_030405.zip" fails on the second dash, and
  // "work-20260102.zip" already fails on length.
  const Member members[] = {
      {"work-20260102-030405.zip", true},      {"work-20260102.zip", false},
      {"Work-20260102-030405.zip", false},     {"work-20260102-030405.ZIP", false},
      {"work-old-20260102-030405.zip", false}, {"work-20260102-030405 (1).zip", false},
      {"work-2026010x-030405.zip", false},     {"work-20260102_030405.zip", false},
      {"work-20260102-030405.zip.bak", false},
  };
  for (const Member& m : members)
    EXPECT_EQ(is_rotated_backup_name(m.name, "work"), m.member) << m.name;
}

TEST(LocalBackupNames, PruningKeepsTheNewestAndTouchesNothingElse) {
  TempDir dir;
  const fs::path folder = dir.path() / "backups";
  fs::create_directories(folder);
  // The first five names form the rotation set of "work". The other six each miss its form and
  // carry older dates, so a looser match would pick them for deletion first.
  for (const char* n :
       {"work-20260101-000000.zip", "work-20260102-000000.zip", "work-20260103-000000.zip",
        "work-20260104-000000.zip", "work-20260105-000000.zip", "Work-20250101-000000.zip",
        "work-20250101-000000.ZIP", "work-20250101.zip", "work-old-20250101-000000.zip",
        "work-20250101-000000 (1).zip", "other-20250101-000000.zip"}) {
    touch(folder / n);
  }
  fs::create_directory(folder / "work-20240101-000000.zip");  // a folder is never removed
  // The folder's name has the right form, so six names are sorted and indexes 3 to 5 are tried:
  // the files of January 2 and 1, then the folder. unlink fails on the folder and that result is
  // ignored.
  prune_local_backups(folder, "work", 3);
  const auto left = names_in(folder);
  EXPECT_FALSE(left.contains("work-20260101-000000.zip"));
  EXPECT_FALSE(left.contains("work-20260102-000000.zip"));
  for (const char* n :
       {"work-20260103-000000.zip", "work-20260104-000000.zip", "work-20260105-000000.zip",
        "Work-20250101-000000.zip", "work-20250101-000000.ZIP", "work-20250101.zip",
        "work-old-20250101-000000.zip", "work-20250101-000000 (1).zip", "other-20250101-000000.zip",
        "work-20240101-000000.zip"}) {
    EXPECT_TRUE(left.contains(n)) << n;
  }
  prune_local_backups(dir.path() / "missing", "work", 1);  // nothing to list: no failure
}

// Gives each test its own copy of the template at data/work.vault, with "test-vault" as the id
// that the package check later expects.
class LocalBackupVault : public ::testing::Test {
 protected:
  // The order matters: the file must exist before a connection is opened on it, and the Vault
  // takes that connection over. A failed ASSERT returns at once, so a missing connection is not
  // dereferenced.
  void SetUp() override {
    ASSERT_TRUE(library::test::copy_vault_template(dir_.path() / "data" / "work.vault"));
    auto conn = vault::open_vault_connection(dir_.path() / "data" / "work.vault");
    ASSERT_TRUE(conn);
    vault_ = std::make_shared<vault::Vault>(dir_.path() / "data" / "work.vault", "test-vault",
                                            std::move(*conn));
  }
  // Declared before vault_ and so destroyed after it: the vault goes while the object for its
  // folder is still alive.
  TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
};

TEST_F(LocalBackupVault, WritesIntoTheFolderAndRotatesOneSetPerStem) {
  const fs::path folder = dir_.path() / "data" / "backups";
  fs::create_directories(folder);
  for (const char* n :
       {"work-20200101-000000.zip", "work-20200102-000000.zip", "work-20200103-000000.zip"}) {
    touch(folder / n);
  }
  // A second vault file with the same stem shares the rotation set.
  auto written = write_local_backup(*vault_, dir_.path() / "data" / "work.db", 2);
  // The error text is read only when the assertion fails, which is when `written` holds an error.
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->path.parent_path(), folder);
  EXPECT_EQ(written->bytes, fs::file_size(written->path));
  const auto left = names_in(folder);
  // Four names match after the write: three from 2020 and the new one. Keep 2 leaves the new
  // package and the newest of the old ones.
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.contains(written->path.filename().string()));
  EXPECT_TRUE(left.contains("work-20200103-000000.zip"));
  // The package is a whole one: it unpacks into a vault with the same id.
  EXPECT_EQ(import_backup_package(written->path, dir_.path() / "check.vault").value_or(""),
            "test-vault");
}

TEST_F(LocalBackupVault, OversizedCopiesKeepTheirNameAndFailuresAreIo) {
  // The stamp from 2099 sorts above the 2020 files, so with keep 1 the copied package is the one
  // that survives.
  const fs::path package = dir_.path() / "tmp" / "work-20990101-000000.zip";
  fs::create_directories(package.parent_path());
  ASSERT_TRUE(write_backup_snapshot(*vault_, package));
  for (const char* n : {"work-20200101-000000.zip", "work-20200102-000000.zip"}) {
    fs::create_directories(dir_.path() / "data" / "backups");
    touch(dir_.path() / "data" / "backups" / n);
  }
  auto kept = keep_oversized_backup(package, dir_.path() / "data" / "work.vault", 1);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, dir_.path() / "data" / "backups" / "work-20990101-000000.zip");
  // Comparing the whole listing shows both that the copy arrived and that the two older files were
  // pruned.
  EXPECT_EQ(names_in(dir_.path() / "data" / "backups"),
            std::set<std::string>{"work-20990101-000000.zip"});
  EXPECT_TRUE(fs::exists(package));  // the source is the caller's

  // A file where the folder should be: nothing is written.
  fs::create_directories(dir_.path() / "blocked");
  // A regular file takes the name `backups`, so local_backups_dir fails and write_local_backup
  // returns before it makes a snapshot.
  touch(dir_.path() / "blocked" / "backups");
  auto refused = write_local_backup(*vault_, dir_.path() / "blocked" / "work.vault", 5);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(vault::VaultError::Kind::Io));
  EXPECT_EQ(names_in(dir_.path() / "blocked"), std::set<std::string>{"backups"});
}

}  // namespace
}  // namespace lorvex::backup
