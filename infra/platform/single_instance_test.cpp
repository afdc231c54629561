// The single-instance guard with real lock files and sockets in a private runtime folder.
#include "infra/platform/single_instance.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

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
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !received.empty(); }));
    EXPECT_EQ(received[0], ours);
  }

  // After the first instance ends, the next start is the first again, even over its old socket.
  first->shutdown();
  std::ofstream(dir / "com.corvane.lorvex-sic.sock") << "stale";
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

}  // namespace
}  // namespace lorvex::platform
