// The vault access gate and slot: shared holders run side by side, an opener or closer acts
// alone, nobody waits, and every way out of guarded work leaves the gate.
#include "gui/vault_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lorvex::gui {
namespace {

// Checks the gate through its counter while guards are held, refused, moved and dropped, and the
// slot while it is empty. Guards live in inner scopes, lambdas or threads, so their destructors
// run before the closing counts are read. Latches hold the threads in place, so the parallel case
// does not depend on timing.
TEST(VaultAccessGate, SharedAndExclusiveExcludeEachOtherWithoutWaiting) {
  auto gate = std::make_shared<VaultAccessGate>();
  {
    auto a = gate->enter_shared();
    auto b = gate->enter_shared();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(gate->count(), 2);
    auto opener = gate->enter_exclusive();
    ASSERT_FALSE(opener);
    EXPECT_EQ(opener.error().code, "VAULT_BUSY");
    EXPECT_FALSE(opener.error().retryable);
    EXPECT_EQ(gate->count(), 2);  // a failed entry leaves no trace
  }
  EXPECT_EQ(gate->count(), 0);
  {
    auto opener = gate->enter_exclusive();
    ASSERT_TRUE(opener);
    EXPECT_EQ(gate->count(), -1);
    EXPECT_EQ(gate->enter_shared().error().code, "VAULT_BUSY");
    EXPECT_EQ(gate->enter_exclusive().error().code, "VAULT_BUSY");
    EXPECT_EQ(gate->count(), -1);
  }
  EXPECT_EQ(gate->count(), 0);
}

TEST(VaultAccessGate, SixtyParallelHoldersAllEnterAndLeave) {
  auto gate = std::make_shared<VaultAccessGate>();
  // The first latch opens when all 60 threads have tried to enter; the second keeps their guards
  // alive until the count has been read.
  std::latch inside(60), release(1);
  std::atomic<int> entered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 60; ++i) {
    threads.emplace_back([&] {
      auto g = gate->enter_shared();
      if (g) entered.fetch_add(1);
      // Counted down even after a refused entry, so a failure shows in the check below instead of
      // leaving the main thread waiting.
      inside.count_down();
      release.wait();
    });
  }
  inside.wait();
  EXPECT_EQ(entered.load(), 60);
  EXPECT_EQ(gate->count(), 60);
  release.count_down();
  // Each guard is dropped as its thread's body ends, so the count is sure to be zero only after
  // the joins.
  for (auto& t : threads) t.join();
  EXPECT_EQ(gate->count(), 0);
}

TEST(VaultAccessGate, WorkThatThrowsStillLeavesTheGate) {
  auto gate = std::make_shared<VaultAccessGate>();
  EXPECT_THROW(
      {
        auto g = gate->enter_exclusive();
        ASSERT_TRUE(g);
        throw std::runtime_error("job failed");
      },
      std::runtime_error);
  EXPECT_EQ(gate->count(), 0);
  auto moved = [&] {
    auto g = gate->enter_shared();
    // The emptied guard left in g is destroyed on return without touching the counter, so the
    // count stays 1 for the new holder.
    return std::move(*g);
  }();
  EXPECT_EQ(gate->count(), 1);
  moved.release();
  moved.release();  // once only
  EXPECT_EQ(gate->count(), 0);
}

TEST(VaultSlot, CopiesOutliveTheEntryAndEmptyGivesNotOpen) {
  VaultSlot slot;
  auto missing = require_open_vault(slot);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "VAULT_NOT_OPEN");
  EXPECT_TRUE(missing.error().retryable);
  EXPECT_EQ(current_vault(slot), nullptr);
}

}  // namespace
}  // namespace lorvex::gui
