// Owner-only modes on real files and folders, checked with lstat.
#include "infra/common/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <vector>

#include "testing/temp_dir.h"

namespace lorvex::common {
namespace {

namespace fs = std::filesystem;

// lstat describes a link itself, not its target. The mask drops the file type and keeps the
// permission bits with setuid, setgid and sticky.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The temporary stream closes at the end of its statement, so the text is written before the mode
// changes. chmod sets the exact mode whatever the umask.
fs::path make_file(const fs::path& p, unsigned mode) {
  std::ofstream(p) << "private text";
  EXPECT_EQ(::chmod(p.c_str(), mode), 0);
  return p;
}

// Missing parents are created too, but only the last folder gets `mode`; the parents keep what the
// umask leaves them.
fs::path make_folder(const fs::path& p, unsigned mode) {
  fs::create_directories(p);
  EXPECT_EQ(::chmod(p.c_str(), mode), 0);
  return p;
}

TEST(RestrictToOwner, TightensOnlyWhatIsOursAndNeverFollowsALink) {
  lorvex::testing::TempDir dir;
  // In the link cases `make` returns the link while `watched` is its target, which shows whether
  // the link was followed; in the others both are the same path.
  struct Case {
    const char* name;
    // Makes the path to restrict; `watched` is the path whose mode is checked afterwards.
    std::function<fs::path(const fs::path& base, fs::path& watched)> make;
    bool changed;
    unsigned mode_after;
  };
  std::vector<Case> cases = {
      {"file readable by all",
       [](const fs::path& b, fs::path& w) { return w = make_file(b / "f", 0644); }, true, 0600},
      {"file readable by the group",
       [](const fs::path& b, fs::path& w) { return w = make_file(b / "f", 0640); }, true, 0600},
      {"executable file",
       [](const fs::path& b, fs::path& w) { return w = make_file(b / "f", 0755); }, true, 0700},
      {"file already private",
       [](const fs::path& b, fs::path& w) { return w = make_file(b / "f", 0600); }, false, 0600},
      {"folder open to all",
       [](const fs::path& b, fs::path& w) { return w = make_folder(b / "d", 0777); }, true, 0700},
      {"folder readable by all",
       [](const fs::path& b, fs::path& w) { return w = make_folder(b / "d", 0755); }, true, 0700},
      {"link to a readable file",
       [](const fs::path& b, fs::path& w) {
         w = make_file(b / "target", 0644);
         fs::create_symlink(w, b / "link");
         return b / "link";
       },
       false, 0644},
      {"link to a readable folder",
       [](const fs::path& b, fs::path& w) {
         w = make_folder(b / "target", 0755);
         fs::create_directory_symlink(w, b / "link");
         return b / "link";
       },
       false, 0755},
  };
  // Giving a file to another user needs root, so this case is added only then. Root could change
  // the mode, so it is the owner check in restrict_to_owner that must leave the file alone.
  if (::geteuid() == 0) {
    cases.push_back({"someone else's file",
                     [](const fs::path& b, fs::path& w) {
                       w = make_file(b / "f", 0644);
                       EXPECT_EQ(::chown(w.c_str(), 4242, 4242), 0);
                       return w;
                     },
                     false, 0644});
  }
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own numbered folder, as the names "f", "d" and "target" are reused.
    const fs::path base = dir / std::to_string(n++);
    fs::create_directories(base);
    fs::path watched;
    // `make` also fills `watched`, so it must run before the mode is checked.
    const fs::path target = c.make(base, watched);
    EXPECT_EQ(restrict_to_owner(target), c.changed);
    EXPECT_EQ(mode_of(watched), c.mode_after);
  }
  EXPECT_FALSE(restrict_to_owner(dir / "missing"));
}

// A whole app home made by an older build: every file and folder below it is closed, a linked
// folder inside it is neither entered nor changed, and the walk stops at its bound.
TEST(RestrictTreeToOwner, ClosesEverythingBelowTheRootButNoLinkedFolder) {
  lorvex::testing::TempDir dir;
  const fs::path home = make_folder(dir / "home", 0755);
  // "cache" is created on the way with the umask's mode. It counts among the six changes below
  // only if that mode leaves some group or other bit, as 022 does with 0755.
  const fs::path cache = make_folder(home / "cache" / "0123456789abcdef", 0755);
  const fs::path db = make_file(cache / "rag.db", 0644);
  const fs::path wal = make_file(cache / "rag.db-wal", 0644);
  const fs::path config = make_file(home / "config.toml", 0664);
  const fs::path outside = make_folder(dir / "outside", 0755);
  const fs::path outside_file = make_file(outside / "f", 0644);
  fs::create_directory_symlink(outside, home / "linked");

  // Six changes: home, cache, the folder in it, the two database files and config.toml. The link
  // is visited but not counted.
  EXPECT_EQ(restrict_tree_to_owner(home, 1000), 6u);
  for (const fs::path& p : {home, home / "cache", cache}) EXPECT_EQ(mode_of(p), 0700u) << p;
  for (const fs::path& p : {db, wal, config}) EXPECT_EQ(mode_of(p), 0600u) << p;
  EXPECT_EQ(mode_of(outside), 0755u);
  EXPECT_EQ(mode_of(outside_file), 0644u);
  // A second run finds no group or other bits left, and unchanged entries are not counted.
  EXPECT_EQ(restrict_tree_to_owner(home, 1000), 0u);

  // The bound counts entries below the root: with room for one, only the root and one more.
  const fs::path small = make_folder(dir / "small", 0755);
  for (const char* name : {"a", "b", "c"}) make_file(small / name, 0644);
  // Which of the three files is closed depends on the directory order, so only the count is
  // checked.
  EXPECT_EQ(restrict_tree_to_owner(small, 1), 2u);
  // With a link as the root nothing is walked: restrict_to_owner refuses it, and symlink_status
  // reports a link, not a folder.
  EXPECT_EQ(restrict_tree_to_owner(home / "linked", 1000), 0u);
  EXPECT_EQ(mode_of(outside_file), 0644u);
}

TEST(PrivateFileMask, NewFilesAndFoldersAreTheOwnersAlone) {
  lorvex::testing::TempDir dir;
  // The mask belongs to the whole process, so the old one is kept for restoring. Starting from 022
  // shows that the strict modes come from the call under test.
  const mode_t before = ::umask(022);
  use_private_file_mask();
  std::ofstream(dir / "new.txt") << "x";
  fs::create_directories(dir / "a" / "b");
  // umask returns the mask it replaces, so this one call restores the old mask and reports the one
  // that was in force.
  const mode_t mask = ::umask(before);
  EXPECT_EQ(mask, 077u);
  // New files ask for 0666 and folders for 0777; with 077 taken off, 0600 and 0700 remain.
  EXPECT_EQ(mode_of(dir / "new.txt"), 0600u);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
}

}  // namespace
}  // namespace lorvex::common
