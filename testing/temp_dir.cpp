#include "testing/temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace lorvex::testing {

namespace {

// The live folders with the process that made them. Never destroyed, so folders of objects
// that outlive main (statics, suite fixtures kept until exit) can still be found at exit.
struct LiveDirs {
  std::mutex mutex;
  std::map<std::string, pid_t> dirs;
};

LiveDirs& live_dirs() {
  static auto* live = new LiveDirs();
  return *live;
}

}  // namespace

void remove_temp_dirs_of_this_process() {
  LiveDirs& live = live_dirs();
  const std::lock_guard lock(live.mutex);
  const pid_t self = ::getpid();
  for (auto it = live.dirs.begin(); it != live.dirs.end();) {
    if (it->second != self) {
      ++it;
      continue;
    }
    std::error_code ec;
    std::filesystem::remove_all(it->first, ec);
    it = live.dirs.erase(it);
  }
}

void exit_child(int code) {
  remove_temp_dirs_of_this_process();
  std::_Exit(code);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "lorvex-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  static const bool at_exit = (std::atexit(remove_temp_dirs_of_this_process), true);
  (void)at_exit;
  LiveDirs& live = live_dirs();
  const std::lock_guard lock(live.mutex);
  live.dirs[path_.string()] = ::getpid();
}

TempDir::~TempDir() {
  {
    LiveDirs& live = live_dirs();
    const std::lock_guard lock(live.mutex);
    auto it = live.dirs.find(path_.string());
    // A forked child never removes the folder of the process it was forked from.
    if (it == live.dirs.end() || it->second != ::getpid()) return;
    live.dirs.erase(it);
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view content) const {
  auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Outside CTest (a test program started by hand) the build folder is the nearest folder above
// the program that holds CMakeCache.txt, and the sources are the folder that cache names: no
// checkout path is compiled in, so the objects stay the same in every clone.
std::filesystem::path build_folder_of_this_program() {
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return dir;
  }
  return {};
}

std::filesystem::path source_folder_named_by_the_cache() {
  const auto build = build_folder_of_this_program();
  if (build.empty()) return {};
  std::ifstream in(build / "CMakeCache.txt");
  constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(kKey)) return std::filesystem::path(line.substr(kKey.size()));
  }
  return {};
}

}  // namespace

std::filesystem::path source_dir() {
  const char* s = std::getenv("LORVEX_SOURCE_DIR");
  return s ? std::filesystem::path(s) : source_folder_named_by_the_cache();
}

std::filesystem::path binary_dir() {
  const char* s = std::getenv("LORVEX_BINARY_DIR");
  return s ? std::filesystem::path(s) : build_folder_of_this_program();
}

}  // namespace lorvex::testing
