/*
 * Runs complete saves and loads in the app home that `ScopedAppHome` provides, then inspects what
 * is left there: the text of config.toml, the backup and the list of entries, which would reveal a
 * forgotten temporary file. Failures in the middle of a save come from `FaultHook`, which sets
 * process-wide state, so its test must not overlap with other saves in the same process. The
 * closing tests turn to `update_global_config`, its locking and its decision whether to save.
 */
#include "infra/config/config_save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "infra/config/config_load.h"
#include "infra/config/config_setter.h"
#include "infra/testing/app_home_fixture.h"

namespace lorvex::config {
namespace {

using Entries = std::vector<std::string>;

// Holds what a careless rewrite would lose: comments above and behind a value, a section the
// program does not know, and an unknown key inside a known section.
const std::string kUserFile =
    "# My Lorvex settings\n"
    "\n"
    "[ui]\n"
    "# I like it dark\n"
    "theme = \"dark\"   # really\n"
    "language = \"en-US\"\n"
    "\n"
    "[my_own_tool]\n"
    "answer = 42\n"
    "\n"
    "[process]\n"
    "jobs = 2\n"
    "future_key = \"kept\"\n";

// Values are replaced where they stand. The comment above `theme` stays, while `# really` behind
// the old value goes with it.
TEST(ConfigSave, LoadChangeSaveKeepsCommentsOrderAndUnknownKeys) {
  ScopedAppHome home;
  home.write("config.toml", kUserFile);
  auto cfg = load_global_config();
  ASSERT_TRUE(cfg.has_value());
  ASSERT_TRUE(set_config_value(*cfg, "process.jobs", "8").has_value());
  // The setter folds the value to lower case, so the file receives `light`.
  ASSERT_TRUE(set_config_value(*cfg, "ui.theme", "LIGHT").has_value());
  ASSERT_TRUE(save_global_config(*cfg).has_value());

  const std::string text = home.read("config.toml");
  // `[mcp_rag]` appears although the user did not write it, because the loaded record contains the
  // built-in profiles. The text after the first profile's id is not pinned here, hence the
  // comparison of the start alone.
  const std::string expected_start =
      "# My Lorvex settings\n"
      "\n"
      "[ui]\n"
      "# I like it dark\n"
      "theme = \"light\"\n"
      "language = \"en-US\"\n"
      "\n"
      "[my_own_tool]\n"
      "answer = 42\n"
      "\n"
      "[process]\n"
      "jobs = 8\n"
      "future_key = \"kept\"\n"
      "\n"
      "[mcp_rag]\n"
      "\n"
      "[[mcp_rag.profiles]]\n"
      "id = \"default\"\n";
  EXPECT_TRUE(text.starts_with(expected_start)) << text;
  EXPECT_EQ(home.read("config.toml.bak"), kUserFile);
  auto again = load_global_config();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *cfg);
  EXPECT_EQ(home.entries(), (Entries{"config.toml", "config.toml.bak"}));
}

// Several levels of the home path are still missing, so the save has to create the parents too.
// With no old file there is nothing to back up.
TEST(ConfigSave, FirstSaveCreatesTheHomeAndNoBackup) {
  ScopedAppHome home("nested/deeper/.lorvex");
  GlobalConfig cfg;
  cfg.vault.keep_originals = true;
  ASSERT_TRUE(save_global_config(cfg).has_value());
  EXPECT_EQ(home.entries(), (Entries{"config.toml"}));
  auto back = load_global_config();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, cfg);
}

// The older backup has a text of its own, so any attempt to replace it with the broken file would
// show.
TEST(ConfigSave, AFileThatDoesNotParseIsNeverOverwritten) {
  ScopedAppHome home;
  const std::string broken = "[ui\ntheme = \"dark\"\n";
  home.write("config.toml", broken);
  home.write("config.toml.bak", "older backup");
  auto r = save_global_config(GlobalConfig{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ConfigErrorKind::TomlEdit);
  EXPECT_EQ(config_error_message(r.error()).key, "common.config.deserialize_failed");
  EXPECT_EQ(home.read("config.toml"), broken);
  EXPECT_EQ(home.read("config.toml.bak"), "older backup");
  EXPECT_EQ(home.entries(), (Entries{"config.toml", "config.toml.bak"}));
}

// Two contents that cannot be taken over: a lone 0xE9 byte is not valid UTF-8, and the second text
// exceeds `kMaxConfigFileBytes` by its opening lines. Both are reported as `Io`, not as a parse
// error, and neither is backed up.
TEST(ConfigSave, UnreadableOrNonUtf8FilesAreLeftAlone) {
  for (const std::string& content :
       {std::string("[ui]\ntheme = \"caf\xE9\"\n"),
        std::string("[ui]\ntheme = \"dark\"\n") + std::string(kMaxConfigFileBytes, '#') + "\n"}) {
    ScopedAppHome home;
    home.write("config.toml", content);
    auto r = save_global_config(GlobalConfig{});
    ASSERT_FALSE(r.has_value()) << content.size();
    EXPECT_EQ(r.error().kind, ConfigErrorKind::Io);
    EXPECT_EQ(home.read("config.toml"), content);
    EXPECT_FALSE(home.exists("config.toml.bak"));
  }
}

// A global, because `SaveFaultHook` is a plain function pointer and cannot carry a captured step.
SaveStep g_fail_at;
bool fail_at_step(SaveStep step) { return step != g_fail_at; }

// The destructor removes the hook even when a failed ASSERT leaves the test early; otherwise later
// saves would go on failing. It resets to null, not to an earlier hook, so two of these must not
// be nested.
class FaultHook {
 public:
  explicit FaultHook(SaveStep step) {
    // Set before the hook is installed, so the hook cannot run with the step of an earlier round.
    g_fail_at = step;
    set_save_fault_hook(&fail_at_step);
  }
  ~FaultHook() { set_save_fault_hook(nullptr); }
};

// A failure at any point before the rename leaves config.toml as it was and no temporary file.
TEST(ConfigSave, FailureBetweenStepsLeavesTheOldFileIntact) {
  for (SaveStep step : {SaveStep::BackupCopied, SaveStep::TempWritten, SaveStep::TempFlushed,
                        SaveStep::BeforeRename}) {
    ScopedAppHome home;
    home.write("config.toml", kUserFile);
    GlobalConfig changed;
    changed.process.jobs = 99;
    {
      // The inner scope ends before the files are checked, so the checks run with the hook already
      // removed.
      FaultHook hook(step);
      auto r = save_global_config(changed);
      ASSERT_FALSE(r.has_value()) << static_cast<int>(step);
      EXPECT_EQ(r.error().kind, ConfigErrorKind::Io);
      EXPECT_EQ(config_error_message(r.error()).key, "common.config.io_failed");
    }
    EXPECT_EQ(home.read("config.toml"), kUserFile) << static_cast<int>(step);
    // The backup is present in every round, because the earliest stop comes just after the copy.
    // It has the same content as the untouched original.
    EXPECT_EQ(home.entries(), (Entries{"config.toml", "config.toml.bak"}))
        << static_cast<int>(step);
    auto still = load_global_config();
    ASSERT_TRUE(still.has_value());
    // 2 is the value from the old file; 99 would mean that the rename had happened.
    EXPECT_EQ(still->process.jobs, 2u);
  }
}

// The subfolder makes the directory non-empty. The save treats the name as if no old file existed,
// writes its temporary file and fails when a file is to be renamed over a directory. What remains
// must be the folder alone, with neither a backup nor a temporary file.
TEST(ConfigSave, AFolderNamedConfigTomlFailsAtTheRenameAndCleansUp) {
  ScopedAppHome home;
  std::filesystem::create_directories(home.file("config.toml") / "inside");
  auto r = save_global_config(GlobalConfig{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ConfigErrorKind::Io);
  EXPECT_EQ(home.entries(), (Entries{"config.toml"}));
  EXPECT_TRUE(std::filesystem::is_directory(home.file("config.toml")));
}

TEST(ConfigSave, NoAppHomeIsDirectoryUnavailable) {
  ScopedNoAppHome none;
  auto r = save_global_config(GlobalConfig{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ConfigErrorKind::DirectoryUnavailable);
  EXPECT_EQ(config_error_message(r.error()).key, "common.config.directory_unavailable");
}

// The save renames a new file over the old one, so the old mode does not carry over by itself.
// Without the explicit copy, a private 0600 file would come back as 0644 and be readable by other
// users.
TEST(ConfigSave, KeepsTheFilePermissions) {
  ScopedAppHome home;
  auto file = home.write("config.toml", "[ui]\ntheme = \"dark\"\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_TRUE(save_global_config(GlobalConfig{}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The load skips `server.secret` as an unknown key, and the save leaves the line where the user
// put it. The setter refuses the key, and its error description must not repeat the refused value,
// since such text may be shown or logged.
TEST(ConfigSave, SecretsTypedByHandStayWhereTheyAreAndNeverReachTheRecord) {
  ScopedAppHome home;
  home.write("config.toml", "[server]\nsecret = \"hand-typed\"\n");
  auto cfg = load_global_config();
  ASSERT_TRUE(cfg.has_value());
  auto refused = set_config_value(*cfg, "server.secret", "new-secret");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, "common.config.sensitive_value");
  EXPECT_EQ(describe_config_error(refused.error()).find("new-secret"), std::string::npos);
  ASSERT_TRUE(save_global_config(*cfg).has_value());
  std::string text = home.read("config.toml");
  EXPECT_EQ(text.find("new-secret"), std::string::npos);
  EXPECT_EQ(text.find("[server]\nsecret = \"hand-typed\"\n"), 0u);
}

// The filler sits in an unknown section, so it has to survive through the document alone; the
// record holds none of it.
TEST(ConfigSave, TenMegabyteFileIsSavedWithItsUnknownContent) {
  ScopedAppHome home;
  std::string big = "[process]\njobs = 1\n[bulk]\n";
  for (int i = 0; big.size() < 10 * 1024 * 1024; ++i)
    big += "# filler line " + std::to_string(i) + "\nk" + std::to_string(i) + " = \"" +
           std::string(48, 'x') + "\"\n";
  home.write("config.toml", big);
  auto cfg = load_global_config();
  ASSERT_TRUE(cfg.has_value());
  cfg->process.jobs = 2;
  ASSERT_TRUE(save_global_config(*cfg).has_value());
  std::string text = home.read("config.toml");
  EXPECT_TRUE(text.starts_with("[process]\njobs = 2\n[bulk]\n# filler line 0\n"));
  // Changing `1` to `2` keeps the length, so the growth comes from the added profile section. A
  // shorter result would mean that filler was lost.
  EXPECT_GT(text.size(), big.size());
  EXPECT_EQ(home.read("config.toml.bak"), big);
}

// Writers on several threads, each changing its own key many times: every key ends at its
// writer's last value, so no update was lost to another writer's older copy.
TEST(ConfigSave, ParallelUpdatesLoseNoChange) {
  ScopedAppHome home;
  struct Writer {
    const char* key;
    std::vector<std::string> values;
  };
  // Each thread owns one key, so the final state is known in advance however the threads
  // interleave: the last entry of each list.
  const std::vector<Writer> writers = {
      {"ui.theme", {"dark", "light", "auto", "dark", "light"}},
      {"ui.language", {"zh-CN", "en-US", "zh-CN", "en-US", "zh-CN"}},
      {"chat.default_skill", {"a", "b", "c", "d", "e"}},
      {"provider.default", {"p1", "p2", "p3", "p4", "p5"}},
  };
  // Six rounds of five values on four threads make 120 updates, each a full load, change and save.
  constexpr int kRounds = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (const Writer& w : writers) {
    // `w` refers to an element of `writers`, not to a loop copy, and `writers` outlives the
    // threads because they are joined below.
    threads.emplace_back([&w, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        for (const std::string& value : w.values) {
          auto r = update_global_config(
              [&](GlobalConfig& c) { return set_config_value(c, w.key, value).has_value(); });
          // Counts an update that failed as well as one that saved nothing because the setter
          // refused the value.
          if (!r || !*r) ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto loaded = load_global_config();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->ui.theme, "light");
  EXPECT_EQ(loaded->ui.language, UiLanguage::ZhCn);
  EXPECT_EQ(loaded->chat.default_skill, std::optional<std::string>("e"));
  EXPECT_EQ(loaded->provider.default_, std::optional<std::string>("p5"));
}

struct UpdateCase {
  const char* name;
  bool change_returns;
  bool expect_saved;
};

// The change edits the theme in both cases, so its return value alone decides whether a file
// appears.
TEST(ConfigSave, UpdateSavesOnlyWhenTheChangeAsksForIt) {
  const UpdateCase cases[] = {
      {"changed", true, true},
      {"unchanged", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedAppHome home;
    auto r = update_global_config([&](GlobalConfig& config) {
      config.ui.theme = "dark";
      return c.change_returns;
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.expect_saved);
    EXPECT_EQ(home.exists("config.toml"), c.expect_saved);
  }
}

TEST(ConfigSave, UpdateOfAFileThatDoesNotParseFailsAndKeepsIt) {
  ScopedAppHome home;
  home.write("config.toml", "[ui\ntheme = ");
  bool called = false;
  // The lambda sets the flag and returns true, so if it ran it would also ask for a save. The load
  // fails first, and the change is not called.
  auto r = update_global_config([&](GlobalConfig&) { return called = true; });
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(called);
  EXPECT_EQ(home.read("config.toml"), "[ui\ntheme = ");
}

}  // namespace
}  // namespace lorvex::config
