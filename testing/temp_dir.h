// A temporary folder for one test, removed with everything in it when the object dies.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lorvex::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Writes a file (creating parent folders) and returns its path.
  std::filesystem::path write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);

// Removes every folder a TempDir of this process made and that is still alive. Runs at normal
// exit (for the folders a test keeps for the whole program); a child that ends with _Exit, as a
// death-test child does, calls it first, through exit_child. Folders made by another process
// (the parent of a forked child) are never touched.
void remove_temp_dirs_of_this_process();
// Ends a death-test child with `code` after removing its temporary folders.
[[noreturn]] void exit_child(int code);
// The repository root (LORVEX_SOURCE_DIR, set by CTest) and the build folder.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

}  // namespace lorvex::testing
