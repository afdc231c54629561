#include "infra/common/app_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace lorvex::common {
namespace {

// Sets or clears the three variables for one case and restores them afterwards.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : kNames) saved_[idx(n)] = get(n);
  }
  ~EnvGuard() {
    for (const char* n : kNames) set(n, saved_[idx(n)]);
  }
  static void set(const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  }

 private:
  static constexpr const char* kNames[] = {"LORVEX_HOME", "HOME", "USERPROFILE"};
  static int idx(const char* n) {
    for (int i = 0; i < 3; ++i)
      if (std::string(kNames[i]) == n) return i;
    return 0;
  }
  static std::optional<std::string> get(const char* n) {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::optional<std::string> saved_[3];
};

TEST(AppHome, ResolutionOrder) {
  struct Case {
    std::optional<std::string> lorvex_home, home, userprofile;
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
    EnvGuard::set("LORVEX_HOME", c.lorvex_home);
    EnvGuard::set("HOME", c.home);
    EnvGuard::set("USERPROFILE", c.userprofile);
    auto got = app_home_dir();
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) EXPECT_EQ(got->string(), *c.expected);
  }
}

}  // namespace
}  // namespace lorvex::common
