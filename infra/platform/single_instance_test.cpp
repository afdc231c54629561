// The single-instance guard with real lock files and sockets in a private runtime folder.
#include "infra/platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include "infra/testing/silent_instance_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::platform {
namespace {

TEST(HandOverMessage, KeepsEveryArgumentAsSent) {
  const HandOver h{"/home/u/work dir", {"/usr/bin/lorvex-gui", "a b", "", "文件.vault"}};
  const std::string bytes = encode_hand_over(h);
  using namespace std::string_literals;
  EXPECT_EQ(bytes, "/home/u/work dir\0/usr/bin/lorvex-gui\0a b\0\0文件.vault"s);
  EXPECT_EQ(decode_hand_over(bytes), h);
  // Without a separator it is all working directory.
  EXPECT_EQ(decode_hand_over("/only/a/folder"), (HandOver{"/only/a/folder", {}}));
}

TEST(SingleInstanceGuard, ASecondStartHandsOverAndTheFirstReceivesIt) {
  lorvex::testing::TempDir dir;
  SingleInstanceOptions options;
  options.runtime_dir = dir.path();
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<HandOver> received;
  auto first = SingleInstanceGuard::acquire(options, {"/", {"first"}}, [&](HandOver h) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(h));
    arrived.notify_all();
  });
  ASSERT_EQ(first->role(), SingleInstanceGuard::Role::first);

  const HandOver ours{"/tmp/x", {"/usr/bin/lorvex-gui", "--open", "我的 笔记"}};
  auto second = SingleInstanceGuard::acquire(options, ours, {});
  EXPECT_EQ(second->role(), SingleInstanceGuard::Role::handed_over);
  EXPECT_TRUE(second->hand_over_acknowledged());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !received.empty(); }));
    EXPECT_EQ(received[0], ours);
  }

  // After the first instance ends, the next start is the first again, even over its old socket.
  first->shutdown();
  std::ofstream(SingleInstanceGuard::paths(options).socket) << "stale";
  auto third = SingleInstanceGuard::acquire(options, ours, {});
  EXPECT_EQ(third->role(), SingleInstanceGuard::Role::first);
}

TEST(SingleInstanceGuard, ALockHolderThatDoesNotAnswerLeavesTheStartOnItsOwn) {
  lorvex::testing::TempDir dir;
  SingleInstanceOptions options;
  options.runtime_dir = dir.path();
  options.hand_over_timeout = std::chrono::milliseconds(300);
  auto first = SingleInstanceGuard::acquire(options, {}, {});
  ASSERT_EQ(first->role(), SingleInstanceGuard::Role::first);
  std::filesystem::remove(dir / "com.corvane.lorvex-sic.sock");  // still starting, say
  auto second = SingleInstanceGuard::acquire(options, {"/", {}}, {});
  EXPECT_EQ(second->role(), SingleInstanceGuard::Role::standalone);
}

// Programs started with different app homes are different instances; the same folder, however it
// is spelt, is the same instance.
TEST(SingleInstanceGuard, EachAppHomeHasItsOwnInstance) {
  lorvex::testing::TempDir dir;
  std::filesystem::create_directories(dir / "homes/a");
  std::filesystem::create_directories(dir / "homes/b");
  const auto options_for = [&](std::filesystem::path home) {
    SingleInstanceOptions options;
    options.runtime_dir = dir / "runtime";
    options.scope = std::move(home);
    return options;
  };
  const auto a = options_for(dir / "homes/a");
  auto first_a = SingleInstanceGuard::acquire(a, {}, [](HandOver) {});
  ASSERT_EQ(first_a->role(), SingleInstanceGuard::Role::first);

  struct Case {
    std::filesystem::path home;
    SingleInstanceGuard::Role role;
  } cases[] = {
      {dir / "homes/b", SingleInstanceGuard::Role::first},
      {dir / "homes/a", SingleInstanceGuard::Role::handed_over},
      {dir / "homes/a/", SingleInstanceGuard::Role::handed_over},
      {dir / "homes/b/../a", SingleInstanceGuard::Role::handed_over},
      {dir / "homes/c-not-yet-made", SingleInstanceGuard::Role::first},
  };
  for (const auto& c : cases) {
    auto guard = SingleInstanceGuard::acquire(options_for(c.home), {"/", {}}, {});
    EXPECT_EQ(guard->role(), c.role) << c.home;
  }
  // The names differ by home, and none of them is the unscoped name.
  EXPECT_NE(SingleInstanceGuard::paths(a).lock,
            SingleInstanceGuard::paths(options_for(dir / "homes/b")).lock);
  SingleInstanceOptions unscoped;
  unscoped.runtime_dir = dir / "runtime";
  EXPECT_NE(SingleInstanceGuard::paths(a).socket, SingleInstanceGuard::paths(unscoped).socket);
  EXPECT_EQ(SingleInstanceGuard::paths(a).socket.parent_path(), dir / "runtime");
}

// A running instance that takes the connection but does not answer in time still has the start:
// the second one ends instead of running beside it.
TEST(SingleInstanceGuard, AnUnansweredHandOverStillEndsTheSecondStart) {
  lorvex::testing::TempDir dir;
  SingleInstanceOptions options;
  options.runtime_dir = dir.path();
  options.scope = dir / "home";
  options.hand_over_timeout = std::chrono::milliseconds(300);
  const SingleInstancePaths where = SingleInstanceGuard::paths(options);
  // A lock holder that listens but never accepts nor answers (a busy event loop).
  auto holder = test::SilentInstance::hold(where);
  ASSERT_NE(holder, nullptr);

  auto second = SingleInstanceGuard::acquire(options, {"/", {"lorvex-gui"}}, {});
  EXPECT_EQ(second->role(), SingleInstanceGuard::Role::handed_over);
  EXPECT_FALSE(second->hand_over_acknowledged());

  // Once the holder has no socket at all (still starting), the start runs on its own.
  holder->stop_listening();
  std::filesystem::remove(where.socket);
  auto third = SingleInstanceGuard::acquire(options, {"/", {}}, {});
  EXPECT_EQ(third->role(), SingleInstanceGuard::Role::standalone);
}

// The runtime folder is made private when missing; one that others could have prepared (open to
// them, a link, or someone else's) is refused: the start runs on its own and never hands its
// working directory and arguments to whoever listens there.
TEST(SingleInstanceGuard, ARuntimeFolderOthersCouldPrepareIsRefused) {
  namespace fs = std::filesystem;
  lorvex::testing::TempDir dir;
  // A missing folder is created 0700 and used.
  {
    SingleInstanceOptions options;
    options.runtime_dir = dir / "fresh" / "runtime";
    auto guard = SingleInstanceGuard::acquire(options, {}, {});
    EXPECT_EQ(guard->role(), SingleInstanceGuard::Role::first);
    EXPECT_EQ(guard->runtime_dir_refusal(), "");
    struct stat st {};
    ASSERT_EQ(::lstat(options.runtime_dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }

  struct Case {
    const char* name;
    // Spoils the prepared folder `real` (where an instance listens); returns the folder the next
    // start is pointed at.
    std::function<fs::path(const fs::path& real)> spoil;
    const char* reason;  // a word of the logged reason
  };
  std::vector<Case> cases = {
      {"open to everyone",
       [](const fs::path& real) {
         ::chmod(real.c_str(), 0777);
         return real;
       },
       "0777"},
      {"readable by the group",
       [](const fs::path& real) {
         ::chmod(real.c_str(), 0750);
         return real;
       },
       "0750"},
      {"a link to a private folder",
       [](const fs::path& real) {
         fs::path link = real.parent_path() / "link";
         fs::create_directory_symlink(real, link);
         return link;
       },
       "link"},
      {"a file, not a folder",
       [](const fs::path& real) {
         fs::path file = real.parent_path() / "plain";
         std::ofstream(file) << "x";
         return file;
       },
       "not a folder"},
  };
  if (::getuid() == 0) {
    cases.push_back({"another user's",
                     [](const fs::path& real) {
                       EXPECT_EQ(::chown(real.c_str(), 4242, 4242), 0);
                       return real;
                     },
                     "4242"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lorvex::testing::TempDir here;
    const fs::path real = here / "runtime";
    SingleInstanceOptions options;
    options.runtime_dir = real;
    std::mutex mutex;
    std::vector<HandOver> received;
    // An instance listens in the folder before it is spoilt.
    auto listener = SingleInstanceGuard::acquire(options, {}, [&](HandOver h) {
      std::lock_guard lock(mutex);
      received.push_back(std::move(h));
    });
    ASSERT_EQ(listener->role(), SingleInstanceGuard::Role::first);

    options.runtime_dir = c.spoil(real);
    auto start = SingleInstanceGuard::acquire(options, {"/secret/work", {"lorvex-gui"}}, {});
    EXPECT_EQ(start->role(), SingleInstanceGuard::Role::standalone);
    EXPECT_NE(start->runtime_dir_refusal().find(c.reason), std::string::npos)
        << start->runtime_dir_refusal();
    // The hand-over is synchronous: a refused start has sent nothing.
    listener->shutdown();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(received.empty());
  }
}

}  // namespace
}  // namespace lorvex::platform
