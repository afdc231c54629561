// Fuzz entry point of engine package extraction: any archive extracts into its staging folder or
// is refused, never a crash, and nothing is ever written beside the staging folder, whatever the
// entry names say; the same bytes read as a package manifest are accepted or refused.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "infra/catalog/engine_packages.h"
#include "infra/engine_package/archive_extract.h"
#include "infra/engine_package/engine_manifest.h"
#include "testing/fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using lorvex::testing::FuzzScratch;
  namespace fs = std::filesystem;
  FuzzScratch::clear();
  const fs::path archive = FuzzScratch::write("package.zip", data, size);
  const fs::path staging = FuzzScratch::dir() / "stage" / "ort";
  std::error_code ec;
  fs::create_directories(staging, ec);
  const std::atomic<bool> cancel{false};
  (void)lorvex::engine_package::extract_archive(archive, staging, 64u << 20, cancel, {}, "fuzz");
  for (const auto& e : fs::directory_iterator(FuzzScratch::dir(), ec)) {
    if (e.path() != archive && e.path().filename() != "stage") std::abort();
  }
  for (const auto& e : fs::directory_iterator(FuzzScratch::dir() / "stage", ec)) {
    if (e.path() != staging) std::abort();
  }

  lorvex::catalog::PackageTrust entry;
  entry.id = "ort";
  entry.platform = "linux-x64";
  entry.version = "1.24.0";
  (void)lorvex::engine_package::parse_engine_manifest(
      std::string_view(reinterpret_cast<const char*>(data), size), entry);
  return 0;
}
