// The program's one ZIP writer: entries compressed on the fly (Store, Deflate or Zstandard,
// method 93) into one of two sinks.
//
// - A file (`create`): the backup packages. Bytes pass through an 8 KiB buffer, so nothing is
//   held whole; every entry has ZIP64 structures (an entry may pass 4 GiB) and its sizes and CRC
//   in a ZIP64 data descriptor after the data. `finish` forces the file to disk.
// - Memory (`in_memory`): PowerPoint packages and the workbooks inside them. The archive is
//   small and seekable, so each entry's CRC and sizes are written back into its local header
//   when it ends: classic headers without data descriptors or ZIP64 fields, the form every
//   Office reader accepts. An entry or archive past the classic limits (4 GiB, 65,535 entries)
//   is refused. `finish_in_memory` hands the bytes over.
//
// Both forms: the fixed DOS time 1980-01-01 00:00:00, regular-file attributes 0644 made by Unix,
// no encryption, no comments; the central directory lists the entries in the order they were
// written; an entry name used twice is refused. Same entries in, same bytes out.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lorvex::archive {

enum class ZipMethod : std::uint16_t { Store = 0, Deflate = 8, Zstd = 93 };

// zlib's default compression level.
inline constexpr int kDefaultDeflateLevel = 6;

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
  // An archive built in memory.
  static ZipWriter in_memory();
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // Ends the entry in progress (if any) and starts a new one.
  std::expected<void, ZipWriteError> start_entry(std::string_view name, ZipMethod method,
                                                 int level);
  std::expected<void, ZipWriteError> write(std::span<const std::uint8_t> bytes);
  std::expected<void, ZipWriteError> write(std::string_view bytes);
  // One whole entry: start it and write its bytes.
  std::expected<void, ZipWriteError> add_entry(std::string_view name, ZipMethod method, int level,
                                               std::span<const std::uint8_t> bytes);
  std::expected<void, ZipWriteError> add_entry(std::string_view name, ZipMethod method, int level,
                                               std::string_view bytes);
  // File sink: ends the last entry, writes the central directory, flushes, fsyncs and closes.
  std::expected<void, ZipWriteError> finish();
  // Memory sink: ends the last entry, writes the central directory and gives the bytes.
  std::expected<std::vector<std::uint8_t>, ZipWriteError> finish_in_memory();

 private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace lorvex::archive
