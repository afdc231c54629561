// A streaming ZIP writer for backup packages: entries are compressed on the fly (Store, Deflate
// or Zstandard, method 93) into an 8 KiB buffered file, so nothing is ever held whole.
//
// Every entry is written the same way: ZIP64 structures (an entry may pass 4 GiB), sizes and CRC
// in a ZIP64 data descriptor after the data, the fixed DOS time 1980-01-01 00:00:00, regular-file
// attributes 0644 made by Unix, no encryption, no comments. The archive has no comment. An entry
// name used twice is refused. The file is forced to disk by `finish`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace lorvex::backup {

enum class ZipMethod : std::uint16_t { Store = 0, Deflate = 8, Zstd = 93 };

// An I/O failure (`io` set, with the system error) or a refusal of the archive itself.
struct ZipWriteError {
  bool io = false;
  std::error_code code;
  std::string message;
};

class ZipWriter {
 public:
  // Creates or truncates the file.
  static std::expected<ZipWriter, ZipWriteError> create(const std::filesystem::path& path);
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // Ends the entry in progress (if any) and starts a new one.
  std::expected<void, ZipWriteError> start_entry(std::string_view name, ZipMethod method,
                                                 int level);
  std::expected<void, ZipWriteError> write(std::span<const std::uint8_t> bytes);
  std::expected<void, ZipWriteError> write(std::string_view bytes);
  // Ends the last entry, writes the central directory, flushes, fsyncs and closes the file.
  std::expected<void, ZipWriteError> finish();

 private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace lorvex::backup
