// Bounded reading of OOXML packages (ZIP archives held in memory).
//
// Every package parse creates one `ZipBudget` and lends it to every entry read of that parse, so
// the limits hold per entry and for the package as a whole:
// - an entry whose directory record declares more than the per-entry limit, or a compression
//   ratio of 101:1 or more at 65,537 declared bytes or more, is refused before any byte is
//   inflated (`precheck_zip_entry`);
// - inflating never produces more than per-entry limit + 1 bytes, whatever the directory claims;
// - the bytes of all entries read add up in `used`, which may not pass the aggregate limit.
// The archive and entry handles are RAII wrappers of libzip; an archive is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/parser/parsed_document.h"

struct zip;
struct zip_file;

namespace lorvex::parser::office {

inline constexpr std::uint64_t kMaxPackageEntries = 1'000;
inline constexpr std::uint64_t kEntryLimitBytes = 16'777'216;      // 16 MiB
inline constexpr std::uint64_t kAggregateLimitBytes = 50'331'648;  // 48 MiB
inline constexpr std::uint64_t kRatioLimit = 100;
inline constexpr std::uint64_t kRatioMinDeclaredBytes = 65'537;

struct ZipBudget {
  std::uint64_t used = 0;
  std::uint64_t aggregate_limit = kAggregateLimitBytes;
  std::uint64_t per_entry_limit = kEntryLimitBytes;
};
using ZipReadBudget = ZipBudget;

// One opened entry: its stored name, its declared sizes and the decompressing stream.
class ZipEntry {
 public:
  ZipEntry(ZipEntry&&) noexcept;
  ZipEntry& operator=(ZipEntry&&) noexcept;
  ~ZipEntry();

  const std::string& name() const { return name_; }
  std::uint64_t declared_size() const { return size_; }
  std::uint64_t compressed_size() const { return compressed_size_; }
  // Reads up to `max` bytes (fewer at the end); the library's error text on failure.
  std::expected<std::vector<std::uint8_t>, std::string> read_up_to(std::uint64_t max);
  // The same into a text buffer.
  std::expected<std::string, std::string> read_text_up_to(std::uint64_t max);

 private:
  friend class ZipArchive;
  ZipEntry(zip_file* file, std::string name, std::uint64_t size, std::uint64_t compressed);
  zip_file* file_ = nullptr;
  std::string name_;
  std::uint64_t size_ = 0;
  std::uint64_t compressed_size_ = 0;
};

enum class EntryOpenFailure : std::uint8_t { NotFound, Unreadable };
struct EntryOpenError {
  EntryOpenFailure failure;
  std::string message;
};

// A package opened from bytes the caller keeps alive for the archive's lifetime.
class ZipArchive {
 public:
  // The archive reader's error text on failure.
  static std::expected<ZipArchive, std::string> open(std::span<const std::uint8_t> bytes);
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  std::uint64_t entry_count() const;
  // The stored name of an entry (raw bytes), or nothing.
  std::optional<std::string> entry_name(std::uint64_t index) const;
  // Index of the entry with exactly this name (bytewise, case-sensitive).
  std::optional<std::uint64_t> locate(std::string_view name) const;
  std::expected<ZipEntry, std::string> open_index(std::uint64_t index) const;
  // Not found, or the library's error text when the entry exists but cannot be opened.
  std::expected<ZipEntry, EntryOpenError> open_entry_by_name(std::string_view name) const;
  // True when the entry can be opened for reading (listing passes over the others).
  bool can_open(std::uint64_t index) const;

 private:
  explicit ZipArchive(zip* archive) : archive_(archive) {}
  zip* archive_ = nullptr;
};

// Opens a package for a parser of `kind`: archive error "failed to read ZIP archive: ..." when it
// does not open, resource limit "ZIP archive contains {n} entries, exceeding limit (1000)".
std::expected<ZipArchive, ParseRejection> open_package(std::span<const std::uint8_t> bytes,
                                                       std::string_view kind);

// Refuses by declared sizes alone; reads nothing and leaves the budget as it is.
std::expected<void, ParseRejection> precheck_zip_entry(const ZipEntry& entry,
                                                       const ZipBudget& budget,
                                                       std::string_view kind);
inline std::expected<void, ParseRejection> check_zip_entry_size(const ZipBudget& budget,
                                                                const ZipEntry& entry,
                                                                std::string_view kind) {
  return precheck_zip_entry(entry, budget, kind);
}

// The entry's bytes under the budget; `used` grows by the bytes read unless reading failed or the
// entry passed the per-entry limit.
std::expected<std::vector<std::uint8_t>, ParseRejection> read_zip_entry_bytes(
    ZipEntry& entry, ZipBudget& budget, std::string_view kind);

// Whether an XML text declares a document type: "<!DOCTYPE" in its prolog, after a byte order
// mark, white space, processing instructions and comments.
bool declares_document_type(std::string_view xml);

// The same, as UTF-8 text; the UTF-8 check comes before the size checks. An XML part that
// declares a document type (with or without entities, internal or external) is refused as
// corrupt, the same way in every Office format.
std::expected<std::string, ParseRejection> read_zip_entry_text(ZipEntry& entry, ZipBudget& budget,
                                                               std::string_view kind);

}  // namespace lorvex::parser::office
