// Tests of the vault lock file against real files and real child processes: the lock file's
// form, reading other processes' lock files, holds counted within one process, a live holder in
// another process refused, stale locks taken over, and many processes racing for one stale lock.
#include "infra/vault/vault_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace lorvex::vault {
namespace {

namespace fs = std::filesystem;
using lorvex::testing::read_file;
using lorvex::testing::TempDir;

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A child that stays alive until killed.
pid_t spawn_sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

// A process id that no longer runs: a child that has exited and been reaped.
std::uint32_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<std::uint32_t>(pid);
}

TEST(VaultLockPath, AppendsToTheWholePath) {
  EXPECT_EQ(vault_lock_path("/data/default.vault"), fs::path("/data/default.vault.lock"));
  EXPECT_EQ(vault_lock_path("/data/notes"), fs::path("/data/notes.lock"));
}

TEST(VaultLockHolder, ReadsDigitsAndRefusesEverythingElse) {
  struct Case {
    std::string content;
    std::optional<std::uint32_t> holder;
  };
  const Case cases[] = {
      {"4242", 4242u},
      {" 1234\r\n", 1234u},
      {"+1234", 1234u},
      {"\xE3\x80\x80"
       "77\t",
       77u},  // ideographic space is white space too
      {"4294967295", 4294967295u},
      {"-1234", std::nullopt},
      {"12a4", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999", std::nullopt},
      {"12 34", std::nullopt},
      {"\xFF"
       "12",
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_lock_holder(c.content), c.holder) << "content: " << c.content;
  }
}

TEST(VaultLockProcess, LiveAndDeadProcesses) {
  EXPECT_TRUE(process_is_running(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(process_is_running(dead_pid()));
  EXPECT_FALSE(process_is_running(0));
  EXPECT_FALSE(process_is_running(4294967295u));
}

class VaultLockTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path vault_ = dir_ / "a.vault";
  fs::path lock_ = dir_ / "a.vault.lock";
};

TEST_F(VaultLockTest, FirstHoldWritesThePidAndLastReleaseDeletesIt) {
  {
    auto a = acquire_vault_lock(vault_);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(read_file(lock_), std::to_string(::getpid()));
    {
      auto b = acquire_vault_lock(vault_);
      ASSERT_TRUE(b);
      EXPECT_EQ(vault_lock_hold_count(lock_), 2u);
    }
    EXPECT_TRUE(fs::exists(lock_));
    EXPECT_EQ(vault_lock_hold_count(lock_), 1u);
  }
  EXPECT_FALSE(fs::exists(lock_));
  EXPECT_EQ(vault_lock_hold_count(lock_), 0u);
  // No temporary files are left beside the lock.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(VaultLockTest, RegistryKeysCompareAsPaths) {
  auto a = acquire_vault_lock(vault_);
  ASSERT_TRUE(a);
  // A doubled separator spells the same components: the same hold entry, only counted.
  auto b = acquire_vault_lock(fs::path(dir_.path().string() + "//a.vault"));
  ASSERT_TRUE(b);
  EXPECT_EQ(vault_lock_hold_count(lock_), 2u);
}

TEST_F(VaultLockTest, ReleasingAnUnknownPathChangesNothing) {
  write_text(lock_, "1");
  release_vault_lock(lock_);
  EXPECT_TRUE(fs::exists(lock_));
}

TEST_F(VaultLockTest, MovedGuardReleasesOnce) {
  auto a = acquire_vault_lock(vault_);
  ASSERT_TRUE(a);
  VaultLock moved = std::move(*a);
  EXPECT_EQ(vault_lock_hold_count(lock_), 1u);
  { VaultLock again = std::move(moved); }
  EXPECT_EQ(vault_lock_hold_count(lock_), 0u);
  EXPECT_FALSE(fs::exists(lock_));
}

// A sleeping child killed and reaped at the end of the scope, also when an assertion returns early.
struct ScopedSleeper {
  pid_t pid = spawn_sleeper();
  ScopedSleeper() = default;
  ScopedSleeper(const ScopedSleeper&) = delete;
  ScopedSleeper& operator=(const ScopedSleeper&) = delete;
  ~ScopedSleeper() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A child that opens `path` and holds an exclusive flock on it until `release()` or the end of
// the object. The parent keeps no write end of the child's pipe, so a child that dies early is
// seen as an end of file instead of a wait for ever.
class FlockHolder {
 public:
  explicit FlockHolder(const fs::path& path) {
    int ready[2], stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const char verdict = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'H' : 'E';
      (void)!::write(ready[1], &verdict, 1);
      char c;
      (void)!::read(stop[0], &c, 1);  // returns at the parent's release or exit
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    char verdict = 0;
    holding_ = pid_ > 0 && ::read(ready[0], &verdict, 1) == 1 && verdict == 'H';
    ::close(ready[0]);
  }
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;
  ~FlockHolder() { release(); }

  bool holding() const { return holding_; }
  pid_t pid() const { return pid_; }

  void release() {
    if (stop_ >= 0) ::close(std::exchange(stop_, -1));
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  bool holding_ = false;
};

TEST_F(VaultLockTest, LiveHolderIsRefusedAndNothingChanges) {
  // Another process holds the lock file's flock: the vault is refused and the file is left as it
  // is, whether the id in it names the holder, another live process, or no process at all.
  const ScopedSleeper live;
  const pid_t sleeper = live.pid;
  ASSERT_GT(sleeper, 0);
  for (const std::string& content : {std::string("self"), std::string("1"), std::to_string(sleeper),
                                     std::string("garbage"), std::to_string(dead_pid())}) {
    write_text(lock_, content);
    FlockHolder holder(lock_);
    ASSERT_TRUE(holder.holding());
    const std::string written = content == "self" ? std::to_string(holder.pid()) : content;
    if (written != content) write_text(lock_, written);  // same file: the flock stays on it
    auto r = acquire_vault_lock(vault_);
    ASSERT_FALSE(r) << "content '" << written << "' was taken over under a live holder";
    ASSERT_TRUE(r.error().is_operation("VAULT_LOCKED"));
    EXPECT_EQ(r.error().operation()->diagnostic,
              "vault is open in another process (lock " + lock_.string() + ")");
    EXPECT_EQ(read_file(lock_), written);
    EXPECT_EQ(vault_lock_hold_count(lock_), 0u);
    holder.release();
    // The holder is gone: the same file is now stale and is taken over.
    {
      auto taken = acquire_vault_lock(vault_);
      ASSERT_TRUE(taken) << "content '" << written << "': " << taken.error().message();
      EXPECT_EQ(read_file(lock_), std::to_string(::getpid()));
    }
    EXPECT_FALSE(fs::exists(lock_));
  }
}

TEST_F(VaultLockTest, ALockNamingALiveProcessWithoutItsFlockIsStale) {
  // Nobody holds the flock, yet the id names a running process: pid 1, or a process older than
  // the file (a vault folder copied after a crash, an id reused before the file was written).
  // Without the flock nothing holds the vault, so the lock is taken over.
  const ScopedSleeper live;
  const pid_t sleeper = live.pid;
  ASSERT_GT(sleeper, 0);
  const std::time_t now = ::time(nullptr);
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::time_t> written_at;  // the lock file's modification time, if set
  };
  const std::vector<Case> cases = {
      {"pid 1", "1", std::nullopt},
      {"pid 1, old file", "1", now - 3600},
      {"live process older than the file", std::to_string(sleeper), now + 3600},
      {"live process, file written now", std::to_string(sleeper), std::nullopt},
      {"parent process", std::to_string(::getppid()), now + 3600},
      {"live process with a leading plus", "+" + std::to_string(sleeper), std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(process_is_running(*parse_lock_holder(c.content))) << c.name;
    write_text(lock_, c.content);
    if (c.written_at) {
      const struct timespec times[2] = {{*c.written_at, 0}, {*c.written_at, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, lock_.c_str(), times, 0), 0) << c.name;
    }
    {
      auto r = acquire_vault_lock(vault_);
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(read_file(lock_), std::to_string(::getpid())) << c.name;
      EXPECT_EQ(vault_lock_hold_count(lock_), 1u) << c.name;
    }
    EXPECT_FALSE(fs::exists(lock_)) << c.name;
  }
}

TEST_F(VaultLockTest, StaleLocksAreTakenOver) {
  const std::string dead = std::to_string(dead_pid());
  const std::string self = std::to_string(::getpid());
  for (const std::string& content : {dead, self, std::string("-1234"), std::string("12a4"),
                                     std::string(""), std::string("99999999999")}) {
    write_text(lock_, content);
    {
      auto r = acquire_vault_lock(vault_);
      ASSERT_TRUE(r) << "content '" << content << "': " << r.error().message();
      EXPECT_EQ(read_file(lock_), self);
    }
    EXPECT_FALSE(fs::exists(lock_));
  }
}

TEST_F(VaultLockTest, ALockWhoseIdNowNamesAnotherLiveProcessIsStale) {
  // The holder died long ago and its id now belongs to a process that started after the lock
  // file was written: the lock is taken over instead of locking the vault for good.
  const pid_t child = spawn_sleeper();
  ASSERT_GT(child, 0);
  write_text(lock_, std::to_string(child));
  const struct timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock_.c_str(), times, 0), 0);
  auto r = acquire_vault_lock(vault_);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(lock_), std::to_string(::getpid()));
}

TEST_F(VaultLockTest, AHolderIsKnownByItsFlockWhateverItsFileSays) {
  // A live holder in another process keeps the flock: even a lock file whose id names no
  // process any more (rewritten under it) does not let a second process in.
  int ready[2], stop[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto held = acquire_vault_lock(vault_);
    const char c = held ? 'H' : 'E';
    (void)!::write(ready[1], &c, 1);
    char wait_for;
    (void)!::read(stop[0], &wait_for, 1);
    ::_exit(0);
  }
  char verdict = 0;
  ASSERT_EQ(::read(ready[0], &verdict, 1), 1);
  ASSERT_EQ(verdict, 'H');
  {
    // Overwritten in place, keeping the file (and so the child's flock on it).
    std::fstream f(lock_, std::ios::in | std::ios::out | std::ios::binary);
    f << std::to_string(dead_pid()) << "          ";
  }
  auto r = acquire_vault_lock(vault_);
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_TRUE(r.error().is_operation("VAULT_LOCKED"));
  }
  (void)!::write(stop[1], "x", 1);
  ::waitpid(child, nullptr, 0);
  for (int fd : {ready[0], ready[1], stop[0], stop[1]}) ::close(fd);
  // The holder is gone now (without releasing): the lock is taken over.
  auto after = acquire_vault_lock(vault_);
  EXPECT_TRUE(after) << (after ? "" : after.error().message());
}

TEST_F(VaultLockTest, CreateFailureIsAnIoError) {
  auto r = acquire_vault_lock(dir_ / "missing-folder" / "x.vault");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(VaultError::Kind::Io));
}

// A real second process holding the vault through the lock, then dying without releasing.
TEST_F(VaultLockTest, AnotherProcessHoldsThenDiesAndTheLockIsTakenOver) {
  int ready[2], stop[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = acquire_vault_lock(vault_);
    const char ok = held ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(stop[0], &c, 1);
    ::_exit(0);  // no release: the lock file stays behind, naming a dead process
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  EXPECT_EQ(read_file(lock_), std::to_string(child));
  auto refused = acquire_vault_lock(vault_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_operation("VAULT_LOCKED"));

  (void)!::write(stop[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(read_file(lock_), std::to_string(child));
  auto taken = acquire_vault_lock(vault_);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(read_file(lock_), std::to_string(::getpid()));
  for (int fd : {ready[0], ready[1], stop[0], stop[1]}) ::close(fd);
}

TEST_F(VaultLockTest, DeletedLockFileIsNotRecreatedByFurtherHolds) {
  auto a = acquire_vault_lock(vault_);
  ASSERT_TRUE(a);
  fs::remove(lock_);
  auto b = acquire_vault_lock(vault_);
  ASSERT_TRUE(b);
  EXPECT_FALSE(fs::exists(lock_));
  // Another process can now take the vault.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(acquire_vault_lock(vault_) ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Many processes find the same stale lock at once; exactly one may end up holding the vault.
TEST_F(VaultLockTest, RacingTakeoversOfOneStaleLockLeaveOneHolder) {
  constexpr int kChildren = 8;
  for (int round = 0; round < 5; ++round) {
    write_text(lock_, std::to_string(dead_pid()));
    int go[2], results[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // all start together when the pipe closes
        auto held = acquire_vault_lock(vault_);
        const char verdict = held ? 'H' : (held.error().is_operation("VAULT_LOCKED") ? 'L' : 'E');
        (void)!::write(results[1], &verdict, 1);
        ::pause();  // keep the hold (and the process) alive until killed
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    std::string verdicts;
    while (verdicts.size() < kChildren) {
      char buf[kChildren];
      const ssize_t n = ::read(results[0], buf, sizeof buf);
      ASSERT_GT(n, 0);
      verdicts.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), 'H'), 1) << verdicts;
    EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), 'L'), kChildren - 1) << verdicts;
    const auto holder = parse_lock_holder(read_file(lock_));
    ASSERT_TRUE(holder);
    EXPECT_NE(std::find(children.begin(), children.end(), static_cast<pid_t>(*holder)),
              children.end());
    for (pid_t pid : children) ::kill(pid, SIGKILL);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    ::close(results[0]);
    ::close(results[1]);
  }
}

}  // namespace
}  // namespace lorvex::vault
