// Bounded package reading over libzip. Invariants: the archive is opened read-only from a buffer
// that libzip does not own or free; no read asks libzip for more than per-entry limit + 1 bytes;
// `used` only grows, and only by bytes that were actually inflated for an entry within its limit.
#include "infra/parser/office/zip_package.h"

#include <fmt/format.h>
#include <zip.h>

#include <utility>

#include "core/base/utf8.h"

namespace lorvex::parser::office {

// Takes over the open libzip handle, which the destructor closes. Both sizes are what the
// archive's directory claims, not measured values.
ZipEntry::ZipEntry(zip_file* file, std::string name, std::uint64_t size, std::uint64_t compressed)
    : file_(file), name_(std::move(name)), size_(size), compressed_size_(compressed) {}

// The source is left with a null handle, so its destructor does not close the handle a second
// time.
ZipEntry::ZipEntry(ZipEntry&& o) noexcept
    : file_(std::exchange(o.file_, nullptr)),
      name_(std::move(o.name_)),
      size_(o.size_),
      compressed_size_(o.compressed_size_) {}

ZipEntry& ZipEntry::operator=(ZipEntry&& o) noexcept {
  if (this != &o) {
    // The handle held so far is closed before it is overwritten, or it would leak. The
    // self-assignment test above keeps this from closing the very handle that is to be kept.
    if (file_ != nullptr) zip_fclose(file_);
    file_ = std::exchange(o.file_, nullptr);
    name_ = std::move(o.name_);
    size_ = o.size_;
    compressed_size_ = o.compressed_size_;
  }
  return *this;
}

ZipEntry::~ZipEntry() {
  if (file_ != nullptr) zip_fclose(file_);
}

namespace {

// Reads up to `max` bytes into `out`. The buffer is reserved for the declared size when that is
// below `max` and within the per-entry limit, so a false size reserves no more than that limit,
// for the time of the read; past the declared size the buffer grows with what actually arrives.
template <class Buffer>
std::expected<void, std::string> read_into(zip_file* file, std::uint64_t declared,
                                           std::uint64_t max, Buffer& out) {
  constexpr std::uint64_t kChunk = 64 * 1024;
  // One byte past the declared size, so that the read which finds the end needs no new buffer.
  const bool reserved = declared < max && declared <= kEntryLimitBytes;
  // With 100 declared bytes and a capacity of exactly 101, the first read asks for 101 and gets
  // 100, and the second asks for the one spare byte and gets 0, all without reallocation.
  if (reserved) out.reserve(static_cast<std::size_t>(declared) + 1);
  while (out.size() < max) {
    std::uint64_t want = std::min<std::uint64_t>(kChunk, max - out.size());
    // Within the reserved room while there is some; past it the buffer grows as usual.
    const std::size_t room = out.capacity() - out.size();
    // The test for room matters: a request of zero bytes would return 0 and be taken for the end
    // of the entry.
    if (room > 0) want = std::min<std::uint64_t>(want, room);
    const std::size_t at = out.size();
    // The buffer must have its full length before libzip writes into it. The resize after the read
    // cuts it back to the bytes that arrived, since a read may return fewer than asked.
    out.resize(at + static_cast<std::size_t>(want));
    const zip_int64_t got = zip_fread(file, out.data() + at, want);
    // A negative count is a read failure. Both callers then drop the partly filled buffer and pass
    // on only the message.
    if (got < 0) {
      zip_error_t* error = zip_file_get_error(file);
      return std::unexpected(std::string(zip_error_strerror(error)));
    }
    out.resize(at + static_cast<std::size_t>(got));
    // Zero means the end of the entry. The loop can also stop because `max` is reached, which does
    // not tell whether more data follows; read_entry therefore asks for one byte more than it
    // allows.
    if (got == 0) break;
  }
  // A directory that claimed far more than the entry holds leaves no idle reservation behind.
  if (reserved && out.capacity() > 2 * out.size() + kChunk) out.shrink_to_fit();
  return {};
}

}  // namespace

// Reading continues from the handle's current position, so a second call on the same entry does
// not start again from its beginning.
std::expected<std::vector<std::uint8_t>, std::string> ZipEntry::read_up_to(std::uint64_t max) {
  std::vector<std::uint8_t> out;
  if (auto ok = read_into(file_, size_, max, out); !ok) return std::unexpected(ok.error());
  return out;
}

// The bytes are returned unchecked; read_entry tests them for UTF-8.
std::expected<std::string, std::string> ZipEntry::read_text_up_to(std::uint64_t max) {
  std::string out;
  if (auto ok = read_into(file_, size_, max, out); !ok) return std::unexpected(ok.error());
  return out;
}

ZipArchive::ZipArchive(ZipArchive&& o) noexcept : archive_(std::exchange(o.archive_, nullptr)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& o) noexcept {
  if (this != &o) {
    // Discarding closes the archive without writing any changes, which suits one that is only
    // read.
    if (archive_ != nullptr) zip_discard(archive_);
    archive_ = std::exchange(o.archive_, nullptr);
  }
  return *this;
}

ZipArchive::~ZipArchive() {
  if (archive_ != nullptr) zip_discard(archive_);
}

std::expected<ZipArchive, std::string> ZipArchive::open(std::span<const std::uint8_t> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It does not copy the data either, so `bytes` must
  // outlive the archive and every entry read from it.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (src == nullptr) {
    // The message is copied first, because zip_error_fini may free the text it points to.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  // On success the archive takes ownership of the source. On failure it remains ours, which is why
  // only the branch below frees it.
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    zip_source_free(src);
    return std::unexpected(std::move(text));
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

std::uint64_t ZipArchive::entry_count() const {
  // libzip returns -1 for a null archive, such as one that was moved from; that counts as having
  // no entries.
  const zip_int64_t n = zip_get_num_entries(archive_, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::optional<std::string> ZipArchive::entry_name(std::uint64_t index) const {
  // The raw flag returns the name as stored, with no conversion of its encoding. locate() uses the
  // same flag, so a name obtained here can be looked up there.
  const char* name = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

std::optional<std::uint64_t> ZipArchive::locate(std::string_view name) const {
  // A string_view need not end in a null byte, which the C call requires, hence the copy.
  const std::string z(name);
  const zip_int64_t index = zip_name_locate(archive_, z.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(index);
}

std::expected<ZipEntry, std::string> ZipArchive::open_index(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  // The metadata is fetched before the entry is opened, so a failure here leaves no handle to
  // close.
  if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &st) != 0) {
    return std::unexpected(std::string(zip_strerror(archive_)));
  }
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr) return std::unexpected(std::string(zip_strerror(archive_)));
  // libzip marks in `valid` which fields it filled in. A missing size becomes 0, which passes the
  // declared-size check, so the bound then rests on the cap that read_entry puts on the actual
  // read.
  const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  const std::uint64_t comp = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  std::string name = (st.valid & ZIP_STAT_NAME) && st.name != nullptr ? st.name : "";
  return ZipEntry(file, std::move(name), size, comp);
}

std::expected<ZipEntry, EntryOpenError> ZipArchive::open_entry_by_name(
    std::string_view name) const {
  // Keeps two failures apart: a name that is not in the archive, and an entry that exists but
  // cannot be opened.
  auto index = locate(name);
  if (!index) return std::unexpected(EntryOpenError{EntryOpenFailure::NotFound, "not found"});
  auto entry = open_index(*index);
  if (!entry) {
    return std::unexpected(EntryOpenError{EntryOpenFailure::Unreadable, std::move(entry.error())});
  }
  return std::move(*entry);
}

// The temporary entry is closed again at once. No content is read, so true does not promise that
// the data will decompress.
bool ZipArchive::can_open(std::uint64_t index) const { return open_index(index).has_value(); }

std::expected<ZipArchive, ParseRejection> open_package(std::span<const std::uint8_t> bytes,
                                                       std::string_view kind) {
  auto archive = ZipArchive::open(bytes);
  if (!archive) {
    return std::unexpected(ParseRejection::archive(
        std::string(kind), "failed to read ZIP archive: " + archive.error()));
  }
  // The count is checked before any entry is opened, so an oversized archive costs no
  // decompression.
  const std::uint64_t count = archive->entry_count();
  if (count > kMaxPackageEntries) {
    return std::unexpected(ParseRejection::resource_limit(
        std::string(kind), fmt::format("ZIP archive contains {} entries, exceeding limit ({})",
                                       count, kMaxPackageEntries)));
  }
  return std::move(*archive);
}

// Judges only the sizes claimed by the directory, before anything is inflated, and leaves the
// budget unchanged. read_entry repeats the size check on the real bytes.
std::expected<void, ParseRejection> precheck_zip_entry(const ZipEntry& entry,
                                                       const ZipBudget& budget,
                                                       std::string_view kind) {
  const std::uint64_t declared = entry.declared_size();
  if (declared > budget.per_entry_limit) {
    return std::unexpected(ParseRejection::resource_limit(
        std::string(kind), fmt::format("ZIP entry '{}' declared size ({} bytes) exceeds limit ({} "
                                       "bytes)",
                                       entry.name(), declared, budget.per_entry_limit)));
  }
  const std::uint64_t compressed = entry.compressed_size();
  // A compressed size of zero is skipped to avoid dividing by it. The division drops the fraction,
  // so a ratio slightly over the limit passes: if the limit were 10, 109 / 10 gives 10 and passes,
  // while 110 / 10 gives 11 and is refused.
  if (compressed != 0 && declared >= kRatioMinDeclaredBytes &&
      declared / compressed >= kRatioLimit + 1) {
    return std::unexpected(ParseRejection::resource_limit(
        std::string(kind),
        fmt::format("ZIP entry '{}' decompression ratio exceeds {}:1 limit (potential zip bomb)",
                    entry.name(), kRatioLimit)));
  }
  return {};
}

namespace {

// Shared body of the byte and text readers: the UTF-8 check (text only) sits between the read
// and the size checks.
template <class Buffer>
std::expected<Buffer, ParseRejection> read_entry(ZipEntry& entry, ZipBudget& budget,
                                                 std::string_view kind) {
  constexpr bool kText = std::is_same_v<Buffer, std::string>;
  if (auto ok = precheck_zip_entry(entry, budget, kind); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The extra byte reveals an entry that is too long. With a limit of 1000 the cap is 1001: an
  // entry of 1000 bytes comes back whole, and a longer one comes back as 1001 bytes and fails the
  // size check below. At UINT64_MAX adding one would wrap to 0 and nothing would be read.
  const std::uint64_t cap =
      budget.per_entry_limit == UINT64_MAX ? UINT64_MAX : budget.per_entry_limit + 1;
  std::expected<Buffer, std::string> bytes;
  // The choice must be made at compile time, since the two readers return different types and only
  // one of them fits `bytes`.
  if constexpr (kText) {
    bytes = entry.read_text_up_to(cap);
  } else {
    bytes = entry.read_up_to(cap);
  }
  if (!bytes) {
    return std::unexpected(ParseRejection::archive(
        std::string(kind),
        fmt::format("failed to read ZIP entry '{}': {}", entry.name(), bytes.error())));
  }
  if constexpr (kText) {
    if (!base::is_valid_utf8(*bytes)) {
      return std::unexpected(ParseRejection::archive(
          std::string(kind), fmt::format("failed to read ZIP entry '{}': stream did not contain "
                                         "valid UTF-8",
                                         entry.name())));
    }
  }
  if (bytes->size() > budget.per_entry_limit) {
    return std::unexpected(ParseRejection::resource_limit(
        std::string(kind), fmt::format("ZIP entry '{}' decompressed size exceeded limit ({} bytes)",
                                       entry.name(), budget.per_entry_limit)));
  }
  const std::uint64_t n = bytes->size();
  // The sum stops at UINT64_MAX instead of wrapping to a small number that would pass the
  // aggregate check.
  budget.used = budget.used > UINT64_MAX - n ? UINT64_MAX : budget.used + n;
  // The entry is charged before the check, so `used` stays above the limit after a refusal and
  // later reads on the same budget fail too.
  if (budget.used > budget.aggregate_limit) {
    return std::unexpected(ParseRejection::resource_limit(
        std::string(kind),
        fmt::format("aggregate decompressed ZIP entries ({} bytes) exceeded limit ({} bytes)",
                    budget.used, budget.aggregate_limit)));
  }
  return std::move(*bytes);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ParseRejection> read_zip_entry_bytes(
    ZipEntry& entry, ZipBudget& budget, std::string_view kind) {
  return read_entry<std::vector<std::uint8_t>>(entry, budget, kind);
}

// Skips a byte order mark, white space, processing instructions and comments; the first thing
// after them decides. An XML declaration and a comment followed by "<!DOCTYPE" give true, while a
// document type placed after the root's start tag is not looked for.
bool declares_document_type(std::string_view xml) {
  std::string_view rest = xml;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  for (;;) {
    const std::size_t start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return false;
    rest.remove_prefix(start);
    std::string_view close;
    if (rest.starts_with("<?")) {
      close = "?>";
    } else if (rest.starts_with("<!--")) {
      close = "-->";
    } else {
      return rest.starts_with("<!DOCTYPE");
    }
    // The search starts after the two opening characters, so the question mark in "<?>" cannot
    // serve as both opening and closing. Without a closing mark the answer is false.
    const std::size_t end = rest.find(close, 2);
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + close.size());
  }
}

std::expected<std::string, ParseRejection> read_zip_entry_text(ZipEntry& entry, ZipBudget& budget,
                                                               std::string_view kind) {
  auto text = read_entry<std::string>(entry, budget, kind);
  // The check needs the whole text, so a refused file has already been charged to the budget. A
  // failed read skips the check and is returned as it is.
  if (text && declares_document_type(*text)) {
    // Office packages never carry a document type. Its entities are never expanded here, so
    // the text that uses them would be imported with holes; such a file is refused instead.
    return std::unexpected(ParseRejection::corrupt(
        std::string(kind),
        fmt::format("XML part {} declares a document type, which Office files never use",
                    entry.name())));
  }
  return text;
}

}  // namespace lorvex::parser::office
