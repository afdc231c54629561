// A ZIP reader for backup packages read from a file: single-disk archives with ZIP64 records,
// entries stored, deflated or compressed with Zstandard (method 93).
//
// The reader trusts nothing in the file: the central directory must lie inside the file and
// hold the entries it claims (so a forged count cannot make it allocate), every local header is
// checked against its directory record, and an entry's data is refused the moment it inflates
// past its declared size, and at its end unless size and CRC-32 both match. Entry data is read
// through an 8 KiB buffer; nothing is held whole.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lorvex::backup {

// `io` failures carry a system error; the others are the reader's own verdict in `message`.
struct ZipReadError {
  bool io = false;
  // The entry's data contradicts the archive (sizes, CRC, a broken stream): the package's fault,
  // not the disk's.
  bool damaged = false;
  std::error_code code;
  std::string message;
};

struct ZipEntryInfo {
  std::string name;  // raw bytes as stored
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
};

class ZipEntryReader;

class ZipReader {
 public:
  static std::expected<ZipReader, ZipReadError> open(const std::filesystem::path& path);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  std::size_t entry_count() const;
  const ZipEntryInfo& entry(std::size_t index) const;
  // The first entry with exactly this name (bytewise).
  std::optional<std::size_t> locate(std::string_view name) const;
  // Refuses encrypted entries, unknown methods and bad local headers.
  std::expected<ZipEntryReader, ZipReadError> open_entry(std::size_t index) const;

 private:
  struct State;
  explicit ZipReader(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
  friend class ZipEntryReader;
};

// The decompressed data of one entry, read in pieces.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  const ZipEntryInfo& info() const;
  // Fills `out` with up to out.size() bytes; 0 at the end of the entry (after its size and CRC
  // were verified).
  std::expected<std::size_t, ZipReadError> read(std::span<std::uint8_t> out);

 private:
  struct State;
  friend class ZipReader;
  explicit ZipEntryReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace lorvex::backup
