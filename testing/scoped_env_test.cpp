// The test helpers' environment guards and bounded wait: a variable set, changed again, nested
// and removed is back as it was (value or absence) once the guards end, in whichever order the
// changes were made; and a wait returns as soon as its condition holds or fails at its limit.
#include "testing/scoped_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "testing/eventually.h"

namespace lorvex::testing {
namespace {

constexpr const char* kName = "LORVEX_SCOPED_ENV_TEST";
constexpr const char* kOther = "LORVEX_SCOPED_ENV_TEST_OTHER";

std::optional<std::string> read(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Starts each case with both variables unset and leaves them unset.
class ScopedEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(kName);
    ::unsetenv(kOther);
  }
  void TearDown() override {
    EXPECT_EQ(read(kName), std::nullopt);
    EXPECT_EQ(read(kOther), std::nullopt);
  }
};

TEST_F(ScopedEnvTest, ASetVariableThatWasUnsetIsRemovedAgain) {
  {
    ScopedEnv env(kName, "one");
    EXPECT_EQ(read(kName), "one");
    EXPECT_EQ(env.previous(), std::nullopt);
    env.set("two");
    EXPECT_EQ(read(kName), "two");
    env.set(std::nullopt);
    EXPECT_EQ(read(kName), std::nullopt);
    env.set("");
    EXPECT_EQ(read(kName), "");
  }
  EXPECT_EQ(read(kName), std::nullopt);
}

TEST_F(ScopedEnvTest, AnEarlierValueComesBackAfterAChangeOrARemoval) {
  ::setenv(kName, "before", 1);
  for (const std::optional<std::string>& value :
       {std::optional<std::string>("during"), std::optional<std::string>(),
        std::optional<std::string>("")}) {
    {
      ScopedEnv env(kName, value);
      EXPECT_EQ(read(kName), value);
      EXPECT_EQ(env.previous(), "before");
    }
    EXPECT_EQ(read(kName), "before");
  }
  ::unsetenv(kName);
}

TEST_F(ScopedEnvTest, NestedGuardsUnwindToWhatEachFound) {
  {
    ScopedEnv outer(kName, "outer");
    {
      ScopedEnv inner(kName, "inner");
      EXPECT_EQ(inner.previous(), "outer");
      {
        ScopedEnv removed(kName, std::nullopt);
        EXPECT_EQ(read(kName), std::nullopt);
      }
      EXPECT_EQ(read(kName), "inner");
    }
    EXPECT_EQ(read(kName), "outer");
  }
  EXPECT_EQ(read(kName), std::nullopt);
}

TEST_F(ScopedEnvTest, AMovedGuardRestoresOnceWhereItEnds) {
  std::optional<ScopedEnv> kept;
  {
    ScopedEnv first(kName, "moved");
    kept.emplace(std::move(first));
  }
  EXPECT_EQ(read(kName), "moved");  // the moved-from guard restored nothing
  kept.reset();
  EXPECT_EQ(read(kName), std::nullopt);
}

TEST_F(ScopedEnvTest, SeveralChangesUndoLastFirst) {
  ::setenv(kOther, "kept", 1);
  {
    ScopedEnvs envs{{kName, "a"}, {kOther, std::nullopt}, {kName, "b"}};
    EXPECT_EQ(read(kName), "b");
    EXPECT_EQ(read(kOther), std::nullopt);
    envs.set(kOther, "c");
    EXPECT_EQ(read(kOther), "c");
    ScopedEnvs moved(std::move(envs));
    EXPECT_EQ(read(kName), "b");
  }
  EXPECT_EQ(read(kName), std::nullopt);
  EXPECT_EQ(read(kOther), "kept");
  ::unsetenv(kOther);
}

TEST(Eventually, ReturnsOnceTheConditionHoldsAndFailsAtTheLimit) {
  std::atomic<bool> flag{false};
  std::thread setter([&] { flag.store(true); });
  EXPECT_TRUE(eventually([&] { return flag.load(); }));
  setter.join();
  int asked = 0;
  EXPECT_FALSE(eventually(
      [&] {
        ++asked;
        return false;
      },
      std::chrono::milliseconds(20), std::chrono::milliseconds(1)));
  EXPECT_GE(asked, 2);
  // A condition that holds at once is asked once.
  asked = 0;
  EXPECT_TRUE(eventually([&] { return ++asked > 0; }, std::chrono::milliseconds(0)));
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace lorvex::testing
