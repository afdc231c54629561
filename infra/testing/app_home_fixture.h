// Test support: points the app home (LORVEX_HOME) at a fresh temporary folder for the life of
// one object and restores the previous environment afterwards.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace lorvex::config {

class ScopedAppHome {
 public:
  // `subfolder` names a folder inside the temporary one that does not exist yet (to show that
  // a save creates it); empty means the temporary folder itself.
  explicit ScopedAppHome(const std::string& subfolder = {}) {
    if (const char* old = std::getenv("LORVEX_HOME")) old_ = old;
    home_ = subfolder.empty() ? dir_.path() : dir_.path() / subfolder;
    ::setenv("LORVEX_HOME", home_.c_str(), 1);
  }
  ~ScopedAppHome() {
    if (old_) {
      ::setenv("LORVEX_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("LORVEX_HOME");
    }
  }
  ScopedAppHome(const ScopedAppHome&) = delete;
  ScopedAppHome& operator=(const ScopedAppHome&) = delete;

  const std::filesystem::path& path() const { return home_; }
  std::filesystem::path file(const std::string& name) const { return home_ / name; }
  std::filesystem::path write(const std::string& name, std::string_view text) const {
    return dir_.write(std::filesystem::relative(home_ / name, dir_.path()).string(), text);
  }
  std::string read(const std::string& name) const { return testing::read_file(home_ / name); }
  bool exists(const std::string& name) const { return std::filesystem::exists(home_ / name); }
  // Names of the entries of the home folder, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(home_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  testing::TempDir dir_;
  std::filesystem::path home_;
  std::optional<std::string> old_;
};

// Unsets the three variables the app home is found from, for the life of one object.
class ScopedNoAppHome {
 public:
  ScopedNoAppHome() {
    for (const char* name : {"LORVEX_HOME", "HOME", "USERPROFILE"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~ScopedNoAppHome() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
    }
  }
  ScopedNoAppHome(const ScopedNoAppHome&) = delete;
  ScopedNoAppHome& operator=(const ScopedNoAppHome&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace lorvex::config
