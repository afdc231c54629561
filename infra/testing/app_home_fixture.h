// Test support: points the app home (LORVEX_HOME) at a fresh temporary folder for the life of
// one object and restores the previous environment afterwards.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::config {

class ScopedAppHome {
 public:
  // `subfolder` names a folder inside the temporary one that does not exist yet (to show that
  // a save creates it); empty means the temporary folder itself.
  explicit ScopedAppHome(const std::string& subfolder = {})
      : home_(subfolder.empty() ? dir_.path() : dir_.path() / subfolder),
        env_("LORVEX_HOME", home_.string()) {}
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
  testing::ScopedEnv env_;
};

// Unsets the three variables the app home is found from, for the life of one object.
class ScopedNoAppHome {
 public:
  ScopedNoAppHome() = default;
  ScopedNoAppHome(const ScopedNoAppHome&) = delete;
  ScopedNoAppHome& operator=(const ScopedNoAppHome&) = delete;

 private:
  testing::ScopedEnvs env_{
      {"LORVEX_HOME", std::nullopt}, {"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}};
};

}  // namespace lorvex::config
