/*
 * Checks how the last vault is remembered, read back and ranked against the configured and default
 * paths. Each test sets up its own app home, or the lack of one, and then compares both the raw
 * content of last_vault and what the functions return. One test also changes the working folder,
 * which belongs to the whole process and must be put back.
 */
#include "infra/config/vault_paths.h"

#include <gtest/gtest.h>

#include "infra/testing/app_home_fixture.h"

namespace lorvex::config {
namespace {

TEST(LastVault, ReadingAcceptsOneTrimmedLineOnly) {
  struct Case {
    std::string content;
    std::optional<std::string> read;
  } cases[] = {
      {"/data/a.vault\n", "/data/a.vault"},
      {"  /data/b.vault \r\n", "/data/b.vault"},
      {"/one\n/two\n", std::nullopt},
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {"/bad\xFF", std::nullopt},
  };
  // A new home for each case keeps the content of one case from reaching the next.
  for (const auto& c : cases) {
    ScopedAppHome home;
    home.write("last_vault", c.content);
    EXPECT_EQ(read_last_vault(), c.read) << c.content;
  }
  ScopedAppHome folder;
  // A folder under the expected name must read as nothing, not as an error.
  std::filesystem::create_directories(folder.file("last_vault"));
  EXPECT_FALSE(read_last_vault());
}

TEST(LastVault, RememberWritesTheTrimmedPathThroughARename) {
  ScopedAppHome home("not/yet");
  ASSERT_TRUE(remember_last_vault("  /data/x.vault  ").has_value());
  EXPECT_EQ(home.read("last_vault"), "/data/x.vault");
  EXPECT_EQ(read_last_vault(), "/data/x.vault");
  ASSERT_TRUE(remember_last_vault("/data/y.vault").has_value());
  // After two writes the home holds only last_vault, so the second replaced the first and no
  // temporary file stayed behind.
  EXPECT_EQ(home.entries(), (std::vector<std::string>{"last_vault"}));
  EXPECT_EQ(read_last_vault(), "/data/y.vault");

  for (std::string_view bad : {"", "   ", "/a\nb", "/a\rb"}) {
    auto r = remember_last_vault(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, VaultPathError::Kind::InvalidInput);
    EXPECT_EQ(r.error().message, "Vault path must not be empty or contain newline characters");
  }
  // The refused paths above must not have disturbed the path stored before them.
  EXPECT_EQ(read_last_vault(), "/data/y.vault");
}

// The remembered path is read by both programs from their own working folders: a relative path
// is stored absolute, against the folder of the program that remembers it.
TEST(LastVault, RememberStoresRelativePathsAbsolute) {
  ScopedAppHome home;
  // The working folder may be reported with symbolic links resolved, so the expected paths start
  // from the canonical form; otherwise a linked temporary folder would fail the text comparison.
  const std::filesystem::path work = std::filesystem::canonical(home.path());
  // The working folder is the process's: it goes back when the case ends, however it ends.
  struct WorkingFolder {
    // Saved before the change below. As restore is declared after home, it is destroyed first, so
    // the process leaves the folder before home is torn down.
    std::filesystem::path old = std::filesystem::current_path();
    ~WorkingFolder() { std::filesystem::current_path(old); }
  } restore;
  std::filesystem::current_path(work);
  struct Case {
    std::string given;
    std::filesystem::path stored;
  } cases[] = {
      {"vaults/x.vault", work / "vaults/x.vault"},
      {"  kb.vault ", work / "kb.vault"},
      {"./a/../b.vault", work / "b.vault"},
      {"../up.vault", work.parent_path() / "up.vault"},
      {"/already/absolute.vault", "/already/absolute.vault"},
      {"笔记/知识库.vault", work / "笔记/知识库.vault"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(remember_last_vault(c.given).has_value()) << c.given;
    EXPECT_EQ(home.read("last_vault"), c.stored.string()) << c.given;
    EXPECT_EQ(read_last_vault(), c.stored.string()) << c.given;
  }
}

TEST(LastVault, RememberFailsWithoutAHome) {
  ScopedNoAppHome none;
  auto r = remember_last_vault("/x");
  // Stops the test here on an unexpected success, because reading error() from a result that holds
  // a value is undefined.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, VaultPathError::Kind::NotFound);
  EXPECT_EQ(r.error().message, "HOME directory is not available");
  EXPECT_FALSE(read_last_vault());
  EXPECT_FALSE(default_vault_file());
  EXPECT_FALSE(default_vault_path(GlobalConfig{}));
}

// Climbs the order from weakest to strongest source: the home default, then the configured path,
// then the remembered one.
TEST(DefaultVault, RememberedThenConfiguredThenTheHomeDefault) {
  ScopedAppHome home;
  GlobalConfig cfg;
  EXPECT_EQ(default_vault_path(cfg), (home.path() / "default.vault").string());
  EXPECT_EQ(default_vault_file(), (home.path() / "default.vault").string());
  cfg.vault.default_path = " /configured.vault";
  EXPECT_EQ(default_vault_path(cfg), " /configured.vault");  // used unchanged
  // A blank last_vault counts as none, so the configured path still wins.
  home.write("last_vault", "\n");
  EXPECT_EQ(default_vault_path(cfg), " /configured.vault");
  ASSERT_TRUE(remember_last_vault("/remembered.vault").has_value());
  EXPECT_EQ(default_vault_path(cfg), "/remembered.vault");
}

}  // namespace
}  // namespace lorvex::config
