#include "testing/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lorvex::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "lorvex-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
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

std::filesystem::path source_dir() {
  const char* s = std::getenv("LORVEX_SOURCE_DIR");
  return s ? std::filesystem::path(s) : std::filesystem::path(LORVEX_DEFAULT_SOURCE_DIR);
}

std::filesystem::path binary_dir() {
  const char* s = std::getenv("LORVEX_BINARY_DIR");
  return s ? std::filesystem::path(s) : std::filesystem::path(LORVEX_DEFAULT_BINARY_DIR);
}

}  // namespace lorvex::testing
