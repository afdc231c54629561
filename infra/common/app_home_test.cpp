/*
 * Runs app_home_dir over a table of environments, each row fixing all three variables so that the
 * machine's own settings cannot decide a result.
 */
#include "infra/common/app_home.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/scoped_env.h"

namespace lorvex::common {
namespace {

// The three variables, set or cleared for one case and restored when the case ends.
class EnvGuard {
 public:
  void set(const std::optional<std::string>& lorvex_home, const std::optional<std::string>& home,
           const std::optional<std::string>& userprofile) const {
    // All three are passed on every call, so no row inherits a value from the row before it.
    lorvex_home_.set(lorvex_home);
    home_.set(home);
    userprofile_.set(userprofile);
  }

 private:
  lorvex::testing::ScopedEnv lorvex_home_{"LORVEX_HOME", std::nullopt};
  lorvex::testing::ScopedEnv home_{"HOME", std::nullopt};
  lorvex::testing::ScopedEnv userprofile_{"USERPROFILE", std::nullopt};
};

TEST(AppHome, ResolutionOrder) {
  struct Case {
    std::optional<std::string> lorvex_home, home, userprofile;
    // Nothing here means no folder at all, while an empty string means an empty path: LORVEX_HOME
    // set to "" gives "", but HOME set to "" gives ".lorvex".
    std::optional<std::string> expected;
  } cases[] = {
      {"/data/lx", "/home/u", "/win/u", "/data/lx"},
      {"", "/home/u", std::nullopt, ""},
      {"rel/dir", std::nullopt, std::nullopt, "rel/dir"},
      {std::nullopt, "/home/u", "/win/u", "/home/u/.lorvex"},
      {std::nullopt, "/home/u/", std::nullopt, "/home/u/.lorvex"},
      {std::nullopt, std::nullopt, "/win/u", "/win/u/.lorvex"},
      {std::nullopt, "", std::nullopt, ".lorvex"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  EnvGuard guard;
  for (const auto& c : cases) {
    guard.set(c.lorvex_home, c.home, c.userprofile);
    auto got = app_home_dir();
    // ASSERT ends the test on a mismatch, so *c.expected below is read only when it holds a value.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) EXPECT_EQ(got->string(), *c.expected);
  }
}

}  // namespace
}  // namespace lorvex::common
