// Scoped changes of the environment for tests. The cases of a test program share one process
// (CTest runs whole suites in one run), so a case that sets a variable and leaves it set changes
// what every later case sees. ScopedEnv sets or removes one variable and, when it ends, puts back
// the value it found there, or removes the variable again when there was none. ScopedEnvs does
// the same for several changes and undoes them last first, so two changes of one variable
// unwind to what was there before either. Header-only: test-support libraries that do not link
// the test helpers use it too.
#pragma once

#include <stdlib.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lorvex::testing {

class ScopedEnv {
 public:
  // Sets `name` to `value`; std::nullopt removes the variable.
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) previous_ = old;
    set(value);
  }
  ~ScopedEnv() {
    if (active_) apply(name_, previous_);
  }
  ScopedEnv(ScopedEnv&& other) noexcept
      : name_(std::move(other.name_)),
        previous_(std::move(other.previous_)),
        active_(std::exchange(other.active_, false)) {}
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv& operator=(ScopedEnv&&) = delete;

  // Changes the variable again; the end still restores what was there before the guard.
  void set(const std::optional<std::string>& value) const { apply(name_, value); }
  // What the variable held when the guard began (nothing: it was not set).
  const std::optional<std::string>& previous() const { return previous_; }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> previous_;
  bool active_ = true;
};

class ScopedEnvs {
 public:
  using Change = std::pair<const char*, std::optional<std::string>>;

  ScopedEnvs() = default;
  // Applies the changes in order (std::nullopt removes a variable).
  ScopedEnvs(std::initializer_list<Change> changes) {
    for (const auto& [name, value] : changes) set(name, value);
  }
  ~ScopedEnvs() {
    while (!guards_.empty()) guards_.pop_back();
  }
  ScopedEnvs(ScopedEnvs&&) noexcept = default;
  ScopedEnvs(const ScopedEnvs&) = delete;
  ScopedEnvs& operator=(const ScopedEnvs&) = delete;
  ScopedEnvs& operator=(ScopedEnvs&&) = delete;

  // One more change, undone before the earlier ones.
  void set(std::string name, const std::optional<std::string>& value) {
    guards_.emplace_back(std::move(name), value);
  }

 private:
  std::vector<ScopedEnv> guards_;
};

}  // namespace lorvex::testing
