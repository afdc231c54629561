// ZIP reading. Invariants: every offset read from the file is checked against the file size
// before it is used; a decompressor never yields more than the entry's declared size; the end of
// an entry is reported only after its size and CRC-32 matched.
#include "infra/backup/zip_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <utility>

namespace lorvex::backup {
namespace {

// Reads ZIP archives from a file descriptor in two stages. Opening a ZipReader finds the end
// record, loads the central directory and turns it into a list of entries; open_entry then checks
// one entry's local header and sets up a decompressor for its data. Each read on the resulting
// ZipEntryReader passes through step, which decompresses from a small buffer that refill loads
// through read_at. The archive's state is shared, so entry readers keep the file open after the
// ZipReader is gone.
constexpr std::size_t kReadBufferSize = 8192;

ZipReadError read_io_error(int err) {
  return {true, false, std::error_code(err, std::generic_category()),
          std::error_code(err, std::generic_category()).message()};
}
// Both flags stay false and the code stays empty: the file was readable, but its structure was
// refused.
ZipReadError format_error(std::string message) { return {false, false, {}, std::move(message)}; }
// Sets io as well as damaged, so a caller that must tell a bad package from a failing disk has to
// look at damaged.
ZipReadError data_error(std::string message) {
  return {true, true, std::make_error_code(std::errc::io_error), std::move(message)};
}

// The bytes are joined by shifts, lowest first, so the result depends on neither the machine's
// byte order nor the alignment of p. Bytes 0x34 0x12 give 0x1234.
std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t get64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(get32(p)) | (static_cast<std::uint64_t>(get32(p + 4)) << 32);
}

}  // namespace

// Held by shared_ptr from the ZipReader and from each entry reader it opens; the descriptor is
// closed when the last of them goes. The entries do not change once load_directory has succeeded.
struct ZipReader::State {
  int fd = -1;
  std::uint64_t file_size = 0;
  std::uint64_t cd_offset = 0;
  std::vector<ZipEntryInfo> entries;
  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // Reads exactly `size` bytes or fails. pread takes its offset as an argument and leaves the
  // descriptor's position alone, so several entry readers can share one descriptor.
  std::expected<void, ZipReadError> read_at(std::uint64_t offset, std::uint8_t* out,
                                            std::size_t size) const {
    // Written as a subtraction so that a huge offset or size from the file cannot wrap a sum. In a
    // 100-byte file, offset 90 leaves 10 bytes, so a size of 20 is refused.
    if (offset > file_size || size > file_size - offset) {
      return std::unexpected(format_error("unexpected end of archive"));
    }
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(read_io_error(errno));
      }
      // The range was inside the size taken at open, so an end of file here means the file has
      // become shorter since.
      if (n == 0) return std::unexpected(format_error("unexpected end of archive"));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Works backwards from the end of the file: end record, ZIP64 records if there are any, then the
  // central directory they point to. Values are checked before they are used as an offset, a
  // length or an allocation size.
  std::expected<void, ZipReadError> load_directory() {
    if (file_size < 22) return std::unexpected(format_error("not a ZIP archive"));
    // 65557 is the 22-byte end record plus the longest comment a 16-bit length allows, 65535, so
    // the record must start within this tail.
    const std::size_t tail_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(file_size, 65557));
    std::vector<std::uint8_t> tail(tail_size);
    if (auto r = read_at(file_size - tail_size, tail.data(), tail_size); !r) return r;
    std::optional<std::size_t> eocd;
    // Searches from the last possible position towards the front. The comment length must reach
    // exactly to the end of the file, so a signature that merely occurs inside a comment is
    // normally passed over. In a 100-byte file without a comment the first try is 78, and 78 + 22
    // + 0 = 100.
    for (std::size_t i = tail_size - 22 + 1; i-- > 0;) {
      if (get32(&tail[i]) == 0x06054b50 && i + 22 + get16(&tail[i + 20]) == tail_size) {
        eocd = i;
        break;
      }
    }
    if (!eocd) return std::unexpected(format_error("end of central directory not found"));
    const std::uint8_t* e = &tail[*eocd];
    if (get16(e + 4) != 0 || get16(e + 6) != 0 || get16(e + 8) != get16(e + 10)) {
      return std::unexpected(format_error("multi-disk archives are not supported"));
    }
    std::uint64_t count = get16(e + 10);
    std::uint64_t cd_size = get32(e + 12);
    cd_offset = get32(e + 16);
    const std::uint64_t eocd_pos = file_size - tail_size + *eocd;
    // The ZIP64 locator, when present, is the 20 bytes right before the end record. Its signature
    // decides; without it the 16-bit and 32-bit values read above stand.
    if (eocd_pos >= 20) {
      std::uint8_t loc[20];
      if (auto r = read_at(eocd_pos - 20, loc, 20); !r) return r;
      if (get32(loc) == 0x07064b50) {
        if (get32(loc + 4) != 0 || get32(loc + 16) != 1) {
          return std::unexpected(format_error("multi-disk archives are not supported"));
        }
        std::uint8_t z[56];
        if (auto r = read_at(get64(loc + 8), z, 56); !r) return r;
        if (get32(z) != 0x06064b50) return std::unexpected(format_error("bad ZIP64 end record"));
        if (get32(z + 16) != 0 || get32(z + 20) != 0 || get64(z + 24) != get64(z + 32)) {
          return std::unexpected(format_error("multi-disk archives are not supported"));
        }
        // The 64-bit values replace all three from the short record, whether or not those were at
        // their limit.
        count = get64(z + 32);
        cd_size = get64(z + 40);
        cd_offset = get64(z + 48);
      }
    }
    // Must come before the buffer below is allocated: it bounds cd_size by the file's real size.
    if (cd_offset > file_size || cd_size > file_size - cd_offset) {
      return std::unexpected(format_error("central directory lies outside the archive"));
    }
    // Every record has at least 46 bytes, so a count the directory cannot hold is a lie.
    if (count > cd_size / 46) return std::unexpected(format_error("bad central directory"));
    std::vector<std::uint8_t> cd(static_cast<std::size_t>(cd_size));
    if (auto r = read_at(cd_offset, cd.data(), cd.size()); !r) return r;
    entries.reserve(static_cast<std::size_t>(count));
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      // pos never passes cd.size(), so the subtraction cannot wrap, and the signature is read only
      // once 46 bytes are known to be left.
      if (cd.size() - pos < 46 || get32(&cd[pos]) != 0x02014b50) {
        return std::unexpected(format_error("bad central directory"));
      }
      const std::uint8_t* h = &cd[pos];
      ZipEntryInfo info;
      info.flags = get16(h + 8);
      info.method = get16(h + 10);
      info.crc = get32(h + 16);
      info.compressed_size = get32(h + 20);
      info.uncompressed_size = get32(h + 24);
      const std::size_t name_len = get16(h + 28), extra_len = get16(h + 30),
                        comment_len = get16(h + 32);
      const std::uint16_t disk = get16(h + 34);
      info.local_header_offset = get32(h + 42);
      // Covers name, extra field and comment together, so the pointers made from these lengths
      // below stay inside the buffer.
      if (cd.size() - pos - 46 < name_len + extra_len + comment_len) {
        return std::unexpected(format_error("bad central directory"));
      }
      info.name.assign(reinterpret_cast<const char*>(h + 46), name_len);
      const std::uint8_t* x = h + 46 + name_len;
      const std::uint8_t* x_end = x + extra_len;
      // Walks the extra blocks, each a 2-byte id and a 2-byte length before its data. Fewer than 4
      // bytes left over cannot hold a block and are ignored.
      while (x_end - x >= 4) {
        const std::uint16_t id = get16(x), len = get16(x + 2);
        if (x_end - x - 4 < len) return std::unexpected(format_error("bad extra field"));
        if (id == 0x0001) {
          const std::uint8_t* f = x + 4;
          std::size_t left = len;
          // Takes the next 8 bytes of the ZIP64 block, or fails if fewer are left.
          auto take = [&](std::uint64_t& field) -> bool {
            if (left < 8) return false;
            field = get64(f);
            f += 8;
            left -= 8;
            return true;
          };
          // The block holds values only for fields whose 32-bit form is 0xFFFFFFFF, in this fixed
          // order, so the order of the tests matters. If only the compressed size is at that mark,
          // the block's first 8 bytes belong to it.
          if ((info.uncompressed_size == 0xFFFFFFFF && !take(info.uncompressed_size)) ||
              (info.compressed_size == 0xFFFFFFFF && !take(info.compressed_size)) ||
              (info.local_header_offset == 0xFFFFFFFF && !take(info.local_header_offset))) {
            return std::unexpected(format_error("bad ZIP64 extra field"));
          }
        }
        x += 4 + len;
      }
      // 0xFFFF is the ZIP64 mark for a disk number kept in the extra field, so it passes along
      // with 0.
      if (disk != 0 && disk != 0xFFFF) {
        return std::unexpected(format_error("multi-disk archives are not supported"));
      }
      entries.push_back(std::move(info));
      pos += 46 + name_len + extra_len + comment_len;
    }
    return {};
  }
};

// Progress of one entry, held by a single ZipEntryReader. `consumed` counts bytes loaded into
// `in`, which may be ahead of what the decompressor has used; in_pos and in_len mark the unused
// part.
struct ZipEntryReader::State {
  std::shared_ptr<ZipReader::State> archive;
  ZipEntryInfo info;
  std::uint64_t data_offset = 0;
  std::uint64_t consumed = 0;  // compressed bytes taken from the file
  std::uint64_t produced = 0;  // uncompressed bytes handed out
  std::uint32_t crc = 0;
  bool done = false;
  bool stream_end = false;
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kReadBufferSize);
  std::size_t in_pos = 0, in_len = 0;
  z_stream inflate{};
  // A z_stream has no null state to test, so this flag tells the destructor whether inflateEnd is
  // due.
  bool inflate_ready = false;
  ZSTD_DCtx* zstd = nullptr;

  ~State() {
    if (inflate_ready) inflateEnd(&inflate);
    if (zstd != nullptr) ZSTD_freeDCtx(zstd);
  }

  // Loads more only once the buffer is used up, and leaves it empty when the compressed data has
  // run out. A compressed size of 10000 gives loads of 8192 and 1808 bytes, then 0.
  std::expected<void, ZipReadError> refill() {
    if (in_pos < in_len) return {};
    const std::uint64_t left = info.compressed_size - consumed;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
    in_pos = 0;
    in_len = n;
    if (n == 0) return {};
    if (auto r = archive->read_at(data_offset + consumed, in.data(), n); !r) return r;
    consumed += n;
    return {};
  }

  // Decompresses into out; returns the byte count (0 only at the end of the stream).
  std::expected<std::size_t, ZipReadError> step(std::uint8_t* out, std::size_t size) {
    // A decompressor may take input without yielding output yet. Returning 0 then would look like
    // the end of the entry, so the loop refills and tries again.
    for (;;) {
      if (stream_end) return 0;
      if (auto r = refill(); !r) return std::unexpected(r.error());
      // Noted before decoding, because an empty input is not yet an error: the decompressor may
      // still hold output that did not fit into the previous buffer.
      const bool input_left = in_pos < in_len;
      switch (info.method) {
        case 0: {
          if (!input_left) {
            stream_end = true;
            return 0;
          }
          const std::size_t n = std::min(size, in_len - in_pos);
          std::copy_n(in.data() + in_pos, n, out);
          in_pos += n;
          return n;
        }
        case 8: {
          inflate.next_in = in.data() + in_pos;
          inflate.avail_in = static_cast<uInt>(in_len - in_pos);
          inflate.next_out = out;
          inflate.avail_out = static_cast<uInt>(size);
          const int rc = ::inflate(&inflate, Z_NO_FLUSH);
          in_pos = in_len - inflate.avail_in;
          const std::size_t n = size - inflate.avail_out;
          if (rc == Z_STREAM_END) {
            stream_end = true;
            return n;
          }
          // Z_BUF_ERROR means no progress was possible. With input at hand that is tolerated and
          // the loop goes on; with none left, the stream stopped before its end mark.
          if (rc != Z_OK && !(rc == Z_BUF_ERROR && input_left)) {
            if (rc == Z_BUF_ERROR) return std::unexpected(data_error("truncated deflate stream"));
            return std::unexpected(data_error("corrupt deflate stream"));
          }
          if (n > 0) return n;
          if (!input_left) return std::unexpected(data_error("truncated deflate stream"));
          break;
        }
        case 93: {
          ZSTD_inBuffer zin{in.data() + in_pos, in_len - in_pos, 0};
          ZSTD_outBuffer zout{out, size, 0};
          const std::size_t rc = ZSTD_decompressStream(zstd, &zout, &zin);
          in_pos += zin.pos;
          if (ZSTD_isError(rc)) {
            return std::unexpected(
                data_error(std::string("corrupt zstd stream: ") + ZSTD_getErrorName(rc)));
          }
          // A result of 0 ends one zstd frame, not necessarily the entry. The stream ends only
          // when all compressed bytes are used too, so frames that follow one another are decoded
          // in turn.
          if (rc == 0 && in_pos == in_len && consumed == info.compressed_size) stream_end = true;
          if (zout.pos > 0) return zout.pos;
          if (stream_end) return 0;
          if (!input_left) return std::unexpected(data_error("truncated zstd stream"));
          break;
        }
        default:
          return std::unexpected(format_error("unsupported compression method"));
      }
    }
  }
};

ZipReader::ZipReader(std::shared_ptr<State> s) : s_(std::move(s)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

std::expected<ZipReader, ZipReadError> ZipReader::open(const std::filesystem::path& path) {
  // Created before the file is opened, so the state's destructor closes the descriptor on each
  // early return below.
  auto s = std::make_shared<State>();
  s->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (s->fd < 0) return std::unexpected(read_io_error(errno));
  struct stat st;
  if (::fstat(s->fd, &st) != 0) return std::unexpected(read_io_error(errno));
  // The size from fstat bounds all later reads, and it describes the content only for a regular
  // file.
  if (!S_ISREG(st.st_mode)) return std::unexpected(format_error("not a ZIP archive"));
  s->file_size = static_cast<std::uint64_t>(st.st_size);
  if (auto r = s->load_directory(); !r) return std::unexpected(r.error());
  return ZipReader(std::move(s));
}

std::size_t ZipReader::entry_count() const { return s_->entries.size(); }
// `at` throws std::out_of_range for an index not below entry_count(); open_entry does the same.
const ZipEntryInfo& ZipReader::entry(std::size_t index) const { return s_->entries.at(index); }

std::optional<std::size_t> ZipReader::locate(std::string_view name) const {
  for (std::size_t i = 0; i < s_->entries.size(); ++i) {
    if (s_->entries[i].name == name) return i;
  }
  return std::nullopt;
}

std::expected<ZipEntryReader, ZipReadError> ZipReader::open_entry(std::size_t index) const {
  const ZipEntryInfo& info = s_->entries.at(index);
  if (info.flags & 0x0001)
    return std::unexpected(format_error("encrypted entries are not supported"));
  if (info.method != 0 && info.method != 8 && info.method != 93) {
    return std::unexpected(
        format_error("unsupported compression method " + std::to_string(info.method)));
  }
  std::uint8_t h[30];
  if (auto r = s_->read_at(info.local_header_offset, h, 30); !r) return std::unexpected(r.error());
  if (get32(h) != 0x04034b50) return std::unexpected(format_error("bad local header"));
  // The lengths come from the local header, since its extra field may differ in length from the
  // directory's and the data starts after the local one.
  const std::size_t name_len = get16(h + 26), extra_len = get16(h + 28);
  std::string local_name(name_len, '\0');
  if (auto r = s_->read_at(info.local_header_offset + 30,
                           reinterpret_cast<std::uint8_t*>(local_name.data()), name_len);
      !r) {
    return std::unexpected(r.error());
  }
  if (local_name != info.name || get16(h + 8) != info.method) {
    return std::unexpected(format_error("bad local header"));
  }
  auto s = std::make_unique<ZipEntryReader::State>();
  s->archive = s_;
  s->info = info;
  // A header at offset 0 with an 8-byte name and no extra field puts the data at 38. The sum
  // cannot wrap, as the name was just read inside the file and the extra length has 16 bits.
  s->data_offset = info.local_header_offset + 30 + name_len + extra_len;
  // Entry data must end at or before the central directory, which also keeps refill's offsets
  // inside the file.
  if (s->data_offset > s_->cd_offset || info.compressed_size > s_->cd_offset - s->data_offset) {
    return std::unexpected(format_error("entry data lies outside the archive"));
  }
  if (info.method == 8) {
    // Negative window bits select raw deflate, the form ZIP stores, without zlib's header and
    // checksum; 15 allows the full 32 KiB window.
    if (inflateInit2(&s->inflate, -15) != Z_OK) {
      return std::unexpected(format_error("cannot start inflate"));
    }
    s->inflate_ready = true;
  } else if (info.method == 93) {
    s->zstd = ZSTD_createDCtx();
    if (s->zstd == nullptr) return std::unexpected(format_error("cannot start zstd"));
  }
  return ZipEntryReader(std::move(s));
}

ZipEntryReader::ZipEntryReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

const ZipEntryInfo& ZipEntryReader::info() const { return s_->info; }

// Bytes are handed out before the CRC-32 can be known, so a caller must read on until 0 comes back
// for a non-empty `out` before relying on the data.
std::expected<std::size_t, ZipReadError> ZipEntryReader::read(std::span<std::uint8_t> out) {
  State& s = *s_;
  if (s.done || out.empty()) return 0;
  // Never more than the declared size: one byte past it already proves the entry lies.
  const std::uint64_t room = s.info.uncompressed_size - s.produced;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), room + 1));
  auto n = s.step(out.data(), want);
  if (!n) return std::unexpected(n.error());
  // Returning before `produced` grows keeps it at or below the declared size, so the subtraction
  // for `room` cannot wrap.
  if (*n > room) return std::unexpected(data_error("entry data is longer than declared"));
  if (*n > 0) {
    s.crc = static_cast<std::uint32_t>(crc32(s.crc, out.data(), static_cast<uInt>(*n)));
    s.produced += *n;
    return *n;
  }
  // Reached when step reports the end of the stream. The checks run once: `done` makes later calls
  // return 0 straight away.
  if (s.produced != s.info.uncompressed_size) {
    return std::unexpected(data_error("entry data is shorter than declared"));
  }
  if (s.crc != s.info.crc) return std::unexpected(data_error("CRC-32 mismatch"));
  s.done = true;
  return 0;
}

}  // namespace lorvex::backup
