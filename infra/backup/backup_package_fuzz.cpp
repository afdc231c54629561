// Fuzz entry point of the backup package reader: any file opens as a ZIP archive whose every
// entry reads to its end (or is refused) without a crash or a read past the file, and imports as
// a package (manifest checked, snapshot and blobs written, each blob checked against its name)
// or is refused as an invalid package, never writing outside the destination and its blob folder.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "infra/backup/backup_package.h"
#include "infra/backup/zip_reader.h"
#include "infra/blob/blob_store.h"
#include "testing/fuzz_scratch.h"

namespace {

// Declared sizes above this are not imported: the import writes them to disk, and a fuzzer has
// no use for gigabytes of zeros. The reader above still reads every entry.
constexpr std::uint64_t kImportBytes = 64u << 20;
// Each entry is read up to this much; the reader's own limit is the declared size.
constexpr std::uint64_t kReadBytes = 16u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using lorvex::testing::FuzzScratch;
  namespace fs = std::filesystem;
  FuzzScratch::clear();
  const fs::path package = FuzzScratch::write("backup.zip", data, size);

  auto zip = lorvex::backup::ZipReader::open(package);
  if (!zip) return 0;
  std::uint64_t declared = 0;
  std::array<std::uint8_t, 8192> buffer;
  for (std::size_t i = 0; i < zip->entry_count(); ++i) {
    const auto& info = zip->entry(i);
    declared += std::min<std::uint64_t>(info.uncompressed_size, kImportBytes + 1);
    const auto first = zip->locate(info.name);  // the first entry of that name
    if (!first || *first > i) std::abort();
    auto entry = zip->open_entry(i);
    if (!entry) continue;
    std::uint64_t read = 0;
    while (read <= kReadBytes) {
      auto n = entry->read(buffer);
      if (!n || *n == 0) break;
      read += *n;
      if (read > info.uncompressed_size) std::abort();  // never more than declared
    }
  }
  if (declared > kImportBytes) return 0;

  const fs::path destination = FuzzScratch::dir() / "restored.vault";
  (void)lorvex::backup::import_backup_package(package, destination);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(FuzzScratch::dir(), ec)) {
    if (e.path() != package && e.path() != destination &&
        e.path() != lorvex::blob::blob_store_dir(destination)) {
      std::abort();
    }
  }
  return 0;
}
