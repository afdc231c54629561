// A scratch folder of the fuzzing (or corpus-replaying) process's own, for entry points whose
// reader takes a path rather than bytes: made once under the system's temporary folder with a
// unique name, and removed with everything in it when the process ends normally. Header-only, so
// fuzz targets use it without the test helper library.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace lorvex::testing {

class FuzzScratch {
 public:
  static const std::filesystem::path& dir() {
    static FuzzScratch scratch;
    return scratch.path_;
  }
  // Writes `size` bytes to `name` inside the folder (replacing it) and returns its path.
  static std::filesystem::path write(std::string_view name, const std::uint8_t* data,
                                     std::size_t size) {
    const std::filesystem::path p = dir() / std::string(name);
    if (std::FILE* f = std::fopen(p.c_str(), "wb")) {
      if (size > 0) std::fwrite(data, 1, size, f);
      std::fclose(f);
    }
    return p;
  }
  // Removes everything inside the folder, keeping the folder.
  static void clear() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir(), ec)) {
      std::filesystem::remove_all(e.path(), ec);
    }
  }

 private:
  FuzzScratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lorvex-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~FuzzScratch() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path path_;
};

}  // namespace lorvex::testing
