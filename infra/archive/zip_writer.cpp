// ZIP writing. Invariants: every byte reaches a file sink through one 8 KiB buffer and a memory
// sink directly; an entry's CRC and sizes are those of the bytes actually written; the central
// directory lists the entries in the order they were written.
#include "infra/archive/zip_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "infra/common/file_io.h"

namespace lorvex::archive {
namespace {

// Turns a sequence of named entries into ZIP bytes, with one State holding the sink, the
// compressors, the running position and a record per entry. Control runs from start_entry, which
// emits a local header, through write, which updates the CRC and hands bytes to compress, down to
// emit, which appends to the sink. The next start_entry or the finish call runs end_entry, which
// drains the compressor and settles the sizes. The central directory is then built from the
// records, so a file archive must end with finish and a memory archive with finish_in_memory.
constexpr std::size_t kWriteBufferSize = 8192;
constexpr std::uint16_t kVersionNeeded = 63;               // 6.3: ZIP64 and method 93
// The high byte names the host system (3 is Unix), which tells readers to take the file mode from
// the external attributes; the low byte is the version times ten.
constexpr std::uint16_t kVersionMadeBy = (3u << 8) | 63u;  // Unix, 6.3
// The classic form of the memory sink: 2.0 (Deflate), 6.3 only for method 93.
constexpr std::uint16_t kClassicVersionNeeded = 20;
constexpr std::uint16_t kClassicVersionMadeBy = (3u << 8) | 20u;
constexpr std::uint64_t kClassicLimit = 0xFFFFFFFFu;
constexpr std::uint16_t kFlagDataDescriptor = 1u << 3;
constexpr std::uint16_t kDosTime = 0;                           // 00:00:00
// The year is counted from 1980, then come month and day: 0, 1, 1 packs to 0x0021. A fixed date
// keeps the output independent of the clock.
constexpr std::uint16_t kDosDate = (0u << 9) | (1u << 5) | 1u;  // 1980-01-01
// The Unix mode sits in the upper 16 bits of the external attributes; octal 0100644 is a regular
// file with rw-r--r--.
constexpr std::uint32_t kUnixFileAttributes = 0100644u << 16;

ZipWriteError write_io_error(int err) {
  return {true, std::error_code(err, std::generic_category()),
          std::error_code(err, std::generic_category()).message()};
}
ZipWriteError archive_error(std::string message) { return {false, {}, std::move(message)}; }

// ZIP fields are little-endian, so the low byte goes first whatever the host's byte order: put32
// of 0x04034b50 gives 50 4b 03 04, the "PK" signature.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Filled in while the entry is written and read again for the central directory. The offset is
// where the entry's local header begins; the sizes and CRC are final only after end_entry.
struct EntryRecord {
  std::string name;
  ZipMethod method;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t offset = 0;
};

}  // namespace

// Lives on the heap behind s_, so moving a ZipWriter moves only the pointer. zlib's internal state
// points back at its z_stream, which therefore has to keep its address while a stream is active.
struct ZipWriter::State {
  bool memory = false;
  std::vector<std::uint8_t> memory_bytes;
  int fd = -1;
  std::vector<std::uint8_t> buffer;
  // Counts buffered bytes too, so it is the archive offset of the next byte and not the size of
  // the file on disk. Entry and directory offsets are taken from it.
  std::uint64_t position = 0;  // bytes handed to the buffer so far
  std::vector<EntryRecord> entries;
  std::unordered_set<std::string> names;
  bool open_entry = false;
  bool finished = false;
  ZSTD_CCtx* zstd = nullptr;
  z_stream deflate{};
  bool deflate_ready = false;
  std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(kWriteBufferSize);

  // Releases resources but writes nothing: a file writer dropped without finish leaves an archive
  // with no central directory, and bytes still in the buffer are lost.
  ~State() {
    if (zstd != nullptr) ZSTD_freeCCtx(zstd);
    if (deflate_ready) deflateEnd(&deflate);
    if (fd >= 0) ::close(fd);
  }

  std::expected<void, ZipWriteError> flush_buffer() {
    if (auto w = common::write_all(fd, buffer); !w) {
      return std::unexpected(write_io_error(w.error().value()));
    }
    buffer.clear();
    return {};
  }

  std::expected<void, ZipWriteError> emit(const std::uint8_t* data, std::size_t size) {
    position += size;
    if (memory) {
      memory_bytes.insert(memory_bytes.end(), data, data + size);
      return {};
    }
    // Fills the buffer and flushes it whenever it is full. With 8,000 bytes waiting and 500
    // arriving, 192 fit, the 8,192 are written out and the other 308 start the next round.
    while (size > 0) {
      const std::size_t room = kWriteBufferSize - buffer.size();
      const std::size_t take = std::min(room, size);
      buffer.insert(buffer.end(), data, data + take);
      data += take;
      size -= take;
      if (buffer.size() == kWriteBufferSize) {
        if (auto r = flush_buffer(); !r) return r;
      }
    }
    return {};
  }
  std::expected<void, ZipWriteError> emit(const std::vector<std::uint8_t>& v) {
    return emit(v.data(), v.size());
  }

  // Feeds uncompressed bytes (or, with `end`, finishes the stream) and emits what comes out.
  std::expected<void, ZipWriteError> compress(const std::uint8_t* data, std::size_t size,
                                              bool end) {
    // Works on the last record, so start_entry has to push the record before any data arrives.
    // Compressed sizes are counted here, from what the compressor produces.
    EntryRecord& e = entries.back();
    switch (e.method) {
      case ZipMethod::Store:
        e.compressed += size;
        return emit(data, size);
      case ZipMethod::Deflate: {
        deflate.next_in = const_cast<Bytef*>(data);
        // The narrowing is lossless because write passes at most 1 GiB per call.
        deflate.avail_in = static_cast<uInt>(size);
        for (;;) {
          deflate.next_out = scratch.data();
          deflate.avail_out = static_cast<uInt>(scratch.size());
          // The leading :: is needed because the member named deflate hides zlib's function inside
          // State.
          const int rc = ::deflate(&deflate, end ? Z_FINISH : Z_NO_FLUSH);
          if (rc == Z_STREAM_ERROR) return std::unexpected(archive_error("deflate failed"));
          const std::size_t produced = scratch.size() - deflate.avail_out;
          e.compressed += produced;
          if (auto r = emit(scratch.data(), produced); !r) return r;
          // When feeding, spare room in scratch shows that deflate has no more output ready. If
          // the input is used up but scratch came out exactly full, one more call is made; it may
          // return Z_BUF_ERROR, which only means no progress and is not treated as a failure. When
          // ending, only Z_STREAM_END shows that the last block is out.
          if (end ? rc == Z_STREAM_END : deflate.avail_in == 0 && deflate.avail_out != 0) break;
        }
        return {};
      }
      case ZipMethod::Zstd: {
        ZSTD_inBuffer in{data, size, 0};
        for (;;) {
          ZSTD_outBuffer out{scratch.data(), scratch.size(), 0};
          const std::size_t left =
              ZSTD_compressStream2(zstd, &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
          if (ZSTD_isError(left)) return std::unexpected(archive_error(ZSTD_getErrorName(left)));
          e.compressed += out.pos;
          if (auto r = emit(scratch.data(), out.pos); !r) return r;
          // While feeding, consuming the input is enough, since zstd may hold data back for later
          // calls. At the end the return value is what is still to be flushed, so only 0 means the
          // frame is complete.
          if (end ? left == 0 : in.pos == in.size) break;
        }
        return {};
      }
    }
    return std::unexpected(archive_error("unknown compression method"));
  }

  // Does nothing when no entry is open, which lets start_entry and both finish calls run it
  // unconditionally, even on an empty archive.
  std::expected<void, ZipWriteError> end_entry() {
    if (!open_entry) return {};
    // Has to come before the sizes are read: the compressor may still hold data, and the bytes it
    // releases here count towards the compressed size.
    if (auto r = compress(nullptr, 0, true); !r) return r;
    open_entry = false;
    const EntryRecord& e = entries.back();
    if (memory) {
      // The sizes and CRC go back into the local header.
      if (e.compressed >= kClassicLimit || e.uncompressed >= kClassicLimit) {
        return std::unexpected(archive_error("entry too large for an in-memory archive"));
      }
      std::vector<std::uint8_t> fields;
      put32(fields, e.crc);
      put32(fields, static_cast<std::uint32_t>(e.compressed));
      put32(fields, static_cast<std::uint32_t>(e.uncompressed));
      // The CRC lies 14 bytes into the local header, after the signature (4) and five 16-bit
      // fields (10); the two sizes follow at 18 and 22.
      std::copy(fields.begin(), fields.end(), memory_bytes.begin() + e.offset + 14);
      return {};
    }
    std::vector<std::uint8_t> d;
    // The signature, the CRC and two 64-bit sizes make 24 bytes. The sizes are 64-bit because the
    // local header carries a ZIP64 field.
    put32(d, 0x08074b50);
    put32(d, e.crc);
    put64(d, e.compressed);
    put64(d, e.uncompressed);
    return emit(d);
  }
};

ZipWriter::ZipWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
// The moves and the destructor are defaulted here, where State is complete; in the header
// unique_ptr could not delete it.
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

ZipWriter ZipWriter::in_memory() {
  auto s = std::make_unique<State>();
  s->memory = true;
  return ZipWriter(std::move(s));
}

std::expected<ZipWriter, ZipWriteError> ZipWriter::create(const std::filesystem::path& path) {
  auto s = std::make_unique<State>();
  // The mode applies only if the file is created. An existing file is truncated but keeps its
  // permissions, which the backup export relies on when it creates its package with 0600
  // beforehand.
  s->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (s->fd < 0) return std::unexpected(write_io_error(errno));
  s->buffer.reserve(kWriteBufferSize);
  return ZipWriter(std::move(s));
}

std::expected<void, ZipWriteError> ZipWriter::start_entry(std::string_view name, ZipMethod method,
                                                          int level) {
  State& s = *s_;
  if (s.finished) return std::unexpected(archive_error("archive already finished"));
  // Has to run before the compressors are reset below, as the previous entry still needs its
  // stream to finish. That entry is thus closed even when the new name is then refused.
  if (auto r = s.end_entry(); !r) return r;
  if (name.empty() || name.size() > 0xFFFF)
    return std::unexpected(archive_error("invalid entry name"));
  // The name length is stored in 16 bits, hence the limit of 65,535 bytes checked above; the set
  // makes the duplicate test independent of the number of entries.
  if (!s.names.insert(std::string(name)).second) {
    return std::unexpected(archive_error("duplicate entry name: " + std::string(name)));
  }
  if (method == ZipMethod::Zstd) {
    if (s.zstd == nullptr) s.zstd = ZSTD_createCCtx();
    if (s.zstd == nullptr) return std::unexpected(archive_error("cannot create zstd context"));
    // The context is reused between entries, so both the session and the parameters are cleared
    // and nothing carries over from the previous entry's level.
    ZSTD_CCtx_reset(s.zstd, ZSTD_reset_session_and_parameters);
    const std::size_t rc = ZSTD_CCtx_setParameter(s.zstd, ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(rc)) return std::unexpected(archive_error(ZSTD_getErrorName(rc)));
  } else if (method == ZipMethod::Deflate) {
    // Frees the previous entry's stream, which zeroing the struct below would otherwise leak. The
    // zeroed allocator fields make zlib use its default allocator.
    if (s.deflate_ready) deflateEnd(&s.deflate);
    s.deflate = z_stream{};
    // Negative window bits select raw deflate with a 32 KiB window, without the zlib header and
    // checksum, as ZIP method 8 requires.
    if (deflateInit2(&s.deflate, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      // Keeps the destructor and the next entry from ending a stream that was never set up.
      s.deflate_ready = false;
      return std::unexpected(archive_error("cannot start deflate"));
    }
    s.deflate_ready = true;
  }
  EntryRecord e;
  e.name = std::string(name);
  e.method = method;
  // Taken after the previous entry has ended and before this header is emitted. For a first stored
  // entry "a" of one byte, the next offset in memory is 30 + 1 + 1 = 32; in a file it is 30 + 1 +
  // 20 + 1 + 24 = 76.
  e.offset = s.position;
  std::vector<std::uint8_t> h;
  if (s.memory) {
    // Keeps the entry count within 16 bits and this entry's offset within 32, so the casts in
    // finish_in_memory lose nothing.
    if (s.entries.size() >= 0xFFFF || s.position >= kClassicLimit) {
      return std::unexpected(archive_error("too many entries for an in-memory archive"));
    }
    put32(h, 0x04034b50);
    put16(h, method == ZipMethod::Zstd ? kVersionNeeded : kClassicVersionNeeded);
    put16(h, 0);
    put16(h, static_cast<std::uint16_t>(method));
    put16(h, kDosTime);
    put16(h, kDosDate);
    put32(h, 0);  // CRC and sizes: written back when the entry ends
    put32(h, 0);
    put32(h, 0);
    put16(h, static_cast<std::uint16_t>(name.size()));
    put16(h, 0);
    h.insert(h.end(), name.begin(), name.end());
    s.entries.push_back(std::move(e));
    s.open_entry = true;
    return s.emit(h);
  }
  put32(h, 0x04034b50);
  put16(h, kVersionNeeded);
  put16(h, kFlagDataDescriptor);
  put16(h, static_cast<std::uint16_t>(method));
  put16(h, kDosTime);
  put16(h, kDosDate);
  put32(h, 0);           // CRC: in the data descriptor
  put32(h, 0xFFFFFFFF);  // sizes: in the ZIP64 field and the data descriptor
  put32(h, 0xFFFFFFFF);
  put16(h, static_cast<std::uint16_t>(name.size()));
  // Length of the extra field: a 2-byte id, a 2-byte length and two 8-byte sizes, left at zero
  // until the descriptor gives them.
  put16(h, 20);
  h.insert(h.end(), name.begin(), name.end());
  put16(h, 0x0001);
  put16(h, 16);
  put64(h, 0);
  put64(h, 0);
  s.entries.push_back(std::move(e));
  s.open_entry = true;
  return s.emit(h);
}

std::expected<void, ZipWriteError> ZipWriter::write(std::span<const std::uint8_t> bytes) {
  State& s = *s_;
  if (!s.open_entry) return std::unexpected(archive_error("no entry started"));
  EntryRecord& e = s.entries.back();
  // crc32 takes at most uInt bytes at a time.
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Pieces of 1 GiB fit zlib's 32-bit counts: 2.5 GiB goes through as 1, 1 and 0.5 GiB. The CRC
    // is chained from piece to piece, and empty input skips the loop.
    const std::size_t n = std::min<std::size_t>(bytes.size() - done, 1u << 30);
    e.crc = static_cast<std::uint32_t>(crc32(e.crc, bytes.data() + done, static_cast<uInt>(n)));
    if (auto r = s.compress(bytes.data() + done, n, false); !r) return r;
    done += n;
  }
  e.uncompressed += bytes.size();
  return {};
}

std::expected<void, ZipWriteError> ZipWriter::write(std::string_view bytes) {
  return write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size()));
}

std::expected<void, ZipWriteError> ZipWriter::add_entry(std::string_view name, ZipMethod method,
                                                        int level,
                                                        std::span<const std::uint8_t> bytes) {
  if (auto r = start_entry(name, method, level); !r) return r;
  return write(bytes);
}

std::expected<void, ZipWriteError> ZipWriter::add_entry(std::string_view name, ZipMethod method,
                                                        int level, std::string_view bytes) {
  if (auto r = start_entry(name, method, level); !r) return r;
  return write(bytes);
}

std::expected<std::vector<std::uint8_t>, ZipWriteError> ZipWriter::finish_in_memory() {
  State& s = *s_;
  if (!s.memory) return std::unexpected(archive_error("not an in-memory archive"));
  if (s.finished) return std::unexpected(archive_error("archive already finished"));
  if (auto r = s.end_entry(); !r) return std::unexpected(r.error());
  const std::uint64_t cd_offset = s.position;
  std::vector<std::uint8_t> cd;
  for (const EntryRecord& e : s.entries) {
    put32(cd, 0x02014b50);
    put16(cd, kClassicVersionMadeBy);
    put16(cd, e.method == ZipMethod::Zstd ? kVersionNeeded : kClassicVersionNeeded);
    put16(cd, 0);
    put16(cd, static_cast<std::uint16_t>(e.method));
    put16(cd, kDosTime);
    put16(cd, kDosDate);
    put32(cd, e.crc);
    put32(cd, static_cast<std::uint32_t>(e.compressed));
    put32(cd, static_cast<std::uint32_t>(e.uncompressed));
    put16(cd, static_cast<std::uint16_t>(e.name.size()));
    put16(cd, 0);  // extra
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, kUnixFileAttributes);
    put32(cd, static_cast<std::uint32_t>(e.offset));
    cd.insert(cd.end(), e.name.begin(), e.name.end());
  }
  const std::uint64_t cd_size = cd.size();
  // The offset and size of the directory are 32-bit fields in the end record, so the sum is
  // checked before they are narrowed and before any directory byte is emitted.
  if (cd_offset + cd_size >= kClassicLimit) {
    return std::unexpected(archive_error("archive too large for an in-memory archive"));
  }
  put32(cd, 0x06054b50);
  put16(cd, 0);
  put16(cd, 0);
  put16(cd, static_cast<std::uint16_t>(s.entries.size()));
  put16(cd, static_cast<std::uint16_t>(s.entries.size()));
  put32(cd, static_cast<std::uint32_t>(cd_size));
  put32(cd, static_cast<std::uint32_t>(cd_offset));
  put16(cd, 0);
  if (auto r = s.emit(cd); !r) return std::unexpected(r.error());
  s.finished = true;
  // Moves the bytes out, so the writer no longer holds the archive; the finished flag set above
  // blocks further entries and a second finish.
  return std::move(s.memory_bytes);
}

std::expected<void, ZipWriteError> ZipWriter::finish() {
  State& s = *s_;
  if (s.memory) return std::unexpected(archive_error("an in-memory archive is finished in memory"));
  if (s.finished) return std::unexpected(archive_error("archive already finished"));
  if (auto r = s.end_entry(); !r) return r;
  const std::uint64_t cd_offset = s.position;
  std::vector<std::uint8_t> cd;
  for (const EntryRecord& e : s.entries) {
    // One vector is reused per entry, so the directory is never held whole, however many entries
    // there are.
    cd.clear();
    put32(cd, 0x02014b50);
    put16(cd, kVersionMadeBy);
    put16(cd, kVersionNeeded);
    put16(cd, kFlagDataDescriptor);
    put16(cd, static_cast<std::uint16_t>(e.method));
    put16(cd, kDosTime);
    put16(cd, kDosDate);
    put32(cd, e.crc);
    put32(cd, 0xFFFFFFFF);
    put32(cd, 0xFFFFFFFF);
    put16(cd, static_cast<std::uint16_t>(e.name.size()));
    // Extra field length: 4 bytes of id and length plus three 8-byte values. ZIP64 fixes their
    // order, with the uncompressed size first.
    put16(cd, 28);
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, kUnixFileAttributes);
    put32(cd, 0xFFFFFFFF);
    cd.insert(cd.end(), e.name.begin(), e.name.end());
    put16(cd, 0x0001);
    put16(cd, 24);
    put64(cd, e.uncompressed);
    put64(cd, e.compressed);
    put64(cd, e.offset);
    if (auto r = s.emit(cd); !r) return r;
  }
  // Measured from the position, since cd now holds at most the last entry.
  const std::uint64_t cd_size = s.position - cd_offset;
  const std::uint64_t zip64_eocd = s.position;
  const std::uint64_t count = s.entries.size();
  std::vector<std::uint8_t> end;
  put32(end, 0x06064b50);
  // Size of the rest of this record: 56 bytes in all, less the 4-byte signature and this 8-byte
  // field.
  put64(end, 44);
  put16(end, kVersionMadeBy);
  put16(end, kVersionNeeded);
  put32(end, 0);
  put32(end, 0);
  put64(end, count);
  put64(end, count);
  put64(end, cd_size);
  put64(end, cd_offset);
  // The locator gives the position of the ZIP64 end record, which a reader finds by working back
  // from the classic end record.
  put32(end, 0x07064b50);
  put32(end, 0);
  put64(end, zip64_eocd);
  put32(end, 1);
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  // Values too large for the classic record are capped at the marker that sends readers to the
  // ZIP64 record: 70,000 entries give 0xFFFF here and 70,000 there.
  put16(end, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  put16(end, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  put32(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_size, 0xFFFFFFFF)));
  put32(end, 0xFFFFFFFF);
  put16(end, 0);
  if (auto r = s.emit(end); !r) return r;
  if (auto r = s.flush_buffer(); !r) return r;
  // The buffer has to be flushed first, as fsync covers only bytes already handed to the system.
  if (::fsync(s.fd) != 0) return std::unexpected(write_io_error(errno));
  // Clears the member before closing, so the destructor does not close the same descriptor number
  // again, even if close reports an error.
  const int fd = std::exchange(s.fd, -1);
  if (::close(fd) != 0) return std::unexpected(write_io_error(errno));
  s.finished = true;
  return {};
}

}  // namespace lorvex::archive
